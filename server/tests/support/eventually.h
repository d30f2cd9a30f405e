#pragma once

#include <chrono>
#include <thread>

namespace quillo::server::test {

// How long a test waits for what the server does on its own time: long, so
// that a loaded or instrumented machine fails only what never happens.
inline constexpr std::chrono::seconds kPatience{30};

// Checks `condition` every 20 ms until it holds or `patience` has passed;
// whether it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration patience = kPatience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace quillo::server::test
