// Request handling with a real store, on the road the daemon takes: route(),
// then the say writer or the window loader where a request waits on them.
// Input: method, target, Accept-Encoding and If-None-Match, separated by LF
// (the target of a real request never holds one).
#include "syncservice.h"

#include "http/handler.h"
#include "store/openstore.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

// A fresh store every thousand inputs keeps the transcripts, which
// only grow, from filling memory and slowing every run down.
class Fixture {
public:
    // Called once per input: a new store now and then.
    void next()
    {
        if (!store_ || ++uses_ > 1000)
            renew();
    }
    ChatStore &store() { return store_->chat(); }
    quillo::server::test::SyncService &service() { return *service_; }
    ~Fixture() { reset(); }

private:
    void renew()
    {
        reset();
        ++generation_;
        folder_ = std::filesystem::temp_directory_path() /
                  ("quillo-fuzz-" + std::to_string(getpid()) + "-" + std::to_string(generation_));
        // A small budget, so that windows are dropped and read again.
        store_ = openServingStore(StoreLocation{folder_, {}, {}}, StoreSettings{262144, 64 * 1024, {}});
        ServiceSettings settings;
        settings.pass = "vasko";
        service_ = std::make_unique<quillo::server::test::SyncService>(store_->chat(), settings);
        uses_ = 0;
    }
    void reset()
    {
        service_.reset();
        store_.reset();
        if (!folder_.empty())
            std::filesystem::remove_all(folder_);
    }
    std::unique_ptr<ServingStore> store_;
    std::unique_ptr<quillo::server::test::SyncService> service_;
    std::filesystem::path folder_;
    int uses_ = 0;
    int generation_ = 0;
};

Fixture fixture;

std::string_view nextField(std::string_view &input)
{
    const auto end = input.find('\n');
    const std::string_view field = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    // Copies, so that ASan sees any read past the end of each field.
    const std::string method(nextField(input));
    const std::string target(nextField(input));
    const std::string acceptEncoding(nextField(input));
    const std::string ifNoneMatch(input);

    Request request;
    request.method = method;
    request.target = target;
    request.acceptEncoding = acceptEncoding;
    request.ifNoneMatch = ifNoneMatch;

    fixture.next();
    ChatStore &store = fixture.store();
    const auto roomsBefore = store.roomList();
    const Response response = fixture.service().answer(request);

    switch (response.status) {
    case 200: case 304: case 400: case 403: case 404: case 405: case 409:
        break;
    default:
        check(false, "a status other than 200, 304, 400, 403, 404, 405 or 409");
    }
    check(response.status != 304 ||
              (!response.etag.empty() && (ifNoneMatch.find(response.etag) != std::string::npos ||
                                          ifNoneMatch.find('*') != std::string::npos)),
          "a 304 for a tag the client did not send");
    check(response.status != 405 || !response.allow.empty(), "a 405 without Allow");
    check(response.body.empty() || response.owner, "a body that nothing keeps alive");
    if (response.contentEncoding == "gzip")
        check(response.body.size() > 2 && response.body[0] == '\x1f' && response.body[1] == '\x8b',
              "a gzip body without the gzip header");
    if (method != "GET")
        check(store.roomList()->text == roomsBefore->text, "a request other than GET changed the rooms");

    // A body being sent must not change while the room grows.
    const std::string sent(response.body);
    store.append("lobby", "a line said while the reply is sent");
    check(response.body == sent, "a reply body changed under its reader");
    return 0;
}
