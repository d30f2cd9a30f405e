#include "chatstore.h"
#include "handler.h"
#include "httpdaemon.h"
#include "options.h"
#include "pgmigrate.h"
#include "pgstore.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <pthread.h>
#include <unistd.h>

using namespace quillo::server;

namespace {

enum ExitCode { kOk = 0, kUsage = 2, kCannotListen = 3, kCannotStore = 4, kMigrationFailed = 5 };

int fail(int code, const std::string &message)
{
    std::fprintf(stderr, "quillo-server: %s\n", message.c_str());
    if (code == kUsage)
        std::fprintf(stderr, "Try 'quillo-server --help'.\n");
    return code;
}

int migrate(const Options &options, const PgTarget &target)
{
    try {
        const auto copied = migrateToPostgres(options.dataFolder, target);
        std::printf("migrated %lld rooms and %lld lines (%lld bytes) from %s; the database holds exactly these\n",
                    static_cast<long long>(copied.rooms), static_cast<long long>(copied.lines),
                    static_cast<long long>(copied.bytes), options.dataFolder.c_str());
        return kOk;
    } catch (const MigrationRefused &e) {
        return fail(kMigrationFailed, e.what());
    } catch (const StoreUnavailable &e) {
        return fail(kCannotStore, e.what());
    } catch (const StoreError &e) {
        return fail(kMigrationFailed, e.what());
    }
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
    std::signal(SIGPIPE, SIG_IGN);

    Options options;
    std::string pass;
    std::optional<std::string> databasePassword;
    try {
        options = parseOptions(argc, argv);
        if (options.help) {
            std::fputs(helpText().c_str(), stdout);
            return kOk;
        }
        pass = loadPass(options);
        databasePassword = loadDatabasePassword(options);
    } catch (const UsageError &e) {
        return fail(kUsage, e.what());
    }
    if (!options.migrateTo.empty())
        return migrate(options, PgTarget{options.migrateTo, databasePassword});

    ListenSocket socket;
    try {
        socket = openListenSocket(options.host, options.port);
    } catch (const ListenError &e) {
        return fail(kCannotListen, e.what());
    }
    LogWriter log(STDERR_FILENO);
    std::unique_ptr<Store> store;
    try {
        if (options.database.empty())
            store = std::make_unique<ChatStore>(options.dataFolder);
        else
            store = std::make_unique<PgStore>(PgTarget{options.database, databasePassword}, log);
    } catch (const StoreError &e) {
        return fail(kCannotStore, e.what());
    } catch (const StoreUnavailable &e) {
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
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    log.write(signal == SIGINT ? "quillo-server: stopping on SIGINT" : "quillo-server: stopping on SIGTERM");
    daemon.stop(std::chrono::seconds(3));
    store.reset();
    return kOk;
}
