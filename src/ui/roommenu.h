#pragma once

#include <QObject>

class QPoint;
class QWidget;

namespace quillo::net {
class ChatSession;
}

namespace quillo::ui {

class RoomList;

// The room list's context menu: "New private room…" once the rooms are
// listed (as Create New), and "Members…" of the selected private room.
class RoomListMenu : public QObject
{
    Q_OBJECT

public:
    // `createButton` is the window's Create New button, whose state the new
    // private room item follows.
    RoomListMenu(RoomList *list, QWidget *createButton, net::ChatSession *session);

    void newPrivateRoom();
    void showMembers();

private:
    void open(const QPoint &position);

    RoomList *list;
    QWidget *createButton;
    net::ChatSession *session;
};

} // namespace quillo::ui
