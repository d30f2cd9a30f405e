/*
 * Loads the certificate chain and private key that TLS handshakes use, and lets them be replaced
 * while the server runs. A TlsKeyPair reads both files, parses them, checks that they belong
 * together and notes the subject and expiry; it either ends up complete or throws. TlsCredentials
 * holds the current pair behind a mutex and gives out shared pointers to it, so a reload never
 * frees a pair that a holder still uses. The session ticket key is made once and is not touched by
 * reloads.
 */
#include "http/tlscredentials.h"

#include "base/uniquefd.h"

#include <gnutls/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quillo::server {

namespace {

// A chain longer than this is a mistake in the file, not a real chain.
constexpr unsigned kMaxChainLength = 16;
// Certificate and key files are a few KiB; a larger one is the wrong file.
constexpr std::size_t kMaxFileSize = 1024 * 1024;

std::string readWhole(const std::filesystem::path &file, const char *what)
{
    const auto failure = [&](const std::string &reason) {
        return TlsError("cannot read the " + std::string(what) + " file " + file.string() + ": " + reason);
    };
    // Close-on-exec keeps the key file's descriptor out of any program this process starts.
    const UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = opened.get();
    if (fd < 0)
        throw failure(std::strerror(errno));
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before it got any data; this is no failure, so it is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw failure(std::strerror(errno));
        if (n == 0)
            return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
        // Checked after each chunk rather than from the file's size, so that a device or pipe
        // without an end is given up as well.
        if (bytes.size() > kMaxFileSize)
            throw failure("larger than 1 MiB, so not a certificate or key");
    }
}

// Only borrows the string's bytes, which must outlive the datum. The const_cast is there because
// the GnuTLS type has no const form; the imports here just read the data.
gnutls_datum_t datumOf(const std::string &bytes)
{
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data())),
            static_cast<unsigned>(bytes.size())};
}

struct X509Deleter {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
struct PubkeyDeleter {
    void operator()(gnutls_pubkey_t key) const { gnutls_pubkey_deinit(key); }
};
using X509Handle = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, X509Deleter>;
using PubkeyHandle = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubkeyDeleter>;

// A SHA-256 identifier of the public key, equal for equal keys. It is empty on failure, so callers
// must rule that out before comparing, or two failures would pass as a match.
std::string keyId(gnutls_pubkey_t key)
{
    unsigned char id[64];
    std::size_t size = sizeof id;
    if (gnutls_pubkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id, &size) < 0)
        return {};
    return std::string(reinterpret_cast<const char *>(id), size);
}

std::string utcTime(std::time_t when)
{
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

} // namespace

TlsKeyPair::TlsKeyPair(const std::filesystem::path &certFile, const std::filesystem::path &keyFile)
    : chain_(new gnutls_pcert_st[kMaxChainLength])
{
    const std::string certPem = readWhole(certFile, "TLS certificate");
    const std::string keyPem = readWhole(keyFile, "TLS key");

    // Goes in as the room in the array and comes out as the number of certificates read.
    unsigned length = kMaxChainLength;
    const gnutls_datum_t certData = datumOf(certPem);
    if (const int error = gnutls_pcert_list_import_x509_raw(chain_.get(), &length, &certData, GNUTLS_X509_FMT_PEM, 0);
        error < 0 || length == 0) {
        throw TlsError("the TLS certificate file " + certFile.string() + " holds no usable PEM certificate (" +
                       (error < 0 ? gnutls_strerror(error) : "empty") + ")");
    }
    // Set only once the import has succeeded, because release() frees this many entries: after a
    // failed import it is still 0 and the unfilled array is left alone.
    chainLength_ = length;

    if (const int error = gnutls_privkey_init(&key_); error < 0) {
        release();
        throw TlsError(std::string("cannot make a private key: ") + gnutls_strerror(error));
    }
    const gnutls_datum_t keyData = datumOf(keyPem);
    if (const int error = gnutls_privkey_import_x509_raw(key_, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0); error < 0) {
        // The destructor does not run for a constructor that throws.
        release();
        throw TlsError("the TLS key file " + keyFile.string() + " holds no usable PEM private key (" +
                       gnutls_strerror(error) + "; an encrypted key must be decrypted first)");
    }

    // A key that does not belong to the certificate would fail every
    // handshake, each with a message the client cannot explain.
    gnutls_pubkey_t ofKey = nullptr;
    gnutls_pubkey_init(&ofKey);
    const PubkeyHandle keyPublic(ofKey);
    // Takes the public half of the private key and compares it with the key in the first
    // certificate, which must therefore be the server's own, with its issuers after it. The order
    // matters: the identifiers are read only if the import worked.
    const bool matches = gnutls_pubkey_import_privkey(ofKey, key_, 0, 0) >= 0 &&
                         !keyId(ofKey).empty() && keyId(ofKey) == keyId(chain_[0].pubkey);
    if (!matches) {
        release();
        throw TlsError("the TLS key file " + keyFile.string() + " does not belong to the certificate in " +
                       certFile.string());
    }

    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    const X509Handle leaf(crt);
    // Only the description and the expiry come from this part. If the certificate cannot be read
    // here, the pair still loads, with an empty description and not marked expired.
    if (gnutls_x509_crt_import(crt, &chain_[0].cert, GNUTLS_X509_FMT_DER) >= 0) {
        gnutls_datum_t dn{};
        if (gnutls_x509_crt_get_dn3(crt, &dn, 0) >= 0) {
            description_.assign(reinterpret_cast<const char *>(dn.data), dn.size);
            // GnuTLS allocated the name, so it is freed with its own function once copied.
            gnutls_free(dn.data);
        }
        const std::time_t expires = gnutls_x509_crt_get_expiration_time(crt);
        description_ += ", valid until " + utcTime(expires);
        // An expired certificate is noted, not refused. The flag is worked out once at loading, so
        // it stays false for a pair that expires later.
        expired_ = expires < std::time(nullptr);
    }
}

TlsKeyPair::~TlsKeyPair()
{
    release();
}

// Shared by the destructor and the constructor's failure paths. It resets the count and the key,
// so a second call does nothing.
void TlsKeyPair::release()
{
    for (unsigned i = 0; i < chainLength_; ++i)
        gnutls_pcert_deinit(&chain_[i]);
    chainLength_ = 0;
    if (key_)
        gnutls_privkey_deinit(key_);
    key_ = nullptr;
}

// The pair is loaded from the members, not the parameters, which have been moved from by then.
// This relies on the paths being declared before current_ in the class.
TlsCredentials::TlsCredentials(std::filesystem::path certFile, std::filesystem::path keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)),
      current_(std::make_shared<const TlsKeyPair>(certFile_, keyFile_))
{
    if (const int error = gnutls_session_ticket_key_generate(&ticketKey_); error < 0)
        throw TlsError(std::string("cannot make a session ticket key: ") + gnutls_strerror(error));
}

TlsCredentials::~TlsCredentials()
{
    if (ticketKey_.data) {
        // Wiped before it is freed, so the key does not linger in released memory; gnutls_memset
        // is used because a plain memset before a free may be optimized away.
        gnutls_memset(ticketKey_.data, 0, ticketKey_.size);
        gnutls_free(ticketKey_.data);
    }
}

void TlsCredentials::reload()
{
    // Loaded before the lock is taken, so handshakes do not wait for the disk, and a throw leaves
    // current_ as it was.
    auto fresh = std::make_shared<const TlsKeyPair>(certFile_, keyFile_);
    const std::lock_guard lock(mutex_);
    current_ = std::move(fresh);
}

std::shared_ptr<const TlsKeyPair> TlsCredentials::current() const
{
    const std::lock_guard lock(mutex_);
    return current_;
}

std::optional<std::string> TlsCredentials::keyFileWarning() const
{
    struct stat status {};
    // A file that cannot be examined gives no warning either. Write or execute permission alone
    // does not count, just reading by group or others.
    if (::stat(keyFile_.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return std::nullopt;
    char mode[8];
    // The permission bits as chmod takes them, for example 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "the TLS key file " + keyFile_.string() + " can be read by users besides its owner (mode " + mode +
           "): make it readable by its owner only (chmod 600), or pass it with systemd's LoadCredential=";
}

} // namespace quillo::server
