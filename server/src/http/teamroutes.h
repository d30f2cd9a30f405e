#pragma once

#include "http/handler.h"
#include "http/urlcodec.h"

#include <chrono>
#include <string>
#include <string_view>

namespace quillo::server {

struct Team;

// The requests of a team's rooms, with logins only: who may see a room,
// list and change its members, remove a line, mute. Each checks who asks
// first; a private room that the asker does not see answers exactly as a
// missing room.

// A reply with nothing to write or load.
[[nodiscard]] Routed answered(Response reply);

// rooms.txt as `request.account` sees it: the private rooms it is not a
// member of left out (an admin sees all). With `privateOnly`, only the
// private rooms among those.
[[nodiscard]] Response visibleRoomList(const ChatStore &store, const Team &team, const Request &request,
                                       bool privateOnly);
// members.php: the list, or an add or a remove handed to the writer.
[[nodiscard]] Routed members(const ChatStore &store, const Team &team, const QueryArgs &args,
                             std::string_view account);
// remove.php: moderators and admins.
[[nodiscard]] Routed removeLine(const ChatStore &store, const Team &team, const QueryArgs &args,
                                std::string_view account);
// mute.php: moderators and admins; `minute` is a minute's length.
[[nodiscard]] Routed mute(const Team &team, const QueryArgs &args, std::string_view account,
                          std::chrono::milliseconds minute);
// The replies to the writes above.
[[nodiscard]] Response teamWriteReply(const Write &write, WriteOutcome outcome);

// Seconds since the epoch.
[[nodiscard]] long long secondsNow();
// "14:05 UTC", the minute `until` falls in rounded up; with the date
// ("2026-12-19 14:05 UTC") when it is more than a day away.
[[nodiscard]] std::string utcTime(long long until);

} // namespace quillo::server
