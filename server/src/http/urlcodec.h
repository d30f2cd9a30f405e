#pragma once

#include "base/compress.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::server {

// Decodes "%XX" escapes; with `plusIsSpace` (query values) "+" is a space too.
// Every byte value survives, "%00" included. A "%" that is not followed by two
// hex digits makes the whole value malformed: nullopt.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view encoded, bool plusIsSpace);

using QueryArgs = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=2" into decoded pairs; nullopt when any part is malformed.
[[nodiscard]] std::optional<QueryArgs> parseQuery(std::string_view query);

// The value of the first argument named `key`, or nullptr.
[[nodiscard]] const std::string *findArg(const QueryArgs &args, std::string_view key);

// The origin form (path and query) of a request target: an absolute-form
// target ("http://host/path?q", which HTTP/1.1 servers must accept, as some
// proxies send it) loses its scheme and authority, and "/" stands for an
// empty path. Any other target is returned as it is.
[[nodiscard]] std::string_view originForm(std::string_view target);

// What the log shows of a request target: its origin form (so no
// authority, and no user or password in it), with the value after every
// "pass=" replaced by "***", wherever it stands, its letters and "=" written
// plain or percent-encoded (once or more), in any case. The value runs to
// the next "&" that starts another argument of the protocol ("&name=",
// "&room=", ...), or to the end: whatever the pass holds ("&", "%", "+",
// "=", encoded or not), no part of it reaches a logged line.
[[nodiscard]] std::string maskPass(std::string_view target);

// The compression that an Accept-Encoding header value allows, gzip first.
// A coding listed with q=0 is refused.
[[nodiscard]] Coding preferredCoding(std::string_view acceptEncoding);

// The seconds of the "wait" preference in a Prefer header value (RFC 7240),
// e.g. "wait=30" or "respond-async, wait=30"; nullopt when there is none or
// it is not a whole number. A number too large to hold is the largest one.
[[nodiscard]] std::optional<unsigned> preferredWait(std::string_view prefer);

} // namespace quillo::server
