#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::server {

// The data folder or the database cannot be used; the text says why.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The database cannot be reached just now (down, restarting, cut off):
// nothing was stored, and asking again later may work.
class StoreUnavailable : public StoreError {
public:
    using StoreError::StoreError;
};

// The database went silent, or the connection broke, while a write was
// being committed, and it could not be asked afterwards whether the commit
// took place: the write may or may not be stored.
class StoreOutcomeUnknown : public StoreUnavailable {
public:
    using StoreUnavailable::StoreUnavailable;
};

struct StoredRoom {
    long long id = 0;
    std::string name;
    long long edits = 0; // how many of its lines were replaced (see replaceLine())
};

// Where rooms and their lines are kept for good. Everything the chat needs
// from a database goes through here; the code above it never names a
// backend (see openstore.h). One caller at a time: the owner serializes the
// calls.
class LineStore {
public:
    virtual ~LineStore() = default;

    // Every room, in the order of creation.
    [[nodiscard]] virtual std::vector<StoredRoom> rooms() = 0;
    // The new room's id, or nullopt when a room of that name exists.
    [[nodiscard]] virtual std::optional<long long> createRoom(std::string_view name) = 0;
    // Stores the lines, each given as (room id, text), in their order with a
    // single commit, and returns their ids (increasing) once committed.
    // Throws StoreError with the database's reason, and then none of them
    // is stored.
    [[nodiscard]] virtual std::vector<long long> appendLines(
        const std::vector<std::pair<long long, std::string_view>> &lines) = 0;
    // Returns once every line that appendLines() returned before the call
    // is on disk; a backend whose commits wait for the disk has nothing to
    // do. May run on another thread, beside the other calls, so that the
    // next commit need not wait for the disk. Throws StoreOutcomeUnknown
    // when that cannot be made sure of.
    virtual void awaitDurable() {}

    // Replaces the text of the room's newest line equal to `text` by
    // `mark`, overwriting the old bytes where the backend can, and counts an
    // edit of the room, in one transaction. The line's id, or nullopt when
    // no line matches. Throws StoreError.
    [[nodiscard]] virtual std::optional<long long> replaceLine(long long roomId, std::string_view text,
                                                               std::string_view mark) = 0;

    // A line and its id; false from a visitor ends the walk.
    using LineVisitor = std::function<bool(long long id, std::string_view text)>;
    // The room's lines from the newest back, for loading a window without
    // reading the history before it.
    virtual void readNewestFirst(long long roomId, const LineVisitor &visit) = 0;
    // The room's whole history from the first line on.
    virtual void readInOrder(long long roomId, const LineVisitor &visit) = 0;

    // Every room's lines after `lineId`, in commit order: the change feed,
    // from which a reader catches up (from 0: the whole database in one pass).
    using FeedVisitor = std::function<void(long long id, long long roomId, std::string_view text)>;
    virtual void readAfter(long long lineId, const FeedVisitor &visit) = 0;
    // The id of the newest line, 0 when there is none: where the feed starts.
    [[nodiscard]] virtual long long newestLineId() = 0;

    // Names this database among all others, in characters that may stand in
    // an ETag. Every server on one database reads the same; a database put
    // in its place (a restore, a new one) has another, since its line ids
    // may repeat old ones for other text.
    [[nodiscard]] virtual std::string identity() = 0;

    // A consistent copy of the whole database in `file`, made beside a
    // running server; on failure nothing of the copy is left behind. Throws
    // StoreError, also when the backend is copied by its own tools.
    virtual void backupTo(const std::filesystem::path &file) = 0;
};

} // namespace quillo::server
