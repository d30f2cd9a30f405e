#pragma once

#include "net/transfer.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

// What the user is told when the server refuses a said line or a new room.
namespace quillo::net {

// The server answered, but refused the request; the text says what it told.
// Shown in the same box as a lost connection, with its own text.
class ServerRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the refused request asked for.
enum class Refused { Line, Room, Request };

// Lines longer than this are cut: the box is for a reason, not a page.
inline constexpr qsizetype kRefusalTextLength = 200;

// The first non-empty line of a plain-text reply, cut to
// kRefusalTextLength characters; for an empty reply or any other type (an
// HTML error page of a proxy) a short text with the status instead.
[[nodiscard]] QString refusalText(const ReplyInfo &reply, const QByteArray &body,
                                  Refused what = Refused::Line);

// Throws ServerRefusal with refusalText() when the reply to a say or a room
// creation, saved in `path`, has an error status (400 or more).
void throwIfRefused(const ReplyInfo &reply, const QString &path, Refused what = Refused::Line);

} // namespace quillo::net
