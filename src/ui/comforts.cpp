/*
 * Follows the session's signals and hands each new transcript to the highlighter, the Find dialog
 * and the announcer. When a transcript goes on from the one before, its arrived bytes are split
 * into lines, each numbered with a serial counted back from the transcript's line end, and the
 * lines that name the user are marked by that serial. Notifications come last, and only while
 * neither the window nor one it opened is active. The Find dialog is made on first use and shares
 * the highlighter, so mentions and matches are placed by the same serials.
 */
#include "comforts.h"

#include "announcer.h"
#include "finddialog.h"
#include "nickcolours.h"
#include "notifier.h"
#include "sayhistory.h"
#include "transcripthighlight.h"

#include "net/chatsession.h"
#include "net/mentions.h"
#include "net/transcript.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShortcut>

namespace quillo::ui {
namespace {

// Lines of one poll read for names at most; a flood beyond it is counted,
// not read: the view would not show it either.
constexpr qsizetype kMostBytesRead = 8 * 1024 * 1024;

} // namespace

ChatComforts::ChatComforts(QWidget *window, QPlainTextEdit *view, QLineEdit *sayBox, net::ChatSession *session)
    : QObject(window), form(window), session(session)
{
    setObjectName(QStringLiteral("ChatComforts"));
    notifier = new Notifier(this);
    sayHistory = new SayHistory(sayBox);
    highlighter = new TranscriptHighlighter(view);
    announcer = new Announcer(window);
    connect(notifier, &Notifier::activated, this, &ChatComforts::raiseWindow);
    connect(session, &net::ChatSession::roomChanged, this, &ChatComforts::roomJoined);
    connect(session, &net::ChatSession::transcriptChanged, this, &ChatComforts::transcriptLoaded);

    auto *findKey = new QShortcut(QKeySequence::Find, form);
    connect(findKey, &QShortcut::activated, this, &ChatComforts::openFind);
    auto *nextKey = new QShortcut(QKeySequence::FindNext, form);
    // openFind makes or shows the dialog before the step, so F3 works without Ctrl+F first.
    connect(nextKey, &QShortcut::activated, this, [this] { openFind()->FindNext(); });
}

TForm3 *ChatComforts::openFind()
{
    if (!find) {
        find = new TForm3(form, highlighter, session->transcript());
        // Beside the main window, which it would hide if centred on it.
        const QRect screen = form->screen()->availableGeometry();
        // Right of the window if the dialog fits there, else left of it, though not past the
        // screen's left edge. With a screen from 0 to 1919, a frame from 1200 to 1799 and a dialog
        // 361 wide, 1807 + 361 passes 1919, so x becomes 1200 - 361 - 8 = 831.
        const QRect frame = form->frameGeometry();
        QPoint place(frame.right() + 8, frame.top());
        if (place.x() + find->width() > screen.right())
            place.setX(qMax(screen.left(), frame.left() - find->width() - 8));
        find->move(place);
    }
    find->show();
    find->raise();
    find->activateWindow();
    find->Edit1->setFocus();
    find->Edit1->selectAll();
    return find;
}

TForm3 *ChatComforts::findDialog() const
{
    return find;
}

void ChatComforts::roomJoined()
{
    highlighter->clearMentions();
}

// A transcript that does not go on from the one before (the first after a
// Join, whose lines are the room's past) brings no news.
void ChatComforts::transcriptLoaded(const net::Transcript &transcript)
{
    highlighter->setNickColours(nickColoursWanted());
    if (transcript.newFrom() < 0)
        highlighter->clearMentions();
    else
        takeArrivals(transcript);
    highlighter->setLinesEnd(transcript.linesEnd());
    if (find)
        find->transcriptChanged();
    announce(transcript);
}

// A screen reader tells a transcript shown anew by its size, and then only
// what each poll brings.
void ChatComforts::announce(const net::Transcript &transcript)
{
    const QByteArrayView text(transcript.text());
    if (transcript.newFrom() < 0)
        announcer->announce(transcriptAnnouncement(QString::fromLocal8Bit(session->RoomName()), text));
    else
        announcer->announce(arrivalsAnnouncement(text.sliced(transcript.newFrom())));
}

void ChatComforts::takeArrivals(const net::Transcript &transcript)
{
    const QByteArrayView arrived = QByteArrayView(transcript.text()).sliced(transcript.newFrom());
    // A last line without its break counts too. With a line end of 120 and two lines arrived, the
    // first of them has serial 118.
    const qint64 arrivedLines = arrived.count('\n') + (arrived.isEmpty() || arrived.endsWith('\n') ? 0 : 1);
    qsizetype readFrom = 0;
    qint64 serial = transcript.linesEnd() - arrivedLines;
    if (arrived.size() > kMostBytesRead) {
        // Looking from one byte before the bound keeps a line that starts right at it. The serial
        // then skips as many lines as the text does, or the marks would land on the wrong ones.
        readFrom = arrived.indexOf('\n', arrived.size() - kMostBytesRead - 1) + 1;
        serial += arrived.first(readFrom).count('\n');
    }
    const QString nick = QString::fromLocal8Bit(session->nickname());
    QStringList others;
    QStringList naming;
    for (qsizetype start = readFrom; start < arrived.size(); ++serial) {
        qsizetype end = arrived.indexOf('\n', start);
        const qsizetype next = end < 0 ? arrived.size() : end + 1;
        if (end < 0)
            end = arrived.size();
        if (end > start && arrived[end - 1] == '\r')
            --end;
        const QString line = QString::fromLocal8Bit(arrived.sliced(start, end - start));
        start = next;
        // The user's own lines bring neither mark nor notification; the loop still counts their
        // serial.
        if (net::saidBy(line, nick))
            continue;
        others.append(line);
        if (net::namesNick(line, nick)) {
            naming.append(line);
            highlighter->addMention(serial, line);
        }
    }
    // The mentions are marked by now whether or not the window is active; only the notification is
    // held back.
    if (lookedAt())
        return;
    const QString room = QString::fromLocal8Bit(session->RoomName());
    switch (notifySetting()) {
    case NotifyWhen::Mentions:
        notifier->notify(room, naming, true);
        break;
    case NotifyWhen::All:
        // The naming lines are a subset of the others, so equal sizes mean that every line names
        // the user.
        notifier->notify(room, others, !others.isEmpty() && naming.size() == others.size());
        break;
    case NotifyWhen::Never:
        break;
    }
}

bool ChatComforts::lookedAt() const
{
    // Climbs from the active window through the windows that own it, so an active Find dialog
    // counts as the main window. With no active window in the program the answer is false.
    for (QWidget *window = QApplication::activeWindow(); window;
         window = window->parentWidget() ? window->parentWidget()->window() : nullptr) {
        if (window == form)
            return true;
    }
    return false;
}

void ChatComforts::raiseWindow()
{
    // Clears the minimized bit alone, so a maximized window comes back maximized.
    form->setWindowState(form->windowState() & ~Qt::WindowMinimized);
    form->show();
    form->raise();
    form->activateWindow();
}

} // namespace quillo::ui
