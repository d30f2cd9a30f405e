/*
 * Runs either one admin command or the server, as the options decide. The signal mask and umask
 * are set first, then the options are parsed, and the first command found runs and returns its
 * exit code. Otherwise startup builds TLS, the listening socket, the log, the store, the logins,
 * the service and the daemon in that order, since later objects hold pointers or callbacks into
 * earlier ones. The main thread then waits for signals: SIGHUP reloads TLS, and SIGINT or SIGTERM
 * takes the parts down, users before what they use.
 */
#include "app/maintenance.h"
#include "app/options.h"
#include "auth/authenticator.h"
#include "auth/passwordhash.h"
#include "auth/tokenbuckets.h"
#include "http/handler.h"
#include "http/httpdaemon.h"
#include "http/tlscredentials.h"
#include "http/webpage.h"
#include "app/logwriter.h"
#include "store/openstore.h"
#include "store/storeservice.h"
#include "store/team.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillo::server;

namespace {

// Scripts see these numbers. Some cover more than their name: kCannotStore is also returned when
// hashing a password fails, kNoSuchRoom when the line to remove is not found, and kNoSuchAccount
// when an account to add exists already. kCannotStore and kCannotUseTls share the value 4.
enum ExitCode {
    kOk = 0,
    kUsage = 2,
    kCannotListen = 3,
    kCannotStore = 4,
    kCannotUseTls = 4,
    kNoSuchRoom = 5,
    kMigrationFailed = 6,
    kNoSuchAccount = 7
};

// Returns the code it was given, so that a caller can report and leave in one statement: return
// fail(...).
int fail(int code, const std::string &message)
{
    std::fprintf(stderr, "quillo-server: %s\n", message.c_str());
    if (code == kUsage)
        std::fprintf(stderr, "Try 'quillo-server --help'.\n");
    return code;
}

// Throws on a short write, which stops an export midway and reaches the StoreError handler in
// exportToStandardOutput, so a closed or full output ends with 4 and not with 0.
void writeToStandardOutput(std::string_view bytes)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        throw StoreError(std::string("cannot write to standard output: ") + std::strerror(errno));
}

StoreLocation locationOf(const Options &options, const std::optional<std::string> &databasePassword)
{
    return {options.dataFolder, options.database, databasePassword};
}

// Runs beside a server on the same folder; writes nothing but the history
// to standard output.
int exportToStandardOutput(const Options &options, const std::optional<std::string> &databasePassword)
{
    try {
        exportRoom(locationOf(options, databasePassword), *options.exportRoom, writeToStandardOutput);
        // stdout is buffered, so the last bytes may fail only when flushed; without this check a
        // cut-off export could still return kOk.
        if (std::fflush(stdout) != 0)
            throw StoreError(std::string("cannot write to standard output: ") + std::strerror(errno));
    } catch (const NoSuchRoom &e) {
        return fail(kNoSuchRoom, e.what());
    } catch (const StoreError &e) {
        return fail(kCannotStore, e.what());
    }
    return kOk;
}

int migrate(const Options &options, const StoreLocation &target)
{
    try {
        // The source is the data folder alone, with no database and no password; the password from
        // the options belongs to the target.
        const auto copied = migrateStore(StoreLocation{options.dataFolder, {}, {}}, target);
        std::printf("migrated %lld rooms and %lld lines (%lld bytes) from %s; the database holds exactly these\n",
                    static_cast<long long>(copied.rooms), static_cast<long long>(copied.lines),
                    static_cast<long long>(copied.bytes), options.dataFolder.c_str());
        return kOk;
    } catch (const MigrationRefused &e) {
        // A refused migration and a StoreError that reaches the last handler both end with 6,
        // while a StoreUnavailable ends with 4, so a script can tell a store it could not use from
        // a migration that failed.
        return fail(kMigrationFailed, e.what());
    } catch (const StoreUnavailable &e) {
        return fail(kCannotStore, e.what());
    } catch (const StoreError &e) {
        return fail(kMigrationFailed, e.what());
    }
}

int backUp(const Options &options)
{
    try {
        backupDatabase(StoreLocation{options.dataFolder, {}, {}}, *options.backupFile);
    } catch (const StoreError &e) {
        return fail(kCannotStore, e.what());
    }
    // Goes to standard error, like the other confirmations of the admin commands except the one
    // from migrate.
    std::fprintf(stderr, "quillo-server: backed up %s to %s\n", options.dataFolder.c_str(),
                 options.backupFile->c_str());
    return kOk;
}

// The password on standard input's first line, without its line end.
std::optional<std::string> readPassword()
{
    std::string password;
    // A last line without a line end still counts: getline fails only when it read nothing. Input
    // that is closed at once gives nullopt.
    if (!std::getline(std::cin, password) && password.empty())
        return std::nullopt;
    // Input with CRLF line ends leaves the '\r' behind: "secret\r\n" arrives as "secret\r" and
    // becomes "secret". Only one is taken off.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    // Tested after the '\r' is gone, so a line holding nothing but a line end counts as empty in
    // either style.
    if (password.empty() || password.find('\0') != std::string::npos)
        return std::nullopt;
    return password;
}

// Runs beside any number of servers on the same store; they take the
// change at their next look at the accounts (every few seconds).
int accountCommand(const Options &options, const std::optional<std::string> &databasePassword)
{
    using Command = Options::AccountCommand;
    const std::string &name = options.accountName;
    // List takes no name, and ListModeration hands its name to the store as given; the commands
    // that act on one account must name it validly before anything is read or opened.
    if (options.accountCommand != Command::List && options.accountCommand != Command::ListModeration) {
        if (const auto problem = accountNameProblem(name))
            return fail(kUsage, "cannot use the account name \"" + name + "\": " + *problem);
    }
    std::string hash;
    // The password is read and hashed before the store is opened, so a missing password ends the
    // command without touching the store, and no store stays open during the hashing.
    if (options.accountCommand == Command::Add || options.accountCommand == Command::SetPassword) {
        auto password = readPassword();
        if (!password)
            return fail(kUsage, "give the password on the first line of standard input (not empty)");
        try {
            hash = hashPassword(*password);
        } catch (const std::runtime_error &e) {
            return fail(kCannotStore, e.what());
        }
        // A plain memset just before the string goes away may be optimised out; explicit_bzero is
        // not.
        explicit_bzero(password->data(), password->size());
    }
    try {
        const auto accounts = openAccountStore(locationOf(options, databasePassword),
                                               std::chrono::milliseconds(options.databaseTimeoutMs));
        // The changing commands report on standard error, while the two lists go to standard
        // output, where they can be piped. A false result from the store means that the name was
        // already there for Add and that it was missing for the others.
        switch (options.accountCommand) {
        case Command::Add:
            if (!accounts->add(name, hash))
                return fail(kNoSuchAccount, "the account \"" + name + "\" exists already");
            std::fprintf(stderr, "quillo-server: added the account %s\n", name.c_str());
            break;
        case Command::SetPassword:
            if (!accounts->setHash(name, hash))
                return fail(kNoSuchAccount, "there is no account \"" + name + "\"");
            std::fprintf(stderr, "quillo-server: set a new password for the account %s\n", name.c_str());
            break;
        case Command::Remove:
            if (!accounts->remove(name))
                return fail(kNoSuchAccount, "there is no account \"" + name + "\"");
            std::fprintf(stderr, "quillo-server: removed the account %s\n", name.c_str());
            break;
        case Command::List:
            for (const auto &account : accounts->snapshot().accounts)
                std::printf("%s %s\n", account.name.c_str(), std::string(roleName(account.role)).c_str());
            break;
        case Command::SetRole:
            // parseRole is dereferenced untested, so options.role must hold a role it accepts by
            // the time this command runs.
            if (!accounts->setRole(name, *parseRole(options.role), "console"))
                return fail(kNoSuchAccount, "there is no account \"" + name + "\"");
            std::fprintf(stderr, "quillo-server: the account %s is now a %s\n", name.c_str(), options.role.c_str());
            break;
        case Command::ListModeration:
            for (const auto &entry : accounts->moderation(name))
                std::printf("%s\n", moderationLine(entry).c_str());
            break;
        case Command::None:
            break;
        }
    } catch (const StoreError &e) {
        return fail(kCannotStore, e.what());
    }
    return kOk;
}

// The line on standard input's first line, as the transcript shows it.
int removeLineCommand(const Options &options, const std::optional<std::string> &databasePassword)
{
    std::string line;
    // An empty first line is passed on as the line to look for; only input that ends before any
    // byte is a usage error.
    if (!std::getline(std::cin, line) && line.empty())
        return fail(kUsage, "give the line to remove on the first line of standard input");
    // Removes what a CRLF line end leaves behind, since the text is looked up as it stands here.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    try {
        const auto removed = removeLine(locationOf(options, databasePassword), *options.removeLineRoom, line,
                                        std::chrono::milliseconds(options.databaseTimeoutMs));
        // An empty result means that the room exists but holds no such line. A missing room
        // arrives as NoSuchRoom instead; both end with 5.
        if (!removed)
            return fail(kNoSuchRoom, "no line of the room \"" + *options.removeLineRoom + "\" is that line");
        std::fprintf(stderr, "quillo-server: Line removed.\n");
    } catch (const NoSuchRoom &e) {
        return fail(kNoSuchRoom, e.what());
    } catch (const StoreError &e) {
        return fail(kCannotStore, e.what());
    }
    return kOk;
}

// Runs on the main thread, which serves no request: reading and parsing the
// files holds up nobody. A renewal that cannot be used leaves the server
// serving the pair it has.
void reloadTls(TlsCredentials *tls, LogWriter &log)
{
    // Null when the server runs without --tls-cert. SIGHUP is then only logged, and the server
    // keeps running.
    if (!tls) {
        log.write("quillo-server: SIGHUP: nothing to reload (no --tls-cert)");
        return;
    }
    try {
        tls->reload();
    } catch (const TlsError &e) {
        log.write(std::string("quillo-server: SIGHUP: kept the previous TLS certificate: ") + e.what());
        return;
    }
    // Kept in one variable so that the description and the expiry warning speak of the same pair.
    // An expired certificate is put to use all the same and only warned about.
    const auto pair = tls->current();
    log.write("quillo-server: SIGHUP: new connections get the TLS certificate " + pair->description());
    if (pair->expired())
        log.write("quillo-server: WARNING: that TLS certificate has expired");
    if (const auto warning = tls->keyFileWarning())
        log.write("quillo-server: WARNING: " + *warning);
}

// Every connection takes a descriptor: raises the open-file limit to fit
// the connection limit, as far as the hard limit allows, and else lowers
// the connection limit to what fits, saying so.
void fitOpenFileLimit(Options &options)
{
    constexpr rlim_t kSpare = 64; // the database, the log, the listening socket, libraries' own
    rlimit limit{};
    // With the limit unknown, the connection limit stays as configured.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // For 2000 connections this is 2064. With a soft limit of 1024 and a hard limit of 4096, the
    // soft limit is raised to 2064 and the connection limit stays.
    const rlim_t wanted = static_cast<rlim_t>(options.maxConnections) + kSpare;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        // The result of setrlimit is not looked at; reading the limit again shows what is really
        // in force, whether the call worked or not.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Still too low after the attempt. With a hard limit of 1024 and 2000 connections wanted, 1024
    // - 64 leaves 960, and the server goes on with that number.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        const unsigned fits = limit.rlim_cur > 2 * kSpare ? static_cast<unsigned>(limit.rlim_cur - kSpare) : 64;
        std::fprintf(stderr,
                     "quillo-server: the open-file limit (%llu) leaves room for %u connections, not %u: "
                     "serving at most %u (raise LimitNOFILE or ulimit -n)\n",
                     static_cast<unsigned long long>(limit.rlim_cur), fits, options.maxConnections, fits);
        options.maxConnections = fits;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Blocked before any thread starts, so that every thread inherits the
    // mask and only sigwait below receives the stop and reload signals.
    sigset_t handledSignals;
    sigemptyset(&handledSignals);
    sigaddset(&handledSignals, SIGINT);
    sigaddset(&handledSignals, SIGTERM);
    sigaddset(&handledSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
    // Writing to a peer that has closed then fails with EPIPE instead of ending the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // What the server and its admin commands create (the database and its
    // side files, a backup) holds password hashes: its owner's only.
    umask(0077);

    Options options;
    std::string pass;
    std::optional<std::string> databasePassword;
    try {
        options = parseOptions(argc, argv);
        if (options.help) {
            std::fputs(helpText().c_str(), stdout);
            return kOk;
        }
        // Loaded ahead of the commands because most of them open the store too. The room-creation
        // pass is loaded only once no command was asked for, so a command never fails over it.
        databasePassword = loadDatabasePassword(options);
        // The order of these tests decides when several commands are given: the first match runs
        // and the rest are ignored.
        if (options.exportRoom)
            return exportToStandardOutput(options, databasePassword);
        if (options.backupFile)
            return backUp(options);
        if (options.accountCommand != Options::AccountCommand::None)
            return accountCommand(options, databasePassword);
        if (options.removeLineRoom)
            return removeLineCommand(options, databasePassword);
        if (!options.migrateTo.empty())
            return migrate(options, StoreLocation{{}, options.migrateTo, databasePassword});
        pass = loadPass(options);
    } catch (const UsageError &e) {
        return fail(kUsage, e.what());
    }

    // Stays null for plain http. The daemon and reloadTls use the raw pointer, so this object must
    // outlive the daemon. A tlsCert must come with a tlsKey by now, as both are dereferenced.
    std::unique_ptr<TlsCredentials> tls;
    if (options.tlsCert) {
        try {
            tls = std::make_unique<TlsCredentials>(*options.tlsCert, *options.tlsKey);
        } catch (const TlsError &e) {
            return fail(kCannotUseTls, e.what());
        }
        std::fprintf(stderr, "quillo-server: serving https with the certificate %s\n",
                     tls->current()->description().c_str());
        if (tls->current()->expired())
            std::fprintf(stderr, "quillo-server: WARNING: that TLS certificate has expired\n");
        if (const auto warning = tls->keyFileWarning())
            std::fprintf(stderr, "quillo-server: WARNING: %s\n", warning->c_str());
    }

    // May lower maxConnections, so it runs before fillConnectionBudgets and before the daemon's
    // limits are copied; otherwise they would work with a number the process has no descriptors
    // for.
    fitOpenFileLimit(options);
    fillConnectionBudgets(options);

    // Opened before the store, so a port already in use ends the program with 3 before the
    // database is touched. Requests are served only after daemon.start().
    ListenSocket socket;
    try {
        socket = openListenSocket(options.host, options.port);
    } catch (const ListenError &e) {
        return fail(kCannotListen, e.what());
    }
    // Its thread starts here, which must come after the signals are blocked. It is declared before
    // the store, the logins, the service and the daemon, which all take log.sink(), so it is
    // destroyed after them and their last lines still get out.
    LogWriter log(STDERR_FILENO);
    std::unique_ptr<ServingStore> store;
    const std::chrono::milliseconds databaseTimeout(options.databaseTimeoutMs);
    try {
        store = openServingStore(
            locationOf(options, databasePassword),
            StoreSettings{options.transcriptWindow, options.windowMemory, log.sink(), databaseTimeout});
    } catch (const StoreError &e) {
        return fail(kCannotStore, e.what());
    }

    // Only a warning: the server starts anyway. On a loopback address the default pass raises
    // none.
    if (!socket.loopback && pass == kDefaultPass) {
        std::fprintf(stderr,
                     "quillo-server: WARNING: listening on %s, beyond this machine, with the default\n"
                     "quillo-server: WARNING: room-creation pass \"%s\": anyone who reaches the server can\n"
                     "quillo-server: WARNING: create rooms. Set %s or use --pass-file.\n",
                     socket.address.c_str(), kDefaultPass, kPassVariable);
    }

    // Roles, private rooms and mutes, with logins: read by requests, kept
    // current by the account check and by the writer, which changes them
    // on a connection of its own. Declared first: both outlive their users.
    TeamView team;
    std::unique_ptr<AccountStore> teamStore;
    std::unique_ptr<Authenticator> logins;
    if (options.requireLogin) {
        try {
            // Opened apart from the one given to the Authenticator below, which owns its own. The
            // raw pointer in TeamDesk refers to this one.
            teamStore = openAccountStore(locationOf(options, databasePassword), databaseTimeout);
            LoginSettings loginSettings;
            loginSettings.team = &team;
            loginSettings.maxWaitingLogins = options.maxWaitingLogins;
            loginSettings.strangerFailures = options.accountGuesses;
            loginSettings.knownLogins = options.knownLogins;
            logins = std::make_unique<Authenticator>(openAccountStore(locationOf(options, databasePassword),
                                                                      databaseTimeout),
                                                     loginSettings, log.sink());
        } catch (const StoreError &e) {
            return fail(kCannotStore, e.what());
        }
        if (!socket.loopback && !tls) {
            std::fprintf(stderr,
                         "quillo-server: WARNING: logins are required, but %s is beyond this machine and\n"
                         "quillo-server: WARNING: serves plain http: passwords would cross the network in\n"
                         "quillo-server: WARNING: clear. Give --tls-cert and --tls-key, or listen on\n"
                         "quillo-server: WARNING: loopback behind a proxy that ends TLS.\n",
                         socket.address.c_str());
        }
    }
    // Buckets idle long enough to be full again make room; beyond this many
    // busy ones a say is refused.
    constexpr std::size_t kSayBuckets = 100000;
    // Without logins the bound counts client addresses, and every client
    // behind a proxy or a NAT shares one: only when asked for.
    constexpr unsigned kLoginSayRate = 5;
    // An explicit rate wins, even 0, which turns the bound off with logins too. Without one it is
    // 5 with logins and 0 without, and at 0 sayBuckets stays null.
    const unsigned sayRate = options.sayRate.value_or(options.requireLogin ? kLoginSayRate : 0);
    std::unique_ptr<TokenBuckets> sayBuckets;
    if (sayRate > 0)
        sayBuckets = std::make_unique<TokenBuckets>(sayRate, options.sayBurst, kSayBuckets);

    StoreServiceSettings storeSettings;
    storeSettings.log = log.sink();
    storeSettings.writeWait = databaseTimeout;
    storeSettings.loadWait = std::chrono::milliseconds(options.loadTimeoutMs);
    storeSettings.waiting = RoomWaitersSettings{options.maxHeld, options.maxHeldPerAddress};
    // Without logins there is no teamStore, and the service's team setting keeps its default.
    if (teamStore)
        storeSettings.team = TeamDesk{teamStore.get(), &team};
    auto service = std::make_unique<StoreService>(store->chat(), storeSettings);
    // A held request of an account removed or given a new password wakes,
    // and has its login checked again.
    if (logins)
        logins->onAccountsChanged([&service](const std::vector<std::string> &accounts) {
            // The callback captures the unique_ptr by reference, so it may run only while service
            // holds an object; shutdown clears it before the reset.
            service->waiters().accountsChanged(accounts);
        });

    // Carries the limits by value but TLS, logins and buckets as raw pointers, null where the
    // feature is off. Their owners are declared before the daemon and so are destroyed after it.
    DaemonSettings limits;
    limits.threads = options.threads;
    limits.maxConnections = options.maxConnections;
    limits.maxPerAddress = options.maxPerAddress;
    limits.trustedProxies = options.trustedProxies;
    limits.idleTimeoutSeconds = options.idleTimeoutSeconds;
    limits.maxWaitingWrites = options.maxWaitingWrites;
    limits.maxWaitingLoads = options.maxWaitingLoads;
    limits.headerTimeoutSeconds = options.headerTimeoutSeconds;
    limits.keepAliveSeconds = options.keepAliveSeconds;
    limits.maxIncoming = options.maxIncoming;
    limits.maxReplying = options.maxReplying;
    limits.maxHoldSeconds = options.maxHoldSeconds;
    limits.tls = tls.get();
    limits.logins = logins.get();
    limits.sayBuckets = sayBuckets.get();
    std::unique_ptr<const WebPage> page;
    if (options.webPage)
        page = std::make_unique<const WebPage>(embeddedPageFiles());
    // page.get() is null when the web page is turned off. The page is owned here and must outlive
    // the daemon.
    ServiceSettings serviceSettings{pass, options.timestamps, options.requireLogin, page.get()};
    if (options.requireLogin)
        serviceSettings.team = &team;
    serviceSettings.muteMinute = std::chrono::milliseconds(options.muteMinuteMs);
    HttpDaemon daemon(*service, serviceSettings, limits, log.sink());
    try {
        // Hands the listening descriptor over to the daemon; socket.address stays usable for the
        // message below.
        daemon.start(std::move(socket.fd));
    } catch (const ListenError &e) {
        return fail(kCannotListen, e.what());
    }
    // Printed only after a successful start, so a script may wait for this line. The flush matters
    // when standard output is a pipe or a file, where the line would otherwise sit in the buffer.
    std::printf("listening on %s\n", socket.address.c_str());
    std::fflush(stdout);

    int signal = 0;
    for (;;) {
        // A SIGHUP that arrives during a reload stays pending and is taken on the next round;
        // several in that time count as one.
        sigwait(&handledSignals, &signal);
        if (signal != SIGHUP)
            break;
        reloadTls(tls.get(), log);
    }
    log.write(signal == SIGINT ? "quillo-server: stopping on SIGINT" : "quillo-server: stopping on SIGTERM");
    // The daemon stops first, while the service and the store its requests use are still there.
    // The account callback is cleared next, and only then may the service go.
    daemon.stop(std::chrono::seconds(3));
    if (logins)
        logins->onAccountsChanged(nullptr);
    // The service listens to the store: it goes first.
    service.reset();
    store.reset();
    return kOk;
}
