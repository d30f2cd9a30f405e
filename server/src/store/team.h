#pragma once

#include "store/accountstore.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillo::server {

// The team as one server holds it: every account's role, the private rooms
// and their members, the mutes. Immutable once published.
struct Team {
    // Looked up by string_view, so that a poll allocates nothing.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    template <typename Value>
    using ByName = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

    long long version = -1;
    ByName<Role> roles; // every account
    ByName<std::vector<std::string>> privateRooms; // members in byte order
    ByName<long long> mutes; // until, in seconds since the epoch

    [[nodiscard]] static Team from(const AccountSnapshot &snapshot);

    [[nodiscard]] bool isAccount(std::string_view name) const { return roles.contains(name); }
    // Member for an unknown account.
    [[nodiscard]] Role roleOf(std::string_view name) const;
    // The members of a private room, or nullptr for a public one.
    [[nodiscard]] const std::vector<std::string> *membersOf(std::string_view room) const;
    [[nodiscard]] bool isMember(std::string_view room, std::string_view name) const;
    // Whether `account` may see `room`: a public room, one it is a member
    // of, or any room for an admin.
    [[nodiscard]] bool sees(std::string_view account, std::string_view room) const;
    // When `name` may speak again, or 0 when it may now (`now` in seconds
    // since the epoch).
    [[nodiscard]] long long mutedUntil(std::string_view name, long long now) const;
};

// The team that requests read, kept current by whoever reads the store:
// the account check every few seconds, and this server's own changes at
// once. Readers wait for a writer only while it swaps one pointer.
class TeamView {
public:
    TeamView();

    [[nodiscard]] std::shared_ptr<const Team> current() const
    {
        std::lock_guard lock(currentMutex_);
        return current_;
    }

    // Publishes the team read in `snapshot`, unless one read later is
    // published already; then tells the listener the accounts that lost a
    // room or whose role changed, so that their held requests are looked
    // at again.
    void publish(const AccountSnapshot &snapshot);

    // Null: nobody listens. Called with the publishing thread's lock held.
    using ChangeListener = std::function<void(const std::vector<std::string> &accounts)>;
    void onChange(ChangeListener listener);

private:
    std::mutex publishMutex_;
    // A plain mutex, not std::atomic<std::shared_ptr>: this library's atomic
    // load lets go of its inner lock with a relaxed store, which orders
    // nothing before the next store's write of the pointer (a race that
    // ThreadSanitizer reports, and weakly ordered processors may show).
    mutable std::mutex currentMutex_;
    std::shared_ptr<const Team> current_;
    ChangeListener listener_;
};

} // namespace quillo::server
