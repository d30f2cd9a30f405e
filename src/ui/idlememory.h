#pragma once

#include <QObject>
#include <QTimer>

namespace quillo::net {
class ChatSession;
}

namespace quillo::ui {

// Gives back what the client no longer uses once it has shown what a
// request brought and waits for the next one: the allocator's free pages,
// the stack pages below where the window's thread idles, the painter's
// helper threads, the style's drawings and fontconfig's rules.
class IdleMemory : public QObject
{
    Q_OBJECT

public:
    IdleMemory(QObject *parent, net::ChatSession *session);

signals:
    // All of it went back.
    void released();

private:
    // What the window no longer needs once it has repainted.
    void release();

    // Starts the wait for the repaint that shows the session's news.
    void settle();

    QTimer settled;
};

} // namespace quillo::ui
