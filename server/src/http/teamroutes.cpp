/*
 * Answers a team's room requests from a snapshot of the team and the chat store. Each request
 * either gets a finished reply or comes back as a Write, which nothing here carries out; once its
 * outcome is known, teamWriteReply turns the two into the reply text. The checks made before a
 * write see the team as it was then, so the outcome may still differ, and the reply texts cover
 * that case too. Room lists filtered for one asker are cached per thread and dropped when the
 * rooms or the team change.
 */
#include "http/teamroutes.h"

#include "store/team.h"

#include <charconv>
#include <ctime>

namespace quillo::server {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

Routed refused(int status, std::string body)
{
    return answered(textReply(status, std::move(body)));
}

Routed noSuchRoom()
{
    return refused(404, "No such room.");
}

// Leaves the reply unset: the text comes from teamWriteReply once the write's outcome is known.
Routed toWrite(Write write)
{
    Routed routed;
    routed.write = std::move(write);
    return routed;
}

bool atLeastModerator(const Team &team, std::string_view account)
{
    return team.roleOf(account) != Role::Member;
}

// A room that exists and that `account` sees.
bool visible(const ChatStore &store, const Team &team, std::string_view room, std::string_view account)
{
    return team.sees(account, room) && store.findTranscript(room).known;
}

// 64-bit FNV-1a, used to tell list texts apart in their tags. It is quick but not cryptographic,
// so it suits change detection and nothing that must resist forging.
std::uint64_t fnv1a(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Every name ends with a line end, the last one included, so an empty list gives an empty body.
std::string joinLines(const std::vector<std::string> &names)
{
    std::string body;
    for (const auto &name : names) {
        body += name;
        body += kLineEnd;
    }
    return body;
}

} // namespace

Routed answered(Response reply)
{
    Routed routed;
    routed.reply = std::move(reply);
    return routed;
}

long long secondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string utcTime(long long until)
{
    // Measured from the exact end, not the rounded one: an end exactly 24 hours away still shows
    // the time alone, one second more adds the date.
    const bool far = until - secondsNow() > 24 * 60 * 60;
    // Never earlier than the end: 14:05:30 shows as 14:06.
    const std::time_t shown = static_cast<std::time_t>((until + 59) / 60 * 60);
    std::tm utc{};
    gmtime_r(&shown, &utc);
    char text[32];
    std::strftime(text, sizeof text, far ? "%Y-%m-%d %H:%M UTC" : "%H:%M UTC", &utc);
    return text;
}

// One asker's room list: its text and its tag.
struct AskerList {
    std::string body;
    std::string etag;
};

// Walks the whole room list and keeps the lines this asker may see, in their order. The tag is the
// list's own tag with its last character (the closing quote) cut off, then "-p" or "-v", the hash
// of the filtered text and a new quote: "7" becomes "7-v123" for a text that hashes to 123. The
// two letters keep the private-only list and the full one apart even when their texts are equal.
AskerList makeAskerList(const RoomList &list, const Team &team, std::string_view account, bool privateOnly)
{
    AskerList made;
    std::string_view rest = list.text;
    while (!rest.empty()) {
        const auto end = rest.find(kLineEnd);
        const std::string_view room = rest.substr(0, end);
        // A last line without a line end is still taken: end is then npos, substr gave the rest,
        // and everything is removed so that the loop stops.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + kLineEnd.size());
        // membersOf gives null for a public room, which is how privateOnly leaves those out.
        if ((!privateOnly || team.membersOf(room)) && team.sees(account, room)) {
            made.body += room;
            made.body += kLineEnd;
        }
    }
    // Each asker's list has a tag of its own text.
    const std::string_view whole = list.etag;
    made.etag = whole.substr(0, whole.size() - 1);
    made.etag += (privateOnly ? "-p" : "-v") + std::to_string(fnv1a(made.body)) + "\"";
    return made;
}

// The lists this thread made lately, kept while the room list and the team
// they were made from stay current, so that an asker polling rooms.txt costs
// one lookup instead of a walk of every room. No lock: each thread has its
// own, bounded in bytes.
class AskerLists {
public:
    std::shared_ptr<const AskerList> get(const RoomList &list, const Team &team, std::string_view account,
                                         bool privateOnly)
    {
        // A change of either the room list or the team makes both maps stale, since each entry was
        // filtered from the two together.
        if (list.etag != listTag_ || team.version != teamVersion_) {
            clear();
            listTag_ = list.etag;
            teamVersion_ = team.version;
        }
        auto &lists = lists_[privateOnly ? 1 : 0];
        if (const auto found = lists.find(account); found != lists.end())
            return found->second;
        auto made = std::make_shared<const AskerList>(makeAskerList(list, team, account, privateOnly));
        // What an entry counts towards the limit: its texts, the account used as key, and a flat
        // 64 bytes for the rest.
        const std::size_t cost = made->body.size() + made->etag.size() + account.size() + 64;
        // At the limit everything goes at once, with no order of age to keep. The new list is
        // stored even if it alone exceeds the limit; the next miss then clears it. Replies still
        // using a dropped list hold it by their own shared_ptr.
        if (bytes_ + cost > kBytes)
            clear();
        bytes_ += cost;
        lists.emplace(std::string(account), made);
        return made;
    }

private:
    static constexpr std::size_t kBytes = 1 << 20;

    void clear()
    {
        lists_[0].clear();
        lists_[1].clear();
        bytes_ = 0;
    }

    std::string listTag_;
    long long teamVersion_ = -2;
    Team::ByName<std::shared_ptr<const AskerList>> lists_[2];
    std::size_t bytes_ = 0;
};

Response visibleRoomList(const ChatStore &store, const Team &team, const Request &request, bool privateOnly)
{
    auto list = store.roomList();
    const bool admin = team.roleOf(request.account) == Role::Admin;
    Response response;
    // Nothing would be filtered out here, so the shared list goes out as it is, with its own tag
    // and no walk or cache.
    if (!privateOnly && (team.privateRooms.empty() || admin)) {
        response.body = list->text;
        response.etag = list->etag;
        // Moved last, because the two lines above still read through the pointer. The owner keeps
        // the text alive for as long as the response does.
        response.owner = std::move(list);
    } else {
        thread_local AskerLists lists;
        auto made = lists.get(*list, team, request.account, privateOnly);
        response.body = made->body;
        response.etag = made->etag;
        response.owner = std::move(made);
    }
    // Compared with the tag of the list this asker gets, so a change of membership that alters the
    // list also ends the 304 replies.
    if (!request.ifNoneMatch.empty() && noneMatchNames(request.ifNoneMatch, response.etag))
        response.status = 304;
    return response;
}

// Without add or remove this lists the members. Visibility is checked before anything that would
// tell the asker about the room, so a hidden room gives away neither its existence nor whether it
// is private.
Routed members(const ChatStore &store, const Team &team, const QueryArgs &args, std::string_view account)
{
    const std::string *room = findArg(args, "room");
    const std::string *add = findArg(args, "add");
    const std::string *remove = findArg(args, "remove");
    if (!room)
        return refused(400, "A members request needs a room.");
    if (add && remove)
        return refused(400, "Give add or remove, not both.");
    if (!visible(store, team, *room, account))
        return noSuchRoom();
    const auto *members = team.membersOf(*room);
    if (!members)
        return refused(400, "Room " + *room + " is public: it has no member list.");
    // There is no check of role here: whoever sees a private room may add an account to it.
    if (add) {
        if (!team.isAccount(*add))
            return refused(404, "No such account: " + *add + ".");
        if (team.isMember(*room, *add))
            return refused(409, *add + " is a member of " + *room + " already.");
        return toWrite(TeamChange{TeamChange::Kind::AddMember, std::string(account), *room, *add, 0});
    }
    if (remove) {
        // Anyone may leave a room; taking out somebody else needs a higher role.
        if (*remove != account && !atLeastModerator(team, account))
            return refused(403, "Only moderators and admins may remove others from a room.");
        if (!team.isMember(*room, *remove))
            return refused(404, *remove + " is not a member of " + *room + ".");
        return toWrite(TeamChange{TeamChange::Kind::RemoveMember, std::string(account), *room, *remove, 0});
    }
    return answered(textReply(200, joinLines(*members)));
}

Routed removeLine(const ChatStore &store, const Team &team, const QueryArgs &args, std::string_view account)
{
    const std::string *room = findArg(args, "room");
    const std::string *line = findArg(args, "line");
    if (!room || !line)
        return refused(400, "A removal needs a room and a line.");
    // The role comes before the room, so a plain member gets 403 whatever room is named and learns
    // nothing about it.
    if (!atLeastModerator(team, account))
        return refused(403, "Only moderators and admins may remove lines.");
    if (!visible(store, team, *room, account))
        return noSuchRoom();
    return toWrite(LineRemoval{*room, *line, std::string(account)});
}

Routed mute(const Team &team, const QueryArgs &args, std::string_view account, std::chrono::milliseconds minute)
{
    const std::string *name = findArg(args, "name");
    const std::string *minutesText = findArg(args, "minutes");
    if (!name || !minutesText)
        return refused(400, "A mute needs a name and minutes.");
    if (!atLeastModerator(team, account))
        return refused(403, "Only moderators and admins may mute.");
    long long minutes = -1;
    const char *end = minutesText->data() + minutesText->size();
    const auto parsed = std::from_chars(minutesText->data(), end, minutes);
    // The whole text must be the number: "5x" parses as 5 but stops before the x, so it is
    // refused, as are "+5" and " 5". Numbers too large for a long long fail through ec.
    if (minutesText->empty() || parsed.ec != std::errc() || parsed.ptr != end || minutes < 0 ||
        minutes > kMaxMuteMinutes)
        return refused(400, "Minutes must be a whole number from 0 to " + std::to_string(kMaxMuteMinutes) + ".");
    if (!team.isAccount(*name))
        return refused(404, "No such account: " + *name + ".");
    // An end of 0 means not muted, so a request for 0 minutes lifts a mute.
    long long until = 0;
    if (minutes > 0) {
        const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(minute * minutes);
        // Rounded up to whole seconds and at least 1, so that a very short minute still mutes: 3
        // minutes of 500 ms are 1500 ms, which become 2 seconds.
        until = secondsNow() + std::max<long long>(1, (length.count() + 999) / 1000);
    }
    return toWrite(TeamChange{TeamChange::Kind::Mute, std::string(account), {}, *name, until});
}

Response teamWriteReply(const Write &write, WriteOutcome outcome)
{
    switch (outcome) {
    // These two depend on the kind of write, so they are answered below; the other outcomes read
    // the same for every kind.
    case WriteOutcome::Stored:
    case WriteOutcome::NotChanged:
        break;
    case WriteOutcome::Unavailable:
    case WriteOutcome::UnknownRoom:
    case WriteOutcome::RoomExists:
        return textReply(503, "The server cannot reach its database just now. Nothing was changed; please try "
                              "again shortly.");
    case WriteOutcome::OutcomeUnknown:
        return textReply(503, "The server cannot reach its database just now. The change may or may not have been "
                              "made; please look before trying again.");
    case WriteOutcome::Failed:
        return textReply(500, "The server could not complete the request.");
    }
    // NotChanged means the state was already as asked or the target was gone, and it gets the same
    // text as the check made before the write where there was one.
    const bool stored = outcome == WriteOutcome::Stored;
    if (std::holds_alternative<LineRemoval>(write))
        return stored ? textReply(200, "Line removed.") : textReply(404, "No such line.");
    // Only team changes may reach this point: std::get throws for any other kind of write.
    const auto &change = std::get<TeamChange>(write);
    switch (change.kind) {
    case TeamChange::Kind::AddMember:
        return stored ? textReply(200, change.name + " added to " + change.room + ".")
                      : textReply(409, change.name + " is a member of " + change.room + " already.");
    case TeamChange::Kind::RemoveMember:
        return stored ? textReply(200, change.name + " removed from " + change.room + ".")
                      : textReply(404, change.name + " is not a member of " + change.room + ".");
    case TeamChange::Kind::Mute:
        break;
    }
    if (!stored)
        return textReply(404, "No such account: " + change.name + ".");
    return textReply(200, change.until > 0 ? change.name + " may not speak until " + utcTime(change.until) + "."
                                           : change.name + " may speak again.");
}

} // namespace quillo::server
