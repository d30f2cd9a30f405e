// The floors of the client's memory: a bare Qt window of the main window's
// size and, given a FILE, a bare read-only QPlainTextEdit in it, of the
// transcript view's size, holding the file's text. Prints "ready" once shown,
// then idles until it is stopped.
//
// Usage: bare_window [FILE]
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
    if (argc == 2) {
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bare_window: cannot read %s\n", argv[1]);
            return 1;
        }
        auto *view = new QPlainTextEdit(&window);
        view->setGeometry(17, 225, 504, 207);
        view->setReadOnly(true);
        view->setPlainText(QString::fromLocal8Bit(file.readAll()));
    }
    window.show();
    QTimer::singleShot(0, [] { std::puts("ready"); std::fflush(stdout); });
    return app.exec();
}
