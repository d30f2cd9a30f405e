#pragma once

#include <gnutls/abstract.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillo::server {

// A certificate or key file cannot be used; the text names the file and says why.
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// TLS 1.2 and 1.3 only, forward-secret key exchange and AEAD ciphers only.
inline constexpr const char *kTlsPriorities =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA";

// One certificate chain with its private key, as GnuTLS hands them to a
// handshake. Immutable once loaded; a handshake that picked it keeps it
// alive through a shared_ptr until its connection closes.
class TlsKeyPair {
public:
    // Throws TlsError.
    TlsKeyPair(const std::filesystem::path &certFile, const std::filesystem::path &keyFile);
    ~TlsKeyPair();
    TlsKeyPair(const TlsKeyPair &) = delete;
    TlsKeyPair &operator=(const TlsKeyPair &) = delete;

    [[nodiscard]] gnutls_pcert_st *chain() const { return chain_.get(); }
    [[nodiscard]] unsigned chainLength() const { return chainLength_; }
    [[nodiscard]] gnutls_privkey_t key() const { return key_; }
    // "CN=chat.example.org, valid until 2027-03-01 12:00 UTC"
    [[nodiscard]] const std::string &description() const { return description_; }
    [[nodiscard]] bool expired() const { return expired_; }

private:
    void release();

    std::unique_ptr<gnutls_pcert_st[]> chain_;
    unsigned chainLength_ = 0;
    gnutls_privkey_t key_ = nullptr;
    std::string description_;
    bool expired_ = false;
};

// The files the server was started with, the pair loaded from them, and
// the key that encrypts session tickets. reload() replaces the pair for
// handshakes that start afterwards; the connections already open keep theirs.
class TlsCredentials {
public:
    // Throws TlsError.
    TlsCredentials(std::filesystem::path certFile, std::filesystem::path keyFile);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials &) = delete;
    TlsCredentials &operator=(const TlsCredentials &) = delete;

    // Reads both files again. Throws TlsError and keeps the current pair
    // when they cannot be used.
    void reload();
    [[nodiscard]] std::shared_ptr<const TlsKeyPair> current() const;

    // A warning when the key file can be read by users besides its owner.
    [[nodiscard]] std::optional<std::string> keyFileWarning() const;

    // Made at start and never written to disk, so tickets last as long as
    // this process (GnuTLS rotates the keys it derives from it). A client
    // that polls resumes its session instead of a full handshake each time.
    [[nodiscard]] const gnutls_datum_t *ticketKey() const { return &ticketKey_; }

private:
    std::filesystem::path certFile_;
    std::filesystem::path keyFile_;
    mutable std::mutex mutex_;
    std::shared_ptr<const TlsKeyPair> current_;
    gnutls_datum_t ticketKey_{};
};

} // namespace quillo::server
