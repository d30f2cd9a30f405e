// Percent decoding, query parsing, pass masking and Accept-Encoding.
#include "http/urlcodec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quillo::server;

// Abort makes libFuzzer report and keep the input that broke the rule, and it works in builds
// where NDEBUG turns assert off.
void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Every byte as "%XX": the widest form a client may send.
std::string escapeAll(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // A plain char may be negative and would then index outside hex. As unsigned, the byte
        // 0xe9 gives 14 and 9, so "%e9".
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);

    for (const bool plusIsSpace : {false, true}) {
        if (const auto decoded = percentDecode(input, plusIsSpace))
            check(decoded->size() <= input.size(), "decoding made the value longer");
        // The escaped form holds no bare '+', so both modes must give back the same bytes.
        const auto back = percentDecode(escapeAll(input), plusIsSpace);
        check(back && *back == input, "escaped bytes did not decode to themselves");
    }

    if (const auto args = parseQuery(input)) {
        // Keys and values are escaped whole, so the only bare '&' and '=' here are the separators,
        // and the second parse must find the same pairs.
        std::string again;
        for (const auto &[key, value] : *args)
            again += (again.empty() ? "" : "&") + escapeAll(key) + "=" + escapeAll(value);
        const auto reparsed = parseQuery(again);
        check(reparsed && *reparsed == *args, "a parsed query did not survive being encoded again");
    }

    // A logged target never shows a pass, however the key is spelled.
    const std::string target = "/newroom.php?" + input;
    // The fixed prefix supplies the first '?', so another one in the input stays inside the query
    // that is parsed below.
    const std::string masked = maskPass(target);
    if (const auto args = parseQuery(std::string_view(masked).substr(masked.find('?') + 1))) {
        for (const auto &[key, value] : *args)
            check(key != "pass" || value.empty() || value == "***", "a pass left in the log line");
    }

    (void)preferredCoding(input);
    return 0;
}
