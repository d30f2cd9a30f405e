#pragma once

#include "http/handler.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::server {

// A file of the browser client, as built into the program.
struct EmbeddedFile {
    std::string_view name; // "index.html", "app.js", ...
    std::string_view bytes;
};

// The page's files; made at build time from server/web (embed.cmake).
[[nodiscard]] const std::vector<EmbeddedFile> &embeddedPageFiles();

// The page's assets live under this path. A room name never holds "/", so
// no transcript path can take one of them.
inline constexpr std::string_view kPageAssets = "/web/";

// The browser client: index.html at "/" and the other files under
// kPageAssets, each with its type, a tag for revalidation, a gzip copy made
// once, and headers that let the browser run the page's own scripts only.
class WebPage {
public:
    explicit WebPage(const std::vector<EmbeddedFile> &files);

    // The reply to a GET or HEAD of `path` (decoded), or nullopt when no
    // file of the page lives there.
    [[nodiscard]] std::optional<Response> reply(std::string_view path, const Request &request) const;

    // Whether a request for `target` (as sent, query and all) asks for one
    // of the page's files.
    [[nodiscard]] bool servesTarget(std::string_view target) const;

private:
    struct File {
        std::string type;
        std::string body;
        std::string gzip;
        std::string etag;
        std::string gzipEtag;
    };
    std::map<std::string, File, std::less<>> files_; // by path
};

// Whether a browser sent the request for a page of another site: says and
// new rooms are GETs, which any page can make a visitor's browser send. A
// browser that says where the request comes from (Sec-Fetch-Site) is taken
// at its word; one that only sends an Origin is checked against the host it
// asked (Host, or X-Forwarded-Host when a trusted proxy relays it). Requests
// with neither (the desktop client, curl) are not a page's.
[[nodiscard]] bool fromAnotherSite(const Request &request);

} // namespace quillo::server
