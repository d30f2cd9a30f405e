// The client program started as `quillo` starts it, then driven as a user
// would drive it: Connect to SERVER, select ROOM, Join. Prints "ready" once
// the first poll has shown the transcript, then idles like the program does,
// its poll timer ticking, until it is stopped. Its memory is the client's.
//
// Usage: drive_quillo SERVER ROOM
#include "chat.h"

#include "net/chatsession.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>

#include <cstdio>

using namespace quillo;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERVER ROOM\n", argv[0]);
        return 2;
    }
    const QString server = QString::fromLocal8Bit(argv[1]);
    const QString room = QString::fromLocal8Bit(argv[2]);
    net::ChatSession session;
    auto *Form1 = new TForm1(&session);
    Form1->show();

    // Once the room list has come, joins the room; the first poll that has
    // shown its transcript says "ready".
    QObject::connect(&session, &net::ChatSession::roomsChanged, Form1, [&, Form1] {
        const QList<QListWidgetItem *> found = Form1->ListBox1->findItems(room, Qt::MatchExactly);
        if (found.isEmpty()) {
            std::fprintf(stderr, "drive_quillo: no room \"%s\" on %s\n", qPrintable(room), qPrintable(server));
            QCoreApplication::exit(1);
            return;
        }
        Form1->ListBox1->setCurrentItem(found.first());
        QObject::connect(&session, &net::ChatSession::polled, Form1, [] {
            QTimer::singleShot(0, [] { std::puts("ready"); std::fflush(stdout); });
        }, Qt::SingleShotConnection);
        QTimer::singleShot(0, Form1, &TForm1::BitBtn2Click);
    }, Qt::SingleShotConnection);
    QObject::connect(&session, &net::ChatSession::failed, Form1, [](net::Action, const QString &report) {
        std::fprintf(stderr, "drive_quillo: %s\n", qPrintable(report));
        QCoreApplication::exit(1);
    });
    QTimer::singleShot(0, Form1, [&, Form1] {
        Form1->Edit2->setText(server);
        Form1->BitBtn1Click();
    });
    return app.exec();
}
