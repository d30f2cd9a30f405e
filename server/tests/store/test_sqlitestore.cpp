// What only the SQLite backend does: its schema's migration, the data
// folder's lock, reading a folder it may not write to, and the backup.
#include "tempstore.h"

#include "app/maintenance.h"
#include "store/chatstore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace quillo::server;
using namespace quillo::server::test;

namespace {

using SqliteStore = TempStore;

// Runs `step` in a child process and returns what it wrote to `out`: for
// limits that must not touch the test itself (a file size limit, another
// user).
std::string inChild(const std::function<std::string()> &step)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "(no pipe)";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string said;
        try {
            said = step();
        } catch (const std::exception &e) {
            said = std::string("error: ") + e.what();
        }
        const auto written = ::write(fds[1], said.data(), said.size());
        ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string said;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
        said.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
}

// What is in `folder`, by name.
std::vector<std::string> namesIn(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A database written by the previous version (no schema version, no index)
// is migrated in place on the first start and says so; nothing is lost.
TEST_F(SqliteStore, MigratesADatabaseOfThePreviousVersionInPlace)
{
    std::filesystem::copy_file(std::filesystem::path(QUILLO_TEST_DATA) / "previous-version.db", folder / "quillo.db");
    std::vector<std::string> log;
    const StoreSettings settings{262144, 0, [&](std::string_view note) { log.emplace_back(note); }};
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        log.clear();
        const auto opened = open(settings);
        ChatStore &store = opened->chat();
        EXPECT_EQ(store.roomList()->text, "lobby\r\n\xE7" "ay\r\nteam\r\n");
        EXPECT_EQ(store.transcript("lobby")->text(), "<Ada> first in lobby\r\n\r\n<Ada> last in lobby\r\n");
        EXPECT_EQ(store.transcript("\xE7" "ay")->text(), "<Cem> \xE7ok g\xFCzel\r\n");
        if (start == 0) {
            EXPECT_EQ(store.transcript("team")->text(), "<Bob> hello team\r\n");
            ASSERT_TRUE(store.append("team", "after the migration"));
            ASSERT_EQ(log.size(), 1u);
            EXPECT_NE(log[0].find("migrated database"), std::string::npos) << log[0];
            EXPECT_NE(log[0].find("from schema version 1 to 3"), std::string::npos) << log[0];
        } else {
            EXPECT_EQ(store.transcript("team")->text(), "<Bob> hello team\r\nafter the migration\r\n");
            EXPECT_TRUE(log.empty()) << log[0];
        }
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "quillo.db").c_str(), &db), SQLITE_OK);
    const auto scalar = [db](const char *sql) {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        const int value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
        sqlite3_finalize(statement);
        return value;
    };
    EXPECT_EQ(scalar("PRAGMA user_version"), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'lines_by_room'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM lines"), 6);
    // A database from a newer server is left alone, with a reason.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 4", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        const auto newer = open(settings);
        ADD_FAILURE() << "a newer schema was opened";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find("newer quillo-server"), std::string::npos) << e.what();
    }
}

// A second server on the same folder would serve its own stale copy.
TEST_F(SqliteStore, SecondServerOnTheFolderIsRefused)
{
    const auto first = open();
    try {
        const auto second = open();
        ADD_FAILURE() << "a second store opened the folder";
    } catch (const StoreError &e) {
        EXPECT_NE(std::string(e.what()).find("in use by another quillo-server"), std::string::npos) << e.what();
    }
}

// A stopped server's folder on read-only media (or of another user) is
// exported and backed up without the side files that the write-ahead log
// would want; a log still holding lines is refused rather than skipped.
TEST_F(SqliteStore, FolderThatMayNotBeWrittenIsReadImmutable)
{
    {
        const auto opened = open();
        opened->chat().append("lobby", "kept on read-only media");
    }
    const auto output = folder / "out";
    std::filesystem::create_directory(output);
    const auto data = folder / "data";
    std::filesystem::create_directory(data);
    std::filesystem::rename(folder / "quillo.db", data / "quillo.db");
    std::filesystem::remove(folder / "quillo-server.lock");
    ::chmod(folder.c_str(), 0755);
    ::chmod(output.c_str(), 0777);
    ::chmod(data.c_str(), 0555);
    ::chmod((data / "quillo.db").c_str(), 0444);
    const auto readAsAnotherUser = [&](const std::filesystem::path &from) {
        return inChild([&] {
            // Root may write anywhere: read as nobody, as a user on read-only media would.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                return std::string("error: cannot become nobody");
            std::string exported;
            exportRoom(StoreLocation{from, {}, {}}, "lobby", [&](std::string_view bytes) { exported += bytes; });
            backupDatabase(StoreLocation{from, {}, {}}, output / "copy.db");
            return exported;
        });
    };
    EXPECT_EQ(readAsAnotherUser(data), "kept on read-only media\r\n");
    EXPECT_EQ(namesIn(data), std::vector<std::string>{"quillo.db"});
    EXPECT_EQ(namesIn(output), std::vector<std::string>{"copy.db"});

    // A server of another user on its folder writes meanwhile: refused, not read immutable.
    ::chmod(folder.c_str(), 0755);
    const auto served = folder / "served";
    {
        const auto running = openServingStore(StoreLocation{served, {}, {}}, {});
        running->chat().append("lobby", "said while running");
        // The server keeps its files to itself: opened up here for the
        // stand-in reader, as they are to their owner on read-only media.
        for (const char *name : {"quillo.db", "quillo-server.lock"})
            ::chmod((served / name).c_str(), 0644);
        ::chmod(served.c_str(), 0555);
        const auto refused = readAsAnotherUser(served);
        ::chmod(served.c_str(), 0755);
        EXPECT_NE(refused.find("in use by a running quillo-server"), std::string::npos) << refused;
    }
    // Stopped: its lock is free and its log was emptied at the stop.
    EXPECT_FALSE(std::filesystem::exists(served / "quillo.db-wal"));
    ::chmod(served.c_str(), 0555);
    EXPECT_EQ(readAsAnotherUser(served), "said while running\r\n");
    ::chmod(served.c_str(), 0755);

    // A copy taken while a server was writing: its log holds lines.
    const auto busy = folder / "busy";
    std::filesystem::create_directory(busy);
    {
        const auto opened = openServingStore(StoreLocation{busy, {}, {}}, {});
        opened->chat().append("lobby", "only in the log");
        std::filesystem::copy_file(busy / "quillo.db", output / "quillo.db");
        std::filesystem::copy_file(busy / "quillo.db-wal", output / "quillo.db-wal");
    }
    const auto frozen = folder / "frozen";
    std::filesystem::create_directory(frozen);
    std::filesystem::rename(output / "quillo.db", frozen / "quillo.db");
    std::filesystem::rename(output / "quillo.db-wal", frozen / "quillo.db-wal");
    ::chmod(frozen.c_str(), 0555);
    const auto refused = readAsAnotherUser(frozen);
    EXPECT_NE(refused.find("write-ahead log"), std::string::npos) << refused;
    ::chmod(data.c_str(), 0755);
    ::chmod(frozen.c_str(), 0755);
}

// A backup that fails (here: the disk fills) leaves nothing beside the
// file it was to write, and the file it was to replace is unharmed.
TEST_F(SqliteStore, FailedBackupLeavesNothingBehind)
{
    {
        const auto opened = open();
        std::vector<LineToStore> lines(2000, LineToStore{"lobby", std::string(200, 'x')});
        opened->chat().appendAll(lines);
    }
    const auto output = folder / "out";
    std::filesystem::create_directory(output);
    {
        std::ofstream old(output / "copy.db");
        old << "the previous backup";
    }
    const std::string failed = inChild([&] {
        // A full disk, for this process only.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        backupDatabase(StoreLocation{folder, {}, {}}, output / "copy.db");
        return std::string("copied");
    });
    EXPECT_TRUE(failed.starts_with("error: ")) << failed;
    EXPECT_EQ(namesIn(output), std::vector<std::string>{"copy.db"});
    EXPECT_EQ(std::filesystem::file_size(output / "copy.db"), std::string("the previous backup").size());

    // Left by a killed backup: gone at the next one, which succeeds.
    for (const char *side : {"copy.db.partial", "copy.db.partial-journal"})
        std::ofstream(output / side) << "left over";
    backupDatabase(StoreLocation{folder, {}, {}}, output / "copy.db");
    EXPECT_EQ(namesIn(output), std::vector<std::string>{"copy.db"});
    const auto restored = folder / "restored";
    std::filesystem::create_directory(restored);
    std::filesystem::copy_file(output / "copy.db", restored / "quillo.db");
    std::string exported;
    exportRoom(StoreLocation{restored, {}, {}}, "lobby", [&](std::string_view bytes) { exported += bytes; });
    EXPECT_EQ(exported.size(), 2000 * 202u);
}

} // namespace
