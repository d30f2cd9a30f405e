#include "store/chatstore.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace quillo::server {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kFirstCapacity = 4096;

// FNV-1a: the same on every server and build, unlike std::hash.
std::string textHash(std::string_view text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

long long ticksNow()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

ChatStore::ChatStore(std::unique_ptr<LineStore> lines, StoreSettings settings)
    : lines_(std::move(lines)), window_(settings.transcriptWindow), windowMemory_(settings.windowMemory),
      recentlyPolled_(settings.recentlyPolled),
      tagPrefix_(lines_->identity() + "." + std::to_string(window_))
{
    // Lines committed after this are taken in by catchUp(); windows read
    // later hold everything committed up to their reading.
    newestLineId_ = lines_->newestLineId();
    const auto stored = lines_->rooms();
    for (const auto &room : stored)
        addRoomInMemory(room.id, room.name, room.edits);
    if (rooms_.empty())
        createRoom("lobby");
    else
        publishRoomList();
}

ChatStore::~ChatStore() = default;

ChatStore::Room *ChatStore::findLocked(std::string_view name) const
{
    const auto it = rooms_.find(name);
    return it == rooms_.end() ? nullptr : it->second.get();
}

void ChatStore::loadWindow(Room &room)
{
    room.lastLineId = 0;
    room.begin = room.end = 0;
    // Newest first, as long as the window has room; the newest line is
    // taken even when it alone is longer than the window.
    std::vector<std::string> newest;
    std::size_t total = 0;
    const auto take = [&](long long id, std::string_view text) {
        const std::size_t size = text.size() + kLineEnd.size();
        if (window_ > 0 && !newest.empty() && total + size > window_)
            return false;
        room.lastLineId = std::max(room.lastLineId, id);
        newest.emplace_back(text);
        total += size;
        return true;
    };
    if (window_ > 0) {
        lines_->readNewestFirst(room.id, take);
        std::reverse(newest.begin(), newest.end());
    } else {
        lines_->readInOrder(room.id, take);
    }
    // Just the window and a little room to grow: the budget counts capacity.
    auto buffer = std::make_shared<TextBuffer>();
    buffer->capacity = std::max(kFirstCapacity, total + total / 8);
    buffer->bytes = std::make_unique_for_overwrite<char[]>(buffer->capacity);
    room.buffer = std::move(buffer);
    room.loaded = true;
    const long long last = room.lastLineId;
    for (const auto &line : newest)
        extend(room, line, last);
}

void ChatStore::addRoomInMemory(long long id, std::string_view name, long long edits)
{
    auto room = std::make_unique<Room>();
    room->id = id;
    room->edits = edits;
    room->name = std::string(name);
    const auto at = std::lower_bound(roomIds_.begin(), roomIds_.end(), id);
    roomNames_.insert(roomNames_.begin() + (at - roomIds_.begin()), std::string(name));
    roomIds_.insert(at, id);
    byId_[id] = room.get();
    std::unique_lock lock(stateMutex_);
    rooms_.emplace(std::string(name), std::move(room));
}

void ChatStore::publishRoomList()
{
    auto list = std::make_shared<RoomList>();
    for (const auto &name : roomNames_) {
        list->text.append(name);
        list->text.append(kLineEnd);
    }
    // Rooms made on two servers at once may reach a third in either order,
    // so the tag comes from the text itself.
    list->etag = "\"" + tagPrefix_ + ".r" + textHash(list->text) + "\"";
    std::unique_lock lock(stateMutex_);
    roomList_ = std::move(list);
}

std::shared_ptr<const Transcript> ChatStore::publishable(const Room &room) const
{
    // A replaced line changes the text under the same last line: the count
    // of edits tells the two apart.
    std::string tag = tagPrefix_ + "." + std::to_string(room.lastLineId);
    if (room.edits > 0)
        tag += "e" + std::to_string(room.edits);
    return std::make_shared<const Transcript>(room.buffer, room.begin, room.end, tag);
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

FoundTranscript ChatStore::findTranscript(std::string_view room) const
{
    std::shared_lock lock(stateMutex_);
    const Room *found = findLocked(room);
    if (!found)
        return {};
    found->lastAsked.store(ticksNow(), std::memory_order_relaxed);
    return {true, found->current};
}

std::shared_ptr<const Transcript> ChatStore::transcript(std::string_view room)
{
    if (auto found = findTranscript(room); !found.known || found.transcript)
        return found.transcript;
    std::lock_guard write(writeMutex_);
    Room *found = findLocked(room);
    if (!found)
        return nullptr;
    if (!found->loaded) {
        loadWindow(*found);
        publish({found});
        if (!keepWithinBudget(found)) {
            unload(*found);
            throw WindowMemoryFull("the rooms' windows fill the memory budget");
        }
    }
    return found->current;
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
    std::vector<Room *> touched;
    for (Room *room : targets) {
        if (room && std::find(touched.begin(), touched.end(), room) == touched.end())
            touched.push_back(room);
    }

    // Committed: extend the transcripts in commit order, then publish each
    // changed room once.
    std::vector<Room *> changed;
    std::size_t next = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!targets[i])
            continue;
        const long long id = ids[next++];
        // A room not in memory reads the line with its window when asked for.
        if (!targets[i]->loaded)
            continue;
        extend(*targets[i], lines[i].line, id);
        if (std::find(changed.begin(), changed.end(), targets[i]) == changed.end())
            changed.push_back(targets[i]);
    }
    if (!ids.empty())
        newestLineId_ = ids.back();
    publish(changed);
    keepWithinBudget(nullptr);
    announce(touched);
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

void ChatStore::setChangeListener(ChangeListener listener)
{
    std::lock_guard write(writeMutex_);
    listener_ = std::move(listener);
}

void ChatStore::announce(const std::vector<Room *> &touched)
{
    if (!listener_ || touched.empty())
        return;
    std::vector<std::string> names;
    names.reserve(touched.size());
    for (const Room *room : touched)
        names.push_back(room->name);
    listener_(names);
}

void ChatStore::catchUpLocked()
{
    std::vector<Room *> changed;
    std::unordered_set<Room *> touched;
    try {
        lines_->readAfter(newestLineId_, [&](long long id, long long roomId, std::string_view text) {
            auto it = byId_.find(roomId);
            if (it == byId_.end()) {
                refreshRoomsLocked();
                it = byId_.find(roomId);
            }
            // A window read after the line's commit holds it already: its
            // room has nothing new. (A room not in memory may.)
            if (it != byId_.end() && (!it->second->loaded || id > it->second->lastLineId))
                touched.insert(it->second);
            if (it != byId_.end() && it->second->loaded && id > it->second->lastLineId) {
                extend(*it->second, text, id);
                if (std::find(changed.begin(), changed.end(), it->second) == changed.end())
                    changed.push_back(it->second);
            }
            newestLineId_ = id;
        });
    } catch (...) {
        // What was read stays, and is shown.
        publish(changed);
        keepWithinBudget(nullptr);
        announce({touched.begin(), touched.end()});
        throw;
    }
    publish(changed);
    keepWithinBudget(nullptr);
    announce({touched.begin(), touched.end()});
}

void ChatStore::refreshRooms()
{
    std::lock_guard write(writeMutex_);
    refreshRoomsLocked();
}

void ChatStore::refreshRoomsLocked()
{
    bool added = false;
    std::vector<Room *> edited;
    for (const auto &room : lines_->rooms()) {
        const auto known = byId_.find(room.id);
        if (known == byId_.end()) {
            addRoomInMemory(room.id, room.name, room.edits);
            added = true;
        } else if (known->second->edits != room.edits) {
            // Another server replaced some of its lines.
            known->second->edits = room.edits;
            if (known->second->loaded)
                reload(*known->second);
            edited.push_back(known->second);
        }
    }
    if (added)
        publishRoomList();
    announce(edited);
}

bool ChatStore::createRoom(std::string_view name)
{
    std::lock_guard write(writeMutex_);
    if (findLocked(name))
        return false;
    const auto id = lines_->createRoom(name);
    if (!id) {
        // Made by another server sharing the database: serve it here too.
        refreshRoomsLocked();
        return false;
    }
    addRoomInMemory(*id, name);
    publishRoomList();
    // A new room is empty: its window needs no reading.
    Room &room = *byId_.at(*id);
    room.buffer = std::make_shared<TextBuffer>();
    room.loaded = true;
    room.lastAsked = ticksNow();
    publish({&room});
    keepWithinBudget(&room);
    return true;
}

void ChatStore::reload(Room &room)
{
    loadWindow(room);
    publish({&room});
}

std::optional<long long> ChatStore::removeLine(std::string_view room, std::string_view line, std::string_view mark)
{
    std::lock_guard write(writeMutex_);
    Room *found = findLocked(room);
    if (!found)
        return std::nullopt;
    const auto removed = lines_->replaceLine(found->id, line, mark);
    if (!removed)
        return std::nullopt;
    ++found->edits;
    if (found->loaded)
        reload(*found);
    announce({found});
    return removed;
}

void ChatStore::unload(Room &room)
{
    room.loaded = false;
    room.buffer.reset();
    room.begin = room.end = 0;
    room.lastLineId = 0;
    // Replies being sent keep their transcript, and its buffer, to the end.
    std::unique_lock lock(stateMutex_);
    room.current.reset();
}

bool ChatStore::keepWithinBudget(const Room *keep)
{
    if (windowMemory_ == 0)
        return true;
    const long long recent = ticksNow() - recentlyPolled_.count();
    std::vector<std::pair<long long, Room *>> loaded;
    std::size_t held = 0;
    bool othersRecent = false;
    for (const auto &[id, room] : byId_) {
        if (!room->loaded)
            continue;
        held += room->buffer->capacity + room->current->compressedBytes();
        if (room == keep)
            continue;
        const long long asked = room->lastAsked.load(std::memory_order_relaxed);
        if (asked > recent)
            othersRecent = true;
        else
            loaded.emplace_back(asked, room);
    }
    if (held <= windowMemory_)
        return true;
    // Down to fifteen sixteenths, so that the pages given back below are
    // worth the call, and a load or a say does not drop a window each time.
    const std::size_t target = windowMemory_ - windowMemory_ / 16;
    std::sort(loaded.begin(), loaded.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[asked, room] : loaded) {
        if (held <= target)
            break;
        held -= std::min(held, room->buffer->capacity + room->current->compressedBytes());
        unload(*room);
    }
    // Windows are freed in the middle of the heap, where the allocator would
    // keep their pages: hand them back, so that resident memory follows the
    // budget. (Windows still being sent go when their replies end.)
    ::malloc_trim(0);
    return held <= windowMemory_ || !othersRecent;
}

std::size_t ChatStore::windowBytes()
{
    std::lock_guard write(writeMutex_);
    std::size_t held = 0;
    for (const auto &[id, room] : byId_) {
        if (room->loaded)
            held += room->buffer->capacity + room->current->compressedBytes();
    }
    return held;
}

std::size_t ChatStore::loadedRooms() const
{
    std::shared_lock lock(stateMutex_);
    return static_cast<std::size_t>(
        std::count_if(rooms_.begin(), rooms_.end(), [](const auto &entry) { return entry.second->current != nullptr; }));
}

} // namespace quillo::server
