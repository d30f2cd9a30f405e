// The Find dialog over a 64 MiB transcript: the time from Find to the full
// list of matching lines, and the longest the window's thread went without
// answering meanwhile (a 5 ms timer on it records the gaps between its
// ticks), next to the floor: a bare byte search (memmem) for the same word
// through the same text, counting its lines, on one thread.
// Times are medians of TRIALS runs after one warm-up.
//
// Usage: bench_find [TRIALS] [MIB]
#include "finddialog.h"

#include "net/transcript.h"
#include "transcripthighlight.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace quillo;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// About `bytes` of chat lines; every 10th holds "common", every 20,000th
// "Needle".
QByteArray transcript(qsizetype bytes)
{
    QByteArray text;
    text.reserve(bytes + 200);
    for (int i = 0; text.size() < bytes; ++i) {
        text += "<Guest" + QByteArray::number(i % 10'000) + "> a line of the transcript, said in the room";
        if (i % 10 == 0)
            text += " (common)";
        if (i % 20'000 == 0)
            text += " Needle";
        text += "\r\n";
    }
    return text;
}

// Lines of `text` holding `needle`, by a bare byte search.
qint64 bareSearch(const QByteArray &text, const QByteArray &needle)
{
    qint64 lines = 0;
    const char *at = text.constData();
    const char *const end = at + text.size();
    while (const void *hit = memmem(at, size_t(end - at), needle.constData(), size_t(needle.size()))) {
        ++lines;
        const char *lf = static_cast<const char *>(std::memchr(hit, '\n', size_t(end - static_cast<const char *>(hit))));
        at = lf ? lf + 1 : end;
    }
    return lines;
}

struct Trial {
    double ms;
    double longestGapMs;
    QString count;
};

Trial findOnce(TForm3 &dialog)
{
    QSignalSpy searched(&dialog, &TForm3::searched);
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    double longestGap = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    ticks.start(5);
    clock.start();
    sinceTick.start();
    dialog.BitBtn1Click();
    while (searched.isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double ms = clock.nsecsElapsed() / 1e6;
    longestGap = std::max(longestGap, sinceTick.nsecsElapsed() / 1e6);
    return {ms, longestGap, dialog.Label2->text()};
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const qsizetype mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;

    const QByteArray text = transcript(mib * 1024 * 1024);
    QPlainTextEdit view;
    view.resize(504, 207);
    auto *highlighter = new ui::TranscriptHighlighter(&view);
    net::Transcript model;
    model.take(text);
    TForm3 dialog(nullptr, highlighter, model);
    dialog.show();

    struct Case {
        const char *what;
        const char *needle;
        bool matchCase;
    };
    const Case cases[] = {
        {"rare word, ignoring case", "needle", false},
        {"rare word, match case", "Needle", true},
        {"every 10th line, ignoring case", "COMMON", false},
        {"every 10th line, match case", "common", true},
    };
    std::printf("Find over %lld MiB (%lld lines): medians of %d trials\n", qlonglong(mib),
                qlonglong(std::count(text.cbegin(), text.cend(), '\n')), trials);
    std::printf("%-32s %12s %14s %12s %6s %s\n", "", "full list ms", "longest gap ms", "floor ms", "ratio",
                "result");
    for (const Case &c : cases) {
        dialog.Edit1->setText(QString::fromLatin1(c.needle));
        dialog.CheckBox1->setChecked(c.matchCase);
        findOnce(dialog);
        std::vector<double> times;
        std::vector<double> gaps;
        std::vector<double> floors;
        QString count;
        for (int trial = 0; trial < trials; ++trial) {
            const Trial found = findOnce(dialog);
            times.push_back(found.ms);
            gaps.push_back(found.longestGapMs);
            count = found.count;
            QElapsedTimer bare;
            bare.start();
            const qint64 lines = bareSearch(text, c.matchCase ? QByteArray(c.needle) : QByteArray(c.needle).toLower());
            floors.push_back(bare.nsecsElapsed() / 1e6);
            if (lines < 0)
                return 1;
        }
        const double time = median(times);
        const double floor = median(floors);
        std::printf("%-32s %12.1f %14.1f %12.1f %6.1f %s\n", c.what, time, median(gaps), floor, time / floor,
                    qPrintable(count));
    }
    std::printf("target: full list under 500 ms; the window's longest gap is the list being filled\n");
    return 0;
}
