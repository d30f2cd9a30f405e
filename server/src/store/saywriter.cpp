/*
 * Moves the storing of said lines onto a single thread. Callers put a line and a callback in a
 * queue under the mutex; the thread takes a batch from its front, hands it to the store in one
 * call with the lock released, and then tells each callback its outcome in queue order. Stopping
 * closes the queue to new lines, but the thread empties it before it ends.
 */
#include "store/saywriter.h"

#include <algorithm>
#include <iterator>

namespace quillo::server {

SayWriter::SayWriter(ChatStore &store, Report report, std::chrono::steady_clock::duration reportEvery)
    : store_(store), report_(std::move(report)), reportEvery_(reportEvery), thread_([this] { run(); })
{
}

SayWriter::~SayWriter()
{
    stop();
}

void SayWriter::stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the thread cannot check its condition, miss the flag and then
        // sleep through the notification.
        stopping_ = true;
    }
    wake_.notify_one();
    // Lets the destructor call this again after an explicit stop, when the thread is already
    // joined.
    if (thread_.joinable())
        thread_.join();
}

bool SayWriter::submit(LineToStore say, Done done)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        queue_.push_back({std::move(say), std::move(done)});
    }
    wake_.notify_one();
    return true;
}

void SayWriter::run()
{
    std::vector<Pending> batch;
    std::vector<LineToStore> lines;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return; // stopping, and nothing left to store
            // The rest stays queued for the next round: 1300 waiting lines go as 512, 512 and 276.
            const auto take = std::min(queue_.size(), kMaxBatch);
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + take));
            queue_.erase(queue_.begin(), queue_.begin() + take);
        }
        lines.clear();
        for (auto &pending : batch)
            lines.push_back(std::move(pending.say));

        // Failed is the starting value, so the general catch below has no outcomes to set.
        std::vector<SayOutcome> outcomes(batch.size(), SayOutcome::Failed);
        try {
            const auto stored = store_.appendAll(lines);
            for (std::size_t i = 0; i < stored.size(); ++i)
                outcomes[i] = stored[i] ? SayOutcome::Stored : SayOutcome::UnknownRoom;
        } catch (const StoreUnavailable &error) {
            std::fill(outcomes.begin(), outcomes.end(), SayOutcome::Unavailable);
            reportFailure(error, batch.size());
        } catch (const std::exception &error) {
            // Nothing of the batch was stored; each say is told so below.
            reportFailure(error, batch.size());
        }
        // Runs without the lock, so a callback may call submit() again; a slow one holds up the
        // next batch.
        for (std::size_t i = 0; i < batch.size(); ++i)
            batch[i].done(outcomes[i]);
        batch.clear();
    }
}

void SayWriter::reportFailure(const std::exception &error, std::size_t lines)
{
    if (!report_)
        return;
    const auto now = std::chrono::steady_clock::now();
    // With one second between reports, failures at 0, 0.3, 0.6 and 1.2 seconds give two messages,
    // the second counting 2 more. Only the writer's thread comes here, so these fields need no
    // lock.
    if (lastReport_ && now - *lastReport_ < reportEvery_) {
        ++unreported_;
        return;
    }
    std::string message = "quillo-server: " + std::to_string(lines) + (lines == 1 ? " said line" : " said lines") +
                          " not stored: " + error.what();
    if (unreported_ > 0)
        message += " (and " + std::to_string(unreported_) + " more failed commits since the last report)";
    report_(message);
    lastReport_ = now;
    unreported_ = 0;
}

} // namespace quillo::server
