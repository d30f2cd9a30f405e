/*
 * Parses what arrives in request lines and headers: query arguments, the target's path, and the
 * Accept-Encoding and Prefer headers. Queries and header lists are cut at their separators first
 * and their pieces interpreted after. Malformed percent-encoding makes the whole query fail, while
 * header items that are not understood are mostly passed over. maskPass works differently: it
 * scans the raw target without decoding it, so that a password is hidden even when the query would
 * not parse.
 */
#include "http/urlcodec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace quillo::server {

namespace {

// Returns -1 for anything that is not a hex digit; callers test for that before using the value.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    // Taken as unsigned char because std::tolower is undefined for negative values, which a plain
    // char above 127 may be.
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// Calls `part` for each piece of `s` between `separator`s.
template <typename F>
void forEachPart(std::string_view s, char separator, F part)
{
    // Empty pieces are passed on too: "a,,b" gives three parts, and an empty string gives one
    // empty part. Callers skip them where they matter.
    while (true) {
        const auto end = s.find(separator);
        part(s.substr(0, end));
        if (end == std::string_view::npos)
            return;
        s.remove_prefix(end + 1);
    }
}

} // namespace

std::optional<std::string> percentDecode(std::string_view encoded, bool plusIsSpace)
{
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            // Both digits must be there: in "a%4" the "%" is at 1 and 1 + 2 reaches the size of 3,
            // so the text is refused.
            if (i + 2 >= encoded.size())
                return std::nullopt;
            const int high = hexValue(encoded[i + 1]);
            const int low = hexValue(encoded[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits first and decodes after, so an encoded "%26" or "%3D" stays inside its value. For example
// "a&b=1&&c=x=y" gives a with an empty value, b as "1" and c as "x=y": only the first "=" of a
// part separates. Order and duplicates are kept.
std::optional<QueryArgs> parseQuery(std::string_view query)
{
    QueryArgs args;
    bool malformed = false;
    forEachPart(query, '&', [&](std::string_view part) {
        // forEachPart cannot be stopped early, so after an error the remaining parts are just
        // skipped.
        if (part.empty() || malformed)
            return;
        const auto eq = part.find('=');
        auto key = percentDecode(part.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::optional<std::string>{""}
                                                  : percentDecode(part.substr(eq + 1), true);
        if (!key || !value) {
            malformed = true;
            return;
        }
        args.emplace_back(std::move(*key), std::move(*value));
    });
    if (malformed)
        return std::nullopt;
    return args;
}

// The first of several arguments with the same key wins. The pointer leads into args and holds
// only while args lives unchanged; null means absent, which differs from an empty value.
const std::string *findArg(const QueryArgs &args, std::string_view key)
{
    const auto it = std::ranges::find(args, key, &QueryArgs::value_type::first);
    return it == args.end() ? nullptr : &it->second;
}

std::string_view originForm(std::string_view target)
{
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && scheme < target.find('/')) {
        const auto pathStart = target.find('/', scheme + 3);
        return pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    }
    return target;
}

namespace {

// ASCII letters only, whatever the locale.
char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Where the character at `at` ends when it is `wanted` (in any case),
// written plain or percent-encoded any number of times ("%70", "%2570"...);
// npos when it is not.
std::size_t matchChar(std::string_view text, std::size_t at, char wanted)
{
    if (at >= text.size())
        return std::string_view::npos;
    if (lowered(text[at]) == wanted)
        return at + 1;
    if (text[at] != '%')
        return std::string_view::npos;
    std::size_t i = at + 1;
    // Steps over each "25", an encoded "%", as long as two more hex digits follow. In "%2570" i
    // starts at 1, moves to 3 and the digits "70" are decoded to "p"; the match then ends at 5. A
    // "%25" without digits after it is left to decode as "%" itself.
    while (i + 1 < text.size() && text[i] == '2' && text[i + 1] == '5' && i + 3 < text.size() &&
           hexValue(text[i + 2]) >= 0 && hexValue(text[i + 3]) >= 0)
        i += 2;
    if (i + 1 >= text.size() || hexValue(text[i]) < 0 || hexValue(text[i + 1]) < 0)
        return std::string_view::npos;
    const char decoded = static_cast<char>(hexValue(text[i]) * 16 + hexValue(text[i + 1]));
    return lowered(decoded) == wanted ? i + 2 : std::string_view::npos;
}

// Returns where the word ends, or npos at the first character that does not match. The word must
// be in lower case, since only the text is lowered.
std::size_t matchWord(std::string_view text, std::size_t at, std::string_view word)
{
    for (const char c : word) {
        at = matchChar(text, at, c);
        if (at == std::string_view::npos)
            break;
    }
    return at;
}

// Whether a new argument of the protocol starts at `at`: a literal "&"
// followed by one of the names that requests carry and "=". Only there
// does a pass end: "%26", "&" before anything else, "+", "%" and "=" may
// all be part of it.
bool argumentStartsAt(std::string_view text, std::size_t at)
{
    if (text[at] != '&')
        return false;
    for (const std::string_view name : {"name=", "room=", "text=", "random=", "pass="}) {
        if (matchWord(text, at + 1, name) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace

// Replaces each password with "***" and copies the rest as it was written. "/x?pass=a&b&room=c"
// becomes "/x?pass=***&room=c": the "&b" starts no known argument, so it is hidden as part of the
// password. "pass=" is matched anywhere, also in the path or at the end of a longer name, which
// hides too much rather than too little.
std::string maskPass(std::string_view target)
{
    target = originForm(target);
    std::string out;
    out.reserve(target.size());
    std::size_t at = 0;
    while (at < target.size()) {
        const std::size_t valueStart = matchWord(target, at, "pass=");
        if (valueStart == std::string_view::npos) {
            out += target[at++];
            continue;
        }
        // Copied from the target, so an encoded or upper-case spelling of the name is kept.
        out.append(target.substr(at, valueStart - at));
        out.append("***");
        at = valueStart;
        while (at < target.size() && !argumentStartsAt(target, at))
            ++at;
    }
    return out;
}

// Picks gzip over deflate whenever both are accepted, without comparing their weights. "gzip;q=0,
// deflate" gives deflate; "*" and unknown codings are ignored, so they alone give identity.
Coding preferredCoding(std::string_view acceptEncoding)
{
    bool gzip = false;
    bool deflate = false;
    forEachPart(acceptEncoding, ',', [&](std::string_view item) {
        const auto semicolon = item.find(';');
        const auto coding = trim(item.substr(0, semicolon));
        bool refused = false;
        if (semicolon != std::string_view::npos) {
            forEachPart(item.substr(semicolon + 1), ';', [&](std::string_view param) {
                param = trim(param);
                if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                    const auto value = trim(param.substr(2));
                    // A weight made up of zeros and dots is a refusal: "0" and "0.000" are, "0.5"
                    // is not. An empty weight counts as accepted.
                    refused = !value.empty() &&
                              std::ranges::all_of(value, [](char c) { return c == '0' || c == '.'; });
                }
            });
        }
        if (refused)
            return;
        if (equalsIgnoreCase(coding, "gzip") || equalsIgnoreCase(coding, "x-gzip"))
            gzip = true;
        else if (equalsIgnoreCase(coding, "deflate"))
            deflate = true;
    });
    if (gzip)
        return Coding::Gzip;
    if (deflate)
        return Coding::Deflate;
    return Coding::Identity;
}

std::optional<unsigned> preferredWait(std::string_view prefer)
{
    while (!prefer.empty()) {
        const auto comma = prefer.find(',');
        // A preference's own parameters follow a ";" and do not matter here.
        std::string_view preference = trim(prefer.substr(0, std::min(comma, prefer.find(';'))));
        // Cut off before the checks below, so that each continue moves on to the next preference
        // and the loop ends.
        prefer = comma == std::string_view::npos ? std::string_view() : prefer.substr(comma + 1);
        const auto equals = preference.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = trim(preference.substr(0, equals));
        std::string_view value = trim(preference.substr(equals + 1));
        if (name.size() != 4 || !equalsIgnoreCase(name, "wait"))
            continue;
        // The value may be quoted: wait="10" means the same as wait=10.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        unsigned seconds = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // A number of digits only, but too large for unsigned, counts as the longest wait and not
        // as an error.
        if (error == std::errc::result_out_of_range && end == value.data() + value.size())
            return std::numeric_limits<unsigned>::max();
        // The first wait decides: if it is malformed, such as "wait=5s" or "wait=-1", the result
        // is no wait at all, even if a good one follows.
        if (error != std::errc() || end != value.data() + value.size() || value.empty())
            return std::nullopt;
        return seconds;
    }
    return std::nullopt;
}

} // namespace quillo::server
