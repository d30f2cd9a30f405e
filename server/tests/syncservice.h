#pragma once

#include "http/handler.h"
#include "store/saywriter.h"
#include "store/windowloader.h"

#include <future>

namespace quillo::server::test {

// Answers requests as the daemon does: route(), and for a say or a window
// not in memory the say writer or the window loader, whose answer it waits
// for on the calling thread (where the daemon suspends the connection).
class SyncService {
public:
    SyncService(ChatStore &store, ServiceSettings settings)
        : store_(store), settings_(std::move(settings)), writer_(store), loader_(store)
    {
    }

    Response answer(const Request &request)
    {
        Routed routed = route(request, store_, settings_);
        if (routed.say) {
            std::promise<Response> reply;
            if (!writer_.submit(std::move(*routed.say), [&](SayOutcome outcome) { reply.set_value(sayReply(outcome)); }))
                return stopping();
            return reply.get_future().get();
        }
        if (routed.load) {
            std::promise<Response> reply;
            if (!loader_.submit(std::move(*routed.load), [&](const WindowLoader::Loaded &loaded) {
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
    SayWriter writer_;
    WindowLoader loader_;
};

} // namespace quillo::server::test
