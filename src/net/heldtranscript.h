#pragma once

#include "net/heldrequest.h"
#include "net/transfer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTemporaryFile>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quillo::net {

// The held transcript request of a chat session: when the server's
// transcript replies say that it holds requests ("Quillo-Hold"), one more
// transcript request stays open for the joined room, and the server answers
// it as soon as the transcript changes. What it brings is handed to the
// session, which takes it as it takes a poll's reply; it is never handed over
// while a poll fetches into the result file. A server that does not say so
// gets the polls alone. Owned and driven by the session.
class HeldTranscript : public QObject
{
public:
    // What the held request needs of its session.
    struct Session {
        // The tag of what the result file holds for the joined room; empty
        // when nothing can be revalidated.
        std::function<QByteArray()> currentTag;
        // The joined room's transcript URL, with a fresh random number.
        std::function<QByteArray()> freshUrl;
        // The credentials the server of `url` took, if any.
        std::function<Credentials(const QByteArray &url)> credentials;
        // Whether a poll fetches into the result file now.
        std::function<bool()> pollRunning;
        // A new transcript came, with its reply.
        std::function<void(const ReplyInfo &reply, const QByteArray &body)> deliver;
    };

    explicit HeldTranscript(Session session, QObject *parent = nullptr);

    // After a poll of the joined room with its reply's "Quillo-Hold": keeps
    // one held request open with the tag of what the file now holds.
    void afterPoll(int holdSeconds);
    // Ends the held request and any pause before the next one.
    void end();
    // Another server: ends, and holds nothing until a poll says it may.
    void forgetServer();

    [[nodiscard]] bool isOpen() const { return held != nullptr; }

    // The longest a held request waits: the server's figure, at most this.
    // nginx ends a proxied request that stays silent for 60 s.
    static constexpr int kMostWait = 50;
    // The pause before a held request that failed, or was not held, is
    // sent again; it doubles with each failure in a row, up to the most.
    std::chrono::milliseconds firstRetryPause{1'000};
    std::chrono::milliseconds mostRetryPause{60'000};

private:
    struct EndedHold {
        HeldReply ended;
        QByteArray sentTag; // the If-None-Match it went with
        int waitSeconds = 0;
    };

    void start();
    void ended(const HeldReply &ended);
    void settle(const EndedHold &hold);
    void retryLater();

    Session session;
    int holdSeconds = 0;
    std::unique_ptr<HeldRequest> held;
    // A held request that ended during a poll, with the tag it was sent with;
    // it is settled once the poll is done.
    std::optional<EndedHold> endedDuringPoll;
    QTimer retry;
    std::chrono::milliseconds retryPause{0};
    // Held requests that answer at once (a server out of room for them)
    // are not sent again sooner than this after the previous one started.
    QElapsedTimer sinceStart;
    // Where a held request's body lands before it is handed over.
    QTemporaryFile body;
};

} // namespace quillo::net
