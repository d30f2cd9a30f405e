#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillo::server {

struct RoomWaitersSettings {
    // Waits held at once, in all and for one client (an address).
    std::size_t maxWaiting = 4096;
    std::size_t maxPerClient = 256;
};

// Requests waiting for a room to change: each is called back once, when a
// line lands in its room, when its deadline passes, when its account is
// removed or given a new password, or when the server stops, whichever
// comes first. One thread of its own keeps the deadlines;
// the wake for a change runs on the thread that announces it.
class RoomWaiters {
public:
    using Wake = std::function<void()>;
    // Names the state of a room's lines that a waiter saw (see version()).
    using Version = std::uint64_t;

    enum class Admission {
        Waiting,     // `wake` will be called once
        Changed,     // the room changed since `seen`: answer at once; `wake` is not kept
        OverBudget,  // too many wait, in all or for this client: answer at once
        Stopping,    // the server stops: answer at once
    };

    explicit RoomWaiters(RoomWaitersSettings settings);
    ~RoomWaiters();
    RoomWaiters(const RoomWaiters &) = delete;
    RoomWaiters &operator=(const RoomWaiters &) = delete;

    // Taken before a request looks at the room, and handed to wait(): a
    // change announced in between is then never missed.
    [[nodiscard]] Version version(std::string_view room) const;
    // `account` is the login the request came with, if any.
    [[nodiscard]] Admission wait(std::string_view room, Version seen, std::string_view client,
                                 std::chrono::steady_clock::time_point deadline, Wake wake,
                                 std::string_view account = {});
    // Wakes every waiter of these rooms: their lines changed.
    void changed(const std::vector<std::string> &rooms);
    // Wakes every waiter that came with one of these accounts: its login is
    // to be checked again.
    void accountsChanged(const std::vector<std::string> &accounts);
    // Wakes every waiter now and admits no more.
    void stop();

    [[nodiscard]] std::size_t waiting() const;

private:
    struct Waiter {
        std::string room;
        std::string client;
        std::string account;
        std::chrono::steady_clock::time_point deadline;
        Wake wake;
    };
    using Id = std::uint64_t;
    void run();
    // Takes the waiter out of every table, with mutex_ held; returns its wake.
    Wake takeLocked(Id id);
    // Takes every waiter that `index` files under `key`, with mutex_ held.
    void takeAllLocked(const std::unordered_map<std::string, std::unordered_set<Id>> &index,
                       const std::string &key, std::vector<Wake> &wakes);

    const RoomWaitersSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable timerWake_;
    bool stopping_ = false;
    Id nextId_ = 1;
    std::unordered_map<Id, Waiter> waiters_;
    std::unordered_map<std::string, std::unordered_set<Id>> byRoom_;
    std::unordered_map<std::string, std::unordered_set<Id>> byAccount_;
    std::unordered_map<std::string, std::size_t> perClient_;
    std::multimap<std::chrono::steady_clock::time_point, Id> byDeadline_;
    // Bumped by every change of a room that someone has looked at for waiting.
    std::unordered_map<std::string, Version> versions_;
    std::thread timer_;
};

} // namespace quillo::server
