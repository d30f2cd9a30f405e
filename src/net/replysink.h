#pragma once

#include "net/transferparts.h"
#include "net/requests.h"

#include <QByteArrayView>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace quillo::net::transferparts {

// Receives the headers and the body of the final reply, and keeps the
// transfer within its limits. The file is opened on the first body byte, so
// a transfer that fails before any byte arrives leaves the old file whole.
class ReplySink {
public:
    ReplySink(const QByteArray &url, const QString &fileName, const FetchOptions &options)
        : file(fileName), limits(options.limits), askedForComparison(!options.ifNoneMatch.isEmpty()),
          failingStatus(options.failingStatus), keptStatus(options.keptStatus),
          hasCredentials(!options.credentials.isEmpty()), origin(originOf(url))
    {
    }

    // The transfer's handle, asked for the URL of each request it sends.
    CURL *handle = nullptr;

    // libcurl's write callback, given decoded body bytes; a short count makes
    // libcurl abort the transfer.
    static size_t write(char *data, size_t size, size_t count, void *self)
    {
        return static_cast<ReplySink *>(self)->append(data, size * count);
    }

    // libcurl's header callback: one whole header line at a time, the status
    // line of every reply (redirects, interim replies) first.
    static size_t header(char *data, size_t size, size_t count, void *self)
    {
        return static_cast<ReplySink *>(self)->takeHeader(QByteArrayView(data, qsizetype(size * count)));
    }

    // libcurl's pre-request callback: a connection is ready and the request
    // not yet sent, so the speed check starts (again, after a redirect) from
    // here, and a request that would leave https for plain http, or send a
    // password over plain http off this machine, stops here.
    static int connected(void *self, char *peerAddress, char *, int, int)
    {
        auto *sink = static_cast<ReplySink *>(self);
        if (!sink->keepsSecure() || !sink->keepsPasswordSafe(peerAddress))
            return CURL_PREREQFUNC_ABORT;
        sink->startSpeedWindow();
        return CURL_PREREQFUNC_OK;
    }

    // libcurl's progress callback, called at least once a second; non-zero
    // aborts the transfer.
    static int progress(void *self, curl_off_t, curl_off_t bodyReceived, curl_off_t, curl_off_t)
    {
        auto *sink = static_cast<ReplySink *>(self);
        if (sink->cancellation && sink->cancellation->cancelled())
            return 1;
        return sink->checkSpeed(bodyReceived) ? 0 : 1;
    }

    // libcurl's socket callbacks, so that a cancellation can shut the
    // transfer's connections down from another thread.
    static curl_socket_t openSocket(void *self, curlsocktype, curl_sockaddr *address)
    {
        auto *sink = static_cast<ReplySink *>(self);
        if (sink->cancellation->cancelled())
            return CURL_SOCKET_BAD;
        const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd >= 0)
            sink->cancellation->opened(fd);
        return fd < 0 ? CURL_SOCKET_BAD : fd;
    }

    static int closeSocket(void *self, curl_socket_t fd)
    {
        static_cast<ReplySink *>(self)->cancellation->closing(fd);
        return ::close(fd);
    }

    Cancellation *cancellation = nullptr;

    void openIfNotYet()
    {
        if (file.isOpen())
            return;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            fileFailure = fileErrorText(file);
    }

    void finish()
    {
        openIfNotYet();
        throwIfFailed();
        file.close();
    }

    // The reason the sink stopped the transfer, if it did.
    void throwIfFailed() const
    {
        if (!fileFailure.isEmpty())
            throw FileError(fileFailure.toStdString());
        if (failure)
            throw TransferError(*failure);
    }

    [[nodiscard]] bool headersComplete() const { return headersEnded; }
    // Whether a connection (and its TLS handshake) was ever ready for a request.
    [[nodiscard]] bool everConnected() const { return connectedOnce; }

    ReplyInfo info;

private:
    size_t append(const char *data, size_t size)
    {
        if (bodyBytes + qint64(size) > limits.maxBody) {
            fail(sizeFailure(Failure::Cause::Body, limits.maxBody));
            // Keep what fits, as a dropped connection would.
            size = size_t(limits.maxBody - bodyBytes);
            if (size > 0)
                save(data, size);
            return CURL_WRITEFUNC_ERROR;
        }
        if (!save(data, size))
            return CURL_WRITEFUNC_ERROR;
        return size;
    }

    bool save(const char *data, size_t size)
    {
        openIfNotYet();
        if (!fileFailure.isEmpty())
            return false;
        if (file.write(data, qint64(size)) != qint64(size)) {
            fileFailure = fileErrorText(file);
            return false;
        }
        bodyBytes += qint64(size);
        return true;
    }

    size_t takeHeader(QByteArrayView line)
    {
        headerBytes += line.size();
        received += line.size();
        if (headerBytes > limits.maxHeaders) {
            fail(sizeFailure(Failure::Cause::Headers, limits.maxHeaders));
            return 0;
        }
        if (line.startsWith("HTTP/")) {
            // A new reply: only the last one's headers describe the body.
            info = {};
            headersEnded = false;
            basicChallenge = false;
            const QList<QByteArray> parts = line.trimmed().toByteArray().split(' ');
            if (parts.size() >= 2)
                info.status = parts[1].toLong();
            const qsizetype reasonAt = line.indexOf(' ', line.indexOf(' ') + 1);
            if (reasonAt > 0)
                info.reason = line.sliced(reasonAt + 1).trimmed().toByteArray();
        } else if (line.trimmed().isEmpty()) {
            headersEnded = true;
            // Judged before any body byte, so the file keeps what it held.
            if (info.status == 304 && !askedForComparison) {
                fail(failureOf(Failure::Cause::UnaskedNotModified));
                return 0;
            }
            if (info.status == 401 && basicChallenge) {
                fail(failureOf(loginFailure()));
                return 0;
            }
            if (failingStatus > 0 && info.status >= failingStatus && info.status != keptStatus) {
                fail(statusFailure(info));
                return 0;
            }
        } else if (QByteArray value = headerValue(line, "content-type"); !value.isEmpty()) {
            info.contentType = value;
        } else if (QByteArray value = headerValue(line, "etag"); !value.isEmpty()) {
            if (value.size() <= limits.maxEtag)
                info.etag = value;
        } else if (QByteArray value = headerValue(line, "www-authenticate"); !value.isEmpty()) {
            basicChallenge = basicChallenge || offersBasic(value);
        } else if (QByteArray value = headerValue(line, "quillo-hold"); !value.isEmpty()) {
            bool number = false;
            const int seconds = value.toInt(&number);
            info.holdSeconds = number && seconds > 0 ? seconds : 0;
        } else if (QByteArray value = headerValue(line, "preference-applied"); !value.isEmpty()) {
            info.waitApplied = value.toLower().startsWith("wait");
        } else if (QByteArray value = headerValue(line, "quillo-role"); !value.isEmpty()) {
            info.role = value.trimmed().toLower();
        }
        return size_t(line.size());
    }

    bool keepsSecure()
    {
        char *url = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
        if (isHttps(url)) {
            wasSecure = true;
        } else if (wasSecure) {
            fail(failureOf(Failure::Cause::Downgrade));
            return false;
        }
        return true;
    }

    // A header may offer several schemes, "Basic" among them, separated by
    // commas; each scheme's name starts the header or follows a comma.
    static bool offersBasic(const QByteArray &challenges)
    {
        for (const QByteArray &part : challenges.split(',')) {
            const QByteArray word = part.trimmed();
            if (word.size() >= 5 && qstrnicmp(word.constData(), "basic", 5) == 0
                && (word.size() == 5 || word[5] == ' '))
                return true;
        }
        return false;
    }

    // Where the current request goes: over https, or to this machine only
    // (the URL's host and the address connected to are both loopback, so no
    // proxy elsewhere stands between).
    bool keepsPasswordSafe(const char *peerAddress)
    {
        char *url = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
        const QByteArray current(url ? url : "");
        staysOnMachine = isHttps(url)
                         || (isLoopbackHost(hostOf(current)) && isLoopbackAddress(QByteArray(peerAddress ? peerAddress : "")));
        // libcurl sends the credentials to the first request's scheme, host
        // and port only.
        credentialsSent = hasCredentials && originOf(current) == origin;
        if (credentialsSent && !staysOnMachine) {
            fail(failureOf(Failure::Cause::PlainHttpLogin));
            return false;
        }
        return true;
    }

    [[nodiscard]] Failure::Cause loginFailure() const
    {
        if (!staysOnMachine)
            return Failure::Cause::PlainHttpLogin;
        return credentialsSent ? Failure::Cause::LoginRefused : Failure::Cause::LoginRequired;
    }

    void startSpeedWindow()
    {
        speedWindowStart = Clock::now();
        receivedAtWindowStart = received;
        connectedOnce = true;
    }

    bool checkSpeed(curl_off_t bodyReceived)
    {
        // libcurl counts each reply's body afresh; a smaller count is a new reply.
        if (bodyReceived < lastBodyReceived)
            lastBodyReceived = 0;
        received += bodyReceived - lastBodyReceived;
        bodyOnWire += bodyReceived - lastBodyReceived;
        lastBodyReceived = bodyReceived;
        // libcurl reads and drops the body of a redirect it follows on a
        // kept-alive connection, out of reach of the bound in append().
        // A decoded body is never much smaller than its encoded form, so a
        // saved body meets that bound long before this one.
        if (bodyOnWire > 2 * limits.maxBody + 64 * 1024) {
            fail(sizeFailure(Failure::Cause::Body, limits.maxBody));
            return false;
        }

        if (!connectedOnce || limits.minimumSpeed <= 0 || limits.speedWindow.count() <= 0)
            return true;
        const Clock::time_point now = Clock::now();
        if (received - receivedAtWindowStart >= qint64(limits.minimumSpeed) * limits.speedWindow.count()) {
            speedWindowStart = now;
            receivedAtWindowStart = received;
        } else if (now - speedWindowStart >= limits.speedWindow) {
            fail(speedFailure(limits));
            return false;
        }
        return true;
    }

    void fail(Failure why)
    {
        failure = std::move(why);
    }

    QFile file;
    const TransferLimits &limits;
    const bool askedForComparison;
    const long failingStatus;
    const long keptStatus;
    const bool hasCredentials;
    const QByteArray origin;
    bool basicChallenge = false;
    bool staysOnMachine = false;
    bool credentialsSent = false;
    bool wasSecure = false;
    qint64 bodyBytes = 0;
    qint64 headerBytes = 0;
    bool headersEnded = false;
    // Header and undecoded body bytes of all replies, for the speed check.
    qint64 received = 0;
    curl_off_t lastBodyReceived = 0;
    qint64 bodyOnWire = 0;
    bool connectedOnce = false;
    Clock::time_point speedWindowStart;
    qint64 receivedAtWindowStart = 0;
    QString fileFailure;
    std::optional<Failure> failure;
};

} // namespace quillo::net::transferparts
