// The Origin check of says and new rooms: fromAnotherSite(), which reads
// Sec-Fetch-Site, Origin, Host and a trusted proxy's X-Forwarded-Host.
// Input: those four values in that order, separated by LF.
#include "http/handler.h"
#include "http/webpage.h"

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

std::string_view nextField(std::string_view &input)
{
    const auto end = input.find('\n');
    const std::string_view field = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return field;
}

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool fromAnotherSite(std::string_view secFetchSite, std::string_view origin, std::string_view host,
                     std::string_view forwardedHost)
{
    Request request("GET", "/talk.php");
    request.secFetchSite = secFetchSite;
    request.origin = origin;
    request.host = host;
    request.forwardedHost = forwardedHost;
    return quillo::server::fromAnotherSite(request);
}

// A value a browser could have put after "scheme://" in an Origin: a
// host, perhaps with a port, and no path.
bool authorityLike(std::string_view host)
{
    return !host.empty() && host.front() != ':' && host.find('/') == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    // Copies, so that ASan sees any read past the end of each field.
    const std::string secFetchSite(nextField(input));
    const std::string origin(nextField(input));
    const std::string host(nextField(input));
    const std::string forwardedHost(input);
    const bool another = fromAnotherSite(secFetchSite, origin, host, forwardedHost);

    // A browser that says where the request comes from is believed.
    if (!secFetchSite.empty()) {
        check(another == (secFetchSite != "same-origin" && secFetchSite != "none"),
              "Sec-Fetch-Site not taken at its word");
        return 0;
    }
    // Neither header: the desktop client, curl.
    if (origin.empty())
        check(!another, "a request without Origin taken for another site's");
    check(fromAnotherSite({}, "null", host, forwardedHost), "an opaque origin taken for this site");

    // The page's own origin, as the browser writes it, in any case, with or
    // without its scheme's default port, is this site, by the Host header or
    // by the proxy's X-Forwarded-Host alone.
    for (const auto &[name, value] : {std::pair<const char *, std::string_view>{"Host", host}, {"X-Forwarded-Host", forwardedHost}}) {
        if (!authorityLike(value))
            continue;
        const bool byHost = std::string_view(name) == "Host";
        for (const std::string &own : {"http://" + std::string(value), "https://" + upper(value)}) {
            if (fromAnotherSite({}, own, byHost ? value : std::string_view(), byHost ? std::string_view() : value)) {
                std::fprintf(stderr, "%s: %s, Origin: %s\n", name, std::string(value).c_str(), own.c_str());
                check(false, "the page's own origin taken for another site's");
            }
        }
        // Another name, even one that starts with this one, is another site.
        check(fromAnotherSite({}, "http://" + std::string(value) + ".example", byHost ? value : std::string_view(),
                              byHost ? std::string_view() : value),
              "a longer host taken for this one");
        // A path in the Origin is no origin a browser sends.
        check(fromAnotherSite({}, "http://" + std::string(value) + "/", value, value), "an Origin with a path accepted");
    }
    return 0;
}
