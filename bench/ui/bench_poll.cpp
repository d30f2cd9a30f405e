// One poll of a multi-megabyte transcript, against the bare transfer of the
// same reply measured in the same iterations: the "x_transfer" counter is the
// poll's time over the transfer's, so it says what the window adds on top of
// the network, whatever the machine.
#include "chat.h"
#include "scriptedserver.h"

#include "net/requests.h"
#include "net/resultfiles.h"
#include "net/transfer.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace quillo;
using Clock = std::chrono::steady_clock;

namespace {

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

enum class Change { None, LastLine, NewLine };

// Polls `size` bytes: the same transcript every time, one whose last line is
// rewritten every time, or one that grows by a line every time.
void poll(benchmark::State &state, Change change)
{
    const qsizetype size = state.range(0);
    const QByteArray first = transcriptOf(size, 'a');
    const QByteArray second = transcriptOf(size, 'b');

    test::ScriptedServer server;
    server.route("/rooms.txt", test::Reply::text("lobby\r\n"));
    server.route("/lobby.txt", test::Reply::text(first));
    TForm1 form;
    Form1 = &form;
    form.Edit2->setText(QString::fromLatin1(server.address()));
    form.show();
    form.BitBtn1Click();
    form.ListBox1->setCurrentRow(0);
    form.BitBtn2Click();
    form.Timer1->stop();
    form.Timer1Timer(); // warm-up: the first transcript is laid out once

    const QByteArray transferUrl = net::transcriptUrl(server.address(), "lobby", 1);
    const QString transferFile = net::resultPath("bench_transfer.txt");
    Clock::duration pollTime{};
    Clock::duration transferTime{};
    bool useSecond = true;
    QByteArray grown = first;
    for (auto _ : state) {
        if (change != Change::None) {
            state.PauseTiming();
            if (change == Change::LastLine) {
                server.route("/lobby.txt", test::Reply::text(useSecond ? second : first));
                useSecond = !useSecond;
            } else {
                grown += "<Guest2> one more line\r\n";
                server.route("/lobby.txt", test::Reply::text(grown));
            }
            state.ResumeTiming();
        }
        const auto pollStart = Clock::now();
        form.Timer1Timer();
        const auto transferStart = Clock::now();
        net::GetInetFile(transferUrl, transferFile);
        const auto end = Clock::now();
        pollTime += transferStart - pollStart;
        transferTime += end - transferStart;
        QCoreApplication::processEvents(); // paint what the poll changed, as the window would
    }
    state.counters["x_transfer"] = std::chrono::duration<double>(pollTime).count()
        / std::chrono::duration<double>(transferTime).count();
    state.SetBytesProcessed(state.iterations() * first.size());
    QFile::remove(transferFile);
    Form1 = nullptr;
}

void pollUnchanged(benchmark::State &state)
{
    poll(state, Change::None);
}

void pollLastLineRewritten(benchmark::State &state)
{
    poll(state, Change::LastLine);
}

void pollGrownByALine(benchmark::State &state)
{
    poll(state, Change::NewLine);
}

} // namespace

BENCHMARK(pollUnchanged)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(pollLastLineRewritten)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(pollGrownByALine)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
