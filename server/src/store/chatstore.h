#pragma once

#include "base/compress.h"
#include "base/logfn.h"
#include "store/linestore.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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
    // The compressed forms made so far.
    [[nodiscard]] std::size_t compressedBytes() const { return compressedBytes_; }

private:
    std::shared_ptr<const TextBuffer> buffer_;
    std::size_t begin_;
    std::size_t end_;
    std::string etags_[3];
    mutable std::once_flag gzipOnce_;
    mutable std::once_flag deflateOnce_;
    mutable std::string gzip_;
    mutable std::string deflate_;
    mutable std::atomic<std::size_t> compressedBytes_{0};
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
    // The windows held in memory (their buffers and compressed forms) stay
    // within about this many bytes: past it, the windows polled longest ago
    // are dropped and read again from the database when next asked for
    // (never those asked for within recentlyPolled). The room asked for
    // last is kept even when it alone is larger. 0: no bound.
    std::size_t windowMemory = 0;
    // Hears what the database had to change to open (a migration).
    LogFn log;
    // How long SQLite waits for another connection's write lock before a
    // write fails as unavailable.
    std::chrono::milliseconds databaseTimeout{5000};
    // A window asked for within this long is never dropped to make room for
    // another room's: past the budget, that load fails with
    // WindowMemoryFull instead, so that loads of cold rooms cannot turn the
    // polls of a busy room into loads of their own.
    std::chrono::milliseconds recentlyPolled{60000};
};

// A room's window could not be read into memory: the windows held fill the
// budget and were all asked for recently.
class WindowMemoryFull : public StoreError {
public:
    using StoreError::StoreError;
};

// What a request finds of a room without waiting for the database.
struct FoundTranscript {
    bool known = false;                           // false: no such room
    std::shared_ptr<const Transcript> transcript; // nullptr for a known room: load it first
};

// Rooms and their lines, kept for good in a LineStore and served from
// memory. A room's window is read from the database when it is first asked
// for, not at start, so a start costs the same for ten rooms or thousands;
// the windows held stay within a memory budget. Thread-safe: readers never
// wait for the database, writers and loads are serialized so that
// transcript order is commit order.
//
// ETags are made of the database's identity, the window setting and the id
// of the room's last line. Every server on one database holds the same text
// for the same three, so their tags agree and a client may poll any of
// them; the identity changes when the database is replaced (see
// LineStore::identity()), so a tag never names two texts.
class ChatStore {
public:
    // A new database gets the one room "lobby". Throws StoreError.
    ChatStore(std::unique_ptr<LineStore> lines, StoreSettings settings);
    ~ChatStore();
    ChatStore(const ChatStore &) = delete;
    ChatStore &operator=(const ChatStore &) = delete;

    // The room's transcript as held in memory, marking the room as polled
    // now. Never waits for the database.
    [[nodiscard]] FoundTranscript findTranscript(std::string_view room) const;
    // The room's transcript, read from the database first when its window
    // is not in memory; nullptr for an unknown room. May wait for the
    // database: for the loader's thread, tools and tests. Throws StoreError,
    // WindowMemoryFull when the window would not fit.
    [[nodiscard]] std::shared_ptr<const Transcript> transcript(std::string_view room);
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
    // Replaces the room's newest line equal to `line` by `mark` (see
    // LineStore::replaceLine()), publishes the room's new transcript under a
    // new tag and tells the listener. The line's id, or nullopt when the room
    // or the line is unknown. Throws StoreError.
    std::optional<long long> removeLine(std::string_view room, std::string_view line, std::string_view mark);

    // For a database that other servers write to as well: takes in every
    // line committed after the newest one held here, in commit order, and
    // any rooms made meanwhile. Throws StoreError.
    // With `announced`, the newest id a notice named: nothing is read when
    // that line is held already (this server's own commit, taken in while
    // the notice travelled), so that the writer is not held up for nothing.
    void catchUp(long long announced = std::numeric_limits<long long>::max());
    void refreshRooms();
    // Told the names of the rooms that got new lines (said here or taken in
    // from another server), once their new windows are published; the
    // rooms not in memory too. Runs on the thread that stored or read the
    // lines, with the store's write lock held: it must not call back into
    // the store's writing side.
    using ChangeListener = std::function<void(const std::vector<std::string> &rooms)>;
    void setChangeListener(ChangeListener listener);
    // The id of the newest line held here (from this server or another).
    [[nodiscard]] long long newestLineId() const { return newestLineId_; }

    // Bytes held by the windows in memory now, and how many rooms have one.
    [[nodiscard]] std::size_t windowBytes();
    [[nodiscard]] std::size_t loadedRooms() const;

private:
    struct Room {
        long long id = 0;
        std::string name;
        // The rest is written with writeMutex_ held; `current` also under stateMutex_.
        bool loaded = false;
        std::shared_ptr<TextBuffer> buffer;
        std::size_t begin = 0; // the window is [begin, end) of the buffer
        std::size_t end = 0;
        long long lastLineId = 0;
        long long edits = 0; // lines replaced, as the database counts them
        std::shared_ptr<const Transcript> current; // nullptr while not loaded
        // When a request last asked for the room (steady clock ticks).
        mutable std::atomic<long long> lastAsked{0};
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void loadWindow(Room &room);
    void addRoomInMemory(long long id, std::string_view name, long long edits = 0);
    // Reads a loaded room's window again after some of its lines changed.
    void reload(Room &room);
    void publishRoomList();
    void extend(Room &room, std::string_view line, long long lineId);
    [[nodiscard]] std::shared_ptr<const Transcript> publishable(const Room &room) const;
    void publish(const std::vector<Room *> &changed);
    void announce(const std::vector<Room *> &touched);
    // Drops the windows asked for longest ago until the budget holds,
    // `keep` and those asked for within recentlyPolled aside. False when it
    // still does not hold and one of those others is held.
    bool keepWithinBudget(const Room *keep);
    void unload(Room &room);
    void catchUpLocked();
    void refreshRoomsLocked();
    [[nodiscard]] Room *findLocked(std::string_view name) const;

    std::unique_ptr<LineStore> lines_;
    const std::size_t window_;
    const std::size_t windowMemory_;
    const std::chrono::steady_clock::duration recentlyPolled_;
    // The identity of the database and the window: the start of every tag.
    const std::string tagPrefix_;

    // Held across a database call and the matching change in memory.
    std::mutex writeMutex_;
    // Guards what readers look at: the room table and the published pointers.
    mutable std::shared_mutex stateMutex_;
    std::unordered_map<std::string, std::unique_ptr<Room>, NameHash, std::equal_to<>> rooms_;
    // Written with writeMutex_ held.
    std::unordered_map<long long, Room *> byId_;
    std::atomic<long long> newestLineId_{0};
    std::vector<std::string> roomNames_; // in the order of the rooms' ids
    std::vector<long long> roomIds_;
    std::shared_ptr<const RoomList> roomList_;
    ChangeListener listener_; // written and called with writeMutex_ held
};

} // namespace quillo::server
