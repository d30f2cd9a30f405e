#pragma once

#include "auth/authenticator.h"
#include "http/handler.h"

#include <string_view>

struct MHD_Connection;

namespace quillo::server {

struct ConnectionState;

// What a reply's headers depend on besides the reply itself.
struct ReplyContext {
    bool overTls = false;
    bool fromPage = false;        // the web page asked: no Basic challenge
    unsigned maxHoldSeconds = 0;  // said on transcripts; 0: requests never wait
    unsigned heldFor = 0;         // the wait this request was let have; 0: none
    std::string_view role;        // the logged-in asker's role; empty: none
};

// Queues `reply` on the connection with its headers. The body is not
// copied: its owner is kept until the library has sent it. False when the
// library takes no reply.
[[nodiscard]] bool queueReply(MHD_Connection *connection, Response reply, const ReplyContext &context);

// Writes a plain-text reply straight to the socket (over TLS, as a record
// of the connection's session), before the library writes anything to it,
// and shuts the sending side; the connection then ends without another
// reply. False when it could not be written whole.
[[nodiscard]] bool sendRawReply(MHD_Connection *connection, ConnectionState &state, int status,
                                std::string_view reason, const Response &reply);

// 503: the server is stopping and takes no more work.
[[nodiscard]] Response stoppingReply();
// The reply to a login that was not accepted.
[[nodiscard]] Response loginReply(const Authenticator::Outcome &outcome);

// The name of the response header that says how long this server lets a
// transcript request wait for a change.
inline constexpr const char *kHoldHeader = "Quillo-Hold";

} // namespace quillo::server
