#include "net/heldrequest.h"

#include "net/transfermodule.h"

namespace quillo::net {

HeldRequest::HeldRequest(const QByteArray &url, const QString &bodyFile, const QByteArray &ifNoneMatch,
                         int waitSeconds, const Credentials &credentials, std::function<void(HeldReply)> ended)
    : ifNoneMatch_(ifNoneMatch), waitSeconds_(waitSeconds)
{
    FetchOptions options;
    options.ifNoneMatch = ifNoneMatch;
    options.preferWait = waitSeconds;
    // As a poll: an error page is no transcript, a missing room's 404 page is.
    options.failingStatus = kErrorStatus;
    options.keptStatus = kNotFoundStatus;
    options.credentials = credentials;
    options.cancellation = &cancellation;
    // Nothing flows while the server holds the request, so the speed check
    // would end every hold; the total bound covers the hold and the reply.
    options.limits.minimumSpeed = 0;
    options.limits.total = std::chrono::seconds(waitSeconds) + options.limits.total / 4;
    thread = std::thread([this, url, bodyFile, options, ended = std::move(ended)] {
        const auto start = std::chrono::steady_clock::now();
        HeldReply held;
        try {
            held.reply = fetchThroughModule(url, bodyFile, options);
        } catch (...) {
            held.failure = std::current_exception();
        }
        held.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        QMetaObject::invokeMethod(this, [ended, held] { ended(held); }, Qt::QueuedConnection);
    });
}

HeldRequest::~HeldRequest()
{
    cancellation.cancel();
    thread.join();
}

} // namespace quillo::net
