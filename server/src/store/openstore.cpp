#include "store/openstore.h"

#include "store/pg/pgaccountstore.h"
#include "store/pg/pgfeed.h"
#include "store/pg/pgmigrate.h"
#include "store/pg/pglinestore.h"
#include "store/sqlite/editwatcher.h"
#include "store/sqlite/sqliteaccountstore.h"
#include "store/sqlite/sqlitelinestore.h"

namespace quillo::server {

namespace {

PgSettings pgSettings(const StoreSettings &settings)
{
    PgSettings pg;
    pg.callTimeout = settings.databaseTimeout;
    return pg;
}

class LocalStore final : public ServingStore {
public:
    LocalStore(std::unique_ptr<LineStore> lines, StoreSettings settings, const std::filesystem::path &dataFolder)
        : chat_(std::move(lines), std::move(settings)),
          edits_(dataFolder, [this] { chat_.refreshRooms(); }, std::chrono::seconds(2))
    {
    }
    ChatStore &chat() override { return chat_; }

private:
    ChatStore chat_;
    // A line removed by an admin command beside the server; declared after
    // the store, so that it stops first.
    SqliteEditWatcher edits_;
};

// Reads into the store what the feed says other servers committed.
PgChangeFeed::Changed catchingUp(ChatStore &chat)
{
    return [&chat](const FeedChanges &changes) {
        if (changes.rooms)
            chat.refreshRooms();
        // This server's own says were taken in before they were answered:
        // their notices need not hold up the writer.
        if (changes.lines && changes.newestLine > chat.newestLineId())
            chat.catchUp(changes.newestLine);
    };
}

// Other servers write to the database too: the feed brings their lines in.
class SharedStore final : public ServingStore {
public:
    SharedStore(const PgTarget &target, StoreSettings settings)
        : chat_(std::make_unique<PgLineStore>(target, settings.log, pgSettings(settings)), settings),
          feed_(target, catchingUp(chat_), settings.log, pgSettings(settings))
    {
    }
    ChatStore &chat() override { return chat_; }

private:
    ChatStore chat_;
    // Declared after the store, so that it stops first.
    PgChangeFeed feed_;
};

} // namespace

std::optional<std::string> databaseProblem(const std::string &database)
{
    return conninfoProblem(database);
}

MigrationCount migrateStore(const StoreLocation &from, const StoreLocation &to)
{
    const auto source = openLineStore(StoreLocation{from.dataFolder, {}, {}}, StoreUse::Read);
    return migrateToPostgres(*source, PgTarget{to.database, to.databasePassword});
}

std::unique_ptr<LineStore> openLineStore(const StoreLocation &location, StoreUse use, const LogFn &log,
                                         std::chrono::milliseconds databaseTimeout)
{
    if (!location.database.empty()) {
        PgSettings pg;
        pg.callTimeout = databaseTimeout;
        return std::make_unique<PgLineStore>(PgTarget{location.database, location.databasePassword},
                                             log ? log : [](std::string_view) {}, pg);
    }
    const auto access = use == StoreUse::Serve  ? SqliteLineStore::Access::Serve
                        : use == StoreUse::Edit ? SqliteLineStore::Access::Edit
                                                : SqliteLineStore::Access::Read;
    return std::make_unique<SqliteLineStore>(location.dataFolder, access, log, databaseTimeout);
}

std::unique_ptr<AccountStore> openAccountStore(const StoreLocation &location,
                                               std::chrono::milliseconds databaseTimeout)
{
    if (!location.database.empty())
        return std::make_unique<PgAccountStore>(PgTarget{location.database, location.databasePassword},
                                                databaseTimeout);
    return std::make_unique<SqliteAccountStore>(location.dataFolder, databaseTimeout);
}

std::unique_ptr<ServingStore> openServingStore(const StoreLocation &location, StoreSettings settings)
{
    if (!settings.log)
        settings.log = [](std::string_view) {};
    if (!location.database.empty())
        return std::make_unique<SharedStore>(PgTarget{location.database, location.databasePassword},
                                             std::move(settings));
    // Opened before the settings move into the store, as the call reads them.
    auto lines = openLineStore(location, StoreUse::Serve, settings.log, settings.databaseTimeout);
    return std::make_unique<LocalStore>(std::move(lines), std::move(settings), location.dataFolder);
}

} // namespace quillo::server
