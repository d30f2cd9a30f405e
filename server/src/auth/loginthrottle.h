#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillo::server {

// Counts failed logins per key (an account, a client address) and refuses
// a key that failed `limit` times within `window`, until the oldest of
// those failures is `window` old. At most `maxKeys` keys are counted; when
// that many have failed recently every further key is refused as well, so
// that a flood of new keys cannot push out the counts that hold back a
// guesser, unless the caller asks for a key it trusts (see refusedFor()).
// Safe to call from any thread.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    LoginThrottle(unsigned limit, std::chrono::seconds window, std::size_t maxKeys);

    // How long `key` is refused, or nullopt when it may try. With
    // `refuseWhenFull` false, a key is refused for its own failures only,
    // never because the table is full.
    [[nodiscard]] std::optional<std::chrono::seconds> refusedFor(std::string_view key, Clock::time_point now,
                                                                 bool refuseWhenFull = true);
    void failed(std::string_view key, Clock::time_point now);

private:
    void prune(Clock::time_point now);

    const unsigned limit_;
    const std::chrono::seconds window_;
    const std::size_t maxKeys_;
    // When the newest failure of any key was: while it is older than the
    // window, every key may try, and no lock is taken.
    std::atomic<Clock::rep> newestFailure_{Clock::time_point::min().time_since_epoch().count()};
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

} // namespace quillo::server
