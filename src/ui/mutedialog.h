#pragma once

#include <QByteArray>
#include <QDialog>

class QLabel;
class QPushButton;
class QSpinBox;

namespace quillo::net {
class ChatSession;
}

// Asks for how many minutes an account may not speak, and has the session
// ask the server; the main window tells the answer.
class MuteDialog : public QDialog
{
    Q_OBJECT

public:
    // The most a server takes: seven days.
    static constexpr int kMostMinutes = 7 * 24 * 60;

    MuteDialog(quillo::net::ChatSession &session, const QByteArray &account, QWidget *parent = nullptr);

    QLabel *minutesLabel;
    QSpinBox *minutesBox;     // 0 lets the account speak again
    QPushButton *muteButton;
    QPushButton *cancelButton;

    void muteButtonClick();

private:
    quillo::net::ChatSession &session;
    QByteArray account;
};
