#pragma once

#include "store/linestore.h"
#include "http/urlcodec.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillo::server {

// The bytes of one room's transcript window. Appends only write past the
// end of every published Transcript, so a reader never sees a byte change
// under it and needs no lock while it sends.
struct TextBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
};

// A room's transcript as it stood after one say. Immutable; its compressed
// forms are made on first demand and then shared by every request until the
// next say replaces the transcript.
class Transcript {
public:
    // `tag` names this text uniquely (see ChatStore); each form's ETag is made from it.
    Transcript(std::shared_ptr<const TextBuffer> buffer, std::size_t begin, std::size_t end, std::string_view tag);

    [[nodiscard]] std::string_view text() const { return {buffer_->bytes.get() + begin_, end_ - begin_}; }
    [[nodiscard]] std::string_view gzip() const;
    [[nodiscard]] std::string_view deflate() const;
    // The strong ETag of the text in that coding, quotes included.
    [[nodiscard]] std::string_view etag(Coding coding) const { return etags_[static_cast<int>(coding)]; }

private:
    std::shared_ptr<const TextBuffer> buffer_;
    std::size_t begin_;
    std::size_t end_;
    std::string etags_[3];
    mutable std::once_flag gzipOnce_;
    mutable std::once_flag deflateOnce_;
    mutable std::string gzip_;
    mutable std::string deflate_;
};

// Every room name followed by CR LF, in the order of creation, and its ETag.
struct RoomList {
    std::string text;
    std::string etag;
};

// One said line on its way into a room.
struct LineToStore {
    std::string room;
    std::string line;
};

struct StoreSettings {
    // A transcript holds the room's newest whole lines, at most this many
    // bytes (each line with its CR LF); a longer line is held alone. 0: the
    // whole history.
    std::size_t transcriptWindow = 262144;
    // Hears what the database had to change to open (a migration).
    std::function<void(std::string_view)> log;
    // How long SQLite waits for another connection's write lock before a
    // write fails as unavailable.
    std::chrono::milliseconds databaseTimeout{5000};
};

// Rooms and their lines, kept for good in a LineStore and served from
// memory: only each room's window is held, and only the windows are read at
// start. Thread-safe: readers never wait for the database, writers are
// serialized so that transcript order is commit order.
//
// ETags: a random tag drawn at every start, then the id of the room's last
// line. Line ids only grow while a store is open, so a tag never names two
// texts; a new start (after a restore, or with another window) draws a new
// tag, so no tag of an earlier run can match.
class ChatStore {
public:
    // Opens the SQLite database in `dataFolder` (created if missing); a new
    // database gets the one room "lobby". Throws StoreError, also when
    // another server already uses the folder.
    explicit ChatStore(const std::filesystem::path &dataFolder, StoreSettings settings = {});
    ChatStore(std::unique_ptr<LineStore> lines, StoreSettings settings);
    ~ChatStore();
    ChatStore(const ChatStore &) = delete;
    ChatStore &operator=(const ChatStore &) = delete;

    // The room's transcript, or nullptr for an unknown room.
    [[nodiscard]] std::shared_ptr<const Transcript> transcript(std::string_view room) const;
    [[nodiscard]] std::shared_ptr<const RoomList> roomList() const;

    // Stores `line` as the room's next line and returns once it is committed;
    // false for an unknown room. Throws StoreError when the database fails.
    bool append(std::string_view room, std::string_view line);
    // Stores the lines in their order with a single commit, so that many
    // says share one disk flush. For each line: false when its room is
    // unknown. Throws StoreError, and then none of them is stored.
    std::vector<bool> appendAll(const std::vector<LineToStore> &lines);
    // Returns once every line stored before the call is on disk (see
    // LineStore::awaitDurable): a say is acknowledged only after this. Takes
    // no lock, so that commits go on meanwhile. Throws StoreOutcomeUnknown.
    void awaitDurable() { lines_->awaitDurable(); }
    // False when a room of that name exists. Throws StoreError.
    bool createRoom(std::string_view name);

    // For a database that other servers write to as well: takes in every
    // line committed after the newest one held here, in commit order, and
    // any rooms made meanwhile. Throws StoreError.
    // With `announced`, the newest id a notice named: nothing is read when
    // that line is held already (this server's own commit, taken in while
    // the notice travelled), so that the writer is not held up for nothing.
    void catchUp(long long announced = std::numeric_limits<long long>::max());
    void refreshRooms();
    // The id of the newest line held here (from this server or another).
    [[nodiscard]] long long newestLineId() const { return newestLineId_; }

private:
    struct Room {
        long long id = 0;
        std::shared_ptr<TextBuffer> buffer;
        std::size_t begin = 0; // the window is [begin, end) of the buffer
        std::size_t end = 0;
        long long lastLineId = 0;
        std::shared_ptr<const Transcript> current;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void load();
    void loadWindow(Room &room);
    void addRoomInMemory(long long id, std::string_view name);
    void extend(Room &room, std::string_view line, long long lineId);
    [[nodiscard]] std::shared_ptr<const Transcript> publishable(const Room &room) const;
    void publish(const std::vector<Room *> &changed);
    void catchUpLocked();
    void refreshRoomsLocked();

    std::unique_ptr<LineStore> lines_;
    const std::size_t window_;
    const std::string runTag_;

    // Held across a database write and the matching change in memory.
    std::mutex writeMutex_;
    // Guards what readers look at: the room table and the published pointers.
    mutable std::shared_mutex stateMutex_;
    std::unordered_map<std::string, std::unique_ptr<Room>, NameHash, std::equal_to<>> rooms_;
    // Written with writeMutex_ held.
    std::unordered_map<long long, Room *> byId_;
    std::atomic<long long> newestLineId_{0};
    std::size_t roomCount_ = 0;
    std::string roomNames_;
    std::shared_ptr<const RoomList> roomList_;
};

} // namespace quillo::server
