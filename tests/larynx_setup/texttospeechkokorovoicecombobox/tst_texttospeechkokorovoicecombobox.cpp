/*
 * Tests a checkable voice chooser built on QComboBox, where each list row is one voice that can be
 * ticked, and several can be ticked at once. The tests cover the model's rows, the summary text in
 * the read-only field, toggling by mouse and keyboard while the list stays open, the
 * selectedVoicesChanged signal, elision on resize, and accessibility. The anonymous-namespace
 * helpers find a row by identifier, open the list, and click a row. ShownChooser shows and exposes
 * the widget first, which most tests need before they open the list or measure the field. Each
 * test builds its own chooser, so no state is shared between tests.
 */
#include "accessibilityrecorder.h"
#include "screenshots.h"

#include <texttospeechkokoroutils.h>
#include <texttospeechkokorovoicecombobox.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

// QTest runs each private slot as a test case. Each slot ending in _data supplies the rows for the
// test of the same name, which then runs once per row.
class TextToSpeechKokoroVoiceComboBoxTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void model();
    void initialDisplay();
    void clickTogglesAndKeepsPopupOpen();
    void clickSeveralInARow();
    void keyTogglesCurrentEntry_data();
    void keyTogglesCurrentEntry();
    void otherKeysMoveAsUsual();
    void clickInFieldOpensPopup();
    void displayIsElidedAndFollowsResize();
    void currentIndexChangeKeepsDisplay();
    void setSelectedVoices_data();
    void setSelectedVoices();
    void onlyCheckedCounts();
    void otherRolesDoNotEmit();
    void keyboardOnly_data();
    void keyboardOnly();
    void accessibleInterface();
    void toggleIsAnnounced();
    void screenshot();
};

namespace
{
// Matches the identifier held in Qt::UserRole exactly and case-sensitively. It returns -1 when no
// row holds it, and the tests use that value to assert that a voice is absent.
int rowOf(const QComboBox &box, const QString &identifier)
{
    return box.findData(identifier, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

// Checks the popup's top-level container rather than the view itself, because the list opens in a
// separate window that is shown and hidden as a whole.
bool popupVisible(QComboBox &box)
{
    return box.view()->window()->isVisible();
}

// Opens the list of a shown chooser and returns its view.
QAbstractItemView *openPopup(QComboBox &box)
{
    // Returns nullptr when the popup window is not exposed in time, so each caller verifies the
    // result before sending input to the view.
    box.showPopup();
    if (!QTest::qWaitForWindowExposed(box.view()->window()))
        return nullptr;
    return box.view();
}

void clickEntry(QAbstractItemView *view, int row)
{
    // The row must exist; an identifier that rowOf cannot find would give an invalid index and a
    // click that misses.
    const QModelIndex index = view->model()->index(row, 0);
    // Scrolling comes first because a row outside the visible part of the list has a visualRect
    // outside the viewport, and the click would land on the wrong row or on nothing.
    view->scrollTo(index);
    // Mouse input goes to the viewport, since item views take their mouse events there and not on
    // the view frame.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}

// The field is elided to the line edit's width, which a hidden widget gets only when shown.
struct ShownChooser {
    // Height comes from sizeHint and only the width varies, so tests can pick a field width. ok
    // stays false if the window is never exposed, and every test checks ok before going on.
    explicit ShownChooser(int width = 600)
    {
        box.resize(width, box.sizeHint().height());
        box.show();
        ok = QTest::qWaitForWindowExposed(&box);
    }
    TextToSpeechKokoroVoiceComboBox box;
    bool ok = false;
};
} // namespace

void TextToSpeechKokoroVoiceComboBoxTest::model()
{
    const TextToSpeechKokoroVoiceComboBox box;
    const QList<TextToSpeechKokoroUtils::KokoroVoice> voices =
        TextToSpeechKokoroUtils::kokoroVoices(TextToSpeechKokoroUtils::VoiceFilter::Default);
    // Pins the default voice set at 41 entries, and the box must offer exactly that many rows in
    // the same order as kokoroVoices returns them.
    QCOMPARE(voices.size(), 41);
    QCOMPARE(box.count(), voices.size());

    auto model = qobject_cast<QStandardItemModel *>(box.model());
    QVERIFY(model);
    QCOMPARE(model->parent(), &box);
    for (int row = 0; row < voices.size(); ++row) {
        const QModelIndex index = model->index(row, 0);
        QCOMPARE(index.data(Qt::UserRole).toString(), voices.at(row).identifier);
        QVERIFY(!index.data(Qt::DecorationRole).value<QIcon>().isNull());
        QVERIFY(model->flags(index) & Qt::ItemIsUserCheckable);
        QCOMPARE(index.data(Qt::CheckStateRole), QVariant(int(Qt::Unchecked)));
    }
    QCOMPARE(model->rowCount(), 41);
    QCOMPARE(model->columnCount(), 1);

    struct Expected {
        QString identifier;
        QString text;
        QString toolTip;
    };
    const QList<Expected> expected{
        {u"af_heart"_s, u"Heart (Female)"_s, u"Heart (English (United States), Female)"_s},
        {u"am_adam"_s, u"Adam (Male)"_s, u"Adam (English (United States), Male)"_s},
        {u"bf_emma"_s, u"Emma (Female)"_s, u"Emma (English (United Kingdom), Female)"_s},
        {u"ef_dora"_s, u"Dora (Female)"_s, u"Dora (Spanish (Spain), Female)"_s},
        {u"pf_dora"_s, u"Dora (Female)"_s, u"Dora (Portuguese (Brazil), Female)"_s},
        {u"pm_santa"_s, u"Santa (Male)"_s, u"Santa (Portuguese (Brazil), Male)"_s},
    };
    for (const Expected &entry : expected) {
        const int row = rowOf(box, entry.identifier);
        QVERIFY2(row >= 0, qPrintable(entry.identifier));
        QCOMPARE(box.itemText(row), entry.text);
        QCOMPARE(box.itemData(row, Qt::ToolTipRole).toString(), entry.toolTip);
    }
    // These identifiers must not be offered by the box, which shows that its rows come from the
    // filtered list and not from every known voice.
    QCOMPARE(rowOf(box, u"jf_alpha"_s), -1);
    QCOMPARE(rowOf(box, u"zm_yunyang"_s), -1);
    // The icon keeps the chooser's device pixel ratio, so it is drawn sharp.
    const QIcon icon = box.itemIcon(0);
    // Expected pixel width is 32 times the ratio, with the ratio held at a minimum of 1 and the
    // result rounded. For example, a ratio of 1.5 gives 48 and a ratio of 2 gives 64.
    QCOMPARE(icon.availableSizes().constFirst().width(), int(32 * std::max(box.devicePixelRatio(), 1.0) + 0.5));
}

// The field is editable only so that it can show a free summary. It is read-only and NoInsert so
// the user can never add a row by typing. With nothing ticked it shows placeholder text and has no
// tooltip.
void TextToSpeechKokoroVoiceComboBoxTest::initialDisplay()
{
    ShownChooser shown;
    QVERIFY(shown.ok);
    const TextToSpeechKokoroVoiceComboBox &box = shown.box;
    QVERIFY(box.isEditable());
    QVERIFY(box.lineEdit()->isReadOnly());
    QCOMPARE(box.insertPolicy(), QComboBox::NoInsert);
    QCOMPARE(box.lineEdit()->text(), u"No voice selected"_s);
    QCOMPARE(box.toolTip(), QString());
    QCOMPARE(box.selectedVoices(), QStringList());
}

void TextToSpeechKokoroVoiceComboBoxTest::clickTogglesAndKeepsPopupOpen()
{
    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    QSignalSpy spy(&box, &TextToSpeechKokoroVoiceComboBox::selectedVoicesChanged);
    const int currentIndex = box.currentIndex();
    QAbstractItemView *view = openPopup(box);
    QVERIFY(view);

    clickEntry(view, rowOf(box, u"af_heart"_s));
    // One click gives exactly one signal, and that signal carries the full ticked set.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList{u"af_heart"_s});
    QCOMPARE(box.selectedVoices(), QStringList{u"af_heart"_s});
    QCOMPARE(box.itemData(rowOf(box, u"af_heart"_s), Qt::CheckStateRole), QVariant(int(Qt::Checked)));
    QCOMPARE(box.lineEdit()->text(), u"Heart (Female)"_s);
    QCOMPARE(box.toolTip(), u"Heart (Female)"_s);
    QVERIFY(popupVisible(box));
    // A click changes only the check state. The combo's current index stays where it was, so the
    // row does not become the displayed choice.
    QCOMPARE(box.currentIndex(), currentIndex);

    clickEntry(view, rowOf(box, u"af_heart"_s));
    QCOMPARE(spy.count(), 2);
    // Clicking the same row again unticks it, and the signal then carries an empty list.
    QCOMPARE(spy.at(1).at(0).toStringList(), QStringList());
    QCOMPARE(box.lineEdit()->text(), u"No voice selected"_s);
    QCOMPARE(box.toolTip(), QString());
    QVERIFY(popupVisible(box));

    // Escape still closes the list, the ticks stay.
    clickEntry(view, rowOf(box, u"am_adam"_s));
    QTest::keyClick(view, Qt::Key_Escape);
    // Closing may finish after the key event is handled, so the test polls.
    QTRY_VERIFY(!popupVisible(box));
    QCOMPARE(box.selectedVoices(), QStringList{u"am_adam"_s});
    QCOMPARE(box.lineEdit()->text(), u"Adam (Male)"_s);
}

void TextToSpeechKokoroVoiceComboBoxTest::clickSeveralInARow()
{
    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    QSignalSpy spy(&box, &TextToSpeechKokoroVoiceComboBox::selectedVoicesChanged);
    QAbstractItemView *view = openPopup(box);
    QVERIFY(view);

    // bm_george is clicked twice, so it is ticked and then unticked. Five clicks give five
    // signals.
    for (const QString &identifier : {u"af_bella"_s, u"af_heart"_s, u"bm_george"_s, u"pm_santa"_s, u"bm_george"_s})
        clickEntry(view, rowOf(box, identifier));
    QVERIFY(popupVisible(box));
    QCOMPARE(spy.count(), 5);
    // Every signal carries the whole ticked set, in list order.
    QCOMPARE(spy.at(1).at(0).toStringList(), (QStringList{u"af_heart"_s, u"af_bella"_s}));
    QCOMPARE(spy.at(3).at(0).toStringList(), (QStringList{u"af_heart"_s, u"af_bella"_s, u"bm_george"_s, u"pm_santa"_s}));
    const QStringList expected{u"af_heart"_s, u"af_bella"_s, u"pm_santa"_s};
    // The fifth click removed bm_george, leaving the three others in row order.
    QCOMPARE(spy.at(4).at(0).toStringList(), expected);
    QCOMPARE(box.selectedVoices(), expected);
    // The tooltip joins the ticked rows' display texts with a comma and a space.
    QCOMPARE(box.toolTip(), u"Heart (Female), Bella (Female), Santa (Male)"_s);
}

void TextToSpeechKokoroVoiceComboBoxTest::keyTogglesCurrentEntry_data()
{
    QTest::addColumn<int>("key");
    // Both Space and Select must toggle the current row.
    QTest::newRow("space") << int(Qt::Key_Space);
    QTest::newRow("select") << int(Qt::Key_Select);
}

void TextToSpeechKokoroVoiceComboBoxTest::keyTogglesCurrentEntry()
{
    QFETCH(int, key);

    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    QSignalSpy spy(&box, &TextToSpeechKokoroVoiceComboBox::selectedVoicesChanged);
    QAbstractItemView *view = openPopup(box);
    QVERIFY(view);

    // The current row is set on the view directly, because the key acts on whichever row is
    // current.
    view->setCurrentIndex(view->model()->index(rowOf(box, u"ff_siwis"_s), 0));
    // Each press toggles that row once and leaves the list open.
    QTest::keyClick(view, Qt::Key(key));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(box.selectedVoices(), QStringList{u"ff_siwis"_s});
    QVERIFY(popupVisible(box));

    QTest::keyClick(view, Qt::Key(key));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(box.selectedVoices(), QStringList());
    QVERIFY(popupVisible(box));
}

void TextToSpeechKokoroVoiceComboBoxTest::otherKeysMoveAsUsual()
{
    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    QSignalSpy spy(&box, &TextToSpeechKokoroVoiceComboBox::selectedVoicesChanged);
    QAbstractItemView *view = openPopup(box);
    QVERIFY(view);

    view->setCurrentIndex(view->model()->index(0, 0));
    // Down moves the current row from 0 to 1 as in a plain list. The single signal shows that
    // moving the current row emits nothing and that only the Space press counted.
    QTest::keyClick(view, Qt::Key_Down);
    QCOMPARE(view->currentIndex().row(), 1);
    QTest::keyClick(view, Qt::Key_Space);
    QCOMPARE(box.selectedVoices(), QStringList{box.itemData(1).toString()});
    QCOMPARE(spy.count(), 1);
}

void TextToSpeechKokoroVoiceComboBoxTest::clickInFieldOpensPopup()
{
    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    QVERIFY(!popupVisible(box));
    // A click in the read-only field must open the list. It must neither change the summary nor
    // select its text.
    QTest::mouseClick(box.lineEdit(), Qt::LeftButton, {}, box.lineEdit()->rect().center());
    QTRY_VERIFY(popupVisible(box));
    QCOMPARE(box.lineEdit()->text(), u"No voice selected"_s);
    QVERIFY(!box.lineEdit()->hasSelectedText());
}

void TextToSpeechKokoroVoiceComboBoxTest::displayIsElidedAndFollowsResize()
{
    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    box.setSelectedVoices({u"af_heart"_s, u"af_bella"_s});
    const QString full = u"Heart (Female), Bella (Female)"_s;
    QCOMPARE(box.lineEdit()->text(), full);
    QCOMPARE(box.toolTip(), full);

    // 110 pixels is too narrow for the two names. The field is elided again after the resize is
    // handled, so the test polls for the change.
    box.resize(110, box.height());
    QTRY_VERIFY(box.lineEdit()->text() != full);
    const QString narrow = box.lineEdit()->text();
    // The shortened text ends with an ellipsis character, and what comes before it is a prefix of
    // the full summary.
    QVERIFY2(narrow.endsWith(QChar(0x2026)), qPrintable(narrow));
    QVERIFY(full.startsWith(narrow.chopped(1)));
    // The field must equal right-eliding of the full text to the line edit's current width,
    // computed with the line edit's own font.
    QCOMPARE(narrow, QFontMetrics(box.lineEdit()->font()).elidedText(full, Qt::ElideRight, box.lineEdit()->width()));
    // The tooltip always keeps the unshortened summary.
    QCOMPARE(box.toolTip(), full);

    box.resize(150, box.height());
    // Widening to 150 must show more characters than at 110, still elided to the new width.
    QTRY_VERIFY(box.lineEdit()->text().size() > narrow.size());
    QCOMPARE(box.lineEdit()->text(), QFontMetrics(box.lineEdit()->font()).elidedText(full, Qt::ElideRight, box.lineEdit()->width()));

    box.resize(600, box.height());
    // At 600 the full text fits again, so no ellipsis remains.
    QTRY_COMPARE(box.lineEdit()->text(), full);
}

void TextToSpeechKokoroVoiceComboBoxTest::currentIndexChangeKeepsDisplay()
{
    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    QSignalSpy spy(&box, &TextToSpeechKokoroVoiceComboBox::selectedVoicesChanged);
    // Changing the combo's current index must not replace the summary with that row's text. The
    // single signal comes from setSelectedVoices alone.
    box.setCurrentIndex(5);
    QCOMPARE(box.lineEdit()->text(), u"No voice selected"_s);
    box.setSelectedVoices({u"am_adam"_s});
    box.setCurrentIndex(7);
    QCOMPARE(box.lineEdit()->text(), u"Adam (Male)"_s);
    QCOMPARE(spy.count(), 1);
}

void TextToSpeechKokoroVoiceComboBoxTest::setSelectedVoices_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("identifiers");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("two, reported in list order")
        << QStringList() << QStringList{u"af_bella"_s, u"af_heart"_s} << QStringList{u"af_heart"_s, u"af_bella"_s};
    // am_adam was ticked before and is not in the new list, so it ends up unticked. The result is
    // exactly the given set.
    QTest::newRow("unticks the others") << QStringList{u"am_adam"_s, u"ef_dora"_s} << QStringList{u"ef_dora"_s, u"pf_dora"_s}
                                        << QStringList{u"ef_dora"_s, u"pf_dora"_s};
    // AF_HEART differs only in case and does not match. af_nobody and jf_alpha are not rows in the
    // box. Only am_echo is ticked, and the unmatched names are dropped without error.
    QTest::newRow("case-sensitive, unknown ignored")
        << QStringList() << QStringList{u"AF_HEART"_s, u"af_nobody"_s, u"jf_alpha"_s, u"am_echo"_s} << QStringList{u"am_echo"_s};
    QTest::newRow("empty clears") << QStringList{u"af_heart"_s} << QStringList() << QStringList();
    // Even an unchanged set still produces exactly one signal, as checked below.
    QTest::newRow("same set again") << QStringList{u"af_heart"_s} << QStringList{u"af_heart"_s} << QStringList{u"af_heart"_s};
}

void TextToSpeechKokoroVoiceComboBoxTest::setSelectedVoices()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, identifiers);
    QFETCH(QStringList, expected);

    // The extra width keeps the joined summary from being elided, so it can be compared character
    // for character.
    ShownChooser shown(1000);
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    // The starting state is applied before the spy exists, so its signal is not counted.
    box.setSelectedVoices(before);
    QSignalSpy spy(&box, &TextToSpeechKokoroVoiceComboBox::selectedVoicesChanged);
    box.setSelectedVoices(identifiers);

    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toStringList(), expected);
    QCOMPARE(box.selectedVoices(), expected);
    QStringList ticked;
    QStringList texts;
    // Rebuilds the ticked set from the check-state role directly, which checks that selectedVoices
    // agrees with the model.
    for (int row = 0; row < box.count(); ++row) {
        if (box.itemData(row, Qt::CheckStateRole).toInt() == Qt::Checked) {
            ticked.append(box.itemData(row).toString());
            texts.append(box.itemText(row));
        }
    }
    QCOMPARE(ticked, expected);
    const QString joined = texts.join(u", "_s);
    // The field falls back to the placeholder when nothing is ticked, while the tooltip is then
    // the empty joined string.
    QCOMPARE(box.lineEdit()->text(), expected.isEmpty() ? u"No voice selected"_s : joined);
    QCOMPARE(box.toolTip(), joined);
}

void TextToSpeechKokoroVoiceComboBoxTest::onlyCheckedCounts()
{
    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    QSignalSpy spy(&box, &TextToSpeechKokoroVoiceComboBox::selectedVoicesChanged);
    // Writing to the model directly, outside the box's API, still emits the signal. A partly
    // ticked row does not count as chosen, so the list it carries is empty.
    box.model()->setData(box.model()->index(2, 0), Qt::PartiallyChecked, Qt::CheckStateRole);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList());
    QCOMPARE(box.selectedVoices(), QStringList());
    QCOMPARE(box.lineEdit()->text(), u"No voice selected"_s);

    // A click turns a partly ticked entry into a ticked one.
    QAbstractItemView *view = openPopup(box);
    QVERIFY(view);
    clickEntry(view, 2);
    QCOMPARE(box.selectedVoices(), QStringList{box.itemData(2).toString()});
}

void TextToSpeechKokoroVoiceComboBoxTest::otherRolesDoNotEmit()
{
    TextToSpeechKokoroVoiceComboBox box;
    QSignalSpy spy(&box, &TextToSpeechKokoroVoiceComboBox::selectedVoicesChanged);
    // The box here is never shown. Changes to the tooltip and display-text roles leave the
    // selection alone and must not emit.
    box.setItemData(3, u"another tip"_s, Qt::ToolTipRole);
    box.setItemText(4, u"Renamed"_s);
    QCOMPARE(spy.count(), 0);
    // A change that names no role may have touched the check state.
    Q_EMIT box.model()->dataChanged(box.model()->index(0, 0), box.model()->index(0, 0));
    QCOMPARE(spy.count(), 1);
}

void TextToSpeechKokoroVoiceComboBoxTest::keyboardOnly_data()
{
    QTest::addColumn<int>("openKey");
    QTest::addColumn<int>("openModifiers");
    QTest::addColumn<int>("closeKey");

    // Each row pairs a way to open the list from the keyboard, given as a key and its modifiers,
    // with a key that closes it.
    QTest::newRow("space, escape") << int(Qt::Key_Space) << int(Qt::NoModifier) << int(Qt::Key_Escape);
    QTest::newRow("F4, return") << int(Qt::Key_F4) << int(Qt::NoModifier) << int(Qt::Key_Return);
    QTest::newRow("alt+down, escape") << int(Qt::Key_Down) << int(Qt::AltModifier) << int(Qt::Key_Escape);
}

void TextToSpeechKokoroVoiceComboBoxTest::keyboardOnly()
{
    QFETCH(int, openKey);
    QFETCH(int, openModifiers);
    QFETCH(int, closeKey);

    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    box.activateWindow();
    box.setFocus();
    // Focus arrives asynchronously after activation, so the test polls before sending keys.
    QTRY_VERIFY(box.hasFocus());
    QSignalSpy spy(&box, &TextToSpeechKokoroVoiceComboBox::selectedVoicesChanged);

    // Keys go to whichever widget holds focus, which may be the field's line edit rather than the
    // box.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(openKey), Qt::KeyboardModifiers(openModifiers));
    QTRY_VERIFY(popupVisible(box));
    QCOMPARE(box.selectedVoices(), QStringList());
    QAbstractItemView *view = box.view();
    // The list opens with row 0 current, and the key sequence below relies on starting there.
    QCOMPARE(view->currentIndex().row(), 0);

    // Tick the first entry, move two down, tick that one, move back up and untick the first.
    QTest::keyClick(view, Qt::Key_Space);
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Space);
    QVERIFY(popupVisible(box));
    QCOMPARE(box.selectedVoices(), (QStringList{box.itemData(0).toString(), box.itemData(2).toString()}));
    QTest::keyClick(view, Qt::Key_Up);
    QTest::keyClick(view, Qt::Key_Up);
    QTest::keyClick(view, Qt::Key_Space);
    // Three toggles give three signals: row 0 ticked, row 2 ticked, and row 0 unticked.
    QCOMPARE(spy.count(), 3);

    QTest::keyClick(view, Qt::Key(closeKey));
    QTRY_VERIFY(!popupVisible(box));
    // Row 0 is current when Return closes the list and it stays unticked, so the closing key
    // toggles nothing.
    QCOMPARE(box.selectedVoices(), QStringList{box.itemData(2).toString()});
    QCOMPARE(box.lineEdit()->text(), box.itemText(2));
    // After the list closes, focus must come back to the chooser.
    QTRY_VERIFY(box.hasFocus());
}

void TextToSpeechKokoroVoiceComboBoxTest::accessibleInterface()
{
    TextToSpeechKokoroVoiceComboBox box;
    box.setSelectedVoices({u"af_heart"_s, u"am_adam"_s});

    QAccessibleInterface *chooser = QAccessible::queryAccessibleInterface(&box);
    QVERIFY(chooser);
    QCOMPARE(chooser->role(), QAccessible::ComboBox);
    // With two voices ticked, the description is the count, "voices chosen:", and the display
    // names in row order.
    QCOMPARE(chooser->text(QAccessible::Description), u"2 voices chosen: Heart (Female), Adam (Male)"_s);

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(box.view());
    QVERIFY(list);
    // Every row is exposed as a checkable list item whose checked state matches its tick.
    QCOMPARE(list->childCount(), box.count());
    for (int row = 0; row < box.count(); ++row) {
        QAccessibleInterface *item = list->child(row);
        QVERIFY(item);
        QCOMPARE(item->role(), QAccessible::ListItem);
        QCOMPARE(item->text(QAccessible::Name), box.itemText(row));
        QVERIFY(item->state().checkable);
        const bool chosen = box.itemData(row) == u"af_heart"_s || box.itemData(row) == u"am_adam"_s;
        QCOMPARE(bool(item->state().checked), chosen);
    }

    box.setSelectedVoices({u"am_adam"_s});
    // One voice uses the singular "voice", and none falls back to the placeholder.
    QCOMPARE(chooser->text(QAccessible::Description), u"1 voice chosen: Adam (Male)"_s);
    box.setSelectedVoices({});
    QCOMPARE(chooser->text(QAccessible::Description), u"No voice selected"_s);
}

void TextToSpeechKokoroVoiceComboBoxTest::toggleIsAnnounced()
{
    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    QAbstractItemView *view = openPopup(box);
    QVERIFY(view);
    const int row = rowOf(box, u"bf_emma"_s);
    view->setCurrentIndex(view->model()->index(row, 0));

    // The recorder starts only after the list is open and the row is current, so it captures just
    // the events from the Space press.
    AccessibilityRecorder recorder;
    QTest::keyClick(view, Qt::Key_Space);
    const QList<AccessibilityRecorder::Event> stateChanges = recorder.eventsOf(view, QAccessible::StateChanged);
    // Exactly one state change is reported on the list, and it is flagged as a change of checked.
    // Its child index leads back to the bf_emma row.
    QCOMPARE(stateChanges.size(), 1);
    QVERIFY(stateChanges.constFirst().changedStates.checked);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(view);
    QAccessibleInterface *item = list->child(stateChanges.constFirst().child);
    QVERIFY(item);
    QCOMPARE(item->text(QAccessible::Name), u"Emma (Female)"_s);
    QVERIFY(item->state().checked);
    QVERIFY(recorder.hasEvent(&box, QAccessible::DescriptionChanged));

    // The same choice again changes nothing a reader has to hear about the chooser.
    recorder.clear();
    box.setSelectedVoices({u"bf_emma"_s});
    // Setting the same single voice again must not raise a description change on the chooser.
    QVERIFY(!recorder.hasEvent(&box, QAccessible::DescriptionChanged));
}

void TextToSpeechKokoroVoiceComboBoxTest::screenshot()
{
    const QString directory = Screenshots::folder();
    // The test is skipped when Screenshots::folder returns an empty path.
    if (directory.isEmpty())
        QSKIP("EARLOBE_SCREENSHOT_DIR is not set");
    QVERIFY(QDir().mkpath(directory));

    ShownChooser shown;
    QVERIFY(shown.ok);
    TextToSpeechKokoroVoiceComboBox &box = shown.box;
    // A fixed width keeps the saved images at the same size from one run to the next.
    box.resize(360, box.height());
    QAbstractItemView *view = openPopup(box);
    QVERIFY(view);
    for (const QString &identifier : {u"af_heart"_s, u"af_bella"_s, u"am_adam"_s})
        clickEntry(view, rowOf(box, identifier));
    // clickEntry scrolled the list to the last voice clicked, so it is scrolled back to the top
    // before the list is captured.
    view->scrollToTop();
    QVERIFY(popupVisible(box));
    // The popup window and the closed field are grabbed as two separate images.
    QVERIFY(view->window()->grab().save(directory + u"/voicecombobox-popup.png"_s));
    QVERIFY(box.grab().save(directory + u"/voicecombobox.png"_s));
}

// QTEST_MAIN creates the QApplication that the widgets and popup windows need, then runs every
// test slot.
QTEST_MAIN(TextToSpeechKokoroVoiceComboBoxTest)
#include "tst_texttospeechkokorovoicecombobox.moc"
