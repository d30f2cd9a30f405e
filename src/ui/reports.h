#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <functional>

class QWidget;

// The message boxes the chat windows show, one at a time, and the edge of
// every handler, where an error would otherwise cross Qt's event loop. Every
// box takes as parent the window that asked for it: the main window stays on
// top of others, and a box without a parent (the active window is null while
// the application is in the background) could open hidden behind it. A box
// opens modal to its window and the caller goes on; a box asked for while
// another is open waits for it to close.
namespace quillo::ui {

// The application title: the caption of the default error report and of the
// plain boxes.
[[nodiscard]] QString applicationTitle();

// Message box texts may break lines with CR alone, as the server replies and
// the fixed report do; a Qt label only breaks at LF, so every CR LF or lone CR
// becomes LF for display.
[[nodiscard]] QString displayText(const QString &text);

// "Cannot connect to the server!" CR "Probably ...", exactly as stored.
[[nodiscard]] QString connectionErrorText();

// The connection error report: caption "Error", error icon, one OK, with
// `text` (net::reportText()). `closed` runs once the user closed it.
void showConnectionError(QWidget *window, const QString &text, std::function<void()> closed = {});

// Runs one fetch-and-apply stage that does not go through the session.
// Anything it throws is shown by the connection error report and swallowed;
// returns whether the stage ran to its end.
bool guardedStage(QWidget *window, const std::function<void()> &stage);

// The application's default error report: application title, error icon, the
// text with a full stop appended when its last character sorts after ".".
void showDefaultError(QWidget *window, const QString &text);
[[nodiscard]] QString withFullStop(QString text);

// Runs a whole handler of `window`; an error escaping it goes to the default
// error report and the program goes on.
void atHandlerEdge(QWidget *window, const std::function<void()> &handler);

// A plain box with the application title, no icon and one OK.
void showPlainMessage(QWidget *window, const QString &text, std::function<void()> closed = {});

// Whether a box is open, or waits to open.
[[nodiscard]] bool reportOpen();

// Tells when the first box opens and when the last one closes.
class ReportsShown : public QObject
{
    Q_OBJECT

public:
    [[nodiscard]] static ReportsShown &instance();

signals:
    void openChanged(bool open);
};

} // namespace quillo::ui
