#pragma once

#include "http/handler.h"
#include "store/storeservice.h"

#include <future>

namespace quillo::server::test {

// Answers requests as the daemon does: route(), and for a write or a window
// not in memory the store service's writer or window loader, whose answer
// it waits for on the calling thread (where the daemon suspends the
// connection).
class SyncService {
public:
    SyncService(ChatStore &store, ServiceSettings settings)
        : store_(store), settings_(std::move(settings)), service_(store, {})
    {
    }

    Response answer(const Request &request)
    {
        Routed routed = route(request, store_, settings_);
        if (routed.write) {
            std::promise<Response> reply;
            const Write write = *routed.write;
            if (!service_.writer().submit(std::move(*routed.write),
                                [&](WriteOutcome outcome) { reply.set_value(writeReply(write, outcome)); }))
                return stopping();
            return reply.get_future().get();
        }
        if (routed.load) {
            std::promise<Response> reply;
            if (!service_.loader().submit(std::move(*routed.load), [&](const WindowLoader::Loaded &loaded) {
                    reply.set_value(loadedReply(request, loaded));
                }))
                return stopping();
            return reply.get_future().get();
        }
        return std::move(routed.reply);
    }

private:
    static Response stopping()
    {
        Response response;
        response.status = 503;
        return response;
    }

    ChatStore &store_;
    const ServiceSettings settings_;
    StoreService service_;
};

} // namespace quillo::server::test
