#pragma once

#include "net/failure.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillo::net {

// The transfer failed: no connection, unknown host, dropped or stalled reply,
// an error status where a reply was wanted, a certificate we cannot trust,
// or a bound of TransferLimits crossed. The text is the failure's reason line.
class TransferError : public std::runtime_error {
public:
    // Which bound of TransferLimits the peer crossed, if any.
    enum class Bound { None, TotalTime, Speed, Body, Headers, Redirects };

    explicit TransferError(Failure failure)
        : std::runtime_error(reasonLine(failure)), failure_(std::move(failure))
    {
    }

    [[nodiscard]] const Failure &failure() const { return failure_; }
    [[nodiscard]] Bound bound() const;

private:
    Failure failure_;
};

// The transfer was ended by Cancellation::cancel(): nobody waits for it any
// more, and nobody is to be told.
class TransferCancelled : public std::runtime_error {
public:
    TransferCancelled() : std::runtime_error("The transfer was cancelled.") {}
};

// Lets another thread end a running transfer at once: its connections are
// shut down, so it does not wait for the peer or a bound, and it throws
// TransferCancelled. A cancelled transfer that has not started yet never
// starts.
class Cancellation {
public:
    void cancel();
    [[nodiscard]] bool cancelled() const { return cancelled_.load(); }

    // The transfer's own bookkeeping of the sockets it has open.
    void opened(int socket);
    void closing(int socket);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex;
    std::vector<int> sockets;
};

// The result file could not be created or written. The text names the file
// and the system's reason, so the user can act on it.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one transfer may cost at most. A peer that crosses a bound fails the
// transfer like a dropped connection; the bytes already written stay.
struct TransferLimits {
    std::chrono::milliseconds connect{10'000};
    // The whole transfer, redirects included.
    std::chrono::milliseconds total{60'000};
    // Fewer than `minimumSpeed` bytes a second over `speedWindow`, once
    // connected, is too slow. Header and (still compressed) body bytes count.
    // A minimumSpeed of 0 turns the check off.
    long minimumSpeed = 1024;
    std::chrono::seconds speedWindow{15};
    // Decoded body bytes written to the result file.
    qint64 maxBody = 64 * 1024 * 1024;
    // Header bytes of all replies of one transfer, redirects included.
    // libcurl refuses a header line over 100 KiB and more than 300 KiB of
    // headers in one reply by itself; both fail as this bound does.
    qint64 maxHeaders = 256 * 1024;
    // Redirects followed before the transfer fails.
    long maxRedirects = 20;
    // A longer ETag is not kept: it would come back as a request header of
    // the same size with every poll.
    qsizetype maxEtag = 1024;
};

// What the final reply said besides its body.
struct ReplyInfo {
    long status = 0;           // 200, 404, ...; 0 when no status line arrived
    QByteArray reason;         // "Not Found", as the status line gave it
    QByteArray contentType;    // the Content-Type header as sent, "" when absent
    QByteArray etag;           // the ETag header as sent; "" when absent or over the bound
    bool notModified = false;  // a 304 to If-None-Match: the file was left as it was
    // The server's "Quillo-Hold: SECONDS": it holds a transcript request
    // with a current If-None-Match and "Prefer: wait=N" for up to SECONDS.
    // 0 when absent.
    int holdSeconds = 0;
    // The server says it held this request ("Preference-Applied: wait=N").
    bool waitApplied = false;
    // The logged-in account's role ("Quillo-Role": member, moderator,
    // admin), lower case; "" when the reply did not say.
    QByteArray role;
};

// An account and its password, sent with HTTP Basic. Both are UTF-8 bytes.
struct Credentials {
    QByteArray account;
    QByteArray password;

    [[nodiscard]] bool isEmpty() const { return account.isEmpty(); }
    friend bool operator==(const Credentials &, const Credentials &) = default;
};

// A request beyond the plain GET: a validator to revalidate the file's content.
struct FetchOptions {
    TransferLimits limits;
    // Sent as If-None-Match when not empty. A 304 reply then leaves the file
    // as it is and counts as success; a 304 to a request without one fails.
    QByteArray ifNoneMatch;
    // A final reply with this status or above fails the transfer, before
    // its body reaches the file; 0 takes every status as a reply.
    long failingStatus = 0;
    // A reply with this status is saved even at or above failingStatus: a
    // missing room's 404 page is shown as its transcript.
    long keptStatus = 0;
    // Sent with HTTP Basic when not empty, to the URL's own scheme, host and
    // port only (never after a redirect elsewhere), and only over https or
    // to a loopback address: over plain http elsewhere the transfer stops
    // before the request goes out.
    Credentials credentials;
    // Sent as "Prefer: wait=N" when above 0 (RFC 7240): a server that
    // holds requests answers when the content changes or N seconds pass.
    int preferWait = 0;
    // Set to end the transfer from another thread.
    Cancellation *cancellation = nullptr;
};

// From here on a reply is an error page (the server's, a proxy's, a
// gateway's), never a room list or a transcript.
inline constexpr long kErrorStatus = 400;
// The status of a missing file, whose page a transcript still shows.
inline constexpr long kNotFoundStatus = 404;

inline constexpr const char *kUserAgent = "Vorlane Quillo 1.00 - www.example.com";

// Fetches `url` and saves the body, byte for byte, into `fileName`. Returns
// what the final reply said; every failure throws TransferError or
// FileError. The file is only created (and truncated) when the final reply
// delivers its first byte, or ends empty, so a failed connection leaves the
// previous file as it was. Below options.failingStatus the status is
// reported, never judged: an error page is saved like any other body.
// A 401 with a Basic challenge always fails, before its body reaches the
// file: Failure::Cause::LoginRequired, LoginRefused (the credentials went
// with the request) or PlainHttpLogin (a password would cross the network
// in clear).
// "https://" URLs are verified against the system's trust store and the
// CAFile setting; a redirect from https to http is refused.
ReplyInfo fetchToFile(const QByteArray &url, const QString &fileName, const FetchOptions &options = {});

// fetchToFile() for callers that only need to know that the body is saved:
// true once the whole body is in the file.
bool GetInetFile(const QByteArray &url, const QString &fileName,
                 const TransferLimits &limits = {});

// GetInetFile() for a room list: a reply with a status of kErrorStatus or
// more fails the fetch, leaving the file as it was, instead of standing in
// for the rooms.
bool GetInetListing(const QByteArray &url, const QString &fileName,
                    const TransferLimits &limits = {});

} // namespace quillo::net
