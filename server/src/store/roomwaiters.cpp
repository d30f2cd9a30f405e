/*
 * Holds callbacks until a room changes, an account changes, a deadline passes or the whole thing
 * is stopped. A caller takes a room's version, looks at the room, then asks to wait with that
 * version, and is refused if it has moved on. Admitted waiters sit in one table with indexes by
 * room, account and deadline and a count per client, all under one mutex. Whichever event comes
 * first takes the waiter out of all of them under the lock and calls it after the lock is
 * released, so that no waiter is called twice.
 */
#include "store/roomwaiters.h"

namespace quillo::server {

// timer_ is the last member declared, so the mutex and the tables exist before its thread first
// touches them.
RoomWaiters::RoomWaiters(RoomWaitersSettings settings) : settings_(settings), timer_([this] { run(); }) {}

RoomWaiters::~RoomWaiters()
{
    // run() returns only once stopping_ is set; joining without this would wait forever.
    stop();
    timer_.join();
}

RoomWaiters::Version RoomWaiters::version(std::string_view room) const
{
    std::lock_guard lock(mutex_);
    const auto it = versions_.find(std::string(room));
    // A room without an entry has version 0, as wait() also assumes; its first change makes it 1.
    return it == versions_.end() ? 0 : it->second;
}

RoomWaiters::Admission RoomWaiters::wait(std::string_view room, Version seen, std::string_view client,
                                         std::chrono::steady_clock::time_point deadline, Wake wake,
                                         std::string_view account)
{
    std::lock_guard lock(mutex_);
    if (stopping_)
        return Admission::Stopping;
    const std::string name(room);
    // Checked under the lock that changed() takes to raise the version. If the caller saw 3 and a
    // change made it 4 meanwhile, it is told so here; a later change finds the waiter already
    // filed.
    if (const auto it = versions_.find(name); (it == versions_.end() ? 0 : it->second) != seen)
        return Admission::Changed;
    std::size_t &fromClient = perClient_[std::string(client)];
    if (waiters_.size() >= settings_.maxWaiting || fromClient >= settings_.maxPerClient) {
        // The lookup above made an entry for a client not seen before; a refused one must not
        // leave it behind, or the table would grow with every such client.
        if (fromClient == 0)
            perClient_.erase(std::string(client));
        return Admission::OverBudget;
    }
    ++fromClient;
    const Id id = nextId_++;
    waiters_.emplace(id, Waiter{name, std::string(client), std::string(account), deadline, std::move(wake)});
    byRoom_[name].insert(id);
    if (!account.empty())
        byAccount_[std::string(account)].insert(id);
    // Worked out before the new deadline is filed. If the timer sleeps until second 10, a deadline
    // at 5 must wake it to sleep for less, while one at 20 need not.
    const bool earliest = byDeadline_.empty() || deadline < byDeadline_.begin()->first;
    byDeadline_.emplace(deadline, id);
    if (earliest)
        timerWake_.notify_one();
    return Admission::Waiting;
}

// The id must be in waiters_, as it is not checked; callers pick it from the tables under the same
// lock they hold for this call.
RoomWaiters::Wake RoomWaiters::takeLocked(Id id)
{
    const auto it = waiters_.find(id);
    Waiter waiter = std::move(it->second);
    waiters_.erase(it);
    if (const auto room = byRoom_.find(waiter.room); room != byRoom_.end()) {
        room->second.erase(id);
        if (room->second.empty())
            byRoom_.erase(room);
    }
    if (const auto account = byAccount_.find(waiter.account); account != byAccount_.end()) {
        account->second.erase(id);
        if (account->second.empty())
            byAccount_.erase(account);
    }
    if (const auto client = perClient_.find(waiter.client); client != perClient_.end() && --client->second == 0)
        perClient_.erase(client);
    // Several waiters may share a deadline, so the entry is found by its id among the equal ones.
    for (auto [at, end] = byDeadline_.equal_range(waiter.deadline); at != end; ++at) {
        if (at->second == id) {
            byDeadline_.erase(at);
            break;
        }
    }
    return std::move(waiter.wake);
}

void RoomWaiters::takeAllLocked(const std::unordered_map<std::string, std::unordered_set<Id>> &index,
                                const std::string &key, std::vector<Wake> &wakes)
{
    const auto it = index.find(key);
    if (it == index.end())
        return;
    // Copied first: taking a waiter erases it from `index`.
    const std::vector<Id> ids(it->second.begin(), it->second.end());
    for (const Id id : ids)
        wakes.push_back(takeLocked(id));
}

void RoomWaiters::changed(const std::vector<std::string> &rooms)
{
    std::vector<Wake> wakes;
    {
        std::lock_guard lock(mutex_);
        for (const auto &room : rooms) {
            // A room named twice is raised twice, but its second turn finds no waiters left.
            ++versions_[room];
            takeAllLocked(byRoom_, room, wakes);
        }
    }
    // Outside the lock: a wake may take other locks (the HTTP library's).
    for (auto &wake : wakes)
        wake();
}

// Leaves the versions alone, since no room's lines changed.
void RoomWaiters::accountsChanged(const std::vector<std::string> &accounts)
{
    std::vector<Wake> wakes;
    {
        std::lock_guard lock(mutex_);
        for (const auto &account : accounts)
            takeAllLocked(byAccount_, account, wakes);
    }
    for (auto &wake : wakes)
        wake();
}

void RoomWaiters::stop()
{
    std::vector<Wake> wakes;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that empties the tables, so wait() cannot add a waiter after the
        // last one is taken. A second call finds nothing to wake.
        stopping_ = true;
        while (!waiters_.empty())
            wakes.push_back(takeLocked(waiters_.begin()->first));
    }
    timerWake_.notify_one();
    for (auto &wake : wakes)
        wake();
}

std::size_t RoomWaiters::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void RoomWaiters::run()
{
    std::vector<Wake> due;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (byDeadline_.empty())
            timerWake_.wait(lock);
        else
            timerWake_.wait_until(lock, byDeadline_.begin()->first);
        // The sleep may end early, for a new earliest deadline or for no reason at all, so the
        // clock decides which waiters are due.
        const auto now = std::chrono::steady_clock::now();
        while (!byDeadline_.empty() && byDeadline_.begin()->first <= now)
            due.push_back(takeLocked(byDeadline_.begin()->second));
        if (due.empty())
            continue;
        // Released for the callbacks as in changed(); stopping_ is looked at again once the lock
        // is back.
        lock.unlock();
        for (auto &wake : due)
            wake();
        due.clear();
        lock.lock();
    }
}

} // namespace quillo::server
