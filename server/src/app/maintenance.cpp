#include "app/maintenance.h"

#include <algorithm>

namespace quillo::server {

void exportRoom(LineStore &store, std::string_view room, const std::function<void(std::string_view)> &write)
{
    const auto rooms = store.rooms();
    const auto found = std::find_if(rooms.begin(), rooms.end(), [&](const StoredRoom &r) { return r.name == room; });
    if (found == rooms.end())
        throw NoSuchRoom("no room named \"" + std::string(room) + "\" in the database");
    store.readInOrder(found->id, [&](long long, std::string_view text) {
        write(text);
        write("\r\n");
        return true;
    });
}

void exportRoom(const StoreLocation &location, std::string_view room,
                const std::function<void(std::string_view)> &write)
{
    exportRoom(*openLineStore(location, StoreUse::Read), room, write);
}

void backupDatabase(const StoreLocation &location, const std::filesystem::path &file)
{
    openLineStore(location, StoreUse::Read)->backupTo(file);
}

} // namespace quillo::server
