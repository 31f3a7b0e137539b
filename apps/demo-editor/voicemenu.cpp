/*
 * Builds a Voice menu from the Kokoro voice catalogue: one submenu per language title, each
 * holding a checkable action per voice, with every action in one exclusive QActionGroup. Each
 * action's data and object name hold the voice identifier. Choosing an action emits voiceSelected
 * with that identifier, and currentVoice and setCurrentVoice work by matching the same data. The
 * menu is filled once, in the constructor.
 */
#include "voicemenu.h"

#include <texttospeechkokoroutils.h>
#include <translation.h>

#include <QActionGroup>
#include <QMap>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

namespace
{
// A locale with no territory gives just the language name; otherwise the result is, for example,
// "English (United States)". Voices whose titles match share one submenu.
QString languageTitle(const QLocale &locale)
{
    const QString language = QLocale::languageToString(locale.language());
    if (locale.territory() == QLocale::AnyTerritory)
        return language;
    // i18n: A language and the country where it is spoken, such as English (United States).
    return HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:menu <language> (<country>)", "%1 (%2)", language,
                           QLocale::territoryToString(locale.territory()));
}

// Unknown gives an empty string, so the voice's label is its bare name.
QString genderText(TextToSpeechKokoroUtils::Gender gender)
{
    switch (gender) {
    case TextToSpeechKokoroUtils::Male:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inmenu gender of a voice", "male");
    case TextToSpeechKokoroUtils::Female:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inmenu gender of a voice", "female");
    case TextToSpeechKokoroUtils::Unknown:
        break;
    }
    return {};
}
} // namespace

VoiceMenu::VoiceMenu(QWidget *parent)
    : QMenu(HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:menu", "&Voice"), parent)
    , mGroup(new QActionGroup(this))
{
    mGroup->setExclusive(true);
    // triggered fires only on a user's choice; setChecked in setCurrentVoice does not trigger it,
    // so restoring a saved voice emits nothing.
    connect(mGroup, &QActionGroup::triggered, this, [this](QAction *action) {
        Q_EMIT voiceSelected(action->data().toString());
    });
    fill();
}

VoiceMenu::~VoiceMenu() = default;

QString VoiceMenu::currentVoice() const
{
    const QAction *checked = mGroup->checkedAction();
    return checked ? checked->data().toString() : QString();
}

// An identifier that matches no action leaves the current check as it was; if two actions matched,
// the first would win.
void VoiceMenu::setCurrentVoice(const QString &identifier)
{
    const auto actions = mGroup->actions();
    for (QAction *action : actions) {
        if (action->data().toString() == identifier) {
            action->setChecked(true);
            return;
        }
    }
}

void VoiceMenu::fill()
{
    // Languages in alphabetical order of their titles; voices in catalogue order within each.
    QMap<QString, QList<TextToSpeechKokoroUtils::KokoroVoice>> byLanguage;
    // QMap keeps its keys in QString order, which compares code units, so the titles are not
    // sorted by locale rules.
    const auto voices = TextToSpeechKokoroUtils::kokoroVoices();
    for (const auto &voice : voices)
        byLanguage[languageTitle(voice.locale)].append(voice);

    for (auto it = byLanguage.cbegin(); it != byLanguage.cend(); ++it) {
        QMenu *languageMenu = addMenu(it.key());
        for (const auto &voice : it.value()) {
            const QString gender = genderText(voice.gender);
            // The icon is made at the menu's device pixel ratio so it stays sharp on scaled
            // screens.
            QAction *action =
                languageMenu->addAction(TextToSpeechKokoroUtils::voiceIcon(voice, devicePixelRatioF()),
                                        gender.isEmpty() ? voice.name
                                                         : HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inmenu <voice name> (<gender>)",
                                                                           "%1 (%2)", voice.name, gender));
            action->setCheckable(true);
            action->setData(voice.identifier);
            action->setObjectName(voice.identifier);
            mGroup->addAction(action);
        }
    }
}
