// One trial of showing a large transcript, in a fresh process so that its peak
// memory is its own:
//   client: the main window joined to ROOM on SERVER runs one poll, which
//           fetches the transcript and shows it in the transcript view;
//   bare:   the floor, the same transfer of the same reply, then the text
//           given to a bare QPlainTextEdit set up as the transcript view is.
// The time runs from the start of the fetch until the window has painted
// what it shows. Prints "TIME_MS<TAB>PEAK_MIB" (PEAK_MIB: the most the process
// had resident). A trial that runs longer than GIVE_UP seconds, or takes more
// than GIVE_UP_MIB resident, is stopped and prints "gave-up<TAB>PEAK_MIB".
//
// Usage: bench_layout client|bare SERVER ROOM [GIVE_UP [GIVE_UP_MIB]]
// bench/client.sh runs the trials and prints the table.
#include "chat.h"

#include "net/chatsession.h"

#include "net/requests.h"
#include "net/resultfiles.h"
#include "net/transfer.h"

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace quillo;
using Clock = std::chrono::steady_clock;

namespace {

// A figure of /proc/self/status ("VmHWM", "VmRSS"), in MiB.
double statusMiB(const char *field)
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    long kib = 0;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
            kib = std::atol(line + length + 1);
    std::fclose(status);
    return kib / 1024.0;
}

// Ends the process when the trial runs too long or grows too large: Qt's
// layout of one long line does not return for many minutes.
void watch(double giveUpSeconds, double giveUpMiB)
{
    std::thread([=] {
        const auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < giveUpSeconds
               && statusMiB("VmRSS") < giveUpMiB)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("gave-up\t%.1f\n", statusMiB("VmHWM"));
        std::fflush(stdout);
        _exit(0);
    }).detach();
}

void report(Clock::time_point start)
{
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%.1f\t%.1f\n", ms, statusMiB("VmHWM"));
    std::fflush(stdout);
}

// Runs the event loop until the window's session has ended its requests.
void waitIdle(TForm1 &form)
{
    while (form.session()->busy())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The main window, connected and joined to `room` with its timer stopped, so
// that the one poll the bench runs is the first to show the transcript.
void client(const QByteArray &server, const QString &room)
{
    auto *form = new TForm1;
    form->Edit2->setText(QString::fromLatin1(server));
    form->show();
    form->BitBtn1Click();
    waitIdle(*form);
    const QList<QListWidgetItem *> found = form->ListBox1->findItems(room, Qt::MatchExactly);
    if (found.isEmpty())
        throw std::runtime_error("no room " + room.toStdString() + " on " + server.toStdString());
    form->ListBox1->setCurrentItem(found.first());
    form->BitBtn2Click();
    form->Timer1->stop();
    QCoreApplication::processEvents();

    const auto start = Clock::now();
    form->Timer1Timer();
    waitIdle(*form);
    QCoreApplication::processEvents();
    if (!form->Edit1->isEnabled())
        throw std::runtime_error("the poll failed");
    report(start);
}

void bare(const QByteArray &server, const QString &room)
{
    auto *view = new QPlainTextEdit;
    view->setReadOnly(true);
    view->setUndoRedoEnabled(false);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont font(QStringLiteral("Courier New"));
    font.setPixelSize(13);
    font.setStyleHint(QFont::TypeWriter);
    view->setFont(font);
    view->resize(504, 207);
    view->show();
    QCoreApplication::processEvents();
    const QString path = net::resultPath("bench_layout_floor.txt");

    const auto start = Clock::now();
    net::GetInetFile(net::transcriptUrl(server, room.toLocal8Bit(), 1), path);
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + path.toStdString());
        view->setPlainText(QString::fromLocal8Bit(file.readAll()));
    }
    QCoreApplication::processEvents();
    report(start);
    QFile::remove(path);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    const QByteArray mode = argc > 1 ? argv[1] : "";
    if (argc < 4 || argc > 6 || (mode != "client" && mode != "bare")) {
        std::fprintf(stderr, "usage: %s client|bare SERVER ROOM [GIVE_UP [GIVE_UP_MIB]]\n", argv[0]);
        return 2;
    }
    watch(argc > 4 ? std::atof(argv[4]) : 60, argc > 5 ? std::atof(argv[5]) : 4096);
    try {
        if (mode == "client")
            client(argv[2], QString::fromLocal8Bit(argv[3]));
        else
            bare(argv[2], QString::fromLocal8Bit(argv[3]));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_layout: %s\n", error.what());
        _exit(1);
    }
    // Tearing down a document of millions of blocks takes a while and
    // measures nothing.
    _exit(0);
}
