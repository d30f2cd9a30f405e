#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::server {

// What an account may do beyond reading and saying: moderators remove
// lines, mute, and remove others from private rooms; admins also see and
// read every room.
enum class Role { Member, Moderator, Admin };

[[nodiscard]] std::string_view roleName(Role role);
[[nodiscard]] std::optional<Role> parseRole(std::string_view name);

struct StoredAccount {
    std::string name;
    std::string hash; // a crypt(3) hash string, never the password
    Role role = Role::Member;
};

// A room that only its members (and admins) see.
struct PrivateRoom {
    std::string room;
    std::vector<std::string> members; // in byte order
};

// An account that may not say anything until `until` (seconds since the epoch).
struct Mute {
    std::string name;
    long long until = 0;
};

// Every account, the team's private rooms and mutes, and the version they
// were read at.
struct AccountSnapshot {
    long long version = 0;
    std::vector<StoredAccount> accounts;
    std::vector<PrivateRoom> privateRooms;
    std::vector<Mute> mutes;
};

// One entry of the audit trail: who changed what.
struct ModerationEntry {
    long long at = 0;  // seconds since the epoch; the store sets it
    std::string actor; // an account, or "console" for an admin command
    std::string action;
    std::string room;   // empty when the change concerns no room
    std::string detail; // never the text of a removed line
};

// The longest mute, in minutes: a week.
inline constexpr long long kMaxMuteMinutes = 7 * 24 * 60;

// Where team accounts are kept, beside the rooms. Every change raises the
// version, so that a server notices a change made beside it (an admin
// command, another server) by reading one number. One caller at a time.
// Every call throws StoreError (StoreUnavailable when the database cannot
// be reached).
class AccountStore {
public:
    virtual ~AccountStore() = default;

    [[nodiscard]] virtual long long version() = 0;
    [[nodiscard]] virtual AccountSnapshot snapshot() = 0;
    // False when an account of that name exists.
    [[nodiscard]] virtual bool add(std::string_view name, std::string_view hash) = 0;
    // False when there is no such account.
    [[nodiscard]] virtual bool setHash(std::string_view name, std::string_view hash) = 0;
    // Also forgets the account's role, memberships and mute.
    [[nodiscard]] virtual bool remove(std::string_view name) = 0;

    // Each change below raises the version and, when it changed something,
    // records `actor` doing it in the audit trail, in one transaction.
    // False when there is no such account.
    [[nodiscard]] virtual bool setRole(std::string_view name, Role role, std::string_view actor) = 0;
    // Marks a room private with `owner` its only member; false when it is
    // private already.
    [[nodiscard]] virtual bool makePrivate(std::string_view room, std::string_view owner) = 0;
    // Undoes makePrivate() for a room that could not be created.
    virtual void forgetPrivate(std::string_view room) = 0;
    // False when `name` is no account or a member already.
    [[nodiscard]] virtual bool addMember(std::string_view room, std::string_view name, std::string_view actor) = 0;
    // False when `name` is not a member.
    [[nodiscard]] virtual bool removeMember(std::string_view room, std::string_view name,
                                            std::string_view actor) = 0;
    // `until` in seconds since the epoch; 0 lifts the mute. False when
    // there is no such account.
    [[nodiscard]] virtual bool setMute(std::string_view name, long long until, std::string_view actor) = 0;
    // Records a change made elsewhere (a removed line).
    virtual void record(const ModerationEntry &entry) = 0;
    // The audit trail, oldest first; of one room, or all of it when `room` is empty.
    [[nodiscard]] virtual std::vector<ModerationEntry> moderation(std::string_view room) = 0;
};

// The longest account name, in bytes of UTF-8.
inline constexpr std::size_t kMaxAccountName = 32;

// Why `name` cannot name an account, or nullopt when it can: it must fit
// in "<NAME>" as a nickname does, so it is printable UTF-8 without spaces,
// "<" or ">", at most kMaxAccountName bytes.
[[nodiscard]] std::optional<std::string> accountNameProblem(std::string_view name);

} // namespace quillo::server
