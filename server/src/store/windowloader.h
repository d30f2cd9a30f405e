#pragma once

#include "store/chatstore.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillo::server {

// Reads rooms' windows from the database on a thread of its own, for
// requests that found their room's window not in memory: their connections
// wait suspended meanwhile, so no thread that serves requests waits for the
// database. Loads run in the order asked; a room asked for by many at once
// is read once.
class WindowLoader {
public:
    // The room's transcript (nullptr: no such room), or the failure.
    struct Loaded {
        std::shared_ptr<const Transcript> transcript;
        std::exception_ptr failure;
    };
    using Done = std::function<void(const Loaded &)>;

    explicit WindowLoader(ChatStore &store);
    ~WindowLoader();
    WindowLoader(const WindowLoader &) = delete;
    WindowLoader &operator=(const WindowLoader &) = delete;

    // Queues the load; `done` runs on the loader's thread. False, and
    // nothing queued, once stopping.
    bool submit(std::string room, Done done);
    // Finishes every queued load, then takes no more.
    void stop();

private:
    struct Pending {
        std::string room;
        Done done;
    };
    void run();

    ChatStore &store_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Pending> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quillo::server
