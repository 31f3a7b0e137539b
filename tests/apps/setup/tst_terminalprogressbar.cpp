/*
 * Tests TerminalProgressBar's formatting and its two output styles. In terminal style (second
 * constructor argument true), each state redraws one line behind "\r", with blank padding, clear
 * and redraw. In log style (false), whole lines separated by newlines are printed only at new
 * tenths, or at doublings when the total is unknown. Every test writes into a QString through a
 * QTextStream, so the exact output can be compared.
 */
#include "terminalprogressbar.h"

#include <QTest>
#include <QTextStream>

using namespace Qt::Literals::StringLiterals;

namespace
{
// 466 × 1048576 = 488636416, so halves and quarters show as 233.0 and 116.5 MiB.
constexpr qint64 ModelBytes = 488636416; // 466 MiB
} // namespace

class tst_TerminalProgressBar : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void text_data();
    void text();
    void terminalRewritesOneLine();
    void terminalStepsAsideForOtherLines();
    void logPrintsEachTenthOnce_data();
    void logPrintsEachTenthOnce();
    void logWithoutTotalPrintsWhenDoubled();
};

void tst_TerminalProgressBar::text_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("files");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("expected");

    QTest::newRow("start") << u"small"_s << false << qint64(0) << ModelBytes << 0
                           << u"small  [------------------------------]   0 %  0 bytes of 466.0 MiB"_s;
    // The given 42 overrides the 50 % from the sizes. The 30-cell bar gets 30 × 42 / 100 = 12.6,
    // cut to 12 hashes.
    QTest::newRow("the helper's percent wins") << u"small"_s << false << ModelBytes / 2 << ModelBytes << 42
                                               << u"small  [############------------------]  42 %  233.0 MiB of 466.0 MiB"_s;
    QTest::newRow("done") << u"small"_s << false << ModelBytes << ModelBytes << 100
                          << u"small  [##############################] 100 %  466.0 MiB of 466.0 MiB"_s;
    // A percent of -1 means none is given, so 25 % comes from done/total. 30 × 25 / 100 = 7.5
    // gives 7 hashes.
    QTest::newRow("no percent: from the sizes") << u"small"_s << false << ModelBytes / 4 << ModelBytes << -1
                                                << u"small  [#######-----------------------]  25 %  116.5 MiB of 466.0 MiB"_s;
    // A percent outside 0 to 100 is ignored in the same way as -1.
    QTest::newRow("percent out of range: from the sizes") << u"small"_s << false << ModelBytes / 4 << ModelBytes << 250
                                                          << u"small  [#######-----------------------]  25 %  116.5 MiB of 466.0 MiB"_s;
    // Progress is capped at 100 % and a full bar, but the size still shows the real 932.0 MiB.
    QTest::newRow("more than the total") << u"small"_s << false << ModelBytes * 2 << ModelBytes << -1
                                         << u"small  [##############################] 100 %  932.0 MiB of 466.0 MiB"_s;
    // With a total of 0, the bar and percent are dropped and only the amount done is shown.
    QTest::newRow("unknown total") << u"small"_s << false << qint64(12) * 1024 * 1024 << qint64(0) << -1 << u"small  12.0 MiB"_s;
    // 1 of 3 gives 33 %, and 30 × 33 / 100 = 9.9 gives 9 hashes.
    QTest::newRow("files") << u"voices"_s << true << qint64(1) << qint64(3) << -1
                           << u"voices  [#########---------------------]  33 %  1 of 3 files"_s;
    QTest::newRow("files, unknown total") << u"voices"_s << true << qint64(2) << qint64(0) << -1 << u"voices  2 files"_s;
    // An empty label also drops the two separating blanks.
    QTest::newRow("no label") << QString() << true << qint64(3) << qint64(3) << -1
                              << u"[##############################] 100 %  3 of 3 files"_s;
}

void tst_TerminalProgressBar::text()
{
    QFETCH(QString, label);
    QFETCH(bool, files);
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(int, percent);
    QFETCH(QString, expected);

    QString output;
    QTextStream stream(&output);
    TerminalProgressBar bar(&stream, true);
    bar.setLabel(label);
    bar.setUnit(files ? TerminalProgressBar::Unit::Files : TerminalProgressBar::Unit::Bytes);
    bar.setProgress(done, total, percent);
    QCOMPARE(bar.text(), expected);
    // In terminal style, each drawn state is written as "\r" followed by the text.
    QCOMPARE(output, u"\r"_s + expected);
}

void tst_TerminalProgressBar::terminalRewritesOneLine()
{
    QString output;
    QTextStream stream(&output);
    TerminalProgressBar bar(&stream, true);
    bar.setUnit(TerminalProgressBar::Unit::Files);
    // 10 of 11 and 9 of 10 both round to 90 %, but the second text is one character shorter.
    bar.setProgress(10, 11);
    const QString first = bar.text();
    bar.setProgress(10, 11);
    // The same state is not drawn twice.
    QCOMPARE(output, u"\r"_s + first);

    // Shorter than the line before: blanks cover the rest of it.
    bar.setProgress(9, 10);
    const QString second = bar.text();
    QCOMPARE(first.size() - second.size(), 1);
    QCOMPARE(output, u"\r"_s + first + u"\r"_s + second + u" "_s);
    QVERIFY(!output.contains(u'\n'));

    bar.finish();
    // finish ends the line with a newline after the padding. A second finish writes nothing.
    QVERIFY(output.endsWith(second + u" \n"_s));
    // Nothing is left to end.
    const QString finished = output;
    bar.finish();
    QCOMPARE(output, finished);
}

void tst_TerminalProgressBar::terminalStepsAsideForOtherLines()
{
    QString output;
    QTextStream stream(&output);
    TerminalProgressBar bar(&stream, true);
    bar.setUnit(TerminalProgressBar::Unit::Files);
    // Before any progress, clear and redraw have nothing to erase or draw.
    bar.clear();
    bar.redraw();
    QCOMPARE(output, QString());

    bar.setProgress(1, 2);
    const QString line = bar.text();
    output.clear();
    bar.clear();
    // clear blanks out exactly the width of the drawn line and returns the cursor to its start.
    QCOMPARE(output, u"\r"_s + QString(line.size(), u' ') + u"\r"_s);
    output.clear();
    bar.redraw();
    QCOMPARE(output, u"\r"_s + line);
}

void tst_TerminalProgressBar::logPrintsEachTenthOnce_data()
{
    QTest::addColumn<QList<int>>("percents");
    QTest::addColumn<QList<int>>("printed");

    // The first state always prints. After that, a state prints only when it enters a higher
    // tenth: 5 and 9 share tenth 0, 11 and 19 share tenth 1, while 55 and 99 open tenths 5 and 9.
    QTest::newRow("every percent") << QList<int>{0, 1, 5, 9, 10, 11, 19, 20, 55, 99, 100} << QList<int>{0, 10, 20, 55, 99, 100};
    QTest::newRow("big jumps") << QList<int>{3, 100} << QList<int>{3, 100};
    // 95 shares tenth 9 with 90, and 97 is printed only by finish because it is the unprinted last
    // state.
    QTest::newRow("never reaching the end") << QList<int>{10, 90, 95, 97} << QList<int>{10, 90, 97};
    // 20 is lower than 50 and is never printed. 60 prints because it opens a new tenth.
    QTest::newRow("going back") << QList<int>{50, 20, 60} << QList<int>{50, 60};
}

void tst_TerminalProgressBar::logPrintsEachTenthOnce()
{
    QFETCH(QList<int>, percents);
    QFETCH(QList<int>, printed);

    QString output;
    QTextStream stream(&output);
    // This first bar only formats the expected texts. What it writes is cleared before logBar
    // runs.
    TerminalProgressBar bar(&stream, false);
    bar.setLabel(u"small"_s);
    QStringList expected;
    for (int percent : std::as_const(printed)) {
        bar.setProgress(ModelBytes * percent / 100, ModelBytes, percent);
        expected.append(bar.text());
    }
    output.clear();

    TerminalProgressBar logBar(&stream, false);
    logBar.setLabel(u"small"_s);
    for (int percent : std::as_const(percents))
        logBar.setProgress(ModelBytes * percent / 100, ModelBytes, percent);
    // The last state is printed at the end when no step printed it.
    logBar.finish();
    // Log style never rewrites a line, so no "\r" appears.
    QVERIFY(!output.contains(u'\r'));
    QCOMPARE(output, expected.join(u'\n') + u'\n');
}

void tst_TerminalProgressBar::logWithoutTotalPrintsWhenDoubled()
{
    QString output;
    QTextStream stream(&output);
    TerminalProgressBar bar(&stream, false);
    bar.setUnit(TerminalProgressBar::Unit::Files);
    // Without a total, a count prints when it reaches double the last printed one: 1, 2, 4, 8 and
    // 16. 17 comes from finish, and a count of 1 uses the singular "file".
    for (qint64 done : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17})
        bar.setProgress(done, 0);
    bar.finish();
    QCOMPARE(output, u"1 file\n2 files\n4 files\n8 files\n16 files\n17 files\n"_s);
}

QTEST_GUILESS_MAIN(tst_TerminalProgressBar)
#include "tst_terminalprogressbar.moc"
