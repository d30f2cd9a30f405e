// The Prefer header: preferredWait(), which sets how long a transcript
// request may be held.
#include "http/urlcodec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace quillo::server;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

std::string upper(std::string text)
{
    for (char &c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::optional<unsigned> wait = preferredWait(input);

    // Names are read in any case; values that matter are digits.
    check(preferredWait(upper(input)) == wait, "the case of the header changed the wait");
    // A preference that names no wait, before the rest, changes nothing.
    check(preferredWait("respond-async, " + input) == wait, "a preference before the wait changed it");
    check(preferredWait("handling=lenient; x=1, " + input) == wait, "a preference with parameters changed the wait");
    // The first wait counts: one after it is never read.
    if (wait)
        check(preferredWait(input + ", wait=7") == wait, "a later wait replaced the first");

    // Digits are read as the number they write, however large.
    std::string digits;
    for (const char c : input) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    if (!digits.empty()) {
        unsigned long long expected = 0;
        for (const char c : digits) {
            expected = expected * 10 + static_cast<unsigned>(c - '0');
            if (expected > std::numeric_limits<unsigned>::max())
                break;
        }
        if (expected > std::numeric_limits<unsigned>::max())
            expected = std::numeric_limits<unsigned>::max();
        for (const std::string &form : {"wait=" + digits, " Wait = \"" + digits + "\" ; p", "wait=" + digits + ";x"})
            check(preferredWait(form) == static_cast<unsigned>(expected), "a plain wait read wrongly");
    }
    return 0;
}
