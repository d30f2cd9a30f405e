#pragma once

#include "scriptedserver.h"

#include <QString>
#include <QTemporaryDir>

namespace quillo::test {

// A throwaway certificate authority and server certificates, made at test
// time by testpki.sh with Debian's openssl.
class TestPki {
public:
    TestPki();

    // Empty when every file was made; else what openssl said.
    [[nodiscard]] QString error() const { return failure; }
    // The authority's certificate, for a client's CAFile.
    [[nodiscard]] QString authority() const;
    // "good", "otherhost", "expired" or "selfsigned" (see testpki.sh).
    [[nodiscard]] TlsFiles server(const QString &name) const;

private:
    QTemporaryDir dir;
    QString failure;
};

} // namespace quillo::test
