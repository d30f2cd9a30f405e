#include "net/transfer.h"

#include <curl/curl.h>

#include <QFile>

#include <memory>
#include <mutex>

namespace quillo::net {
namespace {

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

QByteArray headerValue(QByteArrayView line, QByteArrayView name)
{
    if (line.size() <= name.size() || line[name.size()] != ':'
        || qstrnicmp(line.data(), name.data(), name.size()) != 0)
        return {};
    return line.sliced(name.size() + 1).trimmed().toByteArray();
}

// Receives the headers and the body of the final reply. The file is opened
// on the first body byte, so a transfer that fails before any byte arrives
// leaves the old file whole.
class ReplySink {
public:
    ReplySink(const QString &fileName, const TransferLimits &limits)
        : file(fileName), limits(limits)
    {
    }

    // libcurl's write callback; a short count makes libcurl abort the transfer.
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
        if (!boundCrossed.empty())
            throw TransferError(boundCrossed);
    }

    ReplyInfo info;

private:
    size_t append(const char *data, size_t size)
    {
        if (bodyBytes + qint64(size) > limits.maxBody) {
            boundCrossed = "The reply is larger than the " + std::to_string(limits.maxBody)
                           + " bytes allowed.";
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
        if (headerBytes > limits.maxHeaders) {
            boundCrossed = "The reply's headers are larger than the " + std::to_string(limits.maxHeaders)
                           + " bytes allowed.";
            return 0;
        }
        if (line.startsWith("HTTP/")) {
            // A new reply: only the last one's headers describe the body.
            info = {};
            const QList<QByteArray> parts = line.trimmed().toByteArray().split(' ');
            if (parts.size() >= 2)
                info.status = parts[1].toLong();
            const qsizetype reasonAt = line.indexOf(' ', line.indexOf(' ') + 1);
            if (reasonAt > 0)
                info.reason = line.sliced(reasonAt + 1).trimmed().toByteArray();
        } else if (QByteArray value = headerValue(line, "content-type"); !value.isEmpty()) {
            info.contentType = value;
        } else if (QByteArray value = headerValue(line, "etag"); !value.isEmpty()) {
            info.etag = value;
        }
        return size_t(line.size());
    }

    QFile file;
    const TransferLimits &limits;
    qint64 bodyBytes = 0;
    qint64 headerBytes = 0;
    QString fileFailure;
    std::string boundCrossed;
};

template <typename T>
void setOption(CURL *curl, CURLoption option, T value)
{
    if (const CURLcode code = curl_easy_setopt(curl, option, value); code != CURLE_OK)
        throw TransferError(curl_easy_strerror(code));
}

std::string timeoutText(const TransferLimits &limits, const char *curlText)
{
    (void)limits;
    return curlText;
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
    setOption(handle, CURLOPT_MAXREDIRS, 20L);
    setOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An empty list asks for every encoding libcurl can decode; the file gets
    // the decoded body.
    setOption(handle, CURLOPT_ACCEPT_ENCODING, "");
    setOption(handle, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
    setOption(handle, CURLOPT_TIMEOUT_MS, long(limits.total.count()));
    setOption(handle, CURLOPT_LOW_SPEED_LIMIT, limits.minimumSpeed);
    setOption(handle, CURLOPT_LOW_SPEED_TIME, long(limits.speedWindow.count()));
    setOption(handle, CURLOPT_HTTPHEADER, headers.get());
    setOption(handle, CURLOPT_HEADERFUNCTION, &ReplySink::header);
    setOption(handle, CURLOPT_HEADERDATA, &sink);
    setOption(handle, CURLOPT_WRITEFUNCTION, &ReplySink::write);
    setOption(handle, CURLOPT_WRITEDATA, &sink);

    const CURLcode result = curl_easy_perform(handle);
    if (result == CURLE_WRITE_ERROR || result == CURLE_RECV_ERROR)
        sink.throwIfFailed();
    if (result == CURLE_OPERATION_TIMEDOUT)
        throw TransferError(timeoutText(limits, errorText[0] ? errorText : curl_easy_strerror(result)));
    if (result != CURLE_OK)
        throw TransferError(errorText[0] ? errorText : curl_easy_strerror(result));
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
