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

QString fileErrorText(const QFile &file)
{
    return QStringLiteral("Cannot write the file \"%1\": %2.").arg(file.fileName(), file.errorString());
}

// Receives the body of the final reply. The file is opened on the first byte,
// so a transfer that fails before any byte arrives leaves the old file whole.
class BodySink {
public:
    explicit BodySink(const QString &fileName)
        : file(fileName)
    {
    }

    // libcurl's write callback; a short count makes libcurl abort the transfer.
    static size_t write(char *data, size_t size, size_t count, void *self)
    {
        return static_cast<BodySink *>(self)->append(data, size * count);
    }

    void openIfNotYet()
    {
        if (file.isOpen())
            return;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            failure = fileErrorText(file);
    }

    void finish()
    {
        openIfNotYet();
        throwIfFailed();
        file.close();
    }

    void throwIfFailed() const
    {
        if (!failure.isEmpty())
            throw FileError(failure.toStdString());
    }

private:
    size_t append(const char *data, size_t size)
    {
        openIfNotYet();
        if (!failure.isEmpty())
            return 0;
        if (file.write(data, qint64(size)) != qint64(size)) {
            failure = fileErrorText(file);
            return 0;
        }
        return size;
    }

    QFile file;
    QString failure;
};

template <typename T>
void setOption(CURL *curl, CURLoption option, T value)
{
    if (const CURLcode code = curl_easy_setopt(curl, option, value); code != CURLE_OK)
        throw TransferError(curl_easy_strerror(code));
}

} // namespace

bool GetInetFile(const QByteArray &url, const QString &fileName, const TransferLimits &limits)
{
    initialiseCurlOnce();
    EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw TransferError("Cannot start a transfer.");

    BodySink sink(fileName);
    char errorText[CURL_ERROR_SIZE] = {};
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
    // Less than one byte a second for the whole stall period counts as dead.
    setOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(handle, CURLOPT_LOW_SPEED_TIME, long(limits.stall.count()));
    setOption(handle, CURLOPT_WRITEFUNCTION, &BodySink::write);
    setOption(handle, CURLOPT_WRITEDATA, &sink);

    const CURLcode result = curl_easy_perform(handle);
    if (result == CURLE_WRITE_ERROR)
        sink.throwIfFailed();
    if (result != CURLE_OK)
        throw TransferError(errorText[0] ? errorText : curl_easy_strerror(result));
    // An empty body still replaces the old file.
    sink.finish();
    return true;
}

} // namespace quillo::net
