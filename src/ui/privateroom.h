#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quillo::net {
class ChatSession;
}

// Asks the server for a private room, whose only member is its maker, has
// the room list fetched again and shows the server's answer, as the new
// room dialog does for a public one.
class PrivateRoomDialog : public QDialog
{
    Q_OBJECT

public:
    explicit PrivateRoomDialog(quillo::net::ChatSession &session, QWidget *parent = nullptr);

    QLabel *nameLabel;
    QLineEdit *nameEdit;      // the room's name, sent as typed
    QPushButton *createButton;
    QPushButton *cancelButton;

    void createButtonClick();

private:
    quillo::net::ChatSession &session;
};
