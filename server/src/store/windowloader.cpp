#include "store/windowloader.h"

#include <iterator>

namespace quillo::server {

WindowLoader::WindowLoader(ChatStore &store) : store_(store), thread_([this] { run(); }) {}

WindowLoader::~WindowLoader()
{
    stop();
}

bool WindowLoader::submit(std::string room, Done done)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        queue_.push_back({std::move(room), std::move(done)});
    }
    wake_.notify_one();
    return true;
}

void WindowLoader::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void WindowLoader::run()
{
    std::vector<Pending> batch;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return; // stopping, and nothing left to load
            batch.swap(queue_);
        }
        for (auto &pending : batch) {
            Loaded loaded;
            try {
                // Loaded once: a later request for the same room finds it in memory.
                loaded.transcript = store_.transcript(pending.room);
            } catch (...) {
                loaded.failure = std::current_exception();
            }
            pending.done(loaded);
        }
        batch.clear();
    }
}

} // namespace quillo::server
