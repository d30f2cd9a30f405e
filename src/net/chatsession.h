#pragma once

#include "net/heldtranscript.h"
#include "net/logins.h"
#include "net/revalidation.h"
#include "net/role.h"
#include "net/transcript.h"
#include "net/transfer.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace quillo::net {

// One request as a step sends it: where its reply goes and what it asks.
// Built when the step starts, so that the URL's random number is drawn even
// when the fetch then fails.
struct Request {
    QByteArray url;
    QString path; // the result file, program folder + its kind's name
};

// What a person asked the session to do; a failure or a refusal says which.
enum class Action { ListRooms, Poll, Say, CreateRoom, RemoveLine, Mute, Members };

// The chat as the client speaks it with one server: the server and nickname
// the user typed, the joined room, the result files, the transcript's
// revalidation, every transfer and the held transcript request. The windows
// call what a person does (listRooms(), join(), poll(), say(), createRoom())
// and show what the signals bring; nothing here knows a widget.
//
// Each call runs its steps in order, every transfer on a thread of its own,
// and returns at once. One call runs at a time: a call made while another
// runs waits for it (polls that wait are one poll), and busyChanged() tells
// the windows when to hold their input. The caller's thread never waits.
//
// Held request: when the server's transcript replies say that it holds
// requests ("Quillo-Hold"), one more transcript request stays open for the
// joined room, and the server answers it as soon as the transcript changes.
// What it brings goes the way a poll's reply goes: the result file first,
// then transcriptChanged(). It never writes the result file while a poll
// fetches into it. A server that does not say so gets the polls alone.
class ChatSession : public QObject
{
    Q_OBJECT

public:
    explicit ChatSession(QObject *parent = nullptr);
    ~ChatSession() override;

    // The server box's text as typed (host, host:port, with or without a
    // scheme); every request reads it afresh.
    [[nodiscard]] QByteArray server() const { return server_; }
    void setServer(const QByteArray &server);
    // The nickname every said line starts with.
    [[nodiscard]] QByteArray nickname() const { return nickname_; }
    void setNickname(const QByteArray &nickname);
    // The joined room, empty until the first join: the server's bytes of its
    // name, sent back as they came.
    [[nodiscard]] const QByteArray &RoomName() const { return roomName_; }

    // Seeds the pseudo-random numbers from the clock.
    void Randomize();
    // 0 to n - 1.
    [[nodiscard]] int Random(int n);

    // Fetches the room list of the current server into "temp007.txt", with a
    // fresh random number: roomsChanged() with the file's lines, or failed().
    // A reply with an error status (400 or more: a proxy's page, a
    // gateway's) fails instead of standing in for the rooms.
    void listRooms();
    // Joins `room`, at once: the next poll asks for it and shows it whatever
    // the view held before.
    void join(const QByteArray &room);
    // Fetches the joined room's transcript into "temp002.txt", with a fresh
    // random number, revalidating what the file holds when it can:
    // transcriptChanged() when the text differs from the one before, then
    // polled(); or failed(). A reply with an error status (400 or more)
    // fails, but a missing room's 404 page is a transcript.
    void poll();
    // While held (a report is open), polls are not made: the next one after
    // is.
    void holdPolls(bool hold);
    // Says "<" + nickname + "> " + text into the joined room, encoded, into
    // "temp003.txt"; once sent, polls at once. A refusal is refused() and
    // the transcript cannot have changed, so no poll follows.
    void say(const QByteArray &text);
    // Asks for room `name` (sent as typed) with the NewRoomPass setting, into
    // "temp009.txt"; once asked, fetches the room list again (which tells its
    // own failure), then roomCreated() with the server's answer.
    void createRoom(const QByteArray &name);

    // A team's server (one that asks for an account) says on every reply
    // what the account may do; the calls below are answered by it alone.
    // Each is one request whose refusal is refused() with the server's text.
    // The role the last reply said; None until one did, and for a new server.
    [[nodiscard]] Role role() const { return role_; }
    // The account the server last accepted, the nickname before any.
    [[nodiscard]] QByteArray account() const { return account_.isEmpty() ? nickname_ : account_; }
    // createRoom() for a room that only its members see, its maker first.
    void createPrivateRoom(const QByteArray &name);
    // Has the newest line of the joined room equal to `line` (a transcript
    // line without its break) replaced by a mark; then polls at once, and
    // the poll shows the transcript without it.
    void removeLine(const QByteArray &line);
    // Keeps `account` from saying anything for `minutes`; 0 lets it speak
    // again. muted() with the server's answer.
    void mute(const QByteArray &account, int minutes);
    // membersChanged() with the private room's members.
    void listMembers(const QByteArray &room);
    // Adds or removes an account, then lists the members again. Removing
    // account() leaves the room: the room list is fetched again, then left().
    void addMember(const QByteArray &room, const QByteArray &name);
    void removeMember(const QByteArray &room, const QByteArray &name);

    // The answer to loginWanted(): the credentials, or none when the user
    // cancelled. The request goes on with them, or fails as a refused login.
    void answerLogin(const std::optional<Credentials> &credentials, bool remember);

    // The transcript last loaded: the one model that every view reads.
    [[nodiscard]] const Transcript &transcript() const { return transcript_; }

    // The accounts this session logs in with; tests give it a secret store
    // of their own.
    [[nodiscard]] Logins &logins() { return logins_; }

    // Whether a call runs, or waits to run.
    [[nodiscard]] bool busy() const { return running; }
    // Ends the running transfer and every call waiting, at once, and the
    // held request too: nothing more is reported.
    void cancelTransfers();

    // Whether a held request is open now.
    [[nodiscard]] bool holdsRequest() const { return held_.isOpen(); }
    // The held request beside the polls; tests shorten its pauses.
    [[nodiscard]] HeldTranscript &held() { return held_; }

signals:
    void serverChanged(const QByteArray &server);
    void nicknameChanged(const QByteArray &nickname);
    void roomChanged(const QByteArray &room);
    // The room list fetched by listRooms() or after a new room.
    void roomsChanged(const QList<QByteArray> &rooms);
    // A poll or a held request loaded a transcript other than the one
    // before, or the first of a joined room.
    void transcriptChanged(const quillo::net::Transcript &transcript);
    // A poll ended well, whether or not the transcript changed.
    void polled();
    // The server refused a said line or a new room; `text` says why.
    void refused(quillo::net::Action action, const QString &text);
    // A step of `action` failed; `report` is the connection error report's
    // text, with the reason line.
    void failed(quillo::net::Action action, const QString &report);
    // The server's answer to createRoom(), every line followed by CR LF.
    void roomCreated(const QString &reply);
    // A server asks for an account: a window asks the user and answers with
    // answerLogin(). The request waits for the answer.
    void loginWanted(const quillo::net::LoginQuestion &question);
    void roleChanged(quillo::net::Role role);
    // The private rooms among those of the last roomsChanged(); told after
    // it, and only by a server that said the account's role.
    void privateRoomsChanged(const QList<QByteArray> &rooms);
    // The server's answer to mute().
    void muted(const QString &reply);
    void membersChanged(const QByteArray &room, const QList<QByteArray> &members);
    // The account left `room`, which the room list no longer shows.
    void left(const QByteArray &room);
    // A call started while none ran (true), or the last one ended (false).
    void busyChanged(bool busy);

private:
    struct Outcome {
        ReplyInfo reply;
        std::exception_ptr failure;
    };
    using Then = std::function<void(const Outcome &)>;

    [[nodiscard]] Request roomListRequest();
    [[nodiscard]] Request transcriptRequest();
    [[nodiscard]] Request sayRequest(const QByteArray &encodedLine) const;
    [[nodiscard]] Request createRoomRequest(const QByteArray &name, bool privateRoom) const;

    void whenIdle(std::function<void()> call);
    void begin();
    void end();
    // Tells `problem`, a ServerRefusal as refused() and anything else as
    // failed(), for `action`, and ends the call.
    void endRefusedOrFailed(Action action, const std::exception_ptr &problem);
    void transfer(const Request &request, FetchOptions options, Then then);
    void transferEnded(const Outcome &outcome, const Then &then);
    bool askUser(LoginQuestion &question, const Cancellation &transfer);

    void fetchRooms(const std::function<void()> &then);
    // Fetches a list of rooms into `request`'s file (a reply with an error
    // status fails): `changed` tells its lines, or failed() tells the
    // failure as the room list's. `then` hears whether the list came.
    using RoomListSignal = void (ChatSession::*)(const QList<QByteArray> &);
    void fetchRoomList(const Request &request, RoomListSignal changed, const std::function<void(bool listed)> &then);
    void fetchTranscript(const std::function<void()> &then);
    void takeTranscript(const Request &request, const ReplyInfo &reply);
    void sendSay(const QByteArray &encodedLine);
    void sendCreateRoom(const QByteArray &name, bool privateRoom);
    void fetchPrivateRooms(const std::function<void()> &then);
    // One request of a team's server whose reply is a few lines of text:
    // `then` takes them, or refused() or failed() tell `action`.
    void sendTeamRequest(Action action, const QByteArray &url, const char *resultFile,
                         std::function<void(const QList<QByteArray> &)> then);
    void takeRole(const ReplyInfo &reply);
    void fetchMembers(const QByteArray &room);

    void deliverHeld(const ReplyInfo &reply, const QByteArray &body);

    QByteArray server_;
    QByteArray nickname_;
    QByteArray roomName_;
    std::mt19937 generator;
    Transcript transcript_;
    // The ETag of the transcript file's content, so that a poll of an
    // unchanged transcript costs a 304 instead of the whole text.
    Revalidation transcriptRevalidation;
    // Every request of every kind goes through the same logins, so one
    // accepted login serves them all.
    Logins logins_;
    Role role_ = Role::None;
    QByteArray account_;

    // A call runs: its transfer, or the user's answer to a login, is awaited.
    bool running = false;
    // Calls made meanwhile, in their order; a poll asked for meanwhile.
    std::deque<std::function<void()>> waitingCalls;
    bool pollWaiting = false;
    bool pollsHeld = false;
    // The running transfer's thread and its cancellation.
    std::thread worker;
    std::shared_ptr<Cancellation> cancellation;
    // The login question the running transfer waits on, answered once.
    struct PendingLogin;
    std::shared_ptr<PendingLogin> pendingLogin;
    // Guards `pendingLogin` and the cancellation of the transfer that sets it.
    std::mutex loginMutex;
    // busyChanged(true) was told and busyChanged(false) not yet.
    bool busyTold = false;

    // Set while a poll fetches the transcript into the result file.
    bool fetchingTranscript = false;
    HeldTranscript held_;
};

} // namespace quillo::net
