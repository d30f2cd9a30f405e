/*
 * Starts the chat server and turns command-line choices and startup failures into exit codes.
 * Options are parsed first; help, export and backup each do their one job and return before a port
 * is opened. Otherwise the steps build on each other: listen socket, log, store, then the daemon
 * that serves the store. The main thread then sleeps in sigwait until a stop signal arrives, and
 * takes things down in reverse, daemon before store.
 */
#include "chatstore.h"
#include "handler.h"
#include "httpdaemon.h"
#include "maintenance.h"
#include "options.h"
#include "sqlitelinestore.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <unistd.h>

using namespace quillo::server;

namespace {

enum ExitCode { kOk = 0, kUsage = 2, kCannotListen = 3, kCannotStore = 4, kNoSuchRoom = 5 };

// Hands `code` back so that a caller can report and leave in one statement, `return fail(...)`.
// The hint about --help follows usage errors only.
int fail(int code, const std::string &message)
{
    std::fprintf(stderr, "quillo-server: %s\n", message.c_str());
    if (code == kUsage)
        std::fprintf(stderr, "Try 'quillo-server --help'.\n");
    return code;
}

// Runs beside a server on the same folder; writes nothing but the history
// to standard output.
int exportToStandardOutput(const Options &options)
{
    try {
        exportRoom(options.dataFolder, *options.exportRoom, [](std::string_view bytes) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
                throw StoreError(std::string("cannot write to standard output: ") + std::strerror(errno));
        });
        // fwrite may succeed while the bytes still sit in stdio's buffer; a full disk or closed
        // pipe then shows up only at this flush.
        if (std::fflush(stdout) != 0)
            throw StoreError(std::string("cannot write to standard output: ") + std::strerror(errno));
    } catch (const NoSuchRoom &e) {
        return fail(kNoSuchRoom, e.what());
    } catch (const StoreError &e) {
        return fail(kCannotStore, e.what());
    }
    return kOk;
}

int backUp(const Options &options)
{
    try {
        backupDatabase(options.dataFolder, *options.backupFile);
    } catch (const StoreError &e) {
        return fail(kCannotStore, e.what());
    }
    std::fprintf(stderr, "quillo-server: backed up %s to %s\n",
                 SqliteLineStore::databasePath(options.dataFolder).c_str(), options.backupFile->c_str());
    return kOk;
}

} // namespace

int main(int argc, char **argv)
{
    // Blocked before any thread starts, so that every thread inherits the
    // mask and only sigwait below receives the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a connection the other side has closed fails with EPIPE
    // instead of ending the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    Options options;
    std::string pass;
    try {
        options = parseOptions(argc, argv);
        if (options.help) {
            std::fputs(helpText().c_str(), stdout);
            return kOk;
        }
        if (options.exportRoom)
            return exportToStandardOutput(options);
        if (options.backupFile)
            return backUp(options);
        pass = loadPass(options);
    } catch (const UsageError &e) {
        return fail(kUsage, e.what());
    }

    ListenSocket socket;
    try {
        socket = openListenSocket(options.host, options.port);
    } catch (const ListenError &e) {
        return fail(kCannotListen, e.what());
    }
    // Declared before the store and the daemon, so it is destroyed after them: the store's note
    // callback holds a reference to it.
    LogWriter log(STDERR_FILENO);
    std::unique_ptr<ChatStore> store;
    try {
        store = std::make_unique<ChatStore>(
            options.dataFolder,
            StoreSettings{options.transcriptWindow, [&log](std::string_view note) { log.write(note); }});
    } catch (const StoreError &e) {
        return fail(kCannotStore, e.what());
    }

    if (!socket.loopback && pass == kDefaultPass) {
        std::fprintf(stderr,
                     "quillo-server: WARNING: listening on %s, beyond this machine, with the default\n"
                     "quillo-server: WARNING: room-creation pass \"%s\": anyone who reaches the server can\n"
                     "quillo-server: WARNING: create rooms. Set %s or use --pass-file.\n",
                     socket.address.c_str(), kDefaultPass, kPassVariable);
    }

    HttpDaemon daemon(*store, ServiceSettings{pass, options.timestamps},
                      DaemonSettings{options.threads, options.maxConnections, options.maxPerAddress,
                                     options.idleTimeoutSeconds},
                      log);
    try {
        daemon.start(socket.fd);
    } catch (const ListenError &e) {
        return fail(kCannotListen, e.what());
    }
    std::printf("listening on %s\n", socket.address.c_str());
    // Standard output is fully buffered when it is a pipe or file; without the flush, a script
    // waiting for this line would not see it.
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    log.write(signal == SIGINT ? "quillo-server: stopping on SIGINT" : "quillo-server: stopping on SIGTERM");
    // Must come before store.reset(), since the daemon works on the store by reference.
    daemon.stop(std::chrono::seconds(3));
    store.reset();
    return kOk;
}
