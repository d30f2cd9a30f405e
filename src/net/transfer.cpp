#include "net/transfer.h"

#include "net/replysink.h"
#include "net/requests.h"
#include "net/tlssessions.h"
#include "net/transferparts.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <mutex>

namespace quillo::net {
namespace {

using namespace std::chrono_literals;
using namespace transferparts;

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

ReplyInfo fetchToFile(const QByteArray &url, const QString &fileName, const FetchOptions &options)
{
    initialiseCurlOnce();
    const TransferLimits &limits = options.limits;
    // Everything the handle points at is declared first, so that it outlives
    // the handle.
    ReplySink sink(url, fileName, options);
    char errorText[CURL_ERROR_SIZE] = {};
    HeaderList headers(nullptr, &curl_slist_free_all);
    const auto addHeader = [&headers](const QByteArray &line) {
        curl_slist *longer = curl_slist_append(headers.get(), line.constData());
        if (!longer)
            throw TransferError(systemFailure("Cannot start a transfer."));
        static_cast<void>(headers.release());
        headers.reset(longer);
    };
    if (!options.ifNoneMatch.isEmpty())
        addHeader("If-None-Match: " + options.ifNoneMatch);
    if (options.preferWait > 0)
        addHeader("Prefer: wait=" + QByteArray::number(options.preferWait));
    sink.cancellation = options.cancellation;
    if (options.cancellation && options.cancellation->cancelled())
        throw TransferCancelled();

    EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw TransferError(systemFailure("Cannot start a transfer."));
    CURL *handle = curl.get();
    sink.handle = handle;
    QByteArray authorities;
    setOption(handle, CURLOPT_URL, url.constData());
    setOption(handle, CURLOPT_USERAGENT, kUserAgent);
    setOption(handle, CURLOPT_ERRORBUFFER, errorText);
    setOption(handle, CURLOPT_NOSIGNAL, 1L);
    setOption(handle, CURLOPT_FOLLOWLOCATION, 1L);
    setOption(handle, CURLOPT_MAXREDIRS, limits.maxRedirects);
    setOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect from https back to http is refused when its request is
    // about to go out (ReplySink::keepsSecure).
    setOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Peer and host name verification are libcurl's defaults and stay on.
    setOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    setOption(handle, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    // A plain start may be redirected to https, so every transfer is ready
    // for it.
    trustAuthorities(handle, authorities);
    shareTlsSessions(handle);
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
    if (!options.credentials.isEmpty()) {
        // Sent with the first request, not after a challenge: the server
        // asks for them on every request.
        setOption(handle, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        setOption(handle, CURLOPT_USERNAME, options.credentials.account.constData());
        setOption(handle, CURLOPT_PASSWORD, options.credentials.password.constData());
    }
    if (options.cancellation) {
        setOption(handle, CURLOPT_OPENSOCKETFUNCTION, &ReplySink::openSocket);
        setOption(handle, CURLOPT_OPENSOCKETDATA, &sink);
        setOption(handle, CURLOPT_CLOSESOCKETFUNCTION, &ReplySink::closeSocket);
        setOption(handle, CURLOPT_CLOSESOCKETDATA, &sink);
    }

    const Clock::time_point start = Clock::now();
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        if (options.cancellation && options.cancellation->cancelled())
            throw TransferCancelled();
        sink.throwIfFailed();
        // libcurl may end the wait a millisecond before our clock says the
        // total time is up; a connection that timed out ends well before.
        if (result == CURLE_OPERATION_TIMEDOUT && Clock::now() - start + 20ms >= limits.total)
            throw TransferError(totalTimeFailure(limits));
        // The connection bound covers the TLS handshake too: a peer that
        // accepts and never answers it ends here.
        if (result == CURLE_OPERATION_TIMEDOUT && !sink.everConnected()) {
            Failure failure = failureOf(Failure::Cause::ConnectTime);
            failure.duration = limits.connect;
            throw TransferError(failure);
        }
        if (!sink.headersComplete()) {
            if (result == CURLE_OUT_OF_MEMORY)
                throw TransferError(sizeFailure(Failure::Cause::HeaderLine, CURL_MAX_HTTP_HEADER));
            if (result == CURLE_RECV_ERROR && QByteArrayView(errorText).startsWith("Too large response headers"))
                throw TransferError(sizeFailure(Failure::Cause::Headers, std::min(limits.maxHeaders, kCurlHeadersCap)));
        }
        if (result == CURLE_TOO_MANY_REDIRECTS)
            throw TransferError(redirectsFailure(limits));
        if (result == CURLE_PEER_FAILED_VERIFICATION) {
            long verifyResult = X509_V_OK;
            curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
            throw TransferError(certificateFailure(errorText, verifyResult));
        }
        if (result == CURLE_SSL_CACERT_BADFILE)
            throw TransferError(caFileFailure(caFile()));
        throw TransferError(systemFailure(errorText[0] ? errorText : curl_easy_strerror(result)));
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
    FetchOptions options;
    options.limits = limits;
    fetchToFile(url, fileName, options);
    return true;
}

bool GetInetListing(const QByteArray &url, const QString &fileName, const TransferLimits &limits)
{
    FetchOptions options;
    options.limits = limits;
    options.failingStatus = kErrorStatus;
    fetchToFile(url, fileName, options);
    return true;
}

} // namespace quillo::net
