#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "roomlist.h"
#include "transcriptview.h"

#include <QPointer>

class QCloseEvent;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class QTimer;
class TForm2;

namespace quillo::net {
class ChatSession;
class Transcript;
struct LoginQuestion;
enum class Action;
}
namespace quillo::ui {
class InputHold;
}

// The main window, a view of one chat session: server and nickname boxes,
// the room list, the transcript of the joined room with its say box, and the
// transcript poll timer.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    // Shows `session`, or a session of its own when given none.
    explicit TForm1(quillo::net::ChatSession *session = nullptr, QWidget *parent = nullptr);
    ~TForm1() override;

    [[nodiscard]] quillo::net::ChatSession *session() const { return session_; }

    QLabel *Label2;          // "Server:"
    QLineEdit *Edit2;        // server host, read at every request
    QLabel *Label3;          // "Nickname:"
    QLineEdit *Edit3;        // nickname, read at every say
    QPushButton *BitBtn1;    // Connect
    QGroupBox *GroupBox1;    // "Rooms"
    quillo::ui::RoomList *ListBox1; // the server's rooms, sorted
    QPushButton *BitBtn2;    // Join
    QPushButton *BitBtn3;    // Create New
    QGroupBox *GroupBox2;    // "Room Name: [...]"
    QPlainTextEdit *Memo1;   // transcript of the joined room
    QLabel *Label1;          // "Say:"
    QLineEdit *Edit1;        // say box
    QTimer *Timer1;          // transcript poll

    void BitBtn1Click();     // Connect: fetch the room list
    void BitBtn2Click();     // Join the selected room
    void BitBtn3Click();     // open the new room dialog
    void ListBox1DblClick(); // join, like Join
    void Timer1Timer();      // poll the transcript
    void Edit1KeyDown(QKeyEvent *event); // Enter says the line
    void FormShow();
    void FormClose();

    // How much of the transcript the view lays out; tests set small bounds.
    quillo::ui::ViewBounds viewBounds;

    // The open new room dialog, null when none is open.
    QPointer<TForm2> Form2;

signals:
    // A poll brought a transcript other than the one shown while the window
    // was not active; the window then asks the desktop for attention.
    void transcriptChangedInBackground();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createControls();
    void describeControls();
    void showSession();
    void showRooms(const QList<QByteArray> &rooms);
    void showJoined(const QByteArray &room);
    void showPolled();
    void showTrouble(quillo::net::Action action, const QString &text);
    void askLogin(const quillo::net::LoginQuestion &question);
    void holdInputWhileBusy(bool busy);
    void showTranscript(const quillo::net::Transcript &transcript);
    void moveCaretToEnd();

    quillo::net::ChatSession *session_;

    // Where in the transcript the view starts: the bytes before it are left
    // out, as the view's bounds ask.
    qsizetype viewStart = 0;
    quillo::ui::InputHold *inputHold;
};
