// The say encoding and the component encoding, decoded by the server's own
// decoder: what the server reads must be what the user said.
#include "net/urlencode.h"
#include "http/urlcodec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool allowedInSay(char c)
{
    // strchr also matches the 0 that ends its string, so this returns true for a 0 byte; the
    // caller tests for that one itself.
    return std::strchr("*-.@_+%0123456789ABCDEF", c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    // The say encoding is held to end at the first 0 byte: for the five bytes "ab\0cd" this is
    // "ab", and the encoding may take at most 6 bytes.
    const QByteArray said = input.left(input.indexOf('\0') < 0 ? input.size() : input.indexOf('\0'));

    const QByteArray encoded = quillo::net::UrlEncode(input);
    check(encoded.size() <= 3 * said.size(), "the say encoding is longer than three bytes a byte");
    for (const char c : encoded)
        check(c != '\0' && allowedInSay(c), "the say encoding holds a byte it must escape");
    // Here '+' stands for a space, so the decoder runs with plusIsSpace true.
    const auto decoded = quillo::server::percentDecode(std::string_view(encoded.constData(), encoded.size()), true);
    check(decoded && *decoded == said.toStdString(), "the say line did not decode to the text up to the 0 byte");

    // Unlike a say line, a component must keep its 0 bytes, so it is compared with the whole
    // input.
    const QByteArray component = quillo::net::encodeComponent(input);
    const auto name = quillo::server::percentDecode(std::string_view(component.constData(), component.size()), false);
    check(name && *name == input.toStdString(), "an encoded component did not decode to itself");
    return 0;
}
