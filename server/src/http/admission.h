#pragma once

#include "base/logfn.h"
#include "base/uniquefd.h"
#include "http/daemonsettings.h"

#include <chrono>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

namespace quillo::server {

struct ConnectionState;

// The budgets of connections as such, whatever their requests: open
// connections per address (maxPerAddress); connections still sending a
// request's headers, and kept ones between requests (maxIncoming,
// headerTimeoutSeconds, keepAliveSeconds); and connections being sent a
// reply (maxReplying). Past a budget, the connection that has waited
// longest goes: its socket is shut, and the library sees the end of the
// stream and closes it.
//
// One thread (the header watch) closes connections whose deadlines pass.
// It also sees the first byte of an idle kept connection's next request
// arrive, on an epoll set of those connections' sockets: such a connection
// costs the library nothing until then. Every method may be called from
// any of the library's threads.
class Admission {
public:
    Admission(const DaemonSettings &settings, LogFn log);
    ~Admission();
    Admission(const Admission &) = delete;
    Admission &operator=(const Admission &) = delete;

    // Starts the header watch. Throws ListenError.
    void start();
    void stop();

    // Counts a new connection against its peer's address; false when that
    // address has too many open already.
    [[nodiscard]] bool admit(ConnectionState &connection);
    // The connection waits for a request's headers from now on: a new one
    // at once, a kept one (`kept`) from the first byte of its next request.
    void awaitRequest(ConnectionState &connection, bool kept);
    // A request line arrived on the connection: when it was idle, between
    // requests, its headers have their deadline from now.
    void requestLineArrived(ConnectionState &connection);
    // The connection's request headers are in.
    void requestArrived(ConnectionState &connection);
    // The connection's reply is queued; it is being sent until requestEnded().
    void replyQueued(ConnectionState &connection);
    void requestEnded(ConnectionState &connection);
    void closed(ConnectionState &connection);

private:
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

    // The first byte of a kept connection's next request is in: its headers
    // have their deadline from now. With mutex_ held.
    void requestBegan(ConnectionState &connection);
    // With mutex_ held.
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
    void watchHeaders();

    const DaemonSettings settings_;
    LogFn log_;
    // Connections waiting for a request's headers, the longest waiting
    // first; kept connections between requests, idle the longest first
    // (for less than armAfter() in fresh_, then in idle_); and the thread
    // that closes them once overdue. That thread also sees the first byte
    // of an idle connection's next request arrive, on an epoll set of the
    // sockets in idle_, and is woken through an eventfd when a deadline
    // comes before watchUntil_.
    std::mutex mutex_;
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
};

} // namespace quillo::server
