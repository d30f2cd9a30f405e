/*
 * Closes sockets without cutting off a peer that is still sending: add() ends the sending side and
 * queues the socket, and one thread reads and discards what arrives until the peer ends its
 * stream, an error occurs, or the time or byte bound is reached. The mutex guards the queue and
 * the stop flag, and an eventfd wakes the thread from its poll.
 */
#include "http/lingerer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quillo::server {

Lingerer::Lingerer(std::size_t capacity, std::chrono::milliseconds bound, std::size_t most)
    : capacity_(capacity), bound_(bound), most_(most), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); })
{
}

// Sockets still lingering are closed at once, without waiting out their bound.
Lingerer::~Lingerer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
    thread_.join();
}

void Lingerer::add(UniqueFd socket)
{
    if (socket.get() < 0)
        return;
    ::shutdown(socket.get(), SHUT_WR);
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || added_.size() >= capacity_)
            return; // closed at once
        added_.push_back({std::move(socket), std::chrono::steady_clock::now() + bound_, 0});
    }
    // The eventfd keeps its count, so a wake written before the thread reaches poll() is not lost.
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
}

void Lingerer::run()
{
    std::vector<Lingering> lingering;
    std::vector<pollfd> ready;
    char sink[16384];
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            // add() bounds only the queue, so the combined number is checked here; clear() closes
            // the surplus.
            for (auto &added : added_) {
                if (lingering.size() < capacity_)
                    lingering.push_back(std::move(added));
            }
            added_.clear();
        }
        ready.clear();
        ready.push_back({wake_.get(), POLLIN, 0});
        for (const auto &each : lingering)
            ready.push_back({each.socket.get(), POLLIN, 0});
        auto next = std::chrono::steady_clock::now() + bound_;
        for (const auto &each : lingering)
            next = std::min(next, each.until);
        // The cast rounds down, so 1 ms is added: with 0.4 ms left, poll(0) would spin until the
        // deadline.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        ::poll(ready.data(), ready.size(), static_cast<int>(std::max<long long>(0, wait.count()) + 1));
        if (ready[0].revents) {
            std::uint64_t count = 0;
            static_cast<void>(::read(wake_.get(), &count, sizeof count));
        }
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < lingering.size(); ++i) {
            Lingering &each = lingering[i];
            bool done = now >= each.until;
            // Slot 0 is the eventfd, so lingering[i] pairs with ready[i + 1]; erasing waits until
            // after the loop to keep them aligned.
            if (!done && ready[i + 1].revents) {
                const ssize_t n = ::recv(each.socket.get(), sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0)
                    each.read += static_cast<std::size_t>(n);
                done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || each.read >= most_;
            }
            if (done)
                each.socket.reset();
        }
        std::erase_if(lingering, [](const Lingering &each) { return each.socket.get() < 0; });
    }
}

} // namespace quillo::server
