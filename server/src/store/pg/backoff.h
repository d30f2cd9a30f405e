#pragma once

#include <algorithm>
#include <chrono>

namespace quillo::server {

// The pause before the next attempt to reach a lost database: it starts at
// `first`, doubles with each failure up to `longest`, and starts again at
// `first` after a success. Not thread-safe: one owner retries.
class Backoff {
public:
    using Clock = std::chrono::steady_clock;

    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : first_(first), longest_(longest), pause_(first)
    {
    }

    // The pause to wait now; the next one is twice as long.
    std::chrono::milliseconds failed()
    {
        const auto now = pause_;
        pause_ = std::min(pause_ * 2, longest_);
        nextTry_ = Clock::now() + now;
        down_ = true;
        return now;
    }
    // True when the last attempt failed (and no success came since).
    [[nodiscard]] bool down() const { return down_; }
    // True while the pause after the last failure runs.
    [[nodiscard]] bool waiting() const { return down_ && Clock::now() < nextTry_; }
    void succeeded()
    {
        pause_ = first_;
        down_ = false;
    }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds pause_;
    Clock::time_point nextTry_{};
    bool down_ = false;
};

} // namespace quillo::server
