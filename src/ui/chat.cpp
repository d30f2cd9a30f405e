#include "chat.h"

#include "centring.h"
#include "comforts.h"
#include "controls.h"
#include "idlememory.h"
#include "inputhold.h"
#include "logindialog.h"
#include "newroom.h"
#include "reports.h"
#include "roomlist.h"
#include "roommenu.h"
#include "transcriptmenu.h"

#include "net/chatsession.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <utility>

namespace {

using namespace quillo;
using ui::control;
using ui::describe;
using ui::label;
using ui::PushButton;
using ui::paintButtonFace;
using ui::pixelFont;

constexpr int kFirstPollDelay = 100;
constexpr int kPollPeriod = 10'000;
const QByteArray kLoading = QByteArrayLiteral("Loading...");

// A group box caption takes "&" as a shortcut mark; a room name shows as is.
QString literalCaption(const QString &text)
{
    QString caption = text;
    return caption.replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace

TForm1::TForm1(net::ChatSession *session, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      session_(session ? session : new net::ChatSession(this)), inputHold(new ui::InputHold(this))
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quillo"));
    setFixedSize(540, 474);
    setFont(pixelFont(QStringLiteral("Tahoma"), 11, QFont::SansSerif));
    paintButtonFace(this, QPalette::Window);
    createControls();
    showSession();
    new ui::CentreWhenFramed(this);
    connect(this, &TForm1::transcriptChangedInBackground, this, [this] { QApplication::alert(this); });
    new ui::ChatComforts(this, Memo1, Edit1, session_);
    new ui::IdleMemory(this, session_);
}

TForm1::~TForm1() = default;

// The server and nickname boxes are the session's: what is typed is what the
// next request or say uses, with no other action.
void TForm1::showSession()
{
    session_->setServer(Edit2->text().toLocal8Bit());
    session_->setNickname(Edit3->text().toLocal8Bit());
    connect(Edit2, &QLineEdit::textChanged, session_,
            [this](const QString &text) { session_->setServer(text.toLocal8Bit()); });
    connect(Edit3, &QLineEdit::textChanged, session_,
            [this](const QString &text) { session_->setNickname(text.toLocal8Bit()); });
    connect(session_, &net::ChatSession::serverChanged, Edit2, [this](const QByteArray &server) {
        if (Edit2->text().toLocal8Bit() != server)
            Edit2->setText(QString::fromLocal8Bit(server));
    });
    connect(session_, &net::ChatSession::nicknameChanged, Edit3, [this](const QByteArray &nickname) {
        if (Edit3->text().toLocal8Bit() != nickname)
            Edit3->setText(QString::fromLocal8Bit(nickname));
    });
    connect(session_, &net::ChatSession::roomsChanged, this, &TForm1::showRooms);
    connect(session_, &net::ChatSession::roomChanged, this, &TForm1::showJoined);
    connect(session_, &net::ChatSession::transcriptChanged, this, [this](const net::Transcript &transcript) {
        showTranscript(transcript);
        moveCaretToEnd();
    });
    connect(session_, &net::ChatSession::polled, this, &TForm1::showPolled);
    connect(session_, &net::ChatSession::refused, this, &TForm1::showTrouble);
    connect(session_, &net::ChatSession::failed, this, &TForm1::showTrouble);
    connect(session_, &net::ChatSession::loginWanted, this, &TForm1::askLogin);
    connect(session_, &net::ChatSession::busyChanged, this, &TForm1::holdInputWhileBusy);
    // One report at a time: polling waits while one is open.
    connect(&ui::ReportsShown::instance(), &ui::ReportsShown::openChanged, session_, &net::ChatSession::holdPolls);
    session_->holdPolls(ui::reportOpen());
}

void TForm1::showRooms(const QList<QByteArray> &rooms)
{
    ListBox1->showRooms(rooms);
    if (ListBox1->count() > 0)
        ListBox1->setCurrentRow(0);
    BitBtn2->setEnabled(true);
    BitBtn3->setEnabled(true);
    QApplication::beep();
}

void TForm1::showJoined(const QByteArray &room)
{
    GroupBox2->setTitle(literalCaption(QStringLiteral("Room Name: [%1]").arg(QString::fromLocal8Bit(room))));
    Memo1->clear();
    Memo1->appendPlainText(QString::fromLatin1(kLoading));
}

void TForm1::showPolled()
{
    moveCaretToEnd();
    Edit1->setEnabled(true);
}

// The new room dialogs and the members dialog tell what became of their own
// requests.
void TForm1::showTrouble(net::Action action, const QString &text)
{
    if (action != net::Action::CreateRoom && action != net::Action::Members)
        ui::showConnectionError(this, text);
}

// The Log in dialog belongs to the window whose request the server
// questioned: the new room dialog when it is open, else this one. The
// request waits for the answer.
void TForm1::askLogin(const net::LoginQuestion &question)
{
    QWidget *owner = QApplication::activeModalWidget();
    auto *dialog = new LoginDialog(QString::fromLatin1(question.server), QString::fromLocal8Bit(question.account),
                                   question.reason, question.canRemember, owner ? owner : this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    inputHold->letThrough(dialog);
    connect(dialog, &QDialog::finished, session_, [this, dialog](int result) {
        if (result != QDialog::Accepted) {
            session_->answerLogin(std::nullopt, false);
            return;
        }
        session_->answerLogin(net::Credentials{dialog->account().toUtf8(), dialog->password().toUtf8()},
                              dialog->remember());
    });
    dialog->open();
}

// While the session runs a request the window paints and moves, but the
// user's input waits for the request, as it would for a handler that did
// the transfer itself.
void TForm1::holdInputWhileBusy(bool busy)
{
    if (busy)
        inputHold->hold();
    else
        inputHold->release();
}

void TForm1::createControls()
{
    Label2 = label(this, "Label2", {8, 9, 36, 13}, QStringLiteral("Server:"));
    Edit2 = control<QLineEdit>(this, "Edit2", {50, 7, 121, 21}, QStringLiteral("127.0.0.1:8040"));
    Label3 = label(this, "Label3", {245, 9, 49, 13}, QStringLiteral("Nickname:"));
    Edit3 = control<QLineEdit>(this, "Edit3", {303, 7, 121, 21});
    BitBtn1 = control<PushButton>(this, "BitBtn1", {440, 3, 81, 25}, QStringLiteral("Connect"));

    GroupBox1 = control<QGroupBox>(this, "GroupBox1", {8, 34, 524, 169}, QStringLiteral("Rooms"));
    ListBox1 = control<ui::RoomList>(GroupBox1, "ListBox1", {9, 16, 417, 145});
    ListBox1->onDoubleClick = [this] { ListBox1DblClick(); };
    paintButtonFace(ListBox1, QPalette::Base);
    BitBtn2 = control<PushButton>(GroupBox1, "BitBtn2", {432, 17, 81, 25}, QStringLiteral("Join"));
    BitBtn2->setEnabled(false);
    BitBtn3 = control<PushButton>(GroupBox1, "BitBtn3", {432, 48, 81, 25}, QStringLiteral("Create New"));
    BitBtn3->setEnabled(false);

    GroupBox2 = control<QGroupBox>(this, "GroupBox2", {8, 209, 524, 257}, QStringLiteral("Room Name: [ ]"));
    Memo1 = control<QPlainTextEdit>(GroupBox2, "Memo1", {9, 16, 504, 207});
    ui::hangWrappedLines(Memo1);
    Memo1->setReadOnly(true);
    // Every poll puts the caret at the end; a focused reader should see it.
    Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    Memo1->setUndoRedoEnabled(false);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setFont(pixelFont(QStringLiteral("Courier New"), 13, QFont::TypeWriter));
    paintButtonFace(Memo1, QPalette::Base);
    Label1 = label(GroupBox2, "Label1", {14, 229, 22, 13}, QStringLiteral("Say:"));
    Edit1 = control<QLineEdit>(GroupBox2, "Edit1", {42, 227, 471, 21});
    Edit1->setEnabled(false);
    Edit1->installEventFilter(this);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kFirstPollDelay);
    // A coarse timer may fire up to 5 % late: the period is 10 s, not 10.5.
    Timer1->setTimerType(Qt::PreciseTimer);

    setTabOrder(BitBtn1, Edit2);
    setTabOrder(Edit2, Edit3);
    setTabOrder(Edit3, ListBox1);
    setTabOrder(ListBox1, BitBtn2);
    setTabOrder(BitBtn2, BitBtn3);
    setTabOrder(BitBtn3, Memo1);
    setTabOrder(Memo1, Edit1);
    BitBtn1->setFocus();
    describeControls();

    connect(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TForm1::BitBtn3Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    // A team's actions live in the context menus of the list and the view.
    new ui::RoomListMenu(ListBox1, BitBtn3, session_);
    new ui::TranscriptMenu(Memo1, session_, [this] { return viewStart; });
}

void TForm1::describeControls()
{
    Label2->setBuddy(Edit2);
    Label3->setBuddy(Edit3);
    Label1->setBuddy(Edit1);
    describe(Edit2, QStringLiteral("Server"), QStringLiteral("Host name of the chat server, with :port when needed"));
    describe(Edit3, QStringLiteral("Nickname"), QStringLiteral("The name shown before each line you say"));
    describe(BitBtn1, QStringLiteral("Connect"), QStringLiteral("Fetch the list of the server's rooms"));
    // A frame is named by its caption, which for the room view carries the
    // joined room's name.
    GroupBox1->setAccessibleDescription(QStringLiteral("The server's rooms"));
    describe(ListBox1, QStringLiteral("Rooms"), QStringLiteral("The server's rooms; double-click one to join it"));
    describe(BitBtn2, QStringLiteral("Join"), QStringLiteral("Join the selected room and show its transcript"));
    describe(BitBtn3, QStringLiteral("Create New"), QStringLiteral("Ask the server to create a new room"));
    GroupBox2->setAccessibleDescription(QStringLiteral("The joined room's transcript and say box"));
    describe(Memo1, QStringLiteral("Transcript"),
             QStringLiteral("What was said in the joined room, fetched again every 10 seconds"));
    describe(Edit1, QStringLiteral("Say"), QStringLiteral("Type a line and press Enter to say it in the joined room"));
}

void TForm1::BitBtn1Click()
{
    session_->listRooms();
}

void TForm1::BitBtn2Click()
{
    ui::atHandlerEdge(this, [this] {
        session_->join(ListBox1->selectedRoom());
        // Starting an active timer would restart it; a later Join waits for
        // the next regular tick.
        if (!Timer1->isActive())
            Timer1->start();
    });
}

void TForm1::ListBox1DblClick()
{
    BitBtn2Click();
}

void TForm1::BitBtn3Click()
{
    auto *dialog = new TForm2(*session_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    Form2 = dialog;
    dialog->open();
}

void TForm1::Timer1Timer()
{
    // Setting the interval of an active timer restarts it, so only the
    // first tick, still at the start-up delay, changes it.
    if (Timer1->interval() != kPollPeriod)
        Timer1->setInterval(kPollPeriod);
    session_->poll();
}

void TForm1::showTranscript(const net::Transcript &transcript)
{
    const QByteArray &text = transcript.text();
    // A transcript mostly grows by the lines said since the last poll: adding
    // only those spares converting and laying out megabytes already shown.
    // Past its bound by a quarter, the view starts again from a later line.
    const qsizetype mostWithSlack = viewBounds.mostBytes + viewBounds.mostBytes / 4;
    // What the view lays out is bounded; the model keeps the file's text.
    // The view takes CR LF as one line break itself.
    if (transcript.grew() && text.size() - viewStart <= mostWithSlack) {
        QTextCursor end(Memo1->document());
        end.movePosition(QTextCursor::End);
        end.insertText(ui::shownText(QByteArrayView(text).sliced(transcript.newFrom()), viewBounds.longestLine));
    } else {
        viewStart = ui::shownFrom(text, viewBounds.mostBytes);
        QString shown = viewStart > 0 ? ui::earlierNotShownMark(viewStart) : QString();
        shown += ui::shownText(QByteArrayView(text).sliced(viewStart), viewBounds.longestLine);
        Memo1->setPlainText(shown);
    }
    if (!isActiveWindow())
        emit transcriptChangedInBackground();
}

void TForm1::moveCaretToEnd()
{
    QTextCursor caret = Memo1->textCursor();
    caret.movePosition(QTextCursor::End);
    Memo1->setTextCursor(caret);
}

void TForm1::Edit1KeyDown(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return;
    session_->say(Edit1->text().toLocal8Bit());
    Edit1->clear();
}

void TForm1::FormShow()
{
    session_->Randomize();
    Edit3->setText(QStringLiteral("Guest") + QString::number(session_->Random(10'000)));
}

void TForm1::FormClose()
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // A request may be running: it ends now, and so can the program.
    session_->cancelTransfers();
    FormClose();
    QWidget::closeEvent(event);
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Edit1 && event->type() == QEvent::KeyPress)
        Edit1KeyDown(static_cast<QKeyEvent *>(event));
    return QWidget::eventFilter(watched, event);
}
