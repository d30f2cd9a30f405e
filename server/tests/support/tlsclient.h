#pragma once

#include "httpclient.h"

#include <gnutls/gnutls.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillo::server::test {

// The handshake failed; `alert` is the alert the server sent, if any.
class HandshakeFailed : public std::runtime_error {
public:
    HandshakeFailed(const std::string &what, int code, int alert)
        : std::runtime_error(what), code(code), alert(alert)
    {
    }
    int code;
    int alert;
};

struct TlsClientSettings {
    std::string priorities = "NORMAL";
    std::filesystem::path caFile; // trusted; empty: nothing is trusted, nothing is checked
    std::string serverName = "localhost";
    std::string session; // from sessionData() of an earlier connection, to resume it
};

// One TLS connection to 127.0.0.1:port, checked against caFile and the
// server name, that sends keep-alive GETs one after another.
class TlsClient {
public:
    // Connects and shakes hands. Throws HandshakeFailed.
    TlsClient(std::uint16_t port, const TlsClientSettings &settings);
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // A GET of `target` on this connection; the reply is read by its Content-Length.
    [[nodiscard]] HttpReply get(std::string_view target);
    // The common name of the certificate the server presented.
    [[nodiscard]] std::string peerCommonName() const;
    // "TLS1.3", "TLS1.2"
    [[nodiscard]] std::string protocol() const;
    // "X25519", "AES-128-GCM"
    [[nodiscard]] std::string group() const;
    [[nodiscard]] std::string cipher() const;
    // What a later connection needs to resume this session; under TLS 1.3
    // the server's ticket arrives with its first reply.
    [[nodiscard]] std::string sessionData() const;
    [[nodiscard]] bool resumed() const;

private:
    int fd_ = -1;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_session_t session_ = nullptr;
};

} // namespace quillo::server::test
