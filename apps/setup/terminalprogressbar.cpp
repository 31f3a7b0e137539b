/*
 * Shows download progress on a stream in one of two ways. On a terminal it redraws one line in
 * place after a carriage return; elsewhere it prints a new line only at each further tenth of the
 * way, or at each doubling when no total is known. setProgress stores the amounts and derives a
 * percent, text builds the line from label, bar and amount, and draw or printIfDue writes it.
 * clear and redraw let a caller print its own line without mixing it into the bar, and finish ends
 * the bar with a newline or with its final state.
 */
#include "terminalprogressbar.h"

#include <translation.h>

#include <QLocale>
#include <QTextStream>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr int BarWidth = 30;
constexpr int PercentPerPrintedStep = 10;
} // namespace

TerminalProgressBar::TerminalProgressBar(QTextStream *stream, bool terminal)
    : mStream(stream)
    , mTerminal(terminal)
{
}

void TerminalProgressBar::setLabel(const QString &label)
{
    mLabel = label;
}

void TerminalProgressBar::setUnit(Unit unit)
{
    mUnit = unit;
}

void TerminalProgressBar::setProgress(qint64 done, qint64 total, int percent)
{
    mDone = done;
    mTotal = total;
    // A percent from the caller wins when it lies within 0 to 100; otherwise 50 MiB of 200 MiB
    // gives 25, and no total gives -1, which text shows as the amount alone.
    if (percent >= 0 && percent <= 100)
        mPercent = percent;
    else if (total > 0)
        mPercent = int(qBound(qint64(0), done * 100 / total, qint64(100)));
    else
        mPercent = -1;
    // mHasProgress gates redraw and finish, so a bar that never received progress prints nothing.
    mHasProgress = true;

    if (mTerminal)
        draw();
    else
        printIfDue();
}

void TerminalProgressBar::clear()
{
    // Off a terminal nothing was drawn in place, so there is nothing to blank.
    if (!mTerminal || mDrawn.isEmpty())
        return;
    *mStream << '\r' << QString(mDrawn.size(), u' ') << '\r';
    mStream->flush();
    mDrawn.clear();
}

void TerminalProgressBar::redraw()
{
    if (mTerminal && mHasProgress)
        draw();
}

void TerminalProgressBar::finish()
{
    if (!mHasProgress)
        return;
    mHasProgress = false;
    if (mTerminal) {
        // Printing an empty line ends the drawn line with a newline, leaving the last state
        // visible.
        if (!mDrawn.isEmpty())
            print(QString());
        mDrawn.clear();
        return;
    }
    // The last few percent may not have made a step of their own.
    const QString last = text();
    // Compared with mPrinted, so a final state that was already printed is not printed twice.
    if (last != mPrinted)
        print(last);
}

int TerminalProgressBar::percent() const
{
    return mPercent;
}

QString TerminalProgressBar::text() const
{
    const QString label = mLabel.isEmpty() ? QString() : mLabel + u"  "_s;
    if (mPercent < 0)
        return label + amountText();
    // Example: 45 % fills 45 * 30 / 100 = 13 of the 30 cells.
    const int filled = mPercent * BarWidth / 100;
    const QString bar = QString(filled, u'#') + QString(BarWidth - filled, u'-');
    return label + u'[' + bar + u"] "_s + QString::number(mPercent).rightJustified(3) + u" %  "_s + amountText();
}

void TerminalProgressBar::draw()
{
    const QString line = text();
    // Progress that changes nothing visible does not rewrite the terminal.
    if (line == mDrawn)
        return;
    // Blanks over whatever a longer previous line left behind.
    const qsizetype leftover = qMax(qsizetype(0), mDrawn.size() - line.size());
    *mStream << '\r' << line << QString(leftover, u' ');
    mStream->flush();
    mDrawn = line;
}

void TerminalProgressBar::printIfDue()
{
    bool due = false;
    if (mPercent >= 0) {
        // Example: 37 % is step 3, printed only if no step 3 or higher was printed before, so a
        // jump from 12 % to 37 % prints one line.
        const int step = mPercent / PercentPerPrintedStep;
        due = step > mPrintedStep;
        if (due)
            mPrintedStep = step;
    } else {
        // Without a total there are no tenths: print each time the amount has doubled.
        due = mPrintedDone < 0 || mDone >= 2 * qMax(mPrintedDone, qint64(1));
        if (due)
            mPrintedDone = mDone;
    }
    if (due)
        print(text());
}

void TerminalProgressBar::print(const QString &line)
{
    *mStream << line << '\n';
    mStream->flush();
    mPrinted = line;
}

QString TerminalProgressBar::amountText() const
{
    if (mUnit == Unit::Files) {
        if (mTotal > 0)
            // i18n: %2 files done so far of %1 in all.
            return HostKit::i18ndp(TRANSLATION_DOMAIN, "%2 of %1 file", "%2 of %1 files", mTotal, mDone);
        return HostKit::i18ndp(TRANSLATION_DOMAIN, "%1 file", "%1 files", mDone);
    }
    if (mTotal > 0)
        // i18n: Amounts of a download, such as 233.0 MiB of 466.0 MiB.
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:progress amount done of total", "%1 of %2", size(mDone), size(mTotal));
    return size(mDone);
}

QString TerminalProgressBar::size(qint64 bytes) const
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}
