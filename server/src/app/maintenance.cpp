/*
 * Does the store work behind the admin commands: each call opens the store for its own use, does
 * one job and lets it go on return. Exporting and removing first turn the room's name into its id
 * through the same lookup, which throws NoSuchRoom for an unknown name. Failures leave as
 * exceptions, which the caller turns into exit codes.
 */
#include "app/maintenance.h"

#include <algorithm>
#include <ctime>

namespace quillo::server {

namespace {

long long roomId(LineStore &store, std::string_view room)
{
    const auto rooms = store.rooms();
    const auto found = std::find_if(rooms.begin(), rooms.end(), [&](const StoredRoom &r) { return r.name == room; });
    if (found == rooms.end())
        throw NoSuchRoom("no room named \"" + std::string(room) + "\" in the database");
    return found->id;
}

} // namespace

void exportRoom(LineStore &store, std::string_view room, const std::function<void(std::string_view)> &write)
{
    // Every line gets a CRLF end, the last one too. An exception from write is not caught here.
    store.readInOrder(roomId(store, room), [&](long long, std::string_view text) {
        write(text);
        write("\r\n");
        return true;
    });
}

void exportRoom(const StoreLocation &location, std::string_view room,
                const std::function<void(std::string_view)> &write)
{
    // The opened store is a temporary that lives until the whole call is done.
    exportRoom(*openLineStore(location, StoreUse::Read), room, write);
}

void backupDatabase(const StoreLocation &location, const std::filesystem::path &file)
{
    openLineStore(location, StoreUse::Read)->backupTo(file);
}

std::optional<long long> removeLine(const StoreLocation &location, std::string_view room, std::string_view line,
                                    std::chrono::milliseconds databaseTimeout)
{
    const auto store = openLineStore(location, StoreUse::Edit, {}, databaseTimeout);
    // The line's text is replaced, not taken out. Only a replacement that happened is recorded in
    // the moderation log, with the number it returned.
    const auto removed = store->replaceLine(roomId(*store, room), line, "[line removed by console]");
    if (removed)
        openAccountStore(location, databaseTimeout)
            ->record({0, "console", "remove-line", std::string(room), "line " + std::to_string(*removed)});
    return removed;
}

std::string moderationLine(const ModerationEntry &entry)
{
    const std::time_t at = static_cast<std::time_t>(entry.at);
    std::tm utc{};
    // UTC, as the 'Z' promises: 0 gives "1970-01-01T00:00:00Z".
    gmtime_r(&at, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(when) + " " + entry.actor + " " + entry.action;
    if (!entry.room.empty())
        line += " room=" + entry.room;
    if (!entry.detail.empty())
        line += " " + entry.detail;
    return line;
}

} // namespace quillo::server
