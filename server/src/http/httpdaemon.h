#pragma once

#include "store/chatstore.h"
#include "http/handler.h"
#include "app/logwriter.h"
#include "store/saywriter.h"
#include "http/tlscredentials.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

struct MHD_Daemon;

namespace quillo::server {

// The address cannot be listened on; the text says why.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ListenSocket {
    int fd = -1;
    std::string address; // "127.0.0.1:8040", "[::1]:8040": numeric, real port
    bool loopback = false;
};

// Binds and listens on host:port (port 0: any free port). Throws ListenError.
[[nodiscard]] ListenSocket openListenSocket(const std::string &host, std::uint16_t port);

struct DaemonSettings {
    unsigned threads = 1;
    unsigned maxConnections = 1000;
    unsigned maxPerAddress = 100;
    unsigned idleTimeoutSeconds = 15;
    // Serves https with these when set (borrowed: must outlive the daemon);
    // each new connection takes the pair current at its handshake.
    const TlsCredentials *tls = nullptr;
};

// Requests larger than about this many bytes (request line and headers)
// are refused by the HTTP layer.
inline constexpr std::size_t kConnectionMemory = 8 * 1024;

// Serves the chat protocol on a listening socket with libmicrohttpd's
// epoll thread pool, one line per request to `log`. Says are stored by a
// SayWriter while their connections wait suspended, so that no thread of
// the pool waits for the disk.
class HttpDaemon {
public:
    HttpDaemon(ChatStore &store, ServiceSettings service, DaemonSettings settings, LogWriter &log);
    ~HttpDaemon();
    HttpDaemon(const HttpDaemon &) = delete;
    HttpDaemon &operator=(const HttpDaemon &) = delete;

    // Takes over `listenFd`. Throws ListenError.
    void start(int listenFd);
    // Stops accepting, lets requests under way finish (at most `drain`),
    // then closes every connection.
    void stop(std::chrono::milliseconds drain);

private:
    struct Callbacks;

    ChatStore &store_;
    ServiceSettings service_;
    DaemonSettings settings_;
    LogWriter &log_;
    SayWriter sayWriter_;
    MHD_Daemon *daemon_ = nullptr;
    std::atomic<int> inFlight_{0};
};

} // namespace quillo::server
