#pragma once

#include <QString>

#include <exception>
#include <functional>

// The message boxes the chat windows show, and the two places where errors
// are caught: a network handler's guarded stage, and the edge of every
// handler, where an error would otherwise cross Qt's event loop.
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

// The connection error report: caption "Error", error icon, one OK. A file
// error is shown in the same box with its own text, which names the file
// and the reason, because "cannot connect" would send the user the wrong way.
void showConnectionError(const std::exception_ptr &error);

// Runs one fetch-and-apply stage of a network handler. Anything it throws is
// shown by the connection error report and swallowed; returns whether the
// stage ran to its end.
bool guardedStage(const std::function<void()> &stage);

// The application's default error report: application title, error icon, the
// text with a full stop appended when its last character sorts after ".".
void showDefaultError(const QString &text);
[[nodiscard]] QString withFullStop(QString text);

// Runs a whole handler; an error escaping it goes to the default error
// report and the program goes on.
void atHandlerEdge(const std::function<void()> &handler);

// A plain box with the application title, no icon and one OK.
void showPlainMessage(const QString &text);

} // namespace quillo::ui
