#include "store/chatstore.h"

#include "http/compress.h"
#include "store/sqlite/sqlitelinestore.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace quillo::server {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kFirstCapacity = 4096;

// 64 random bits in 11 characters that may stand in an ETag.
std::string drawRunTag()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::random_device device;
    unsigned long long bits = (static_cast<unsigned long long>(device()) << 32) ^ device();
    std::string tag;
    for (int i = 0; i < 11; ++i, bits >>= 6)
        tag += alphabet[bits & 63];
    return tag;
}

} // namespace

Transcript::Transcript(std::shared_ptr<const TextBuffer> buffer, std::size_t begin, std::size_t end,
                       std::string_view tag)
    : buffer_(std::move(buffer)), begin_(begin), end_(end)
{
    const std::string quoted = "\"" + std::string(tag);
    etags_[static_cast<int>(Coding::Identity)] = quoted + "\"";
    etags_[static_cast<int>(Coding::Gzip)] = quoted + ".gz\"";
    etags_[static_cast<int>(Coding::Deflate)] = quoted + ".zl\"";
}

std::string_view Transcript::gzip() const
{
    std::call_once(gzipOnce_, [this] { gzip_ = compress(text(), Container::Gzip); });
    return gzip_;
}

std::string_view Transcript::deflate() const
{
    std::call_once(deflateOnce_, [this] { deflate_ = compress(text(), Container::Zlib); });
    return deflate_;
}

ChatStore::ChatStore(const std::filesystem::path &dataFolder, StoreSettings settings)
    : ChatStore(std::make_unique<SqliteLineStore>(dataFolder, SqliteLineStore::Access::Serve, settings.log,
                                                  settings.databaseTimeout),
                settings)
{
}

ChatStore::ChatStore(std::unique_ptr<LineStore> lines, StoreSettings settings)
    : lines_(std::move(lines)), window_(settings.transcriptWindow), runTag_(drawRunTag())
{
    load();
    if (rooms_.empty())
        createRoom("lobby");
}

ChatStore::~ChatStore() = default;

void ChatStore::load()
{
    // Taken before the rooms are read, so that every line up to it is in a
    // room read below; lines that other servers commit meanwhile come in
    // through catchUp(), which skips those a window already holds.
    if (window_ > 0)
        newestLineId_ = lines_->newestLineId();
    for (const auto &stored : lines_->rooms())
        addRoomInMemory(stored.id, stored.name);
    if (window_ > 0) {
        for (auto &[id, room] : byId_) {
            loadWindow(*room);
            room->current = publishable(*room);
        }
    } else {
        // The whole history: one pass over the table in commit order beats
        // a walk through the index per room.
        catchUpLocked();
    }
}

void ChatStore::loadWindow(Room &room)
{
    // Newest first, as long as the window has room; the newest line is
    // taken even when it alone is longer than the window.
    std::vector<std::string> newest;
    std::size_t total = 0;
    lines_->readNewestFirst(room.id, [&](long long id, std::string_view text) {
        const std::size_t size = text.size() + kLineEnd.size();
        if (window_ > 0 && !newest.empty() && total + size > window_)
            return false;
        if (newest.empty())
            room.lastLineId = id;
        newest.emplace_back(text);
        total += size;
        return true;
    });
    for (auto line = newest.rbegin(); line != newest.rend(); ++line)
        extend(room, *line, room.lastLineId);
}

void ChatStore::addRoomInMemory(long long id, std::string_view name)
{
    auto room = std::make_unique<Room>();
    room->id = id;
    room->buffer = std::make_shared<TextBuffer>();
    room->current = publishable(*room);

    roomNames_.append(name);
    roomNames_.append(kLineEnd);
    ++roomCount_;
    // Rooms are only ever added, so their count names the list.
    auto list = std::make_shared<RoomList>();
    list->text = roomNames_;
    list->etag = "\"" + runTag_ + ".r" + std::to_string(roomCount_) + "\"";

    byId_[id] = room.get();
    std::unique_lock lock(stateMutex_);
    rooms_.emplace(std::string(name), std::move(room));
    roomList_ = std::move(list);
}

std::shared_ptr<const Transcript> ChatStore::publishable(const Room &room) const
{
    return std::make_shared<const Transcript>(room.buffer, room.begin, room.end,
                                              runTag_ + "." + std::to_string(room.lastLineId));
}

void ChatStore::extend(Room &room, std::string_view line, long long lineId)
{
    const std::size_t added = line.size() + kLineEnd.size();
    if (window_ > 0) {
        // Drop the oldest whole lines until the new one fits, or until the
        // new one would stand alone.
        const char *bytes = room.buffer->bytes.get();
        while (room.begin < room.end && room.end - room.begin + added > window_) {
            const std::string_view held(bytes + room.begin, room.end - room.begin);
            const auto lineEnd = held.find(kLineEnd);
            room.begin = lineEnd == std::string_view::npos ? room.end : room.begin + lineEnd + kLineEnd.size();
        }
    }
    const std::size_t kept = room.end - room.begin;
    if (room.end + added > room.buffer->capacity) {
        // A new buffer holding the window and room to grow; transcripts
        // still being sent keep the old one. With a window, twice its size
        // means one copy of the window for every window's worth of says.
        const std::size_t needed = kept + added;
        std::size_t capacity = std::max(kFirstCapacity, needed * 2);
        if (window_ > 0)
            capacity = std::max(needed, std::min(capacity, window_ * 2));
        auto grown = std::make_shared<TextBuffer>();
        grown->capacity = capacity;
        grown->bytes = std::make_unique_for_overwrite<char[]>(capacity);
        if (kept > 0)
            std::memcpy(grown->bytes.get(), room.buffer->bytes.get() + room.begin, kept);
        room.buffer = std::move(grown);
        room.begin = 0;
        room.end = kept;
    }
    char *end = room.buffer->bytes.get() + room.end;
    std::memcpy(end, line.data(), line.size());
    std::memcpy(end + line.size(), kLineEnd.data(), kLineEnd.size());
    room.end += added;
    room.lastLineId = lineId;
}

std::shared_ptr<const Transcript> ChatStore::transcript(std::string_view room) const
{
    std::shared_lock lock(stateMutex_);
    const auto it = rooms_.find(room);
    return it == rooms_.end() ? nullptr : it->second->current;
}

std::shared_ptr<const RoomList> ChatStore::roomList() const
{
    std::shared_lock lock(stateMutex_);
    return roomList_;
}

bool ChatStore::append(std::string_view room, std::string_view line)
{
    return appendAll({LineToStore{std::string(room), std::string(line)}}).front();
}

std::vector<bool> ChatStore::appendAll(const std::vector<LineToStore> &lines)
{
    std::lock_guard write(writeMutex_);
    // Only writers change the table, and they hold writeMutex_.
    std::vector<Room *> targets;
    std::vector<std::pair<long long, std::string_view>> known;
    targets.reserve(lines.size());
    for (const auto &say : lines) {
        const auto it = rooms_.find(say.room);
        targets.push_back(it == rooms_.end() ? nullptr : it->second.get());
        if (targets.back())
            known.emplace_back(targets.back()->id, say.line);
    }
    const std::vector<long long> ids = known.empty() ? std::vector<long long>() : lines_->appendLines(known);

    std::vector<bool> stored;
    stored.reserve(lines.size());
    for (Room *room : targets)
        stored.push_back(room != nullptr);
    if (!ids.empty() && ids.front() != newestLineId_ + 1) {
        // Another server's lines were committed before these: read them all
        // back, so that every server shows one order, the database's.
        try {
            catchUpLocked();
        } catch (const StoreError &) {
            // Committed all the same: the next catch-up shows them.
        }
        return stored;
    }

    // Committed: extend the transcripts in commit order, then publish each
    // changed room once.
    std::vector<Room *> changed;
    std::size_t next = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!targets[i])
            continue;
        extend(*targets[i], lines[i].line, ids[next++]);
        if (std::find(changed.begin(), changed.end(), targets[i]) == changed.end())
            changed.push_back(targets[i]);
    }
    if (!ids.empty())
        newestLineId_ = ids.back();
    publish(changed);
    return stored;
}

void ChatStore::publish(const std::vector<Room *> &changed)
{
    std::vector<std::shared_ptr<const Transcript>> published;
    for (Room *room : changed)
        published.push_back(publishable(*room));
    std::unique_lock lock(stateMutex_);
    for (std::size_t i = 0; i < changed.size(); ++i)
        changed[i]->current = std::move(published[i]);
}

void ChatStore::catchUp(long long announced)
{
    std::lock_guard write(writeMutex_);
    if (newestLineId_ >= announced)
        return;
    catchUpLocked();
}

void ChatStore::catchUpLocked()
{
    std::vector<Room *> changed;
    try {
        lines_->readAfter(newestLineId_, [&](long long id, long long roomId, std::string_view text) {
            auto it = byId_.find(roomId);
            if (it == byId_.end()) {
                refreshRoomsLocked();
                it = byId_.find(roomId);
            }
            // A window loaded at start may already hold the line.
            if (it != byId_.end() && id > it->second->lastLineId) {
                extend(*it->second, text, id);
                if (std::find(changed.begin(), changed.end(), it->second) == changed.end())
                    changed.push_back(it->second);
            }
            newestLineId_ = id;
        });
    } catch (...) {
        // What was read stays, and is shown.
        publish(changed);
        throw;
    }
    publish(changed);
}

void ChatStore::refreshRooms()
{
    std::lock_guard write(writeMutex_);
    refreshRoomsLocked();
}

void ChatStore::refreshRoomsLocked()
{
    const auto stored = lines_->rooms();
    bool added = false;
    for (const auto &room : stored) {
        if (!byId_.contains(room.id)) {
            addRoomInMemory(room.id, room.name);
            added = true;
        }
    }
    if (!added)
        return;
    // Rooms made on two servers at once may arrive out of order; the list
    // keeps the order of creation.
    roomNames_.clear();
    for (const auto &room : stored) {
        roomNames_.append(room.name);
        roomNames_.append(kLineEnd);
    }
    auto list = std::make_shared<RoomList>();
    list->text = roomNames_;
    list->etag = "\"" + runTag_ + ".r" + std::to_string(roomCount_) + "\"";
    std::unique_lock lock(stateMutex_);
    roomList_ = std::move(list);
}

bool ChatStore::createRoom(std::string_view name)
{
    std::lock_guard write(writeMutex_);
    if (rooms_.contains(name))
        return false;
    const auto id = lines_->createRoom(name);
    if (!id) {
        // Made by another server sharing the database: serve it here too.
        refreshRoomsLocked();
        return false;
    }
    addRoomInMemory(*id, name);
    return true;
}

} // namespace quillo::server
