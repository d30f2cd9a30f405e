#pragma once

#include "net/failure.h"

#include <QString>

#include <exception>
#include <functional>
#include <stdexcept>

class QWidget;

// The message boxes the chat windows show, and the two places where errors
// are caught: a network handler's guarded stage, and the edge of every
// handler, where an error would otherwise cross Qt's event loop. Every box
// takes as parent the window whose handler opened it: the main window stays
// on top of others, and a box without a parent (the active window is null
// while the application is in the background) could open hidden behind it.
namespace quillo::ui {

// The server answered, but refused the request; the text says what it told.
// Shown in the same box as a lost connection, with its own text.
class ServerRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The application title: the caption of the default error report and of the
// plain boxes.
[[nodiscard]] QString applicationTitle();

// Message box texts may break lines with CR alone, as the server replies and
// the fixed report do; a Qt label only breaks at LF, so every CR LF or lone CR
// becomes LF for display.
[[nodiscard]] QString displayText(const QString &text);

// "Cannot connect to the server!" CR "Probably ...", exactly as stored.
[[nodiscard]] QString connectionErrorText();
// The same, then CR and the line that names the failure's reason, so that a
// user can tell a dead server from an error page or a bad certificate.
[[nodiscard]] QString connectionErrorText(const net::Failure &failure);

// The connection error report: caption "Error", error icon, one OK, with the
// reason line of a failed transfer or of any other error. A file error or a
// server's refusal is shown in the same box with its own text, because
// "cannot connect" would send the user the wrong way.
void showConnectionError(QWidget *window, const std::exception_ptr &error);

// Runs one fetch-and-apply stage of a network handler of `window`. Anything
// it throws is shown by the connection error report and swallowed; returns
// whether the stage ran to its end.
bool guardedStage(QWidget *window, const std::function<void()> &stage);

// The application's default error report: application title, error icon, the
// text with a full stop appended when its last character sorts after ".".
void showDefaultError(QWidget *window, const QString &text);
[[nodiscard]] QString withFullStop(QString text);

// Runs a whole handler of `window`; an error escaping it goes to the default
// error report and the program goes on.
void atHandlerEdge(QWidget *window, const std::function<void()> &handler);

// A plain box with the application title, no icon and one OK.
void showPlainMessage(QWidget *window, const QString &text);

} // namespace quillo::ui
