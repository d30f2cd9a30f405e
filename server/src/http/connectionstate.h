#pragma once

#include "http/tlscredentials.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

struct MHD_Connection;

namespace quillo::server {

// What the daemon keeps of each connection, from its opening to its close.
struct ConnectionState {
    int fd = -1;
    std::string peer; // the peer's budgetKey(), counted per address when not empty
    // Since when the connection waits for a request's headers, or, when
    // `idle`, for its next request; it is in the admission's incoming list
    // (or idle list), at `place`, while `listed`.
    std::chrono::steady_clock::time_point waitingSince;
    bool listed = false;
    bool idle = false;
    bool armed = false; // idle, and its socket in the watch's epoll set
    std::list<ConnectionState *>::iterator place;
    // While idle: the bytes the socket had received when the previous reply
    // ended; more means the next request has begun.
    std::uint64_t receivedWhenIdle = 0;
    // The library's silence timeout is off while the connection is idle
    // (the idle list bounds it); touched on the connection's thread only.
    bool timeoutLifted = false;
    // The peer's budgetKey(), trusted or not, and the place among that
    // key's connections waiting for headers.
    std::string source;
    std::list<ConnectionState *>::iterator placeOfSource;
    // TLS only: the certificate and key of this connection's handshake.
    // GnuTLS keeps only pointers to what the handshake was given, so the
    // pair stays alive here until the connection closes, however many
    // reloads happen meanwhile.
    const TlsCredentials *credentials = nullptr;
    std::shared_ptr<const TlsKeyPair> pair;
    // TLS only: the server has answered the client's hello.
    bool helloAnswered = false;
    // Answered from its request line, written straight to the socket.
    bool refusedEarly = false;
    // In the admission's list of connections being sent a reply, at `replyPlace`.
    bool replying = false;
    std::list<ConnectionState *>::iterator replyPlace;
};

// The state the daemon keeps for the connection; null before it was
// reported open.
[[nodiscard]] ConnectionState *stateOf(MHD_Connection *connection);

} // namespace quillo::server
