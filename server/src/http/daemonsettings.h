#pragma once

#include "auth/authenticator.h"
#include "auth/tokenbuckets.h"
#include "http/clientaddress.h"
#include "http/tlscredentials.h"

#include <cstddef>

namespace quillo::server {

struct DaemonSettings {
    unsigned threads = 1;
    unsigned maxConnections = 1000;
    // Open connections from one address; a trusted proxy's are not
    // counted (its clients are, by the held budget per client address).
    unsigned maxPerAddress = 100;
    // The proxies whose X-Forwarded-For names the client.
    TrustedProxies trustedProxies;
    unsigned idleTimeoutSeconds = 15;
    // Connections that wait for the writer at once; a write beyond them is
    // answered 503 at once, so that waiting writes never take the places
    // that polls need (the per-address limit, behind a proxy, counts all
    // clients together).
    unsigned maxWaitingWrites = 1000;
    // Connections that wait for a room's window to be read at once; beyond
    // them a request that needs one is answered 503 at once.
    unsigned maxWaitingLoads = 250;
    // A connection's request line and headers must all arrive within this
    // many seconds of its opening (or, on a kept connection, of the first
    // byte of the request), however slowly they trickle in; else it is closed.
    unsigned headerTimeoutSeconds = 10;
    // A kept connection may wait this long between requests, well beyond
    // the clients' 10 s poll: a pooling proxy that reuses it just as it
    // closes answers its client 502.
    unsigned keepAliveSeconds = 30;
    // Connections at that stage at once; past it the one waiting longest of
    // the address with the most at that stage is closed, so that they never
    // take the places of requests under way.
    unsigned maxIncoming = 2500;
    // Connections being sent a reply at once; past it the one sent its reply
    // longest is closed, so that clients that never read what they asked for
    // cannot take the places of others, nor hold more than this many
    // connections' send buffers.
    unsigned maxReplying = 1000;
    // The longest a transcript request may wait for its room to change
    // (Prefer: wait=N); transcript replies say so. 0: requests never wait.
    unsigned maxHoldSeconds = 50;
    // Serves https with these when set (borrowed: must outlive the daemon);
    // each new connection takes the pair current at its handshake.
    const TlsCredentials *tls = nullptr;
    // Every request must then carry credentials that this accepts
    // (borrowed: must outlive the daemon).
    Authenticator *logins = nullptr;
    // Says allowed per account, or per client address without logins
    // (borrowed; none: no bound).
    TokenBuckets *sayBuckets = nullptr;
};

// The memory each connection may use for its request and the head of its
// reply: a request of kMaxRequestTarget bytes with its headers fits. It is
// resident once a kept connection has served a request (the library clears
// it all between requests). Beyond kMaxRequestHead, a request is answered
// 431 (414 for a long request line) by the daemon itself, before the
// library runs short of memory for a reply; beyond the memory, by the
// library.
inline constexpr std::size_t kConnectionMemory = 64 * 1024;
inline constexpr std::size_t kMaxRequestHead = kConnectionMemory - 4 * 1024;

} // namespace quillo::server
