// Times the main window's transcript poll, each case next to its floor in the
// same run and against the same reply of a local web server:
//   - an unchanged transcript and one grown by a line, next to the bare
//     transfer of that reply;
//   - a changed transcript, next to the bare transfer plus setPlainText of the
//     same text on a bare QPlainTextEdit.
// Then the steps of an unchanged and of a changed poll, each next to the
// bare transfer.
//
// Usage: bench_poll ROOT SERVER [TRIALS]
// ROOT is the folder that the web server at SERVER (host:port) serves, with
// no validators (no ETag, no Last-Modified), so that every poll gets the
// whole reply. The bench writes rooms.txt and lobby.txt there.
// Prints one tab-separated line per row: what, client, floor, unit, target;
// bench/client.sh turns them into the table.
#include "chat.h"

#include "net/chatsession.h"
#include "net/requests.h"
#include "net/resultfiles.h"
#include "net/transfer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

using namespace quillo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUp = 3;

QByteArray transcriptOf(qsizetype size, char lastWord)
{
    QByteArray text;
    text.reserve(size + 64);
    for (int line = 0; text.size() < size; ++line)
        text += "<Guest" + QByteArray::number(line % 10'000) + "> a line of the transcript, said in the room\r\n";
    text += "<Guest1> the last word is ";
    text += lastWord;
    text += "\r\n";
    return text;
}

QString sizeName(qsizetype size)
{
    return size >= 1 << 20 ? QStringLiteral("%1 MB").arg(size >> 20) : QStringLiteral("%1 KB").arg(size >> 10);
}

double millisecondsOf(const std::function<void()> &work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void printRow(const QString &what, double client, double floor, const char *target)
{
    std::printf("%s\t%.3f\t%.3f\tms\t%s\n", qPrintable(what), client, floor, target);
    std::fflush(stdout);
}

// The ratio is the median of each trial's client time over the floor measured
// right beside it: a burst of load on the shared machine then falls on both.
void printPairedRow(const QString &what, const std::vector<double> &client, const std::vector<double> &floor,
                    const char *target)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < client.size(); ++i)
        ratios.push_back(client[i] / floor[i]);
    std::printf("%s\t%.3f\t%.3f\tms\t%s\t%.3f\n", qPrintable(what), median(client), median(floor), target,
                median(ratios));
    std::fflush(stdout);
}

class PollBench {
public:
    PollBench(const QString &root, const QByteArray &server) : root(root), server(server)
    {
        publish("rooms.txt", "lobby\r\n");
        publish("lobby.txt", transcriptOf(1024, 'a'));
        // A server that cannot be reached would open a modal box in the
        // window; the bare transfer fails loudly instead.
        net::GetInetFile(net::roomListUrl(server, 1), floorFile);

        form.Edit2->setText(QString::fromLatin1(server));
        form.show();
        form.BitBtn1Click();
        waitIdle();
        form.ListBox1->setCurrentRow(0);
        form.BitBtn2Click();
        form.Timer1->stop();

        // Set up as the transcript view is where that changes the work of
        // setPlainText: with scroll bars, Qt lays out every block at once.
        bareEdit.setReadOnly(true);
        bareEdit.setUndoRedoEnabled(false);
        bareEdit.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        bareEdit.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        bareEdit.setFont(form.Memo1->font());
        bareEdit.resize(form.Memo1->size());
        bareEdit.show();
        QCoreApplication::processEvents();
    }

    ~PollBench()
    {
        QFile::remove(floorFile);
    }

    // The same transcript at every poll, or one a line longer at each.
    void pollAgainstTransfer(qsizetype size, bool grow, int trials)
    {
        QByteArray text = transcriptOf(size, 'a');
        publish("lobby.txt", text);
        std::vector<double> polls, transfers;
        for (int trial = -kWarmUp; trial < trials; ++trial) {
            if (grow) {
                text += "<Guest2> one more line\r\n";
                publish("lobby.txt", text);
            }
            // Alternating the order keeps any drift of the machine out of the ratio.
            const bool pollFirst = trial % 2 == 0;
            const double transfer0 = pollFirst ? 0 : bareTransfer();
            const double poll = timedPoll();
            const double transfer = pollFirst ? bareTransfer() : transfer0;
            if (trial >= 0) {
                polls.push_back(poll);
                transfers.push_back(transfer);
            }
        }
        checkShown(text);
        printPairedRow(QStringLiteral("poll, %1 %2 (floor: bare transfer)")
                           .arg(grow ? QStringLiteral("grown by a line") : QStringLiteral("unchanged"), sizeName(size)),
                       polls, transfers, "1.30");
    }

    // A transcript whose last line differs at every poll, so it is neither
    // unchanged nor grown and the whole view is replaced.
    void pollChanged(qsizetype size, int trials)
    {
        const QByteArray texts[2] = {transcriptOf(size, 'a'), transcriptOf(size, 'b')};
        QString shownTexts[2];
        for (int i = 0; i < 2; ++i)
            shownTexts[i] = QString::fromLocal8Bit(QByteArray(texts[i]).replace("\r\n", "\n"));
        std::vector<double> polls, floors;
        for (int trial = -kWarmUp; trial < trials; ++trial) {
            const int which = (trial + kWarmUp) % 2;
            publish("lobby.txt", texts[which]);
            const bool pollFirst = trial % 2 == 0;
            double floor = 0;
            if (!pollFirst)
                floor = bareTransfer() + bareSetPlainText(shownTexts[which]);
            const double poll = timedPoll();
            if (pollFirst)
                floor = bareTransfer() + bareSetPlainText(shownTexts[which]);
            if (trial >= 0) {
                polls.push_back(poll);
                floors.push_back(floor);
            }
        }
        printPairedRow(QStringLiteral("poll, changed %1 (floor: transfer + setPlainText)").arg(sizeName(size)),
                       polls, floors, "-");
    }

    // The steps of one poll timed one by one, with the public pieces that the
    // poll is made of: where its time beyond the transfer goes.
    void stagesOfPoll(qsizetype size, bool changed, int trials)
    {
        const QByteArray texts[2] = {transcriptOf(size, 'a'), transcriptOf(size, changed ? 'b' : 'a')};
        publish("lobby.txt", texts[0]);
        timedPoll();
        const QString path = net::resultPath(net::kTranscriptFile);
        QByteArray shown = texts[0];
        QByteArray read;
        QString converted;
        struct Stage {
            const char *name;
            std::function<void()> run;
            std::vector<double> times;
        };
        std::vector<Stage> stages = {
            {"transfer", [&] { net::GetInetFile(transcriptUrl, path); }, {}},
            {"result path", [] { (void)net::resultPath(net::kTranscriptFile); }, {}},
            {"readText", [&] { read = net::readText(path); }, {}},
            {"comparison", [&] {
                 if ((read == shown || read.startsWith(shown)) == changed)
                     throw std::runtime_error("the transcript read back is not the one published");
             }, {}},
            {"holdsText, in place of both", [&] {
                 if (net::holdsText(path, shown) == changed)
                     throw std::runtime_error("holdsText does not see what the comparison sees");
             }, {}},
        };
        if (changed) {
            stages.push_back({"to text: copy, CR LF to LF, decode", [&] {
                                  QByteArray lines = read;
                                  lines.replace("\r\n", "\n");
                                  converted = QString::fromLocal8Bit(lines);
                              }, {}});
            stages.push_back({"setPlainText in the window", [&] {
                                  form.Memo1->setPlainText(converted);
                                  shown = read;
                              }, {}});
        }
        stages.push_back({"caret to the end", [this] {
                              QTextCursor caret = form.Memo1->textCursor();
                              caret.movePosition(QTextCursor::End);
                              form.Memo1->setTextCursor(caret);
                          }, {}});
        for (int trial = -kWarmUp; trial < trials; ++trial) {
            if (changed)
                publish("lobby.txt", texts[(trial + kWarmUp + 1) % 2]);
            for (Stage &stage : stages) {
                const double time = millisecondsOf(stage.run);
                if (trial >= 0)
                    stage.times.push_back(time);
            }
            QCoreApplication::processEvents();
        }
        const double transfer = median(stages.front().times);
        for (auto stage = stages.begin() + 1; stage != stages.end(); ++stage)
            printRow(QStringLiteral("  poll of %1 %2 transcript: %3")
                         .arg(changed ? QStringLiteral("a changed") : QStringLiteral("an unchanged"), sizeName(size),
                              QLatin1String(stage->name)),
                     median(stage->times), transfer, "-");
    }

private:
    void publish(const char *name, const QByteArray &bytes)
    {
        // Replaced whole at once, so the server never sends half a file.
        QSaveFile file(QDir(root).filePath(QLatin1String(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            throw std::runtime_error("cannot write " + file.fileName().toStdString());
    }

    double timedPoll()
    {
        const double time = millisecondsOf([this] {
            form.Timer1Timer();
            waitIdle();
        });
        // Paint what the poll changed, as the window would before the next tick.
        QCoreApplication::processEvents();
        return time;
    }

    // The poll's transfer runs on a thread of its own; it ends when the
    // session has shown what it brought.
    void waitIdle()
    {
        while (session.busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    double bareTransfer()
    {
        return millisecondsOf([this] { net::GetInetFile(transcriptUrl, floorFile); });
    }

    double bareSetPlainText(const QString &text)
    {
        const double time = millisecondsOf([&] { bareEdit.setPlainText(text); });
        QCoreApplication::processEvents();
        return time;
    }

    void checkShown(const QByteArray &text) const
    {
        const QString last = form.Memo1->document()->lastBlock().previous().text();
        if (form.Memo1->document()->blockCount() != text.count('\n') + 1
            || !text.endsWith((last + QStringLiteral("\r\n")).toLocal8Bit()))
            throw std::runtime_error("the window does not show the transcript");
    }

    QString root;
    QByteArray server;
    QByteArray transcriptUrl = net::transcriptUrl(server, "lobby", 1);
    QString floorFile = net::resultPath("bench_floor.txt");
    net::ChatSession session;
    TForm1 form{&session};
    QPlainTextEdit bareEdit;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s ROOT SERVER [TRIALS]\n", argv[0]);
        return 2;
    }
    const int trials = argc == 4 ? std::max(1, std::atoi(argv[3])) : 21;
    try {
        PollBench bench(QString::fromLocal8Bit(argv[1]), argv[2]);
        for (const qsizetype size : {qsizetype(64) << 10, qsizetype(1) << 20, qsizetype(8) << 20}) {
            bench.pollAgainstTransfer(size, false, trials);
            bench.pollAgainstTransfer(size, true, trials);
        }
        bench.pollChanged(qsizetype(1) << 20, std::max(1, trials / 2));
        bench.pollChanged(qsizetype(8) << 20, std::max(1, trials / 4));
        bench.stagesOfPoll(qsizetype(8) << 20, false, trials);
        bench.stagesOfPoll(qsizetype(1) << 20, true, std::max(1, trials / 2));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_poll: %s\n", error.what());
        return 1;
    }
    return 0;
}
