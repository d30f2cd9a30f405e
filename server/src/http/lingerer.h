#pragma once

#include "base/uniquefd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace quillo::server {

// Closes sockets gently. A socket closed while the peer's bytes still wait
// unread makes the kernel send a reset, and a peer that is still sending
// (a request too long to be read whole) then loses the reply it was sent
// just before. Here the socket's sending side is shut, so the reply and
// then the end of the stream go out, and what the peer still sends is read
// and dropped until it stops, `bound` passes or `most` bytes came; then the
// socket is closed. One thread; at most `capacity` sockets at once, past
// which a socket is closed at once, as it would have been.
class Lingerer {
public:
    explicit Lingerer(std::size_t capacity = 256, std::chrono::milliseconds bound = std::chrono::seconds(2),
                      std::size_t most = 1024 * 1024);
    ~Lingerer();
    Lingerer(const Lingerer &) = delete;
    Lingerer &operator=(const Lingerer &) = delete;

    // Takes a socket of its own (a dup() of the connection's).
    void add(UniqueFd socket);

private:
    struct Lingering {
        UniqueFd socket;
        std::chrono::steady_clock::time_point until;
        std::size_t read = 0;
    };
    void run();

    const std::size_t capacity_;
    const std::chrono::milliseconds bound_;
    const std::size_t most_;
    std::mutex mutex_;
    std::vector<Lingering> added_;
    bool stopping_ = false;
    UniqueFd wake_; // an eventfd that tells the thread of new sockets
    std::thread thread_;
};

} // namespace quillo::server
