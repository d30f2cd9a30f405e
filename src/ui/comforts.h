#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

class QLineEdit;
class QPlainTextEdit;
class QWidget;
class TForm3;

namespace quillo::net {
class ChatSession;
class Transcript;
}

namespace quillo::ui {

class Announcer;
class Notifier;
class SayHistory;
class TranscriptHighlighter;

// What the main window offers beyond its own controls: the lines that name
// the user, highlighted and, while nobody looks at the window, told by a
// desktop notification; the say box's history; the Find dialog (Ctrl+F, F3);
// links and nickname colours in the transcript view; the new lines, told to
// a screen reader. It follows the joins and
// the transcript model of the window's chat session through the session's
// signals. Owned by the window.
class ChatComforts : public QObject
{
    Q_OBJECT

public:
    // `window` shows `session`'s transcript in `view` and says lines from
    // `sayBox`.
    ChatComforts(QWidget *window, QPlainTextEdit *view, QLineEdit *sayBox, net::ChatSession *session);

    Notifier *notifier;
    SayHistory *sayHistory;
    TranscriptHighlighter *highlighter;
    Announcer *announcer;

    // The Find dialog, made and shown on first use.
    TForm3 *openFind();
    [[nodiscard]] TForm3 *findDialog() const;

private:
    void roomJoined();
    void transcriptLoaded(const net::Transcript &transcript);
    void takeArrivals(const net::Transcript &transcript);
    void announce(const net::Transcript &transcript);
    // Whether the user looks at the window: it, or a window it opened, is
    // the active one.
    [[nodiscard]] bool lookedAt() const;
    void raiseWindow();

    QWidget *form;
    net::ChatSession *session;
    QPointer<TForm3> find;
};

} // namespace quillo::ui
