/*
 * Decides what each request gets: a reply at once, a room to load first, a reply to hold until a
 * room changes, or a write to carry out. route() picks the case and turns exceptions into replies;
 * say() and newRoom() only describe their write in the Routed they return. Once such a write or
 * load has ended, writeReply() or loadedReply() words its result for the client. Response bodies
 * refer to bytes kept elsewhere, so a Response built here also carries, as its owner, the object
 * that holds them.
 */
#include "http/handler.h"

#include "http/teamroutes.h"
#include "http/urlcodec.h"
#include "http/webpage.h"
#include "store/team.h"

#include <algorithm>
#include <ctime>
#include <exception>

namespace quillo::server {

namespace {

constexpr std::string_view kDatabaseUnreachable = "The server cannot reach its database just now.";

Response text(int status, std::string body)
{
    return textReply(status, std::move(body));
}

Response notFound(std::string_view what)
{
    return text(404, std::string(what));
}

Response roomExists(std::string_view name)
{
    return text(409, "Room " + std::string(name) + " already exists.");
}

// When the client holds the reply already: a 304, whose Content-Length is
// still the body's (the HTTP layer sends no body with a 304).
void answerNotModified(Response &response, std::string_view ifNoneMatch)
{
    // The caller must have set the etag and the content encoding before this: the one is compared
    // here, the other cleared for a 304.
    if (ifNoneMatch.empty() || !noneMatchNames(ifNoneMatch, response.etag))
        return;
    response.status = 304;
    response.contentEncoding = {};
}

Response roomList(const ChatStore &store, std::string_view ifNoneMatch)
{
    auto list = store.roomList();
    Response response;
    response.body = list->text;
    response.etag = list->etag;
    answerNotModified(response, ifNoneMatch);
    // Moved last, since the lines above still read through `list`. The move hands over the pointer
    // and leaves the text where it is, so the body stays valid.
    response.owner = std::move(list);
    return response;
}

// Builds the reply for a window in memory, or a 404 for null. The coding is settled first because
// the etag depends on it: a client that holds the gzip form must not be told that its copy matches
// the plain one.
Response transcriptReply(std::shared_ptr<const Transcript> current, const Request &request)
{
    if (!current)
        return notFound("No such room.");
    Response response;
    // Set for plain replies too: a cache must learn that another Accept-Encoding may get other
    // bytes from the same address.
    response.varyOnEncoding = true;
    response.body = current->text();
    // The size compared is that of the plain text. A body shorter than kCompressFrom goes out as
    // it is, whatever codings the client accepts.
    const Coding coding =
        response.body.size() >= kCompressFrom ? preferredCoding(request.acceptEncoding) : Coding::Identity;
    response.etag = current->etag(coding);
    if (coding == Coding::Gzip) {
        response.body = current->gzip();
        response.contentEncoding = "gzip";
    } else if (coding == Coding::Deflate) {
        response.body = current->deflate();
        response.contentEncoding = "deflate";
    }
    // Comes after the coding is chosen, so that a 304 keeps the body of the matching form, and
    // with it the right length, while its encoding is cleared.
    answerNotModified(response, request.ifNoneMatch);
    response.transcript = true;
    response.owner = std::move(current);
    return response;
}

// Answers from memory when it can. A room that is known but has no transcript at hand is returned
// as a load; an unknown one falls through to transcriptReply(), whose null case is the 404.
Routed transcript(const ChatStore &store, std::string_view room, const Request &request, const Team *team)
{
    // A room the account may not see gets the same words as one that does not exist, so the reply
    // does not give its existence away. It comes before the lookup, so no load is started for such
    // a room either.
    if (team && !team->sees(request.account, room))
        return answered(notFound("No such room."));
    auto found = store.findTranscript(room);
    if (found.known && !found.transcript) {
        Routed routed;
        routed.load = std::string(room);
        return routed;
    }
    Routed routed = answered(transcriptReply(std::move(found.transcript), request));
    // Only a client that is up to date and asked to wait is held; anything new is sent at once.
    // The 304 stays in the reply next to the hold.
    if (routed.reply.status == 304 && request.wait > 0)
        routed.hold = std::string(room);
    return routed;
}

std::string timestampPrefix()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r() fills the caller's struct; localtime() would share one between the threads.
    localtime_r(&now, &local);
    // "[14:05] " takes eight characters and the closing zero, so the buffer has room to spare.
    char prefix[16];
    std::strftime(prefix, sizeof prefix, "[%H:%M] ", &local);
    return prefix;
}

// Code points: every byte that does not continue a UTF-8 sequence. Bytes
// that are not UTF-8 count one each.
std::size_t characters(std::string_view text)
{
    // "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the letter counts
    // once. The cast keeps a signed char from being widened with its sign.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

Response lineTooLong()
{
    return text(414, "The line is too long: a line may hold at most " + std::to_string(kMaxSayCharacters) +
                         " characters. It was not stored.");
}

// Checks a line and hands it back as a write; nothing is stored here. The room's visibility is
// checked before the mute and the length, so a room hidden from the account gives the same 404
// whatever the text.
Routed say(const QueryArgs &args, std::string_view account, const ServiceSettings &settings, const Team *team)
{
    const std::string *room = findArg(args, "room");
    const std::string *said = findArg(args, "text");
    if (!room || !said)
        return answered(text(400, "A say needs a room and a text."));
    if (team && !team->sees(account, *room))
        return answered(notFound("No such room."));
    if (team) {
        // Zero means that the account is not muted; any other value is the time the reply names.
        if (const long long until = team->mutedUntil(account, secondsNow()))
            return answered(text(403, "You may not speak until " + utcTime(until) + "."));
    }
    // The limit is on the words alone: neither a leading "<nick> " nor the timestamp added below
    // counts towards it.
    if (characters(withoutNick(*said)) > kMaxSayCharacters)
        return answered(lineTooLong());
    std::string line = settings.timestamps ? timestampPrefix() : std::string();
    // With logins the account's name replaces whatever nick the client sent: "<bob> hi" from ann
    // becomes "<ann> hi". Cleaning runs last, over name and words together, so neither can break
    // the line in two.
    line += cleanLine(settings.requireLogin ? underAccount(account, *said) : *said);
    Routed routed;
    routed.write = Write(LineToStore{*room, std::move(line)});
    return routed;
}

// Checks a request for a new room and returns it as a write. The pass is checked before the name,
// so a caller without it does not learn from the replies which rooms exist.
Routed newRoom(const ChatStore &store, const QueryArgs &args, const ServiceSettings &settings,
              std::string_view account)
{
    const std::string *pass = findArg(args, "pass");
    const std::string *name = findArg(args, "name");
    const std::string *privateFlag = findArg(args, "private");
    // A missing flag and "0" both mean a public room, "1" a private one; any other value is
    // refused below rather than quietly making a public room.
    const bool makePrivate = privateFlag && *privateFlag == "1";
    if (privateFlag && !makePrivate && *privateFlag != "0")
        return answered(text(400, "Invalid private flag: give private=1 or leave it out."));
    // A private room is created in its owner's name, so there must be an account to give it to.
    if (makePrivate && (!settings.requireLogin || !settings.team || account.empty()))
        return answered(text(400, "Private rooms need accounts: this server runs without logins."));
    if (!pass || !passMatches(*pass, settings.pass))
        return answered(text(403, "Wrong pass: no room was created."));
    if (!name)
        return answered(text(400, "Invalid room name: no name was given."));
    if (const auto problem = roomNameProblem(*name))
        return answered(text(400, "Invalid room name: " + std::string(*problem) + "."));
    // Known here already: answered from memory, without queueing behind says.
    if (store.findTranscript(*name).known)
        return answered(roomExists(*name));
    // A room not known here may still exist in the store. The write then ends as RoomExists, and
    // writeReply() gives the same 409.
    Routed routed;
    // The second field is the owner; it is left empty for a public room.
    routed.write = Write(RoomToCreate{*name, makePrivate ? std::string(account) : std::string()});
    return routed;
}

// Tries the cases in a fixed order, the first match answering. Size, method and escapes are
// checked before any path is compared, and the tests on changes stand before the routes that make
// them, so a new route that changes something must be added to `changes` as well.
Routed routeRequest(const Request &request, const ChatStore &store, const ServiceSettings &settings)
{
    if (request.target.size() > kMaxRequestTarget)
        return answered(targetTooLong(request.target));
    if (request.method != "GET" && request.method != "HEAD") {
        Response response = text(405, "Only GET requests are served.");
        response.allow = "GET, HEAD";
        return answered(response);
    }
    const std::string_view target = originForm(request.target);
    if (target.empty() || target.front() != '/')
        return answered(text(400, "Bad request target."));

    // The split comes before decoding, so an escaped question mark (%3F) stays part of the path.
    // Without a question mark, substr() up to npos takes the whole target.
    const auto question = target.find('?');
    const auto path = percentDecode(target.substr(0, question), false);
    const auto args =
        parseQuery(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    if (!path || !args)
        return answered(text(400, "Malformed percent escape in the request."));

    // With logins, who asks decides which private rooms exist for them.
    const std::shared_ptr<const Team> team =
        settings.requireLogin && settings.team ? settings.team->current() : nullptr;
    if (*path == "/rooms.txt") {
        if (team)
            return answered(visibleRoomList(store, *team, request, findArg(*args, "private") != nullptr));
        return answered(roomList(store, request.ifNoneMatch));
    }
    // Page files are tried before the transcripts, so a file of the page wins over a room with the
    // same path.
    if (settings.page) {
        if (auto file = settings.page->reply(*path, request))
            return answered(std::move(*file));
    }
    // Without a team these paths match nothing below and end in the 404 at the bottom.
    const bool teamPath = team && (*path == "/members.php" || *path == "/remove.php" || *path == "/mute.php");
    // A plain /members.php changes nothing, so HEAD and requests from other sites' pages may have
    // it; with `add` or `remove` it counts as a change.
    const bool changes = *path == "/talk.php" || *path == "/newroom.php" ||
                         (teamPath && (*path != "/members.php" || findArg(*args, "add") || findArg(*args, "remove")));
    // HEAD must not change anything, and says, new rooms and moderation do.
    if (request.method == "HEAD" && changes) {
        Response response = text(405, "Changes need GET.");
        response.allow = "GET";
        return answered(response);
    }
    // Changes are made by GET, which a mere link or image on another site's page can cause a
    // browser to send, with the user's login along.
    if (changes && fromAnotherSite(request))
        return answered(text(403, "Refused: the request comes from another site's page."));
    if (*path == "/talk.php")
        return say(*args, request.account, settings, team.get());
    if (*path == "/newroom.php")
        return newRoom(store, *args, settings, request.account);
    if (teamPath && *path == "/members.php")
        return members(store, *team, *args, request.account);
    if (teamPath && *path == "/remove.php")
        return removeLine(store, *team, *args, request.account);
    if (teamPath && *path == "/mute.php")
        return mute(*team, *args, request.account, settings.muteMinute);
    constexpr std::string_view suffix = ".txt";
    // "/den.txt" has 8 characters, and 8 - 1 - 4 leaves the 3 of "den". "/.txt" has only 5, not
    // more than 1 + 4, so an empty room name is never looked up.
    if (path->size() > 1 + suffix.size() && path->ends_with(suffix))
        return transcript(store, std::string_view(*path).substr(1, path->size() - 1 - suffix.size()), request,
                          team.get());
    return answered(notFound("Not found."));
}

} // namespace

Routed route(const Request &request, const ChatStore &store, const ServiceSettings &settings)
{
    try {
        return routeRequest(request, store, settings);
    } catch (const StoreUnavailable &) {
        return answered(
            text(503, std::string(kDatabaseUnreachable) + " Nothing was changed; please try again shortly."));
    } catch (const std::exception &) {
        return answered(text(500, "The server could not complete the request."));
    }
}

// Gives the text a shared owner and points the body at it. Moving the pointer into the response
// does not move the string, so the body stays valid for as long as the response, or a copy of it,
// lives.
Response textReply(int status, std::string body)
{
    auto owned = std::make_shared<const std::string>(std::move(body));
    Response response;
    response.status = status;
    response.body = *owned;
    response.owner = std::move(owned);
    return response;
}

// Words the outcome of a write. Lines and new rooms are handled here, every other kind by
// teamWriteReply(). Below, a null `room` means that the write was a line.
Response writeReply(const Write &write, WriteOutcome outcome)
{
    if (!std::holds_alternative<LineToStore>(write) && !std::holds_alternative<RoomToCreate>(write))
        return teamWriteReply(write, outcome);
    const auto *room = std::get_if<RoomToCreate>(&write);
    switch (outcome) {
    case WriteOutcome::Stored:
        return room ? text(200, "Room " + room->name + " created.") : text(200, "OK");
    case WriteOutcome::UnknownRoom:
        return notFound("No such room.");
    case WriteOutcome::RoomExists:
        return roomExists(room ? room->name : std::string());
    case WriteOutcome::Unavailable:
        return text(503, std::string(kDatabaseUnreachable) +
                             (room ? " Nothing was changed; please try again shortly."
                                   : " The line was not stored; please say it again shortly."));
    case WriteOutcome::OutcomeUnknown:
        // Saying it again could store it twice: the user looks first.
        return text(503, std::string(kDatabaseUnreachable) +
                             (room ? " The room may or may not have been created; please look at the room list "
                                     "before trying again."
                                   : " The line may or may not have been stored; please look at the transcript "
                                     "before saying it again."));
    // Both leave the switch and share the 500 below it, where the text again depends on whether a
    // room or a line was written.
    case WriteOutcome::Failed:
    case WriteOutcome::NotChanged:
        break;
    }
    return room ? text(500, "The server could not complete the request.")
                : text(500, "The server could not store the line.");
}

// Used for a write that never got a place in the queue, so both texts can say that nothing was
// stored. Anything but a line gets the first text, new rooms and moderation alike.
Response tooManyWritesReply(const Write &write)
{
    return text(503, !std::holds_alternative<LineToStore>(write)
                         ? "Too many changes are waiting for the database just now. Nothing was changed; please "
                           "try again shortly."
                         : "Too many says are waiting for the database just now. The line was not stored; please "
                           "say it again shortly.");
}

Response loadsBusyReply()
{
    return text(503, "The server is busy reading rooms from its database just now. Please try again shortly.");
}

// Turns the end of a load into a reply. A failure arrives as a stored exception and is thrown
// again here, so that the catch clauses sort it by type. The null check must stay:
// rethrow_exception() may not be given a null pointer.
Response loadedReply(const Request &request, const WindowLoader::Loaded &loaded)
{
    try {
        if (loaded.timedOut)
            return loadsBusyReply();
        if (loaded.failure)
            std::rethrow_exception(loaded.failure);
        return transcriptReply(loaded.transcript, request);
    } catch (const StoreUnavailable &) {
        return text(503, std::string(kDatabaseUnreachable) + " Please try again shortly.");
    } catch (const WindowMemoryFull &) {
        return text(503, "The server holds as many busy rooms in memory as it may just now. Please try again "
                         "shortly.");
    } catch (const std::exception &) {
        return text(500, "The server could not complete the request.");
    }
}

// Returns the first problem found, worded to follow "Invalid room name: ", or nullopt for a usable
// name. The views point at string literals, so they outlive the call.
std::optional<std::string_view> roomNameProblem(std::string_view name)
{
    if (name.empty())
        return "the name is empty";
    if (name.size() > kMaxRoomName)
        return "the name is longer than 64 bytes";
    if (name == "." || name == "..")
        return "the name is \".\" or \"..\"";
    // "/rooms.txt" is the room list; a room of that name could never be read.
    if (name == "rooms")
        return "the name is reserved";
    for (const char c : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and names
        // in UTF-8 would be refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\')
            return "the name contains \"/\" or \"\\\"";
        if (byte < 0x20 || byte == 0x7f)
            return "the name contains a control character";
    }
    return std::nullopt;
}

// Keeps a line a single line by putting one space for each break character, in its UTF-8 form
// where it has several bytes. "a\r\nb" becomes "a", two spaces, "b". Tabs and other bytes pass
// unchanged, and the result is never longer than the input.
std::string cleanLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\r' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\0') {
            line += ' ';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            line += ' '; // NEL
            // Skips the second byte, the loop's own step having covered the first. The size tests
            // in these conditions keep a sequence cut off at the end of the text from being read
            // past it.
            ++i;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            line += ' '; // LINE SEPARATOR, PARAGRAPH SEPARATOR
            i += 2;
        } else {
            line += static_cast<char>(byte);
        }
    }
    return line;
}

// Drops one leading "<nick> ", provided the first ">" is the one followed by a space: "<ann> hi"
// gives "hi", while "<a>b> hi" stays whole. Of "<a> <b> hi" only "<a> " goes. The result is a view
// into `said` and must not outlive it.
std::string_view withoutNick(std::string_view said)
{
    if (said.starts_with('<')) {
        if (const auto close = said.find("> "); close != std::string_view::npos && said.find('>') == close)
            said.remove_prefix(close + 2);
    }
    return said;
}

std::string underAccount(std::string_view account, std::string_view said)
{
    return "<" + std::string(account) + "> " + std::string(withoutNick(said));
}

Response headersTooLarge()
{
    return text(431, "The request's headers are too large for this server.");
}

// An overlong say gets the reply about its line, so the user learns that it was not stored. The
// path is compared undecoded, since this runs before any parsing.
Response targetTooLong(std::string_view target)
{
    if (originForm(target).starts_with("/talk.php"))
        return lineTooLong();
    return text(414, "The request is too long: this server takes requests of at most " +
                         std::to_string(kMaxRequestTarget) + " bytes.");
}

Response loginRequired()
{
    Response response = text(401, "This server asks for an account: log in with your account name and password.");
    response.askForLogin = true;
    return response;
}

Response tooManyLogins(unsigned retryAfterSeconds)
{
    Response response = text(429, "Too many failed logins; wait a moment before trying again.");
    response.retryAfter = retryAfterSeconds;
    return response;
}

Response loginsBusy()
{
    Response response = text(503, "Too many logins at once; please try again shortly.");
    response.retryAfter = 1;
    return response;
}

Response tooManyLines()
{
    return text(429, "Too many lines at once; wait a moment.");
}

Response hostMissingOrDoubled()
{
    return text(400, "A request needs one Host header.");
}

// Looks for the etag in a comma-separated If-None-Match. Each pass cuts one entry off the front,
// so the loop ends when the list is used up. Given W/"a", "b" and the etag "b", the first entry is
// compared as "a" and the second matches.
bool noneMatchNames(std::string_view ifNoneMatch, std::string_view etag)
{
    constexpr std::string_view space = " \t";
    while (!ifNoneMatch.empty()) {
        const auto comma = ifNoneMatch.find(',');
        std::string_view candidate = ifNoneMatch.substr(0, comma);
        ifNoneMatch = comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
        const auto first = candidate.find_first_not_of(space);
        if (first == std::string_view::npos)
            continue;
        candidate = candidate.substr(first, candidate.find_last_not_of(space) - first + 1);
        if (candidate == "*")
            return true;
        // If-None-Match uses the weak comparison, in which the mark makes no difference.
        if (candidate.starts_with("W/"))
            candidate.remove_prefix(2);
        // A bare W/ leaves an empty candidate here, which would otherwise equal the etag of a
        // reply that has none.
        if (candidate == etag && !etag.empty())
            return true;
    }
    return false;
}

// Goes through all of `given` without stopping at the first difference, so the time taken does not
// show how many leading characters were right. An empty `expected` matches nothing, not even an
// empty pass.
bool passMatches(std::string_view given, std::string_view expected)
{
    // Unequal lengths count as a difference from the start. Otherwise "abab" would match "ab",
    // whose characters are repeated below to cover the longer text.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const char wanted = expected.empty() ? '\0' : expected[i % expected.size()];
        difference |= static_cast<unsigned char>(given[i] ^ wanted);
    }
    return difference == 0 && !expected.empty();
}

} // namespace quillo::server
