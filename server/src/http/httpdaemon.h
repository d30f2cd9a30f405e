#pragma once

#include "base/logfn.h"
#include "base/uniquefd.h"
#include "http/admission.h"
#include "http/daemonsettings.h"
#include "http/handler.h"
#include "http/lingerer.h"
#include "http/listensocket.h"
#include "http/requestflow.h"
#include "store/storeservice.h"

#include <atomic>
#include <chrono>

struct MHD_Daemon;

namespace quillo::server {

// Serves the chat protocol on a listening socket with libmicrohttpd's
// epoll thread pool, one line per request to `log`. Work that waits (a
// write, a window's load, a request waiting for its room to change) goes to
// the StoreService; docs/ARCHITECTURE.md lists the server's threads and locks.
//
// Each kind of connection has a budget of its own, so that none takes the
// places of polls answered from memory: connections still sending their
// headers (maxIncoming, headerTimeoutSeconds), replies being sent
// (maxReplying), waiting writes (maxWaitingWrites), waiting loads
// (maxWaitingLoads) and waiting transcript requests (the store service's
// RoomWaitersSettings). Keep their sum below maxConnections.
//
// This class wires the library to the parts that do the work: Admission
// (the budgets of connections), RequestFlow (what a request does), replies
// and the access log.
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

private:
    struct Callbacks;

    StoreService &store_;
    const ServiceSettings service_;
    const DaemonSettings settings_;
    LogFn log_;
    MHD_Daemon *daemon_ = nullptr;
    std::atomic<int> inFlight_{0};
    Admission admission_;
    RequestFlow flow_;
    // Closes the connections whose peers may still be sending.
    Lingerer lingerer_;
};

} // namespace quillo::server
