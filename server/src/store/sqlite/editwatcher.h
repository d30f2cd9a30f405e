#pragma once

#include "store/sqlite/sqlitehandles.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace quillo::server {

// Looks every `every` at how many lines were replaced in the data folder's
// database, on a connection of its own, and calls `changed` when the count
// moved: an admin command removed a line beside the running server, which
// then reads the rooms again. Failures are ignored; the next look tries again.
class SqliteEditWatcher {
public:
    SqliteEditWatcher(const std::filesystem::path &dataFolder, std::function<void()> changed,
                      std::chrono::milliseconds every);
    ~SqliteEditWatcher();
    SqliteEditWatcher(const SqliteEditWatcher &) = delete;
    SqliteEditWatcher &operator=(const SqliteEditWatcher &) = delete;

private:
    void run();
    [[nodiscard]] long long edits();

    const std::filesystem::path path_;
    const std::function<void()> changed_;
    const std::chrono::milliseconds every_;
    SqliteConnection db_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quillo::server
