#pragma once

// The parts of one transfer (transfer.cpp), kept apart by concern: the
// failures that name a crossed bound and the sink that keeps the reply
// within its bounds (transferbounds.cpp, replysink.h), and the TLS trust
// and certificate checks (transfertls.cpp). Only the transfer's own files
// include this.

#include "net/transfer.h"

#include <curl/curl.h>

#include <QFile>
#include <QString>

#include <chrono>
#include <memory>
#include <string>

namespace quillo::net::transferparts {

using Clock = std::chrono::steady_clock;
using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// libcurl's own bound on a reply's headers, met before ours when maxHeaders
// is above it or a long line crosses both at once.
constexpr qint64 kCurlHeadersCap = 300 * 1024;

// Failures, each with the figure that a person needs to tell it.
[[nodiscard]] Failure failureOf(Failure::Cause cause);
[[nodiscard]] Failure systemFailure(std::string text);
[[nodiscard]] Failure sizeFailure(Failure::Cause cause, qint64 bytes);
[[nodiscard]] Failure speedFailure(const TransferLimits &limits);
[[nodiscard]] Failure totalTimeFailure(const TransferLimits &limits);
[[nodiscard]] Failure redirectsFailure(const TransferLimits &limits);
[[nodiscard]] Failure statusFailure(const ReplyInfo &info);

[[nodiscard]] bool isHttps(const char *url);
// libcurl words a failed chain check "SSL certificate problem: " and the
// verifier's reason; a host name that the certificate does not name has
// texts of its own.
[[nodiscard]] Failure certificateFailure(const char *errorText, long verifyResult);
[[nodiscard]] Failure caFileFailure(const QString &path);
// Points `handle` at the system's trust store and the CAFile setting's
// authority; `blob` keeps what the handle points at while it lives.
void trustAuthorities(CURL *handle, QByteArray &blob);

// Sets `option` of `handle`, or throws.
template <typename T>
void setOption(CURL *curl, CURLoption option, T value)
{
    if (const CURLcode code = curl_easy_setopt(curl, option, value); code != CURLE_OK)
        throw TransferError(systemFailure(curl_easy_strerror(code)));
}

[[nodiscard]] inline QString fileErrorText(const QFile &file)
{
    return QStringLiteral("Cannot write the file \"%1\": %2.").arg(file.fileName(), file.errorString());
}

[[nodiscard]] inline QByteArray headerValue(QByteArrayView line, QByteArrayView name)
{
    if (line.size() <= name.size() || line[name.size()] != ':'
        || qstrnicmp(line.data(), name.data(), name.size()) != 0)
        return {};
    return line.sliced(name.size() + 1).trimmed().toByteArray();
}

} // namespace quillo::net::transferparts
