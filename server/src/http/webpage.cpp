#include "http/webpage.h"

#include "base/compress.h"
#include "http/urlcodec.h"

#include <cstdint>
#include <cstdio>

namespace quillo::server {

namespace {

std::string_view typeOf(std::string_view name)
{
    if (name.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (name.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (name.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (name.ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

// A tag that changes with the file's bytes, and only then: the same build
// gives the same tags across restarts, so browsers keep their copies.
std::string tagOf(std::string_view bytes, std::string_view suffix)
{
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char tag[40];
    std::snprintf(tag, sizeof tag, "\"p%016llx%.*s\"", static_cast<unsigned long long>(hash),
                  static_cast<int>(suffix.size()), suffix.data());
    return tag;
}

std::string_view asciiLower(std::string_view text, std::string &buffer)
{
    buffer.assign(text);
    for (char &c : buffer) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return buffer;
}

struct OriginAuthority {
    std::string authority; // "host[:port]", lower case, without the default port
    std::string_view defaultPort; // ":80" for http, ":443" for https, else empty
};

// "host[:port]" of an origin "scheme://host[:port]", without the scheme's
// default port, as a browser writes the Host header.
std::optional<OriginAuthority> originAuthority(std::string_view origin)
{
    const auto schemeEnd = origin.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::nullopt;
    const std::string_view scheme = origin.substr(0, schemeEnd);
    std::string_view authority = origin.substr(schemeEnd + 3);
    if (authority.empty() || authority.find('/') != std::string_view::npos)
        return std::nullopt;
    const std::string_view defaultPort = scheme == "http" ? ":80" : scheme == "https" ? ":443" : "";
    if (!defaultPort.empty() && authority.ends_with(defaultPort))
        authority.remove_suffix(defaultPort.size());
    std::string lowered;
    return OriginAuthority{std::string(asciiLower(authority, lowered)), defaultPort};
}

// A proxy may name the default port in Host or X-Forwarded-Host
// ("chat.example.org:443") where the browser leaves it out of the Origin.
bool sameAuthority(const OriginAuthority &origin, std::string_view host)
{
    if (!origin.defaultPort.empty() && host.ends_with(origin.defaultPort))
        host.remove_suffix(origin.defaultPort.size());
    std::string lowered;
    return !host.empty() && origin.authority == asciiLower(host, lowered);
}

} // namespace

WebPage::WebPage(const std::vector<EmbeddedFile> &files)
{
    for (const EmbeddedFile &file : files) {
        File served;
        served.type = typeOf(file.name);
        served.body = std::string(file.bytes);
        served.gzip = compress(served.body, Container::Gzip);
        served.etag = tagOf(served.body, "");
        served.gzipEtag = tagOf(served.body, "-gz");
        const std::string path = file.name == "index.html" ? std::string("/") : std::string(kPageAssets) + std::string(file.name);
        files_.emplace(path, std::move(served));
    }
}

std::optional<Response> WebPage::reply(std::string_view path, const Request &request) const
{
    if (path != "/" && !path.starts_with(kPageAssets))
        return std::nullopt;
    const auto found = files_.find(path);
    if (found == files_.end())
        return std::nullopt;
    const File &file = found->second;
    Response response;
    response.page = true;
    response.contentType = file.type;
    response.varyOnEncoding = true;
    const bool gzip = preferredCoding(request.acceptEncoding) == Coding::Gzip && file.gzip.size() < file.body.size();
    response.body = gzip ? std::string_view(file.gzip) : std::string_view(file.body);
    response.contentEncoding = gzip ? "gzip" : "";
    response.etag = gzip ? file.gzipEtag : file.etag;
    if (!request.ifNoneMatch.empty() && noneMatchNames(request.ifNoneMatch, response.etag)) {
        response.status = 304;
        response.contentEncoding = {};
    }
    return response;
}

bool WebPage::servesTarget(std::string_view target) const
{
    return files_.contains(target.substr(0, target.find('?')));
}

bool fromAnotherSite(const Request &request)
{
    if (!request.secFetchSite.empty()) {
        // "same-site" is a sibling host (another team's page on the same
        // domain): it may not speak for the user either. "none" is the
        // user's own typing or bookmark.
        return request.secFetchSite != "same-origin" && request.secFetchSite != "none";
    }
    if (request.origin.empty())
        return false;
    const auto authority = originAuthority(request.origin);
    if (!authority) // "null": a sandboxed frame, a file, a redirect across sites
        return true;
    return !sameAuthority(*authority, request.host) && !sameAuthority(*authority, request.forwardedHost);
}

} // namespace quillo::server
