#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>

class QLineEdit;
class QListWidget;
class QPushButton;

namespace quillo::net {
class ChatSession;
}

// The members of one private room: lists them as the server has them, adds
// an account, removes the selected one, or leaves the room. Refusals and
// failures of its requests are told here, in the usual box.
class MembersDialog : public QDialog
{
    Q_OBJECT

public:
    // `room` is the server's bytes of its name.
    MembersDialog(quillo::net::ChatSession &session, const QByteArray &room, QWidget *parent = nullptr);

    QListWidget *memberList;
    QLineEdit *nameEdit;      // the account to add
    QPushButton *addButton;
    QPushButton *removeButton; // the selected member
    QPushButton *leaveButton;
    QPushButton *closeButton;

    void addButtonClick();
    void removeButtonClick();
    void leaveButtonClick();

private:
    void showMembers(const QByteArray &room, const QList<QByteArray> &members);
    [[nodiscard]] QByteArray selectedMember() const;

    quillo::net::ChatSession &session;
    QByteArray room;
};
