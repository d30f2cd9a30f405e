#include "store/openstore.h"

#include "store/pg/pgfeed.h"
#include "store/pg/pglinestore.h"
#include "store/sqlite/sqlitelinestore.h"

namespace quillo::server {

namespace {

class LocalStore final : public ServingStore {
public:
    LocalStore(std::unique_ptr<LineStore> lines, StoreSettings settings)
        : chat_(std::move(lines), std::move(settings))
    {
    }
    ChatStore &chat() override { return chat_; }

private:
    ChatStore chat_;
};

// Other servers write to the database too: the feed brings their lines in.
class SharedStore final : public ServingStore {
public:
    SharedStore(const PgTarget &target, StoreSettings settings)
        : chat_(std::make_unique<PgLineStore>(target, settings.log), settings), feed_(target, chat_, settings.log)
    {
    }
    ChatStore &chat() override { return chat_; }

private:
    ChatStore chat_;
    // Declared after the store, so that it stops first.
    PgChangeFeed feed_;
};

} // namespace

std::unique_ptr<LineStore> openLineStore(const StoreLocation &location, StoreUse use, const LogFn &log)
{
    if (!location.database.empty())
        return std::make_unique<PgLineStore>(PgTarget{location.database, location.databasePassword},
                                             log ? log : [](std::string_view) {});
    return std::make_unique<SqliteLineStore>(
        location.dataFolder, use == StoreUse::Serve ? SqliteLineStore::Access::Serve : SqliteLineStore::Access::Read,
        log);
}

std::unique_ptr<ServingStore> openServingStore(const StoreLocation &location, StoreSettings settings)
{
    if (!settings.log)
        settings.log = [](std::string_view) {};
    if (!location.database.empty())
        return std::make_unique<SharedStore>(PgTarget{location.database, location.databasePassword},
                                             std::move(settings));
    auto lines = openLineStore(location, StoreUse::Serve, settings.log);
    return std::make_unique<LocalStore>(std::move(lines), std::move(settings));
}

} // namespace quillo::server
