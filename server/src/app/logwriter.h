#pragma once

#include "base/logfn.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quillo::server {

// Writes log lines to a file descriptor from a thread of its own, so that a
// slow or stalled reader of the log (a pipe nobody drains) never holds up a
// request. Lines that would push the backlog past `maxBacklog` bytes are
// dropped and counted; the count is reported once the reader catches up.
class LogWriter {
public:
    explicit LogWriter(int fd, std::size_t maxBacklog = 1 << 20);
    // Writes what is waiting, giving up after `kFlushLimit` if the reader is stuck.
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // Queues `line` (a final newline is added when missing). Never blocks on the fd.
    void write(std::string_view line);
    // write() as a callback for the parts of the server that log; it must
    // not outlive this writer.
    [[nodiscard]] LogFn sink()
    {
        return [this](std::string_view line) { write(line); };
    }

    static constexpr auto kFlushLimit = std::chrono::seconds(2);
    // How long a line may wait for others to be written with it.
    static constexpr auto kGather = std::chrono::milliseconds(5);

private:
    void run();
    std::string droppedNote() const; // with mutex_ held
    // False when the fd stayed unwritable past the deadline.
    bool writeAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

    const int fd_;
    const std::size_t maxBacklog_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string backlog_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quillo::server
