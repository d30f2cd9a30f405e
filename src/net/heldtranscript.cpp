#include "net/heldtranscript.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

namespace quillo::net {

// A held request sent again at once after it answered is spaced at least this
// far from the one before, so a server that answers every one at once cannot
// make the client spin.
constexpr std::chrono::milliseconds kLeastHeldSpacing{200};

HeldTranscript::HeldTranscript(Session session, QObject *parent) : QObject(parent), session(std::move(session))
{
    retry.setSingleShot(true);
    connect(&retry, &QTimer::timeout, this, &HeldTranscript::start);
    // It holds chat lines: in the user's own runtime folder, which nobody
    // else can read and which the desktop empties at logout, not in /tmp.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        body.setFileTemplate(QDir(runtime).filePath(QStringLiteral("quillo-held.XXXXXX")));
}

void HeldTranscript::afterPoll(int seconds)
{
    holdSeconds = seconds;
    if (holdSeconds <= 0) {
        end();
        return;
    }
    if (endedDuringPoll) {
        // Settled after the poll's reply is taken, from the event loop.
        QMetaObject::invokeMethod(this, [this] {
            if (endedDuringPoll && !session.pollRunning())
                settle(*std::exchange(endedDuringPoll, std::nullopt));
        }, Qt::QueuedConnection);
        return;
    }
    if (held && held->ifNoneMatch() == session.currentTag())
        return;
    // The poll moved the file on: a request held for the old tag would only
    // answer with what the poll brought.
    held.reset();
    if (!retry.isActive())
        start();
}

void HeldTranscript::start()
{
    const QByteArray tag = session.currentTag();
    if (holdSeconds <= 0 || tag.isEmpty() || held)
        return;
    if (sinceStart.isValid() && sinceStart.elapsed() < kLeastHeldSpacing.count()) {
        retry.start(kLeastHeldSpacing - std::chrono::milliseconds(sinceStart.elapsed()));
        return;
    }
    if (!body.isOpen() && !body.open())
        return;
    sinceStart.start();
    const QByteArray url = session.freshUrl();
    // With the credentials the server took, when it asked for an account.
    held = std::make_unique<HeldRequest>(url, body.fileName(), tag, std::min(holdSeconds, kMostWait),
                                         session.credentials(url),
                                         [this](const HeldReply &reply) { ended(reply); });
}

void HeldTranscript::ended(const HeldReply &reply)
{
    // Its thread has ended; the object goes once this call returns.
    EndedHold hold{reply, held->ifNoneMatch(), held->waitSeconds()};
    held.release()->deleteLater();
    if (session.pollRunning())
        endedDuringPoll = std::move(hold);
    else
        settle(hold);
}

void HeldTranscript::settle(const EndedHold &hold)
{
    const HeldReply &ended = hold.ended;
    if (ended.failure) {
        try {
            std::rethrow_exception(ended.failure);
        } catch (const TransferCancelled &) {
            return;
        } catch (...) {
            retryLater();
            return;
        }
    }
    const bool wasHeld = ended.reply.waitApplied && ended.took.count() >= hold.waitSeconds * 500;
    if ((ended.reply.notModified && !wasHeld) || (ended.reply.status != 200 && !ended.reply.notModified)) {
        // Answered at once without a change, or not a transcript: the
        // server has no room for held requests now, or no longer holds.
        retryLater();
        return;
    }
    // Handed over only when the file still holds what the request was sent
    // for: a poll that ran meanwhile may have brought as much or more.
    const QByteArray current = session.currentTag();
    if (!ended.reply.notModified && current == hold.sentTag && ended.reply.etag != current) {
        body.seek(0);
        session.deliver(ended.reply, body.readAll());
    }
    retryPause = std::chrono::milliseconds(0);
    start();
}

void HeldTranscript::retryLater()
{
    retryPause = std::clamp(retryPause * 2, firstRetryPause, mostRetryPause);
    retry.start(retryPause);
}

void HeldTranscript::end()
{
    retry.stop();
    held.reset();
    endedDuringPoll.reset();
    retryPause = std::chrono::milliseconds(0);
}

void HeldTranscript::forgetServer()
{
    end();
    holdSeconds = 0;
}

} // namespace quillo::net
