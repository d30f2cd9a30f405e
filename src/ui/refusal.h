#pragma once

#include "net/transfer.h"

#include <QByteArray>
#include <QString>

// What the user is told when the server refuses a said line or a new room.
namespace quillo::ui {

// What the refused request asked for.
enum class Refused { Line, Room };

// Lines longer than this are cut: the box is for a reason, not a page.
inline constexpr qsizetype kRefusalTextLength = 200;

// The first non-empty line of a plain-text reply, cut to
// kRefusalTextLength characters; for an empty reply or any other type (an
// HTML error page of a proxy) a short text with the status instead.
[[nodiscard]] QString refusalText(const net::ReplyInfo &reply, const QByteArray &body,
                                  Refused what = Refused::Line);

// Throws ServerRefusal with refusalText() when the reply to a say or a room
// creation, saved in `path`, has an error status (400 or more).
void throwIfRefused(const net::ReplyInfo &reply, const QString &path, Refused what = Refused::Line);

} // namespace quillo::ui
