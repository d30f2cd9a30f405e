#include "net/transfer.h"

#include <curl/curl.h>

#include <QFile>

#include <algorithm>
#include <memory>
#include <mutex>

namespace quillo::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bound = TransferError::Bound;

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

QString fileErrorText(const QFile &file)
{
    return QStringLiteral("Cannot write the file \"%1\": %2.").arg(file.fileName(), file.errorString());
}

std::string sizeText(qint64 bytes)
{
    constexpr qint64 KiB = 1024;
    constexpr qint64 MiB = 1024 * KiB;
    if (bytes >= MiB && bytes % MiB == 0)
        return std::to_string(bytes / MiB) + " MiB";
    if (bytes >= KiB && bytes % KiB == 0)
        return std::to_string(bytes / KiB) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string durationText(std::chrono::milliseconds duration)
{
    if (duration == std::chrono::seconds(1))
        return "1 second";
    return QByteArray::number(double(duration.count()) / 1000.0).toStdString() + " seconds";
}

std::string totalTimeText(const TransferLimits &limits)
{
    return "The reply took longer than the " + durationText(limits.total)
           + " allowed for a whole transfer.";
}

std::string speedText(const TransferLimits &limits)
{
    return "The reply came too slowly: less than " + sizeText(limits.minimumSpeed) + " a second for "
           + durationText(limits.speedWindow) + ".";
}

std::string bodyText(const TransferLimits &limits)
{
    return "The reply is larger than the " + sizeText(limits.maxBody) + " allowed.";
}

// libcurl's own bound on a reply's headers, met before ours when maxHeaders
// is above it or a long line crosses both at once.
constexpr qint64 kCurlHeadersCap = 300 * 1024;

std::string headersText(qint64 bound)
{
    return "The reply's headers are larger than the " + sizeText(bound) + " allowed.";
}

std::string headerLineText()
{
    return "The reply has a header line longer than the " + sizeText(CURL_MAX_HTTP_HEADER) + " allowed.";
}

std::string redirectsText(const TransferLimits &limits)
{
    return "The server redirected the request more than " + std::to_string(limits.maxRedirects)
           + " times.";
}

QByteArray headerValue(QByteArrayView line, QByteArrayView name)
{
    if (line.size() <= name.size() || line[name.size()] != ':'
        || qstrnicmp(line.data(), name.data(), name.size()) != 0)
        return {};
    return line.sliced(name.size() + 1).trimmed().toByteArray();
}

// Receives the headers and the body of the final reply, and keeps the
// transfer within its limits. The file is opened on the first body byte, so
// a transfer that fails before any byte arrives leaves the old file whole.
class ReplySink {
public:
    ReplySink(const QString &fileName, const TransferLimits &limits)
        : file(fileName), limits(limits)
    {
    }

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

    // libcurl's pre-request callback: a connection is ready, so the speed
    // check starts (again, after a redirect) from here.
    static int connected(void *self, char *, char *, int, int)
    {
        static_cast<ReplySink *>(self)->startSpeedWindow();
        return CURL_PREREQFUNC_OK;
    }

    // libcurl's progress callback, called at least once a second; non-zero
    // aborts the transfer.
    static int progress(void *self, curl_off_t, curl_off_t bodyReceived, curl_off_t, curl_off_t)
    {
        return static_cast<ReplySink *>(self)->checkSpeed(bodyReceived) ? 0 : 1;
    }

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
        if (boundCrossed != Bound::None)
            throw TransferError(boundText, boundCrossed);
    }

    [[nodiscard]] bool headersComplete() const { return headersEnded; }

    ReplyInfo info;

private:
    size_t append(const char *data, size_t size)
    {
        if (bodyBytes + qint64(size) > limits.maxBody) {
            cross(Bound::Body, bodyText(limits));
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
            cross(Bound::Headers, headersText(limits.maxHeaders));
            return 0;
        }
        if (line.startsWith("HTTP/")) {
            // A new reply: only the last one's headers describe the body.
            info = {};
            headersEnded = false;
            const QList<QByteArray> parts = line.trimmed().toByteArray().split(' ');
            if (parts.size() >= 2)
                info.status = parts[1].toLong();
            const qsizetype reasonAt = line.indexOf(' ', line.indexOf(' ') + 1);
            if (reasonAt > 0)
                info.reason = line.sliced(reasonAt + 1).trimmed().toByteArray();
        } else if (line.trimmed().isEmpty()) {
            headersEnded = true;
        } else if (QByteArray value = headerValue(line, "content-type"); !value.isEmpty()) {
            info.contentType = value;
        } else if (QByteArray value = headerValue(line, "etag"); !value.isEmpty()) {
            info.etag = value;
        }
        return size_t(line.size());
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
            cross(Bound::Body, bodyText(limits));
            return false;
        }

        if (!connectedOnce || limits.minimumSpeed <= 0 || limits.speedWindow.count() <= 0)
            return true;
        const Clock::time_point now = Clock::now();
        if (received - receivedAtWindowStart >= qint64(limits.minimumSpeed) * limits.speedWindow.count()) {
            speedWindowStart = now;
            receivedAtWindowStart = received;
        } else if (now - speedWindowStart >= limits.speedWindow) {
            cross(Bound::Speed, speedText(limits));
            return false;
        }
        return true;
    }

    void cross(Bound bound, std::string text)
    {
        boundCrossed = bound;
        boundText = std::move(text);
    }

    QFile file;
    const TransferLimits &limits;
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
    Bound boundCrossed = Bound::None;
    std::string boundText;
};

template <typename T>
void setOption(CURL *curl, CURLoption option, T value)
{
    if (const CURLcode code = curl_easy_setopt(curl, option, value); code != CURLE_OK)
        throw TransferError(curl_easy_strerror(code));
}

} // namespace

ReplyInfo fetchToFile(const QByteArray &url, const QString &fileName, const FetchOptions &options)
{
    initialiseCurlOnce();
    const TransferLimits &limits = options.limits;
    // Everything the handle points at is declared first, so that it outlives
    // the handle.
    ReplySink sink(fileName, limits);
    char errorText[CURL_ERROR_SIZE] = {};
    HeaderList headers(nullptr, &curl_slist_free_all);
    if (!options.ifNoneMatch.isEmpty()) {
        headers.reset(curl_slist_append(nullptr, ("If-None-Match: " + options.ifNoneMatch).constData()));
        if (!headers)
            throw TransferError("Cannot start a transfer.");
    }

    EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw TransferError("Cannot start a transfer.");
    CURL *handle = curl.get();
    setOption(handle, CURLOPT_URL, url.constData());
    setOption(handle, CURLOPT_USERAGENT, kUserAgent);
    setOption(handle, CURLOPT_ERRORBUFFER, errorText);
    setOption(handle, CURLOPT_NOSIGNAL, 1L);
    setOption(handle, CURLOPT_FOLLOWLOCATION, 1L);
    setOption(handle, CURLOPT_MAXREDIRS, limits.maxRedirects);
    setOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An empty list asks for every encoding libcurl can decode; the file gets
    // the decoded body.
    setOption(handle, CURLOPT_ACCEPT_ENCODING, "");
    setOption(handle, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
    setOption(handle, CURLOPT_TIMEOUT_MS, long(limits.total.count()));
    setOption(handle, CURLOPT_HTTPHEADER, headers.get());
    setOption(handle, CURLOPT_HEADERFUNCTION, &ReplySink::header);
    setOption(handle, CURLOPT_HEADERDATA, &sink);
    setOption(handle, CURLOPT_WRITEFUNCTION, &ReplySink::write);
    setOption(handle, CURLOPT_WRITEDATA, &sink);
    // The speed check is ours rather than libcurl's low-speed limit, whose
    // failure cannot be told apart from the total time running out.
    setOption(handle, CURLOPT_PREREQFUNCTION, &ReplySink::connected);
    setOption(handle, CURLOPT_PREREQDATA, &sink);
    setOption(handle, CURLOPT_XFERINFOFUNCTION, &ReplySink::progress);
    setOption(handle, CURLOPT_XFERINFODATA, &sink);
    setOption(handle, CURLOPT_NOPROGRESS, 0L);

    const Clock::time_point start = Clock::now();
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        sink.throwIfFailed();
        // libcurl may end the wait a millisecond before our clock says the
        // total time is up; a connection that timed out ends well before.
        if (result == CURLE_OPERATION_TIMEDOUT && Clock::now() - start + 20ms >= limits.total)
            throw TransferError(totalTimeText(limits), Bound::TotalTime);
        if (!sink.headersComplete()) {
            if (result == CURLE_OUT_OF_MEMORY)
                throw TransferError(headerLineText(), Bound::Headers);
            if (result == CURLE_RECV_ERROR && QByteArrayView(errorText).startsWith("Too large response headers"))
                throw TransferError(headersText(std::min(limits.maxHeaders, kCurlHeadersCap)), Bound::Headers);
        }
        if (result == CURLE_TOO_MANY_REDIRECTS)
            throw TransferError(redirectsText(limits), Bound::Redirects);
        throw TransferError(errorText[0] ? errorText : curl_easy_strerror(result));
    }
    if (!options.ifNoneMatch.isEmpty() && sink.info.status == 304) {
        sink.info.notModified = true;
        return sink.info;
    }
    // An empty body still replaces the old file.
    sink.finish();
    return sink.info;
}

bool GetInetFile(const QByteArray &url, const QString &fileName, const TransferLimits &limits)
{
    fetchToFile(url, fileName, FetchOptions{limits, {}});
    return true;
}

} // namespace quillo::net
