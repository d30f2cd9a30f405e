#pragma once

#include "storage.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quillo::server {

// The data folder or the database cannot be used; the text says why.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The growing bytes of one room's transcript. Appends only write past the
// end of every published Transcript, so a reader never sees a byte change
// under it and needs no lock while it sends.
struct TextBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
};

// A room's whole transcript as it stood after one say. Immutable; its
// compressed forms are made on first demand and then shared by every
// request until the next say replaces the transcript.
class Transcript {
public:
    Transcript(std::shared_ptr<const TextBuffer> buffer, std::size_t size);

    [[nodiscard]] std::string_view text() const { return {buffer_->bytes.get(), size_}; }
    [[nodiscard]] std::string_view gzip() const;
    [[nodiscard]] std::string_view deflate() const;

private:
    std::shared_ptr<const TextBuffer> buffer_;
    std::size_t size_;
    mutable std::once_flag gzipOnce_;
    mutable std::once_flag deflateOnce_;
    mutable std::string gzip_;
    mutable std::string deflate_;
};

// One said line on its way into a room.
struct LineToStore {
    std::string room;
    std::string line;
};

// Rooms and their lines, kept in SQLite (WAL, a synchronous commit per
// write) and served from memory. Thread-safe: readers never wait for the
// database, writers are serialized so that transcript order is commit order.
class ChatStore : public Store {
public:
    // Opens or creates the database in `dataFolder` (created if missing); a
    // new database gets the one room "lobby". Throws StoreError, also when
    // another server already uses the folder.
    explicit ChatStore(const std::filesystem::path &dataFolder);
    ~ChatStore();
    ChatStore(const ChatStore &) = delete;
    ChatStore &operator=(const ChatStore &) = delete;

    // The room's transcript, or nullptr for an unknown room.
    [[nodiscard]] std::shared_ptr<const Transcript> transcript(std::string_view room) const override;
    // Every room name followed by CR LF, in the order of creation.
    [[nodiscard]] std::shared_ptr<const std::string> roomList() const override;

    // Stores `line` as the room's next line and returns once it is committed;
    // false for an unknown room. Throws StoreError when the database fails.
    bool append(std::string_view room, std::string_view line);
    // Stores the lines in their order with a single commit, so that many
    // says share one disk flush. For each line: false when its room is
    // unknown. Throws StoreError, and then none of them is stored.
    std::vector<bool> appendAll(const std::vector<LineToStore> &lines) override;
    // False when a room of that name exists. Throws StoreError.
    bool createRoom(std::string_view name) override;

private:
    struct Room {
        long long id = 0;
        std::shared_ptr<TextBuffer> buffer;
        std::size_t size = 0;
        std::shared_ptr<const Transcript> current;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void close();
    void exec(const char *sql);
    sqlite3_stmt *prepare(const char *sql);
    void load();
    void addRoomInMemory(long long id, std::string_view name);
    void extend(Room &room, std::string_view bytes);
    void insertLine(const Room &room, std::string_view line);
    [[noreturn]] void fail(const std::string &what) const;

    int lockFd_ = -1;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insertLine_ = nullptr;
    sqlite3_stmt *insertRoom_ = nullptr;
    sqlite3_stmt *begin_ = nullptr;
    sqlite3_stmt *commit_ = nullptr;
    sqlite3_stmt *rollback_ = nullptr;

    // Held across a database write and the matching change in memory.
    std::mutex writeMutex_;
    // Guards what readers look at: the room table and the published pointers.
    mutable std::shared_mutex stateMutex_;
    std::unordered_map<std::string, std::unique_ptr<Room>, NameHash, std::equal_to<>> rooms_;
    std::shared_ptr<const std::string> roomList_;
};

} // namespace quillo::server
