/*
 * Takes a request through login, routing and reply, and parks its connection whenever another
 * thread must do the work. answer() is written to be entered several times for one request: what
 * was reached so far is kept in the RequestRecord, so a resumed request skips the steps already
 * done. The other threads leave their result in that record and only then resume the connection. A
 * reply found in the record goes straight out, whoever put it there. Writes and loads each have a
 * budget of waiting connections, and a full budget gives a busy reply at once.
 */
#include "http/requestflow.h"


#include "http/admission.h"
#include "http/connectionstate.h"
#include "http/replies.h"
#include "http/requestheaders.h"
#include "http/urlcodec.h"
#include "http/webpage.h"
#include "store/team.h"

#include <microhttpd.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace quillo::server {

// The two budgets are separate, so that many waiting loads take no places from writes, nor the
// other way round.
RequestFlow::RequestFlow(StoreService &store, const ServiceSettings &service, const DaemonSettings &settings,
                         Admission &admission)
    : store_(store), service_(service), settings_(settings), admission_(admission),
      waitingWrites_(settings.maxWaitingWrites), waitingLoads_(settings.maxWaitingLoads)
{
}

bool RequestFlow::answer(MHD_Connection *connection, RequestRecord &record)
{
    if (record.status != 0)
        return true; // answered already; the rest of a body is dropped
    // The page's own files hold nothing of the chat: they come without a
    // login, so that the page can show its login form.
    const bool pageFile = service_.page && service_.page->servesTarget(record.target);
    // A reply that is already set skips the login: it may itself be the login's refusal, or the
    // answer to a wait that could not start.
    if (!record.reply && settings_.logins && !record.loginChecked && !pageFile) {
        if (!checkLogin(connection, record))
            return true; // waits for the password check
    }
    if (!record.reply) {
        Request request;
        request.method = record.method;
        request.target = record.target;
        // The text joined from several lines is stored in the record, because the returned view
        // points into it and must outlast this call's locals.
        request.acceptEncoding = listHeader(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING, record.acceptEncodingLines);
        request.ifNoneMatch = listHeader(connection, MHD_HTTP_HEADER_IF_NONE_MATCH, record.ifNoneMatchLines);
        request.account = record.account;
        readBrowserHeaders(connection, settings_.trustedProxies, request);
        // A request let wait once is answered when routed again.
        if (record.heldFor == 0 && settings_.maxHoldSeconds > 0) {
            const std::string_view prefer = listHeader(connection, "Prefer", record.preferLines);
            // The server's limit caps the client's wish: asked for 600 seconds with maxHoldSeconds
            // at 60, the request waits 60.
            if (const auto wait = preferredWait(prefer))
                request.wait = std::min(*wait, settings_.maxHoldSeconds);
        }
        Routed routed = route(request, store_.store(), service_);
        // When hold() returns false it has replaced `routed` with a newer routing, and the steps
        // below work on that one.
        if (routed.hold && hold(connection, record, request, routed))
            return true;
        // The token is taken before the write is queued, so a refused line reaches neither the
        // write budget nor the writer. With the reply set, the nested answer() goes directly to
        // sending.
        if (routed.write && std::holds_alternative<LineToStore>(*routed.write) && !takeSayToken(connection, record)) {
            record.reply = tooManyLines();
            return answer(connection, record);
        }
        if (routed.write)
            return queueWrite(connection, record, std::move(*routed.write));
        if (routed.load)
            return queueLoad(connection, record, request, std::move(*routed.load));
        record.reply = std::move(routed.reply);
    }
    Response reply = std::move(*record.reply);
    record.reply.reset();
    // A status other than 0 marks the request as answered; later calls return at the top. It is
    // copied first because `reply` is moved into queueReply() below.
    record.status = reply.status;
    record.bytes = reply.status == 304 ? 0 : reply.body.size();
    // Looked up when the reply is sent, not at login, so a role changed during a wait shows its
    // new value.
    std::string_view role;
    if (!record.account.empty() && service_.team)
        role = roleName(service_.team->current()->roleOf(record.account));
    const ReplyContext context{settings_.tls != nullptr, record.fromPage, settings_.maxHoldSeconds, record.heldFor, role};
    if (!queueReply(connection, std::move(reply), context))
        return false;
    if (ConnectionState *state = stateOf(connection))
        admission_.replyQueued(*state);
    return true;
}

// Undoes the count made in queueWrite(). `wrote` is set only there, so other requests leave the
// counter alone.
void RequestFlow::ended(const RequestRecord &record)
{
    if (record.wrote)
        writesInFlight_.fetch_sub(1);
}

// Goes from cheap to costly: a remembered login, then the quick check, and only on MustCheck the
// password check on another thread. Throttled and other refused logins end here with their reply
// set, which also returns true.
bool RequestFlow::checkLogin(MHD_Connection *connection, RequestRecord &record)
{
    record.fromPage = headerValue(connection, "X-Requested-With") == "quillo-web";
    const std::string_view authorization = headerValue(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    Authenticator &logins = *settings_.logins;
    auto quick = logins.remembered(authorization, clientOf(connection, record));
    if (!quick)
        quick = logins.quickCheck(authorization, clientOf(connection, record));
    if (quick->verdict == Authenticator::Verdict::Accepted) {
        record.loginChecked = true;
        record.account = std::move(quick->account);
        return true;
    }
    if (quick->verdict != Authenticator::Verdict::MustCheck) {
        record.loginChecked = true;
        record.reply = loginReply(*quick);
        return true;
    }
    // The password is checked on the login checker's thread.
    suspendAndHandOff(connection, [&](const Resume &resume) {
        // Runs on another thread and holds the record by reference, so the record must live until
        // the connection is resumed. resume() comes last: after it the request may go on
        // elsewhere, and a later write to the record would race with that.
        const auto done = [&record, resume](const Authenticator::Outcome &outcome) {
            record.loginChecked = true;
            if (outcome.verdict == Authenticator::Verdict::Accepted)
                record.account = outcome.account;
            else
                record.reply = loginReply(outcome);
            resume();
        };
        // The header's text is copied, as the check outlives this call and its view.
        if (logins.submit(std::string(authorization), clientOf(connection, record), done))
            return true;
        record.loginChecked = true;
        record.reply = loginsBusy();
        return false;
    });
    // Also returned when the checker took no more work; the busy reply set above then goes out
    // when answer() is called again.
    return false;
}

// One bucket for each account, or for each client address when there is no account. The prefixes
// keep an account named like an address out of that address's bucket. Without buckets there is no
// limit.
bool RequestFlow::takeSayToken(MHD_Connection *connection, RequestRecord &record)
{
    TokenBuckets *buckets = settings_.sayBuckets;
    if (!buckets)
        return true;
    if (!record.account.empty())
        return buckets->take("account:" + record.account, std::chrono::steady_clock::now());
    return buckets->take("address:" + clientOf(connection, record), std::chrono::steady_clock::now());
}

const std::string &RequestFlow::clientOf(MHD_Connection *connection, RequestRecord &record)
{
    if (record.clientAddress.empty())
        record.clientAddress = clientAddressOf(connection, settings_.trustedProxies);
    return record.clientAddress;
}

bool RequestFlow::hold(MHD_Connection *connection, RequestRecord &record, const Request &request, Routed &routed)
{
    RoomWaiters &waiters = store_.waiters();
    // A copy, because `routed` is overwritten below while the name is still needed for the wait.
    const std::string room = *routed.hold;
    const RoomWaiters::Version seen = waiters.version(room);
    // Looked at again once the version is taken: a change published before
    // it shows here, and one after it wakes the wait.
    routed = route(request, store_.store(), service_);
    if (!routed.hold)
        return false;
    const std::string &client = clientOf(connection, record);
    // Set before the hand-off, since the wake may come from another thread at once. It also keeps
    // answer() from reading the wait again, so one request is held only once.
    record.heldFor = request.wait;
    // Its login is checked again when it wakes: the account may have been
    // removed, or given a new password, meanwhile.
    record.loginChecked = false;
    suspendAndHandOff(connection, [&](const Resume &resume) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.wait);
        const auto admitted = waiters.wait(room, seen, client, deadline, [resume] { resume(); }, record.account);
        if (admitted == RoomWaiters::Admission::Waiting)
            return true;
        // After Changed no reply is set, so the request is routed again and sees the change.
        if (admitted != RoomWaiters::Admission::Changed) {
            // Too many wait, or the server stops: a plain poll's answer.
            record.heldFor = 0;
            record.reply = std::move(routed.reply);
        }
        return false;
    });
    return true;
}

// True from suspendAndHandOff() means that the connection waits or has its reply set for the
// resumed call; false means the budget had no place, and the busy reply is sent from here.
bool RequestFlow::handOffWork(MHD_Connection *connection, RequestRecord &record, WaitBudget &budget,
                              const std::function<Response()> &busy, const std::function<bool(const Answer &)> &submit)
{
    const bool waits = suspendAndHandOff(connection, &budget, [&](const Resume &resume) {
        if (submit([&record, resume](Response reply) {
                record.reply = std::move(reply);
                resume();
            }))
            return true;
        // Shutting down: the thread takes no more work.
        record.reply = stoppingReply();
        return false;
    });
    if (waits)
        return true;
    record.reply = busy();
    return answer(connection, record);
}

bool RequestFlow::queueLoad(MHD_Connection *connection, RequestRecord &record, const Request &request,
                            std::string room)
{
    return handOffWork(connection, record, waitingLoads_, loadsBusyReply, [&](const Answer &answer) {
        // `request` is captured by value: the original is a local of answer(), gone before the
        // loader calls back.
        return store_.loader().submit(std::move(room), [answer, request](const WindowLoader::Loaded &loaded) {
            answer(loadedReply(request, loaded));
        });
    });
}

bool RequestFlow::queueWrite(MHD_Connection *connection, RequestRecord &record, Write write)
{
    // Only what the reply needs, not the said or removed line.
    Write forReply = std::holds_alternative<LineToStore>(write) ? Write(LineToStore{}) : write;
    if (auto *removal = std::get_if<LineRemoval>(&forReply))
        removal->line.clear();
    const auto busy = [&forReply] { return tooManyWritesReply(forReply); };
    return handOffWork(connection, record, waitingWrites_, busy, [&](const Answer &answer) {
        // Counted before submit(), as the writer may finish before submit() returns, and ended()
        // would then subtract first. If the writer refuses, the count stays until ended() takes it
        // back.
        record.wrote = true;
        writesInFlight_.fetch_add(1);
        return store_.writer().submit(std::move(write), [answer, forReply](WriteOutcome outcome) {
            answer(writeReply(forReply, outcome));
        });
    });
}

} // namespace quillo::server
