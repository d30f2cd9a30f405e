#pragma once

#include "store/chatstore.h"
#include "store/windowloader.h"
#include "store/writer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::server {

struct Request {
    Request() = default;
    Request(std::string_view method, std::string_view target, std::string_view acceptEncoding = {},
            std::string_view ifNoneMatch = {}, std::string_view account = {})
        : method(method), target(target), acceptEncoding(acceptEncoding), ifNoneMatch(ifNoneMatch), account(account)
    {
    }

    std::string_view method;
    std::string_view target; // path and query exactly as sent, still percent-encoded
    // List headers, their lines joined with ", " when sent over several.
    std::string_view acceptEncoding;
    std::string_view ifNoneMatch;
    // What a browser says about where the request comes from; empty when
    // not sent (the desktop client sends neither).
    std::string_view secFetchSite;
    std::string_view origin;
    std::string_view host;
    std::string_view forwardedHost; // X-Forwarded-Host, from a trusted proxy only; else empty
    std::string_view account; // the logged-in account; empty without logins
    // Seconds the client lets an unchanged transcript's reply wait for a
    // change (Prefer: wait=N, already cut to what the server allows); 0:
    // answer at once.
    unsigned wait = 0;
};

struct Response {
    int status = 200;
    std::string_view body;             // for a 304 (and HEAD) only its size is sent, as Content-Length
    std::shared_ptr<const void> owner; // keeps `body` alive while it is sent
    std::string_view contentEncoding;  // empty: the body is not compressed
    bool varyOnEncoding = false;       // the body depends on Accept-Encoding
    std::string_view allow;            // for a 405: the methods the resource takes
    std::string_view etag;             // quotes included; empty: none
    std::string_view contentType;      // empty: text/plain; charset=utf-8
    bool page = false;                 // a file of the web page: sent with the page's security headers
    bool askForLogin = false;          // a 401 that carries the Basic challenge
    unsigned retryAfter = 0;           // seconds, for a 429 or 503; 0: none
    bool transcript = false;           // a room's transcript (200 or 304), which may be waited for
};

class WebPage;
class TeamView;

struct ServiceSettings {
    std::string pass;        // the room-creation pass
    bool timestamps = false; // prefix each said line with "[HH:MM] "
    bool requireLogin = false; // says are stored under the speaker's account
    const WebPage *page = nullptr; // the browser client, served at "/"; null: none (borrowed)
    // Roles, private rooms and mutes, with logins only (borrowed); null: none.
    const TeamView *team = nullptr;
    // How long a mute's minute lasts: a minute, but shorter in tests.
    std::chrono::milliseconds muteMinute{60000};
};

// Transcripts at least this long are sent compressed when the client asks.
inline constexpr std::size_t kCompressFrom = 4096;
inline constexpr std::size_t kMaxRoomName = 64;
// The longest say, in characters (code points) after the client's "<nick> "
// prefix, whatever the script; a longer one is refused with 414.
inline constexpr std::size_t kMaxSayCharacters = 4000;
// The longest request target served: a say of kMaxSayCharacters characters
// of four UTF-8 bytes each, percent-encoded (12 bytes a character), fits
// with its room, nick and the rest of the target. Longer: 414 at once.
inline constexpr std::size_t kMaxRequestTarget = 56 * 1024;

// What a request needs: either its reply; or a write carried out first
// (by the Writer) and then the reply that writeReply() gives for the
// outcome; or a room's window read from the database first (by the
// WindowLoader) and then the reply that loadedReply() gives. With `hold`,
// the reply is a 304 that the client lets wait (Request::wait) until that
// room changes: route the request again then, or send `reply` when it
// cannot wait.
struct Routed {
    Response reply;
    std::optional<Write> write;
    std::optional<std::string> load;
    std::optional<std::string> hold;
};

// Checks the request and answers it from memory, except for a say or a new
// room, whose write is returned for the caller to hand to the Writer, and a
// transcript whose window is not in memory, whose room is returned for the
// caller to load: no thread that serves requests waits on the database.
// Never throws: a failure becomes a 5xx reply.
[[nodiscard]] Routed route(const Request &request, const ChatStore &store, const ServiceSettings &settings);
// A plain text reply.
[[nodiscard]] Response textReply(int status, std::string body);
[[nodiscard]] Response writeReply(const Write &write, WriteOutcome outcome);
// The reply to a write refused because too many already wait for the database.
[[nodiscard]] Response tooManyWritesReply(const Write &write);
// The reply to a transcript whose window could not be loaded in time, or
// when too many loads wait already.
[[nodiscard]] Response loadsBusyReply();
[[nodiscard]] Response loadedReply(const Request &request, const WindowLoader::Loaded &loaded);

// Why `name` cannot be a room name, or nullopt when it can.
[[nodiscard]] std::optional<std::string_view> roomNameProblem(std::string_view name);

// `text` with every line or paragraph break that Unicode defines (CR, LF,
// VT, FF, NEL U+0085, U+2028, U+2029) and NUL turned into a space, so that
// one say is one shown line, whole, for every client. Bytes that are not
// UTF-8 stay as they are.
[[nodiscard]] std::string cleanLine(std::string_view text);

// A said text without the client's own "<nick> " prefix, when it has one.
[[nodiscard]] std::string_view withoutNick(std::string_view said);

// A said text as stored under `account`: "<ACCOUNT> " followed by the text
// after the client's own "<nick> " prefix, or by the whole text when it
// has none; so nobody speaks under another name.
[[nodiscard]] std::string underAccount(std::string_view account, std::string_view said);

// The 414 of a request whose target is longer than kMaxRequestTarget:
// for a say, the text names the longest line.
[[nodiscard]] Response targetTooLong(std::string_view target);
// The 431 of a request whose headers are too large.
[[nodiscard]] Response headersTooLarge();

// The replies of logins, shared by the HTTP layer.
[[nodiscard]] Response loginRequired();
[[nodiscard]] Response tooManyLogins(unsigned retryAfterSeconds);
[[nodiscard]] Response loginsBusy();
[[nodiscard]] Response tooManyLines();
// The reply to a request without a Host header where HTTP/1.1 needs one,
// or with two.
[[nodiscard]] Response hostMissingOrDoubled();

// Whether an If-None-Match header value names `etag` (or is "*"), so that
// the reply is 304. Tags compare weakly, as the header asks: W/"x" names "x".
[[nodiscard]] bool noneMatchNames(std::string_view ifNoneMatch, std::string_view etag);

// Compares in time that depends only on the lengths, not on where the
// first difference is.
[[nodiscard]] bool passMatches(std::string_view given, std::string_view expected);

} // namespace quillo::server
