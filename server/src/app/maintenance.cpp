#include "app/maintenance.h"

#include "store/sqlite/sqlitelinestore.h"

#include <algorithm>

namespace quillo::server {

void exportRoom(const std::filesystem::path &dataFolder, std::string_view room,
                const std::function<void(std::string_view)> &write)
{
    SqliteLineStore store(dataFolder, SqliteLineStore::Access::Read);
    const auto rooms = store.rooms();
    const auto found = std::find_if(rooms.begin(), rooms.end(), [&](const StoredRoom &r) { return r.name == room; });
    if (found == rooms.end())
        throw NoSuchRoom("no room named \"" + std::string(room) + "\" in " + dataFolder.string());
    store.readInOrder(found->id, [&](long long, std::string_view text) {
        write(text);
        write("\r\n");
        return true;
    });
}

void backupDatabase(const std::filesystem::path &dataFolder, const std::filesystem::path &file)
{
    SqliteLineStore(dataFolder, SqliteLineStore::Access::Read).backupTo(file);
}

} // namespace quillo::server
