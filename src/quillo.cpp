#include "chat.h"
#include "startupprobe.h"
#include "stopsignals.h"

#include <QApplication>
#include <QIcon>
#include <QPointer>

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
    // Ends the program at the first paint when the start-up benchmark runs it.
    quillo::watchFirstPaint(Form1);
    Form1->show();
    const QPointer<TForm1> window = Form1;
    const int status = app.exec();
    // Gone already when it closed; its session's temporary files go with it.
    delete window;
    return status;
}
