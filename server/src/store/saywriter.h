#pragma once

#include "store/chatstore.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quillo::server {

enum class SayOutcome { Stored, UnknownRoom, Unavailable, Failed };

// Stores said lines from a thread of its own, committing whatever has
// queued up meanwhile in one transaction: many says share a disk flush,
// and the threads that serve requests never wait for the disk. Lines are
// committed, and land in their transcripts, in the order they were queued.
class SayWriter {
public:
    using Done = std::function<void(SayOutcome)>;
    using Report = std::function<void(std::string_view)>;

    // A batch that cannot be stored is told to `report` with the database's
    // reason, at most once per `reportEvery` while failures go on; the
    // reports between are counted in the next one.
    explicit SayWriter(ChatStore &store, Report report = {},
                       std::chrono::steady_clock::duration reportEvery = std::chrono::seconds(1));
    ~SayWriter();
    SayWriter(const SayWriter &) = delete;
    SayWriter &operator=(const SayWriter &) = delete;

    // Queues `say`; `done` runs on the writer's thread once the line is
    // committed or has failed. False, and nothing queued, once stopping.
    bool submit(LineToStore say, Done done);
    // Stores everything queued so far, then stops taking says.
    void stop();

    static constexpr std::size_t kMaxBatch = 512;

private:
    struct Pending {
        LineToStore say;
        Done done;
    };
    void run();
    void reportFailure(const std::exception &error, std::size_t lines);

    ChatStore &store_;
    const Report report_;
    const std::chrono::steady_clock::duration reportEvery_;
    std::optional<std::chrono::steady_clock::time_point> lastReport_;
    std::size_t unreported_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Pending> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quillo::server
