#include "net/transferparts.h"

#include "net/requests.h"

#include <openssl/x509_vfy.h>

namespace quillo::net::transferparts {
namespace {

// Larger than any trust store; a CAFile named by mistake (a disk image, a
// device) is not read into memory whole.
constexpr qint64 kMaxAuthorityFile = 16 * 1024 * 1024;

// The file's bytes; empty when it cannot be read or is over the bound.
QByteArray readAuthorities(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.read(kMaxAuthorityFile + 1);
    return bytes.size() > kMaxAuthorityFile ? QByteArray() : bytes;
}

} // namespace

bool isHttps(const char *url)
{
    return url && qstrnicmp(url, "https:", 6) == 0;
}

// libcurl words a failed chain check "SSL certificate problem: " and the
// verifier's reason; a host name that the certificate does not name has
// texts of its own.
Failure certificateFailure(const char *errorText, long verifyResult)
{
    constexpr QByteArrayView chainProblem = "SSL certificate problem: ";
    const QByteArrayView text(errorText);
    if (!text.startsWith(chainProblem))
        return failureOf(Failure::Cause::CertificateHost);
    if (verifyResult == X509_V_ERR_CERT_HAS_EXPIRED)
        return failureOf(Failure::Cause::CertificateExpired);
    Failure failure = failureOf(Failure::Cause::UntrustedCertificate);
    failure.detail = text.sliced(chainProblem.size()).toByteArray().toStdString();
    return failure;
}

Failure caFileFailure(const QString &path)
{
    Failure failure = failureOf(Failure::Cause::UnreadableCaFile);
    failure.detail = path.toLocal8Bit().toStdString();
    return failure;
}

// Points `handle` at the system's trust store and the private authority of
// the CAFile setting. Where the system's store is a folder of hashed links,
// as Debian's is, OpenSSL reads from it only the authorities a chain names;
// the bundle file would be parsed whole, some 140 certificates, at every
// poll. Elsewhere the bundle and the CAFile go in as one PEM blob, kept in
// `blob` for as long as the handle lives.
void trustAuthorities(CURL *handle, QByteArray &blob)
{
    const QString privateAuthority = caFile();
    QByteArray own;
    if (!privateAuthority.isEmpty()) {
        own = readAuthorities(privateAuthority);
        if (!own.contains("-----BEGIN CERTIFICATE-----"))
            throw TransferError(caFileFailure(privateAuthority));
    }
    char *systemFolder = nullptr;
    char *systemBundle = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &systemFolder);
    curl_easy_getinfo(handle, CURLINFO_CAINFO, &systemBundle);
    if (systemFolder && *systemFolder) {
        setOption(handle, CURLOPT_CAPATH, systemFolder);
        const QByteArray path = privateAuthority.toLocal8Bit();
        setOption(handle, CURLOPT_CAINFO, own.isEmpty() ? nullptr : path.constData());
        return;
    }
    if (own.isEmpty())
        return;
    blob = systemBundle ? readAuthorities(QString::fromLocal8Bit(systemBundle)) : QByteArray();
    if (!blob.isEmpty() && !blob.endsWith('\n'))
        blob += '\n';
    blob += own;
    curl_blob pem{blob.data(), size_t(blob.size()), CURL_BLOB_NOCOPY};
    setOption(handle, CURLOPT_CAINFO_BLOB, &pem);
}

} // namespace quillo::net::transferparts
