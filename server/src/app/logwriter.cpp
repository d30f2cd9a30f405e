#include "app/logwriter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillo::server {

namespace {

// A pipe that reports room for writing has room for this much at least, so
// a write of this size after poll() does not block.
constexpr std::size_t kChunk = 4096;

} // namespace

LogWriter::LogWriter(int fd, std::size_t maxBacklog) : fd_(fd), maxBacklog_(maxBacklog), thread_([this] { run(); })
{
}

LogWriter::~LogWriter()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogWriter::write(std::string_view line)
{
    const bool addNewline = line.empty() || line.back() != '\n';
    bool wasEmpty = false;
    {
        std::lock_guard lock(mutex_);
        // The note about dropped lines goes where they would have been.
        const std::string note = dropped_ > 0 ? droppedNote() : std::string();
        if (backlog_.size() + note.size() + line.size() + 1 > maxBacklog_) {
            ++dropped_;
            return;
        }
        wasEmpty = backlog_.empty();
        backlog_.append(note);
        dropped_ = 0;
        backlog_.append(line);
        if (addNewline)
            backlog_.push_back('\n');
    }
    // The log thread only needs waking for the first line of a batch.
    if (wasEmpty)
        wake_.notify_one();
}

std::string LogWriter::droppedNote() const
{
    return "quillo-server: " + std::to_string(dropped_) + " log lines dropped: the log is read too slowly\n";
}

void LogWriter::run()
{
    std::string writing;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !backlog_.empty(); });
        // Under load, gathering lines for a moment turns many small writes
        // into one.
        wake_.wait_for(lock, kGather, [this] { return stopping_; });
        const bool last = stopping_;
        writing.swap(backlog_);
        if (last && dropped_ > 0)
            writing += droppedNote();
        lock.unlock();
        // While serving, wait for the reader as long as it takes (the backlog
        // limit protects the requests); at the end, only briefly.
        const auto deadline = last ? std::chrono::steady_clock::now() + kFlushLimit
                                   : std::chrono::steady_clock::time_point::max();
        writeAll(writing, deadline);
        writing.clear();
        if (last)
            return;
        lock.lock();
    }
}

bool LogWriter::writeAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    while (!bytes.empty()) {
        pollfd ready{fd_, POLLOUT, 0};
        const int waitMs = 100;
        const int polled = ::poll(&ready, 1, waitMs);
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled <= 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // A stop request must not wait for a stuck reader forever.
            std::lock_guard lock(mutex_);
            if (stopping_ && deadline == std::chrono::steady_clock::time_point::max())
                deadline = std::chrono::steady_clock::now() + kFlushLimit;
            continue;
        }
        if (ready.revents & (POLLERR | POLLNVAL))
            return false;
        const ssize_t n = ::write(fd_, bytes.data(), std::min(bytes.size(), kChunk));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace quillo::server
