// The session's calls that only a team's server answers: roles, private
// rooms and their members, removing lines and muting.
#include "net/chatsession.h"

#include "net/refusal.h"
#include "net/requests.h"
#include "net/resultfiles.h"

#include <utility>

namespace quillo::net {
namespace {

// Every line gets a CR LF, the last one too: "a" and "b" become "a\r\nb\r\n", and no lines give an
// empty text.
QString replyText(const QList<QByteArray> &lines)
{
    QString text;
    for (const QByteArray &line : lines)
        text += QString::fromLocal8Bit(line) + QLatin1String("\r\n");
    return text;
}

} // namespace

void ChatSession::takeRole(const ReplyInfo &reply)
{
    // A reply that names no role leaves the known one standing; a name that roleNamed() does not
    // know sets None.
    if (reply.role.isEmpty())
        return;
    const Role role = roleNamed(reply.role);
    // The new role is stored before the signal goes out, so a slot that reads it sees the new
    // value, and an unchanged role stays silent.
    if (std::exchange(role_, role) != role)
        emit roleChanged(role_);
}

void ChatSession::fetchPrivateRooms(const std::function<void()> &then)
{
    const Request request{privateRoomListUrl(server_, Random(kCacheBusterRange)),
                          resultPath(kPrivateRoomListFile)};
    // The flag is dropped, so `then` runs whichever value it has.
    fetchRoomList(request, &ChatSession::privateRoomsChanged, [then](bool) { then(); });
}

// Shared path of the team requests: transfer into the result file, check for a refusal, hand the
// lines to `then`. On success nothing here calls end(), so `then` must do it or start a further
// request that does.
void ChatSession::sendTeamRequest(Action action, const QByteArray &url, const char *resultFile,
                                  std::function<void(const QList<QByteArray> &)> then)
{
    begin();
    const Request request{url, resultPath(resultFile)};
    transfer(request, {}, [this, action, request, then = std::move(then)](const Outcome &outcome) {
        QList<QByteArray> lines;
        try {
            if (outcome.failure)
                std::rethrow_exception(outcome.failure);
            // Comes before the read: when it throws, `then` is not called and the reply is not
            // taken for a result.
            throwIfRefused(outcome.reply, request.path, Refused::Request);
            lines = readLines(request.path);
        } catch (...) {
            endRefusedOrFailed(action, std::current_exception());
            return;
        }
        // Outside the try block, so that an exception from `then` is not reported as a failure of
        // this request.
        then(lines);
    });
}

void ChatSession::createPrivateRoom(const QByteArray &name)
{
    whenIdle([this, name] { sendCreateRoom(name, true); });
}

// The room is the one whose transcript showed the line, even when another
// is joined before the request goes out.
void ChatSession::removeLine(const QByteArray &line)
{
    const QByteArray room = roomName_;
    whenIdle([this, room, line] {
        // The reply's lines are not used; the transcript is fetched again to show the removal, and
        // end() waits for that.
        sendTeamRequest(Action::RemoveLine, removeLineUrl(server_, room, line), kModerationFile,
                        [this](const QList<QByteArray> &) { fetchTranscript([this] { end(); }); });
    });
}

void ChatSession::mute(const QByteArray &account, int minutes)
{
    whenIdle([this, account, minutes] {
        sendTeamRequest(Action::Mute, muteUrl(server_, account, minutes), kModerationFile,
                        [this](const QList<QByteArray> &lines) {
                            emit muted(replyText(lines));
                            end();
                        });
    });
}

void ChatSession::listMembers(const QByteArray &room)
{
    whenIdle([this, room] { fetchMembers(room); });
}

// Does not go through whenIdle() itself, because addMember() and removeMember() call it in the
// middle of their own operation; listMembers() does the waiting for a call from outside.
void ChatSession::fetchMembers(const QByteArray &room)
{
    sendTeamRequest(Action::Members, membersUrl(server_, room), kMembersFile,
                    [this, room](const QList<QByteArray> &lines) {
                        emit membersChanged(room, lines);
                        end();
                    });
}

void ChatSession::addMember(const QByteArray &room, const QByteArray &name)
{
    whenIdle([this, room, name] {
        // The new member list comes from a second request, so membersChanged is emitted in one
        // place, fetchMembers().
        sendTeamRequest(Action::Members, membersUrl(server_, room, name), kMembersFile,
                        [this, room](const QList<QByteArray> &) { fetchMembers(room); });
    });
}

void ChatSession::removeMember(const QByteArray &room, const QByteArray &name)
{
    whenIdle([this, room, name] {
        // Settled before the request is sent and carried along, so the reply is handled by who was
        // logged in at that moment.
        const bool leaving = name == account();
        sendTeamRequest(Action::Members, membersUrl(server_, room, {}, name), kMembersFile,
                        [this, room, leaving](const QList<QByteArray> &) {
                            if (!leaving) {
                                fetchMembers(room);
                                return;
                            }
                            // After the account's own departure the room list is fetched instead
                            // of the members, and left() is emitted once that is done.
                            fetchRooms([this, room] {
                                emit left(room);
                                end();
                            });
                        });
    });
}

} // namespace quillo::net
