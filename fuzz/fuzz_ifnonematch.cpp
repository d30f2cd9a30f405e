// If-None-Match lists: noneMatchNames(), which turns a poll of an
// unchanged room or page into a 304.
// Input: an entity tag, then LF, then the header's value.
#include "http/handler.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const auto end = input.find('\n');
    // Copies, so that ASan sees any read past the end of either.
    const std::string etag(input.substr(0, end));
    const std::string list(end == std::string_view::npos ? std::string_view() : input.substr(end + 1));
    const bool matches = noneMatchNames(list, etag);

    // Nothing matches an empty tag but "*".
    if (etag.empty())
        check(!matches || list.find('*') != std::string::npos, "an empty tag matched");
    // The list names the tag somewhere, or "*".
    if (matches)
        check(list.find(etag) != std::string::npos || list.find('*') != std::string::npos,
              "a tag matched that the list does not hold");

    // A list sent over two header lines is read as the two joined by a
    // comma, as a proxy may join them: it matches when either part does.
    const auto half = list.size() / 2;
    const std::string first = list.substr(0, half);
    const std::string second = list.substr(half);
    check(noneMatchNames(first + ", " + second, etag) == (noneMatchNames(first, etag) || noneMatchNames(second, etag)),
          "a list joined from two header lines read otherwise than its parts");

    // The tag itself, strong or weak, wherever it stands in the list.
    const bool plainTag =
        !etag.empty() && etag.find_first_of(", \t") == std::string::npos && !etag.starts_with("W/");
    if (plainTag) {
        check(noneMatchNames(list + ", " + etag, etag), "the tag at the end of a list missed");
        check(noneMatchNames(" W/" + etag + " ,\t" + list, etag), "the weak tag at the start of a list missed");
        check(noneMatchNames("*", etag), "\"*\" missed");
    }
    return 0;
}
