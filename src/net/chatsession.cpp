#include "net/chatsession.h"

#include "net/refusal.h"
#include "net/requests.h"
#include "net/resultfiles.h"
#include "net/urlencode.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

namespace quillo::net {

// The user's answer to a login question, handed from the window's thread to
// the transfer's thread that waits for it.
struct ChatSession::PendingLogin {
    struct Answer {
        std::optional<Credentials> credentials;
        bool remember = false;
    };
    std::promise<Answer> promise;
    std::once_flag answered;

    void answer(Answer given)
    {
        std::call_once(answered, [&] { promise.set_value(std::move(given)); });
    }
};

ChatSession::ChatSession(QObject *parent)
    : QObject(parent),
      held_({[this] { return transcriptRevalidation.ifNoneMatch(server_, roomName_, resultPath(kTranscriptFile)); },
             [this] { return transcriptUrl(server_, roomName_, Random(kCacheBusterRange)); },
             [this](const QByteArray &url) { return logins_.credentialsFor(url); },
             [this] { return fetchingTranscript; },
             [this](const ReplyInfo &reply, const QByteArray &body) { deliverHeld(reply, body); }},
            this)
{
    // The server puts the account's name before every line anyway. Told on
    // this thread, before the reply that the server took it with.
    logins_.accepted = [this](const QByteArray &account) {
        QMetaObject::invokeMethod(this, [this, account] {
            account_ = account;
            setNickname(QString::fromUtf8(account).toLocal8Bit());
        }, Qt::QueuedConnection);
    };
}

ChatSession::~ChatSession()
{
    cancelTransfers();
    if (worker.joinable())
        worker.join();
}

void ChatSession::setServer(const QByteArray &server)
{
    if (server == server_)
        return;
    // The held request belongs to the server the last poll asked.
    held_.forgetServer();
    server_ = server;
    // Another server has accounts and roles of its own.
    account_.clear();
    if (std::exchange(role_, Role::None) != Role::None)
        emit roleChanged(role_);
    emit serverChanged(server_);
}

void ChatSession::setNickname(const QByteArray &nickname)
{
    if (nickname == nickname_)
        return;
    nickname_ = nickname;
    emit nicknameChanged(nickname_);
}

void ChatSession::Randomize()
{
    generator.seed(static_cast<std::mt19937::result_type>(
        std::chrono::system_clock::now().time_since_epoch().count()));
}

int ChatSession::Random(int n)
{
    return std::uniform_int_distribution<int>(0, n - 1)(generator);
}

Request ChatSession::roomListRequest()
{
    const QString path = resultPath(kRoomListFile);
    return {roomListUrl(server_, Random(kCacheBusterRange)), path};
}

Request ChatSession::transcriptRequest()
{
    const QString path = resultPath(kTranscriptFile);
    return {transcriptUrl(server_, roomName_, Random(kCacheBusterRange)), path};
}

Request ChatSession::sayRequest(const QByteArray &encodedLine) const
{
    const QString path = resultPath(kSayFile);
    return {sayUrl(server_, roomName_, encodedLine), path};
}

Request ChatSession::createRoomRequest(const QByteArray &name, bool privateRoom) const
{
    const QString path = resultPath(kCreateRoomFile);
    if (privateRoom)
        return {createPrivateRoomUrl(server_, newRoomPass(), name), path};
    return {createRoomUrl(server_, newRoomPass(), name), path};
}

void ChatSession::listRooms()
{
    whenIdle([this] {
        begin();
        fetchRooms([this] { end(); });
    });
}

void ChatSession::join(const QByteArray &room)
{
    held_.end();
    roomName_ = room;
    transcript_.restart();
    emit roomChanged(roomName_);
}

void ChatSession::poll()
{
    if (pollsHeld)
        return;
    // Polls asked for while a call runs are one poll after it.
    if (running) {
        pollWaiting = true;
        return;
    }
    begin();
    fetchTranscript([this] { end(); });
}

void ChatSession::holdPolls(bool hold)
{
    pollsHeld = hold;
}

void ChatSession::say(const QByteArray &text)
{
    // The line is the nickname and text of now, whenever it is sent.
    const QByteArray encoded = UrlEncode("<" + nickname_ + "> " + text);
    whenIdle([this, encoded] { sendSay(encoded); });
}

void ChatSession::createRoom(const QByteArray &name)
{
    whenIdle([this, name] { sendCreateRoom(name, false); });
}

void ChatSession::whenIdle(std::function<void()> call)
{
    if (running)
        waitingCalls.push_back(std::move(call));
    else
        call();
}

void ChatSession::begin()
{
    running = true;
    if (!std::exchange(busyTold, true))
        emit busyChanged(true);
}

// The next waiting call runs as soon as one ends, a waiting poll first, as
// the poll timer's message would come before input in the queue.
void ChatSession::end()
{
    running = false;
    if (std::exchange(pollWaiting, false) && !pollsHeld) {
        running = true;
        fetchTranscript([this] { end(); });
        return;
    }
    if (!waitingCalls.empty()) {
        const std::function<void()> next = std::move(waitingCalls.front());
        waitingCalls.pop_front();
        next();
        if (running)
            return;
    }
    busyTold = false;
    emit busyChanged(false);
}

void ChatSession::fetchRooms(const std::function<void()> &then)
{
    fetchRoomList(roomListRequest(), &ChatSession::roomsChanged, [this, then](bool listed) {
        // Only a server that tells roles knows private rooms; another would
        // answer the same list again.
        if (listed && role_ != Role::None)
            fetchPrivateRooms(then);
        else
            then();
    });
}

void ChatSession::fetchRoomList(const Request &request, RoomListSignal changed,
                                const std::function<void(bool listed)> &then)
{
    FetchOptions options;
    options.failingStatus = kErrorStatus;
    transfer(request, options, [this, request, changed, then](const Outcome &outcome) {
        try {
            if (outcome.failure)
                std::rethrow_exception(outcome.failure);
            emit (this->*changed)(readLines(request.path));
        } catch (...) {
            emit failed(Action::ListRooms, reportText(std::current_exception()));
            then(false);
            return;
        }
        then(true);
    });
}

// Asks "has it changed?" when the file still holds this server's transcript
// of this room; a 304 leaves the file as it is, which then stands for the
// body that would have come again.
void ChatSession::fetchTranscript(const std::function<void()> &then)
{
    const Request request = transcriptRequest();
    const QByteArray server = server_;
    const QByteArray room = roomName_;
    FetchOptions options;
    options.ifNoneMatch = transcriptRevalidation.ifNoneMatch(server, room, request.path);
    // An error page (a gateway's, a proxy's asking for its own login) would
    // replace the transcript; a missing room's 404 page is still shown.
    options.failingStatus = kErrorStatus;
    options.keptStatus = kNotFoundStatus;
    fetchingTranscript = true;
    transfer(request, options, [this, request, server, room, then](const Outcome &outcome) {
        fetchingTranscript = false;
        try {
            if (outcome.failure) {
                // A failure may have left part of another reply in the file.
                transcriptRevalidation.forget();
                std::rethrow_exception(outcome.failure);
            }
            if (!outcome.reply.notModified)
                transcriptRevalidation.remember(server, room, request.path, outcome.reply.etag);
            if (server == server_ && room == roomName_)
                held_.afterPoll(outcome.reply.holdSeconds);
            takeTranscript(request, outcome.reply);
            emit polled();
        } catch (...) {
            emit failed(Action::Poll, reportText(std::current_exception()));
        }
        then();
    });
}

void ChatSession::takeTranscript(const Request &request, const ReplyInfo &)
{
    // Most polls find the text already loaded: comparing the file in place
    // spares reading the whole of it into memory.
    if (transcript_.loaded() && holdsText(request.path, transcript_.text()))
        return;
    if (transcript_.take(readText(request.path)))
        emit transcriptChanged(transcript_);
}

void ChatSession::endRefusedOrFailed(Action action, const std::exception_ptr &problem)
{
    try {
        std::rethrow_exception(problem);
    } catch (const ServerRefusal &refusal) {
        emit refused(action, QString::fromLocal8Bit(refusal.what()));
    } catch (...) {
        emit failed(action, reportText(std::current_exception()));
    }
    end();
}

void ChatSession::sendSay(const QByteArray &encodedLine)
{
    begin();
    const Request request = sayRequest(encodedLine);
    transfer(request, {}, [this, request](const Outcome &outcome) {
        try {
            if (outcome.failure)
                std::rethrow_exception(outcome.failure);
            throwIfRefused(outcome.reply, request.path);
        } catch (...) {
            endRefusedOrFailed(Action::Say, std::current_exception());
            return;
        }
        fetchTranscript([this] { end(); });
    });
}

void ChatSession::sendCreateRoom(const QByteArray &name, bool privateRoom)
{
    begin();
    const Request request = createRoomRequest(name, privateRoom);
    transfer(request, {}, [this, request](const Outcome &outcome) {
        QString reply;
        try {
            if (outcome.failure)
                std::rethrow_exception(outcome.failure);
            // A refusal is told in a short text, never as the page it came
            // with, and the list cannot have changed.
            throwIfRefused(outcome.reply, request.path, Refused::Room);
            for (const QByteArray &line : readLines(request.path))
                reply += QString::fromLocal8Bit(line) + QLatin1String("\r\n");
        } catch (...) {
            endRefusedOrFailed(Action::CreateRoom, std::current_exception());
            return;
        }
        // A new room makes the list stale.
        fetchRooms([this, reply] {
            emit roomCreated(reply);
            end();
        });
    });
}

void ChatSession::answerLogin(const std::optional<Credentials> &credentials, bool remember)
{
    std::shared_ptr<PendingLogin> pending;
    {
        const std::lock_guard lock(loginMutex);
        pending = std::exchange(pendingLogin, nullptr);
    }
    if (pending)
        pending->answer({credentials, remember});
}

void ChatSession::cancelTransfers()
{
    held_.end();
    waitingCalls.clear();
    pollWaiting = false;
    {
        const std::lock_guard lock(loginMutex);
        if (cancellation)
            cancellation->cancel();
    }
    logins_.stopWaiting();
    answerLogin(std::nullopt, false);
}

// Every request goes through the session's logins, which send it again when
// the server asks for an account. The transfer and the logins' steps run on a
// thread of their own; `then` runs on this object's thread once it ends.
void ChatSession::transfer(const Request &request, FetchOptions options, Then then)
{
    if (worker.joinable())
        worker.join();
    cancellation = std::make_shared<Cancellation>();
    options.cancellation = cancellation.get();
    worker = std::thread([this, request, options, nickname = nickname_, keep = cancellation,
                          then = std::move(then)]() mutable {
        Outcome outcome;
        try {
            outcome.reply = logins_.fetch(
                request.url, request.path, options, nickname,
                [this, keep](LoginQuestion &question) { return askUser(question, *keep); });
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        if (keep->cancelled())
            return;
        QMetaObject::invokeMethod(this, [this, outcome, then] { transferEnded(outcome, then); },
                                  Qt::QueuedConnection);
    });
}

void ChatSession::transferEnded(const Outcome &outcome, const Then &then)
{
    worker.join();
    if (!cancellation->cancelled()) {
        takeRole(outcome.reply);
        then(outcome);
    }
}

// On the transfer's thread: the question goes to the windows, and the
// transfer waits for the answer, or for the session to end.
bool ChatSession::askUser(LoginQuestion &question, const Cancellation &transfer)
{
    auto pending = std::make_shared<PendingLogin>();
    std::future<PendingLogin::Answer> answer = pending->promise.get_future();
    {
        const std::lock_guard lock(loginMutex);
        if (transfer.cancelled())
            return false;
        pendingLogin = pending;
    }
    QMetaObject::invokeMethod(this, [this, question] { emit loginWanted(question); }, Qt::QueuedConnection);
    const PendingLogin::Answer given = answer.get();
    if (!given.credentials)
        return false;
    question.answered = true;
    question.credentials = *given.credentials;
    question.remember = given.remember;
    return true;
}

// The result file first, then the transcript, as a poll takes its reply.
void ChatSession::deliverHeld(const ReplyInfo &reply, const QByteArray &body)
{
    const QString path = resultPath(kTranscriptFile);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size()) {
        // The next poll meets the same trouble and tells it.
        transcriptRevalidation.forget();
        return;
    }
    file.close();
    takeRole(reply);
    transcriptRevalidation.remember(server_, roomName_, path, reply.etag);
    if (transcript_.take(normalizeLineBreaks(body)))
        emit transcriptChanged(transcript_);
}

} // namespace quillo::net
