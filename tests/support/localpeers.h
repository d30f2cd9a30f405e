#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace quillo::test {

// A real peer started privately for one test, from Debian's packages: its own
// configuration, logs and pid file in a temporary folder, listening on
// 127.0.0.1 on a port the system picked. Stopped, by its process, when
// destroyed.
class LocalPeer {
public:
    // nginx proxying every request to a loopback port where nothing
    // listens: each request gets nginx's own "502 Bad Gateway" page.
    static std::unique_ptr<LocalPeer> nginxWithDeadUpstream();
    // tinyproxy, an HTTP proxy: a request for an address where nothing
    // listens gets the proxy's own error page.
    static std::unique_ptr<LocalPeer> tinyproxy();

    ~LocalPeer();

    // Empty once the peer listens; else why it did not start.
    [[nodiscard]] QString error() const { return failure; }
    [[nodiscard]] quint16 port() const { return listening; }

private:
    LocalPeer() = default;
    void start(const QString &program, const QStringList &arguments, const QString &config);

    QTemporaryDir dir;
    QProcess process;
    quint16 listening = 0;
    QString failure;
};

} // namespace quillo::test
