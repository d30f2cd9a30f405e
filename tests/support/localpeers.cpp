/*
 * Runs real proxy programs as child processes on the loopback address. Each factory builds a
 * configuration text and hands it to start(), which picks a port, writes the file, launches the
 * program and polls until a connection succeeds. The outcome is left in the peer: listening holds
 * the port on success, failure holds a message otherwise. The destructor stops the child.
 */
#include "localpeers.h"

#include "scriptedserver.h"

#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillo::test {
namespace {

// A port the system picks. It is free again once this returns, so the peer
// that binds it next may, rarely, find it taken: start() then tries anew.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and bind() lets the system choose; getsockname() then
    // writes the chosen port back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    // Closed before the check below, so the throw does not leak the descriptor.
    if (fd >= 0)
        ::close(fd);
    if (!bound)
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    return ntohs(address.sin_port);
}

// Probes with a full TCP connect that is closed at once without sending anything, so the peer sees
// one empty connection per successful probe.
bool accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

// Searches only the listed folders, not PATH. The result is empty when nothing is found, which
// start() reports as a failure.
QString findProgram(const QString &name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"),
                                                 QStringLiteral("/sbin"), QStringLiteral("/bin")});
}

} // namespace

std::unique_ptr<LocalPeer> LocalPeer::nginxWithDeadUpstream()
{
    std::unique_ptr<LocalPeer> peer(new LocalPeer);
    const QString folder = peer->dir.path();
    const quint16 dead = unusedPort();
    // With daemon and master process off, nginx stays the single process that QProcess started, so
    // stopping that child stops the server. %1 and %2 are filled in here, but @PORT@ stays until
    // start() has picked a port. Logs, pid and temporary files all go into the peer's own folder.
    const QString config = QStringLiteral(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid %1/nginx.pid;\n"
        "error_log %1/error.log;\nevents { worker_connections 16; }\n"
        "http {\n access_log off;\n"
        " client_body_temp_path %1; proxy_temp_path %1; fastcgi_temp_path %1;\n"
        " uwsgi_temp_path %1; scgi_temp_path %1;\n"
        " server { listen 127.0.0.1:@PORT@; location / { proxy_pass http://127.0.0.1:%2; } }\n}\n")
                               .arg(folder)
                               .arg(dead);
    peer->start(findProgram(QStringLiteral("nginx")),
                {QStringLiteral("-p"), folder, QStringLiteral("-e"), folder + QStringLiteral("/error.log"),
                 QStringLiteral("-c"), folder + QStringLiteral("/peer.conf")},
                config);
    return peer;
}

std::unique_ptr<LocalPeer> LocalPeer::tinyproxy()
{
    std::unique_ptr<LocalPeer> peer(new LocalPeer);
    const QString folder = peer->dir.path();
    const QString config = QStringLiteral(
        "Port @PORT@\nListen 127.0.0.1\nTimeout 10\nMaxClients 4\nAllow 127.0.0.1\n"
        "LogLevel Error\nLogFile \"%1/tinyproxy.log\"\n")
                               .arg(folder);
    // -d: stay in the foreground, as our child.
    peer->start(findProgram(QStringLiteral("tinyproxy")),
                {QStringLiteral("-d"), QStringLiteral("-c"), folder + QStringLiteral("/peer.conf")}, config);
    return peer;
}

// Returns normally when the program is missing or does not come up, leaving the reason in failure;
// only freePort() throws, when no port can be bound.
void LocalPeer::start(const QString &program, const QStringList &arguments, const QString &config)
{
    if (program.isEmpty()) {
        failure = QStringLiteral("not installed (scripts/install-deps.sh test installs it)");
        return;
    }
    // Folds stderr into stdout, so that readAll() below picks up error messages from either
    // stream.
    process.setProcessChannelMode(QProcess::MergedChannels);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const quint16 port = freePort();
        QFile file(dir.filePath(QStringLiteral("peer.conf")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            failure = QStringLiteral("cannot write its configuration");
            return;
        }
        // Works on a copy because replace() edits in place; config must keep its @PORT@ for the
        // next attempt, which uses another port.
        file.write(QString(config).replace(QStringLiteral("@PORT@"), QString::number(port)).toLocal8Bit());
        // Closing flushes the text to disk before the child opens the file.
        file.close();
        process.start(program, arguments);
        if (!process.waitForStarted(5000)) {
            failure = program + QStringLiteral(" did not start: ") + process.errorString();
            return;
        }
        // Up to 50 probes 100 ms apart, so about five seconds per attempt and roughly fifteen over
        // all three.
        for (int wait = 0; wait < 50 && process.state() == QProcess::Running; ++wait) {
            if (accepts(port)) {
                listening = port;
                // Drops the message an earlier attempt may have left.
                failure.clear();
                return;
            }
            QThread::msleep(100);
        }
        failure = program + QStringLiteral(" did not listen: ") + QString::fromLocal8Bit(process.readAll());
        process.kill();
        // The child has to be gone before the next round, since QProcess refuses to start while it
        // is still running.
        process.waitForFinished(5000);
    }
}

// Asks politely first and kills after five seconds. Waiting here means the child is dealt with
// before the members, including dir with its configuration and logs, are destroyed.
LocalPeer::~LocalPeer()
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

} // namespace quillo::test
