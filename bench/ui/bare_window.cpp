// The floors of the client's memory: a bare Qt window of the main window's
// size and, given a FILE, a bare QPlainTextEdit in it holding the file's text.
// The view is set up as the transcript view is where that changes what it
// holds: read-only, no undo, no scroll bars (with scroll bars, Qt lays out
// every block of a long text, which costs 40 MB more for 10 MB of text), the
// same size; its text is set once the window is shown, as a poll sets it.
// Prints "ready" once shown, then idles until it is stopped.
// With QUILLO_STARTUP_PROBE set, it ends at the window's first paint, as
// quillo does, saying when (src/startupprobe.h).
//
// Usage: bare_window [FILE]
#include "startupprobe.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(540, 474);
    QPlainTextEdit *view = nullptr;
    if (argc == 2) {
        view = new QPlainTextEdit(&window);
        view->setGeometry(17, 225, 504, 207);
        view->setReadOnly(true);
        view->setUndoRedoEnabled(false);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    if (quillo::watchFirstPaint(&window)) {
        window.show();
        return app.exec();
    }
    window.show();
    QTimer::singleShot(0, [&] {
        if (view) {
            QFile file(QString::fromLocal8Bit(argv[1]));
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "bare_window: cannot read %s\n", argv[1]);
                QCoreApplication::exit(1);
                return;
            }
            view->setPlainText(QString::fromLocal8Bit(file.readAll()));
        }
        QTimer::singleShot(0, [] { std::puts("ready"); std::fflush(stdout); });
    });
    return app.exec();
}
