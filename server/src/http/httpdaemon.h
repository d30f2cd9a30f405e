#pragma once

#include "auth/authenticator.h"
#include "auth/tokenbuckets.h"
#include "base/logfn.h"
#include "base/uniquefd.h"
#include "http/clientaddress.h"
#include "http/handler.h"
#include "http/lingerer.h"
#include "http/tlscredentials.h"
#include "store/storeservice.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <unordered_map>

struct MHD_Daemon;

namespace quillo::server {

struct ConnectionState; // what the daemon keeps of each connection

// The address cannot be listened on; the text says why.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ListenSocket {
    UniqueFd fd;
    std::string address; // "127.0.0.1:8040", "[::1]:8040": numeric, real port
    bool loopback = false;
};

// Binds and listens on host:port (port 0: any free port). Throws ListenError.
[[nodiscard]] ListenSocket openListenSocket(const std::string &host, std::uint16_t port);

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

// Serves the chat protocol on a listening socket with libmicrohttpd's
// epoll thread pool, one line per request to `log`. Work that waits (a
// write, a window's load, a request waiting for its room to change) goes to
// the StoreService, whose header lists the server's threads and locks.
//
// Each kind of connection has a budget of its own, so that none takes the
// places of polls answered from memory: connections still sending their
// headers (maxIncoming, headerTimeoutSeconds), replies being sent
// (maxReplying), waiting writes
// (maxWaitingWrites), waiting loads (maxWaitingLoads) and waiting
// transcript requests (the store service's RoomWaitersSettings). Keep their
// sum below maxConnections.
class HttpDaemon {
public:
    // `log` is called from the pool's threads and must not block.
    HttpDaemon(StoreService &store, ServiceSettings service, DaemonSettings settings, LogFn log);
    ~HttpDaemon();
    HttpDaemon(const HttpDaemon &) = delete;
    HttpDaemon &operator=(const HttpDaemon &) = delete;

    // Takes over the listening socket. Throws ListenError.
    void start(UniqueFd listenSocket);
    // Stops accepting, lets requests under way finish (at most `drain`),
    // has the store service carry out every queued write and sends its
    // reply (at most `drain` more once the writer is done), then closes
    // every connection.
    void stop(std::chrono::milliseconds drain);

    // The name of the response header that says how long this server lets
    // a transcript request wait for a change.
    static constexpr const char *kHoldHeader = "Quillo-Hold";

private:
    struct Callbacks;
    // Keys with connections waiting for headers, the most first.
    struct Crowd {
        std::size_t count = 0;
        std::chrono::steady_clock::time_point oldest;
        std::string source;
        friend bool operator<(const Crowd &a, const Crowd &b)
        {
            if (a.count != b.count)
                return a.count > b.count;
            if (a.oldest != b.oldest)
                return a.oldest < b.oldest;
            return a.source < b.source;
        }
    };

    // Counts a new connection against its peer's address; false when
    // that address has too many open already.
    bool admit(ConnectionState &connection);
    // The connection waits for a request's headers from now on: a new one
    // at once, a kept one (`kept`) from the first byte of its next request.
    void awaitRequest(ConnectionState &connection, bool kept);
    // The first byte of a kept connection's next request is in: its headers
    // have their deadline from now. With incomingMutex_ held.
    void requestBegan(ConnectionState &connection);
    // The connection's request headers are in (or it closed).
    void requestArrived(ConnectionState &connection);
    void closed(ConnectionState &connection);
    // With incomingMutex_ held.
    void listIncoming(ConnectionState &connection, bool idle);
    void unlistIncoming(ConnectionState &connection);
    void wakeWatch();
    // Wakes the watch when `deadline` comes before its next wake-up.
    void wakeWatchBy(std::chrono::steady_clock::time_point deadline);
    // How long a kept connection is idle before the watch looks at its
    // socket: a busy client's next request comes sooner, and costs the
    // watch nothing.
    [[nodiscard]] std::chrono::milliseconds armAfter() const;
    // A fresh idle connection's socket joins the watch's epoll set.
    void arm(ConnectionState &connection);
    [[nodiscard]] static Crowd crowdOf(const std::string &source, const std::list<ConnectionState *> &waiting);
    // The connection's reply is queued; it is being sent until requestEnded().
    void replyQueued(ConnectionState &connection);
    void requestEnded(ConnectionState &connection);
    void watchHeaders();
    void stopWatchingHeaders();

    StoreService &store_;
    ServiceSettings service_;
    DaemonSettings settings_;
    LogFn log_;
    MHD_Daemon *daemon_ = nullptr;
    std::atomic<int> inFlight_{0};
    // Writes queued or being carried out; bounded by maxWaitingWrites.
    std::atomic<unsigned> waitingWrites_{0};
    // Writes from their queueing to the end of their reply.
    std::atomic<int> writesInFlight_{0};
    // Loads queued or being carried out; bounded by maxWaitingLoads.
    std::atomic<unsigned> waitingLoads_{0};
    // Connections waiting for a request's headers, the longest waiting
    // first; kept connections between requests, idle the longest first
    // (for less than armAfter() in fresh_, then in idle_); and the thread
    // that closes them once overdue. That thread also sees the first byte
    // of an idle connection's next request arrive, on an epoll set of the
    // sockets in idle_, and is woken through an eventfd when a deadline
    // comes before watchUntil_.
    std::mutex incomingMutex_;
    std::list<ConnectionState *> incoming_;
    std::list<ConnectionState *> fresh_;
    std::list<ConnectionState *> idle_;
    std::chrono::steady_clock::time_point watchUntil_ = std::chrono::steady_clock::time_point::min();
    std::unordered_map<int, ConnectionState *> idleBySocket_;
    UniqueFd watchEpoll_;
    UniqueFd watchWake_;
    // The same by budget key, and the keys with the most first; among keys
    // with as many, the one whose first connection has waited longest, so
    // that the order of the addresses themselves never picks who goes.
    std::unordered_map<std::string, std::list<ConnectionState *>> incomingBySource_;
    std::set<Crowd> crowdedSources_;
    // Connections being sent a reply, the longest first.
    std::list<ConnectionState *> replying_;
    unsigned long long closedReplying_ = 0; // since the last log line about it
    // Open connections per peer address, trusted proxies left out.
    std::unordered_map<std::string, unsigned> perAddress_;
    bool watching_ = false;
    unsigned long long closedIncoming_ = 0; // since the last log line about it
    std::thread headerWatch_;
    // Closes the connections whose peers may still be sending.
    Lingerer lingerer_;
};

} // namespace quillo::server
