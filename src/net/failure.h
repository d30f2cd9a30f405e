#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <exception>
#include <string>

namespace quillo::net {

// Why a transfer failed, with the figures a person needs to tell one cause
// from another: a dead server, a server that answered with an error, a peer
// that crossed one of our bounds, or a certificate we cannot trust.
struct Failure {
    enum class Cause {
        System,               // the system's or libcurl's own text, in `detail`
        ConnectTime,          // `duration`: the allowance for connecting, TLS included
        TotalTime,            // `duration`: the whole transfer's allowance
        Speed,                // `bytes` a second over `duration`
        Body,                 // `bytes`: the largest body allowed
        Headers,              // `bytes`: the most header bytes allowed
        HeaderLine,           // `bytes`: the longest header line allowed
        Redirects,            // `count`: the most redirects followed
        Status,               // `status` and `statusReason` as the server sent them
        UnaskedNotModified,   // a 304 to a request that sent no validator
        UntrustedCertificate, // `detail`: what the verification said
        CertificateHost,      // the certificate names other hosts only
        CertificateExpired,
        Downgrade,            // a redirect from https to plain http
        UnreadableCaFile,     // `detail`: the CAFile setting's path
        LoginRequired,        // a 401 with a Basic challenge to a request without credentials
        LoginRefused,         // the same to a request that carried credentials
        PlainHttpLogin,       // a password asked for, or about to go, over plain http off this machine
    };

    Cause cause = Cause::System;
    std::string detail;
    qint64 bytes = 0;
    std::chrono::milliseconds duration{0};
    long count = 0;
    long status = 0;
    QByteArray statusReason;
};

// The one line that names a failure's reason, shown under the connection
// error report; every cause's text is built here.
[[nodiscard]] std::string reasonLine(const Failure &failure);

// "Cannot connect to the server!" CR "Probably ...", exactly as stored.
[[nodiscard]] QString connectionErrorText();

// What the connection error report says about `error`: the fixed text, then
// CR and the line that names a failed transfer's reason, so that a user can
// tell a dead server from an error page or a bad certificate. A file error
// or a server's refusal is told with its own text instead, because "cannot
// connect" would send the user the wrong way.
[[nodiscard]] QString reportText(const std::exception_ptr &error);

} // namespace quillo::net
