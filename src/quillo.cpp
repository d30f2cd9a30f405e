#include "chat.h"
#include "stopsignals.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QPointer>

#include <chrono>
#include <cstdio>

namespace {

// Every size that the desktop installs, so the window system picks a sharp
// one at any scale.
QIcon applicationIcon()
{
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/quillo-%1.png").arg(size), QSize(size, size));
    return icon;
}

// With QUILLO_STARTUP_PROBE set, as the start-up benchmark runs it: prints
// the monotonic clock in microseconds when the window is first painted, and
// ends there.
class StartupProbe : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            std::printf("painted %lld\n", static_cast<long long>(
                                               std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
            std::fflush(stdout);
            watched->removeEventFilter(this);
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        return false;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Settings and the fallback folder for result files live under these names.
    QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    // Ties the window to quillo.desktop, whose icon and name the desktop shows.
    QGuiApplication::setDesktopFileName(QStringLiteral("quillo"));
    QApplication::setWindowIcon(applicationIcon());
    // The window frees itself, and so its session, when it is closed.
    auto *Form1 = new TForm1;
    quillo::ui::closeOnStopSignals(Form1);
    if (qEnvironmentVariableIsSet("QUILLO_STARTUP_PROBE"))
        Form1->installEventFilter(new StartupProbe(Form1));
    Form1->show();
    const QPointer<TForm1> window = Form1;
    const int status = app.exec();
    // Gone already when it closed; its session's temporary files go with it.
    delete window;
    return status;
}
