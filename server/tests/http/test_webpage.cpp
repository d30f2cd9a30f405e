/*
 * Checks how the web page is served and how writes started by another site are turned away, first
 * in pieces and then through the service. The early tests call a WebPage built from two in-memory
 * files and look at the status, type, compression and revalidation of its replies. A table then
 * feeds header combinations to fromAnotherSite. The last test sends whole requests to a
 * SyncService over a temporary store, where the transcript shows whether a refused write left a
 * trace.
 */
#include "syncservice.h"
#include "tempstore.h"

#include "http/handler.h"
#include "http/webpage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillo::server;
using namespace quillo::server::test;

namespace {

// The 2000 spaces compress to almost nothing, so the gzip reply is sure to be shorter than the
// plain one.
const std::string kIndex = "<!doctype html><title>Quillo</title>" + std::string(2000, ' ');
// Must stay below kIndex: globals of one file are initialised in the order they are written, and
// this one reads the other.
const std::vector<EmbeddedFile> kFiles{{"index.html", kIndex}, {"app.js", "export {};"}};

// Sets no headers; a test adds those it is about, and one left unset stands for a header the
// client did not send.
Request get(std::string_view target)
{
    Request request;
    request.method = "GET";
    request.target = target;
    return request;
}

TEST(WebPage, ServesItsFilesAtTheirPathsOnly)
{
    const WebPage page(kFiles);
    const auto index = page.reply("/", get("/"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->body, kIndex);
    EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
    EXPECT_TRUE(index->page);
    const auto script = page.reply("/web/app.js", get("/web/app.js"));
    ASSERT_TRUE(script);
    EXPECT_EQ(script->contentType, "text/javascript; charset=utf-8");
    // The index answers at the root alone, not under its file name. An empty result, unlike a 404
    // reply, leaves the path to the caller, which a room's transcript needs.
    for (const std::string_view elsewhere : {"/index.html", "/web/", "/web/index.html", "/web/other.js", "/lobby.txt"})
        EXPECT_FALSE(page.reply(elsewhere, get(elsewhere))) << elsewhere;
}

TEST(WebPage, GzipAndRevalidation)
{
    const WebPage page(kFiles);
    Request asking = get("/");
    asking.acceptEncoding = "gzip, deflate";
    const auto gzip = page.reply("/", asking);
    ASSERT_TRUE(gzip);
    EXPECT_EQ(gzip->contentEncoding, "gzip");
    EXPECT_LT(gzip->body.size(), kIndex.size());
    const auto plain = page.reply("/", get("/"));
    // The two encodings are different bytes at one path, so a shared etag would let a client keep
    // the wrong one.
    EXPECT_NE(gzip->etag, plain->etag);

    asking.ifNoneMatch = gzip->etag;
    EXPECT_EQ(page.reply("/", asking)->status, 304);
    // The client holds the plain copy but would now be sent the gzip one, so its etag does not
    // match and the body goes out in full.
    asking.ifNoneMatch = plain->etag;
    EXPECT_EQ(page.reply("/", asking)->status, 200);
    // A file too small to gain from compression goes as it is.
    Request small = get("/web/app.js");
    small.acceptEncoding = "gzip";
    EXPECT_EQ(page.reply("/web/app.js", small)->contentEncoding, "");
}

TEST(FromAnotherSite, TheBrowsersWordThenTheOrigin)
{
    struct Row {
        const char *name;
        std::string_view secFetchSite, origin, host, forwardedHost;
        bool refused;
    };
    // The origin's scheme decides which port may be left out: http against a host with :80
    // matches, while http against :443 compares 80 with 443 and is refused.
    const Row rows[] = {
        {"neither header: the desktop client", "", "", "127.0.0.1:8040", "", false},
        {"same origin", "same-origin", "http://127.0.0.1:8040", "127.0.0.1:8040", "", false},
        {"typed into the address bar", "none", "", "127.0.0.1:8040", "", false},
        {"another site", "cross-site", "https://evil.example", "127.0.0.1:8040", "", true},
        {"a sibling host of the same site", "same-site", "https://other.example.org", "chat.example.org", "", true},
        {"the browser's word wins over a matching origin", "cross-site", "http://127.0.0.1:8040", "127.0.0.1:8040", "",
         true},
        {"origin only, matching", "", "http://127.0.0.1:8040", "127.0.0.1:8040", "", false},
        {"origin only, default port left out", "", "https://chat.example.org:443", "chat.example.org", "", false},
        {"origin only, host case differs", "", "http://Chat.Example.org", "chat.example.ORG", "", false},
        {"origin only, another port", "", "http://127.0.0.1:9999", "127.0.0.1:8040", "", true},
        {"origin only, another host", "", "https://evil.example", "chat.example.org", "", true},
        {"origin only, behind a proxy that names the host", "", "https://chat.example.org", "quillo",
         "chat.example.org", false},
        {"a null origin", "", "null", "chat.example.org", "", true},
        {"an origin with a path is no origin", "", "https://chat.example.org/x", "chat.example.org", "", true},
        // A proxy that sets Host to "$host:$server_port" was taken for another site.
        {"the Host names the default port", "", "http://chat.example.org", "chat.example.org:80", "", false},
        {"the proxy's host names the default port", "", "https://chat.example.org", "quillo",
         "chat.example.org:443", false},
        {"the other scheme's default port is another port", "", "http://chat.example.org", "chat.example.org:443",
         "", true},
    };
    for (const Row &row : rows) {
        Request request = get("/talk.php");
        request.secFetchSite = row.secFetchSite;
        request.origin = row.origin;
        request.host = row.host;
        request.forwardedHost = row.forwardedHost;
        EXPECT_EQ(fromAnotherSite(request), row.refused) << row.name;
    }
}

class PageRoutes : public TempStore {};

// A page of another site can make a visitor's browser send a say or a new
// room; the server refuses those, and serves the page only when it has one.
TEST_F(PageRoutes, CrossSiteWritesRefusedAndPageServed)
{
    const auto opened = open();
    const WebPage page(kFiles);
    // The settings hold the page's address, so the page is declared first and outlives the
    // service.
    SyncService service(opened->chat(), ServiceSettings{"vasko", false, false, &page});

    Request crossSay = get("/talk.php?room=lobby&text=forged");
    crossSay.secFetchSite = "cross-site";
    EXPECT_EQ(service.answer(crossSay).status, 403);
    // The pass is the one in the settings, so the 403 can only come from the foreign origin.
    Request crossRoom = get("/newroom.php?pass=vasko&name=forged");
    crossRoom.origin = "https://evil.example";
    crossRoom.host = "127.0.0.1:8040";
    EXPECT_EQ(service.answer(crossRoom).status, 403);
    // The forged line must be refused before it reaches the store; a 403 alone would not show
    // that.
    EXPECT_EQ(service.answer(get("/lobby.txt")).body, "");

    Request sameSay = get("/talk.php?room=lobby&text=kept");
    sameSay.secFetchSite = "same-origin";
    EXPECT_EQ(service.answer(sameSay).status, 200);
    EXPECT_EQ(service.answer(get("/talk.php?room=lobby&text=desktop")).status, 200);
    EXPECT_EQ(service.answer(get("/lobby.txt")).body, "kept\r\ndesktop\r\n");

    EXPECT_EQ(service.answer(get("/")).status, 200);
    // The same chat with no page: only the null pointer makes the difference between 200 and 404.
    SyncService without(opened->chat(), ServiceSettings{"vasko", false, false, nullptr});
    EXPECT_EQ(without.answer(get("/")).status, 404);
    EXPECT_EQ(without.answer(get("/web/app.js")).status, 404);
}

} // namespace
