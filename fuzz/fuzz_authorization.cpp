// The Authorization header: parseBasic() and accountOf(), as the login
// check reads them from any peer.
#include "auth/credentials.h"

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

std::string base64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned bits = static_cast<unsigned char>(bytes[i]) << 16 |
                              static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        for (const int shift : {18, 12, 6, 0})
            out += alphabet[(bits >> shift) & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned bits = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(bits >> 18) & 63];
        out += alphabet[(bits >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned bits = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(bits >> 18) & 63];
        out += alphabet[(bits >> 12) & 63];
        out += alphabet[(bits >> 6) & 63];
        out += '=';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);

    // Whatever a peer sends: a credential read from it is the one its own
    // encoding carries, and the account alone is read the same way.
    const auto parsed = parseBasic(input);
    if (parsed) {
        check(parsed->account.find(':') == std::string::npos, "an account name holding the colon");
        const auto again = parseBasic("Basic " + base64(parsed->account + ":" + parsed->password));
        check(again && again->account == parsed->account && again->password == parsed->password,
              "a credential that does not survive being encoded again");
    }
    check(accountOf(input) == (parsed ? parsed->account : std::string()),
          "accountOf() and parseBasic() disagree on the account");

    // The input as a credential: any bytes, split at the first colon, come
    // back whole from a well-formed header, in any case of the scheme and
    // with the spaces clients put around the token.
    const auto colon = input.find(':');
    if (colon != std::string::npos) {
        const std::string account = input.substr(0, colon);
        const std::string password = input.substr(colon + 1);
        for (const char *scheme : {"Basic ", "basic ", "BASIC  "}) {
            const auto read = parseBasic(scheme + base64(input) + (size % 2 ? " " : ""));
            check(read && read->account == account && read->password == password,
                  "a well-formed credential read wrongly");
        }
    } else {
        check(!parseBasic("Basic " + base64(input)), "a credential without a colon accepted");
    }
    return 0;
}
