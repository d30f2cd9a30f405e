/*
 * Keeps accounts, roles, private rooms with their members, mutes and an audit trail in a SQLite
 * database. Changes to accounts, rooms and mutes go through one method that runs a list of
 * statements in a transaction; only if the first changed a row do the others run, the audit entry
 * get written and a stored version number go up. A reader can compare that number cheaply and load
 * the whole state as one consistent snapshot when it has moved. Errors are thrown, with a busy
 * database told apart from other failures.
 */
#include "store/sqlite/sqliteaccountstore.h"

#include "store/linestore.h"
#include "store/sqlite/privatefolder.h"
#include "store/sqlite/sqlitelinestore.h"

namespace quillo::server {

namespace {

constexpr const char *kCreateAccounts =
    "CREATE TABLE IF NOT EXISTS accounts (name TEXT PRIMARY KEY, hash TEXT NOT NULL)";
// The CHECK holds the table to a single row, which the version is read from and raised in.
constexpr const char *kCreateVersion =
    "CREATE TABLE IF NOT EXISTS account_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL)";
// OR IGNORE leaves the number alone when the database is opened again, so it does not fall back to
// 0.
constexpr const char *kFirstVersion = "INSERT OR IGNORE INTO account_version (id, version) VALUES (1, 0)";
// The team's tables came after the accounts'; each is made when missing, so
// that a data folder of an older version gains them at its next open.
constexpr const char *kCreateTeam[] = {
    "CREATE TABLE IF NOT EXISTS account_roles (name TEXT PRIMARY KEY, role TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS private_rooms (room BLOB PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS room_members (room BLOB NOT NULL, name TEXT NOT NULL, PRIMARY KEY (room, name))",
    "CREATE TABLE IF NOT EXISTS mutes (name TEXT PRIMARY KEY, until INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS moderation (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, actor TEXT NOT NULL,"
    " action TEXT NOT NULL, room BLOB NOT NULL, detail TEXT NOT NULL)",
};

// An empty view may carry a null pointer, which SQLite would bind as NULL and a NOT NULL column
// would refuse; a role change's audit entry has an empty room, for instance. SQLite takes its own
// copy, so `text` need not outlive the call.
void bindText(sqlite3_stmt *statement, int index, std::string_view text)
{
    sqlite3_bind_text64(statement, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

// The size is asked for after the text, so that it belongs to the UTF-8 form, and it keeps zero
// bytes inside the value. NULL is read as an empty string.
std::string columnText(sqlite3_stmt *statement, int column)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

} // namespace

SqliteAccountStore::SqliteAccountStore(const std::filesystem::path &dataFolder, std::chrono::milliseconds busyTimeout,
                                       const LogFn &log)
    : path_(SqliteLineStore::databasePath(dataFolder))
{
    makeFolderPrivate(dataFolder, log);
    // Done before SQLite opens the path, since a file that SQLite creates gets its mode from the
    // umask.
    createPrivateFile(path_);
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned before the check, so that fail() can read the reason from the handle and it is closed
    // when the constructor throws.
    db_.reset(db);
    if (opened != SQLITE_OK)
        fail("cannot open the database");
    // Set before the first statement, so that the journal change and the transaction below also
    // wait for a lock held elsewhere.
    sqlite3_busy_timeout(db_.get(), static_cast<int>(busyTimeout.count()));
    // The same journal as the serving store's, so that neither blocks the
    // other's readers.
    exec("PRAGMA journal_mode = WAL");
    // Takes the write lock at once: two processes opening the same folder set up the tables one
    // after the other, and a failure halfway leaves none of them behind.
    exec("BEGIN IMMEDIATE");
    try {
        exec(kCreateAccounts);
        exec(kCreateVersion);
        exec(kFirstVersion);
        for (const char *statement : kCreateTeam)
            exec(statement);
        exec("COMMIT");
    } catch (...) {
        // Called directly, because exec() could throw an error of its own and hide the one being
        // passed on.
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Reads the connection's latest error, so it has to be called before anything else uses the
// connection.
void SqliteAccountStore::fail(const std::string &what) const
{
    const std::string message =
        what + " (" + path_.string() + "): " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory");
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
    // SQLITE_BUSY.
    if (db_ && (sqlite3_errcode(db_.get()) & 0xff) == SQLITE_BUSY)
        throw StoreUnavailable(message);
    throw StoreError(message);
}

void SqliteAccountStore::exec(const char *sql)
{
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(std::string("database statement failed (") + sql + ")");
}

SqliteStatement SqliteAccountStore::prepare(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    const int result = sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr);
    SqliteStatement owned(statement);
    if (result != SQLITE_OK)
        fail(std::string("cannot prepare ") + sql);
    return owned;
}

long long SqliteAccountStore::version()
{
    auto query = prepare("SELECT version FROM account_version WHERE id = 1");
    if (sqlite3_step(query.get()) != SQLITE_ROW)
        fail("cannot read the accounts' version");
    return sqlite3_column_int64(query.get(), 0);
}

AccountSnapshot SqliteAccountStore::snapshot()
{
    // The first SELECT, the version's, fixes what the later ones see, so the number belongs to
    // exactly the rows returned with it. In WAL mode this does not hold up a writer.
    exec("BEGIN");
    try {
        AccountSnapshot snapshot;
        snapshot.version = version();
        // The outer join keeps accounts that have no role row; wherever parseRole gives nothing,
        // the role is Member.
        auto query = prepare("SELECT a.name, a.hash, r.role FROM accounts a"
                             " LEFT JOIN account_roles r ON r.name = a.name ORDER BY a.name");
        int step;
        while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
            snapshot.accounts.push_back({columnText(query.get(), 0), columnText(query.get(), 1),
                                         parseRole(columnText(query.get(), 2)).value_or(Role::Member)});
        if (step != SQLITE_DONE)
            fail("cannot read the accounts");
        // The outer join keeps a private room that has no members, as one row with a null name.
        // Leaving it out would make the room look public to whoever reads the snapshot.
        query = prepare("SELECT p.room, m.name FROM private_rooms p LEFT JOIN room_members m ON m.room = p.room"
                        " ORDER BY p.room, m.name");
        while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
            std::string room = columnText(query.get(), 0);
            // Relies on the order by room. Rows (a, ann), (a, bob), (b, null) give a with two
            // members and b with none.
            if (snapshot.privateRooms.empty() || snapshot.privateRooms.back().room != room)
                snapshot.privateRooms.push_back({std::move(room), {}});
            if (sqlite3_column_type(query.get(), 1) != SQLITE_NULL)
                snapshot.privateRooms.back().members.push_back(columnText(query.get(), 1));
        }
        if (step != SQLITE_DONE)
            fail("cannot read the private rooms");
        // A lifted mute stays in the table with 0 and is skipped here. One whose time has passed
        // is still returned, as nothing here looks at the clock.
        query = prepare("SELECT name, until FROM mutes WHERE until > 0 ORDER BY name");
        while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
            snapshot.mutes.push_back({columnText(query.get(), 0), sqlite3_column_int64(query.get(), 1)});
        if (step != SQLITE_DONE)
            fail("cannot read the mutes");
        // Finalizes the last query, so that no statement of this read outlives its transaction.
        query.reset();
        exec("COMMIT");
        return snapshot;
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// False when the name is taken; the hash already stored then stays.
bool SqliteAccountStore::add(std::string_view name, std::string_view hash)
{
    return change({"INSERT OR IGNORE INTO accounts (name, hash) VALUES (?1, ?2)"}, {name, hash}, nullptr);
}

// False when there is no such account. Setting the same hash again still counts as a change,
// because SQLite counts the rows matched, and so raises the version.
bool SqliteAccountStore::setHash(std::string_view name, std::string_view hash)
{
    return change({"UPDATE accounts SET hash = ?2 WHERE name = ?1"}, {name, hash}, nullptr);
}

// The account's own row comes first: if there is none, the other deletes do not run and the result
// is false.
bool SqliteAccountStore::remove(std::string_view name)
{
    return change({"DELETE FROM accounts WHERE name = ?1", "DELETE FROM account_roles WHERE name = ?1",
                   "DELETE FROM room_members WHERE name = ?1", "DELETE FROM mutes WHERE name = ?1"},
                  {name}, nullptr);
}

// The first statement decides the result; the later ones only follow it up and may change nothing.
// `entry` may be null for changes that leave no audit record.
bool SqliteAccountStore::change(std::initializer_list<const char *> statements,
                                std::initializer_list<std::string_view> params, const ModerationEntry *entry)
{
    const std::vector<std::string_view> values(params);
    exec("BEGIN IMMEDIATE");
    try {
        bool changed = false;
        bool first = true;
        for (const char *sql : statements) {
            auto statement = prepare(sql);
            const int count = sqlite3_bind_parameter_count(statement.get());
            // All statements share one parameter list, and each takes as many from its start as it
            // uses: in makePrivate() the first binds the room alone, the second the room and the
            // owner.
            for (int i = 0; i < count && i < static_cast<int>(values.size()); ++i)
                bindText(statement.get(), i + 1, values[static_cast<std::size_t>(i)]);
            const int step = sqlite3_step(statement.get());
            // A broken constraint is no error here: in the first statement it means nothing
            // changed, in a later one it is passed over.
            if (step != SQLITE_DONE && (step & 0xff) != SQLITE_CONSTRAINT)
                fail("cannot change the accounts");
            if (first) {
                changed = step == SQLITE_DONE && sqlite3_changes(db_.get()) > 0;
                first = false;
                // Leaves the loop but still reaches the COMMIT, which ends the transaction with
                // nothing written.
                if (!changed)
                    break;
            }
        }
        // The entry and the new version are committed with the change itself, so neither can be
        // seen without it.
        if (changed) {
            if (entry)
                insertEntry(*entry);
            exec("UPDATE account_version SET version = version + 1 WHERE id = 1");
        }
        exec("COMMIT");
        return changed;
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Uses the database's clock and ignores entry.at, which is why the entries built here carry 0.
// Opens no transaction; the caller has to be in one.
void SqliteAccountStore::insertEntry(const ModerationEntry &entry)
{
    auto statement = prepare("INSERT INTO moderation (at, actor, action, room, detail)"
                             " VALUES (unixepoch(), ?1, ?2, ?3, ?4)");
    bindText(statement.get(), 1, entry.actor);
    bindText(statement.get(), 2, entry.action);
    bindText(statement.get(), 3, entry.room);
    bindText(statement.get(), 4, entry.detail);
    if (sqlite3_step(statement.get()) != SQLITE_DONE)
        fail("cannot record the change in the audit trail");
}

bool SqliteAccountStore::setRole(std::string_view name, Role role, std::string_view actor)
{
    const ModerationEntry entry{0, std::string(actor), "set-role", {}, std::string(name) + " " + std::string(roleName(role))};
    // Selecting from accounts inserts nothing for an unknown name, so the result is false and no
    // entry is written. An existing role is replaced, and giving the same one again is still
    // recorded.
    return change({"INSERT INTO account_roles (name, role) SELECT name, ?2 FROM accounts WHERE name = ?1"
                   " ON CONFLICT (name) DO UPDATE SET role = excluded.role"},
                  {name, roleName(role)}, &entry);
}

// For a room that is already private the first insert is ignored, so the result is false and
// `owner` is not made a member.
bool SqliteAccountStore::makePrivate(std::string_view room, std::string_view owner)
{
    const ModerationEntry entry{0, std::string(owner), "make-private", std::string(room), std::string(owner)};
    return change({"INSERT OR IGNORE INTO private_rooms (room) VALUES (?1)",
                   "INSERT OR IGNORE INTO room_members (room, name) VALUES (?1, ?2)"},
                  {room, owner}, &entry);
}

// Writes no audit entry and drops the result, so forgetting a room that is not private passes
// silently.
void SqliteAccountStore::forgetPrivate(std::string_view room)
{
    (void)change({"DELETE FROM private_rooms WHERE room = ?1", "DELETE FROM room_members WHERE room = ?1"}, {room},
                 nullptr);
}

// False, with nothing recorded, when the account does not exist or is already a member.
bool SqliteAccountStore::addMember(std::string_view room, std::string_view name, std::string_view actor)
{
    const ModerationEntry entry{0, std::string(actor), "add-member", std::string(room), std::string(name)};
    return change({"INSERT OR IGNORE INTO room_members (room, name) SELECT ?1, name FROM accounts WHERE name = ?2"},
                  {room, name}, &entry);
}

// False, with nothing recorded, when the name was not a member.
bool SqliteAccountStore::removeMember(std::string_view room, std::string_view name, std::string_view actor)
{
    const ModerationEntry entry{0, std::string(actor), "remove-member", std::string(room), std::string(name)};
    return change({"DELETE FROM room_members WHERE room = ?1 AND name = ?2"}, {room, name}, &entry);
}

// An `until` of 0 or less lifts the mute: the row is kept with that value and the entry says
// "unmute". With 1700000000 for ann the detail reads "ann until 1700000000".
bool SqliteAccountStore::setMute(std::string_view name, long long until, std::string_view actor)
{
    const std::string untilText = std::to_string(until);
    const ModerationEntry entry{0, std::string(actor), until > 0 ? "mute" : "unmute", {},
                                until > 0 ? std::string(name) + " until " + untilText : std::string(name)};
    // change() binds only text, so the time travels as digits and the CAST makes it a number
    // again.
    return change({"INSERT INTO mutes (name, until) SELECT name, CAST(?2 AS INTEGER) FROM accounts WHERE name = ?1"
                   " ON CONFLICT (name) DO UPDATE SET until = excluded.until"},
                  {name, untilText}, &entry);
}

// Leaves the version alone, since the audit trail is not part of the snapshot.
void SqliteAccountStore::record(const ModerationEntry &entry)
{
    exec("BEGIN IMMEDIATE");
    try {
        insertEntry(entry);
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// An empty `room` asks for every entry. Those without a room, such as role changes and mutes,
// appear only in that full list. The order is that of recording, by id, so entries of the same
// second keep their sequence.
std::vector<ModerationEntry> SqliteAccountStore::moderation(std::string_view room)
{
    auto query = prepare("SELECT at, actor, action, room, detail FROM moderation WHERE ?1 = '' OR room = ?1"
                         " ORDER BY id");
    bindText(query.get(), 1, room);
    std::vector<ModerationEntry> entries;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
        entries.push_back({sqlite3_column_int64(query.get(), 0), columnText(query.get(), 1),
                           columnText(query.get(), 2), columnText(query.get(), 3), columnText(query.get(), 4)});
    if (step != SQLITE_DONE)
        fail("cannot read the audit trail");
    return entries;
}

} // namespace quillo::server
