/*
 * Turns the command line, the environment and two secret files into the settings the server runs
 * with. Parsing starts from the defaults in Options, overwrites them option by option, and then
 * checks combinations that no single option can judge, so the order of options does not matter to
 * those checks. Connection budgets left at 0 get their values in a separate step, which has to run
 * before they are used. The two secrets are read by their own functions, which take the parsed
 * Options and open the files named there. Every mistake found here is thrown as a UsageError whose
 * text is meant for the person who typed the command.
 */
#include "app/options.h"

#include "store/accountstore.h"
#include "store/openstore.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

namespace quillo::server {

namespace {

// Reads the whole of `value` as a decimal number from `min` to `max`, both included. `option`
// serves only the error text, so callers pass the name the user typed. The numeric options all go
// through here, which keeps their messages alike.
unsigned parseCount(std::string_view option, std::string_view value, unsigned min, unsigned max)
{
    // from_chars leaves this untouched when it fails, so the error code has to be tested and the
    // number alone proves nothing.
    unsigned result = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
    // Each test catches something different: the error code an empty value, a sign, a leading
    // space or a number too big for unsigned such as 4294967296; the end pointer trailing text,
    // since "12x" parses as 12 and stops at the x; the last two the range. Without the end test
    // "10s" would pass as 10.
    if (error != std::errc() || end != value.data() + value.size() || result < min || result > max)
        throw UsageError(std::string(option) + " wants a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not \"" + std::string(value) + "\"");
    return result;
}

// Splits HOST:PORT and stores both halves in `options`. The host is not resolved or checked here
// beyond being present before the colon; only the port is validated.
void parseListen(std::string_view value, Options &options)
{
    // The last colon is the separator, because an IPv6 host has colons of its own: "[::1]:8040"
    // splits into "[::1]" and "8040".
    const auto colon = value.rfind(':');
    // A colon at position 0 means the host is missing, as in ":8040", and is refused like a value
    // without a colon.
    if (colon == std::string_view::npos || colon == 0)
        throw UsageError("--listen wants HOST:PORT, not \"" + std::string(value) + "\"");
    std::string_view host = value.substr(0, colon);
    // The brackets only keep an IPv6 address apart from the port, so they are dropped: "[::1]" is
    // stored as "::1". The size test comes first because front() and back() on an empty view are
    // undefined.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    options.host = std::string(host);
    // The upper bound of 65535 is what makes the narrowing cast lossless; 0 is let through because
    // it asks for a free port. An empty port, as in "localhost:", fails in parseCount.
    options.port = static_cast<std::uint16_t>(parseCount("--listen PORT", value.substr(colon + 1), 0, 65535));
}

} // namespace

// Walks argv once, left to right, then checks the combination rules on the result. A repeated
// option overwrites its earlier value, except that --trusted-proxy collects addresses and a second
// account command is an error. Nothing stops at --help: the remaining arguments and the final
// checks can still throw.
Options parseOptions(int argc, char **argv)
{
    Options options;
    // Set before the loop so that --data can replace it.
    options.dataFolder = defaultDataFolder();
    for (int i = 1; i < argc; ++i) {
        // These views point into argv, which outlives the call. Whatever is kept in `options` is
        // copied into a string, path or number, so the result does not depend on argv.
        std::string_view arg = argv[i];
        std::string_view value;
        bool hasValue = false;
        // Accepts "--name=value" beside "--name value". The split is at the first '=', so a value
        // may contain more of them: "--database=host=db dbname=chat" gives the value "host=db
        // dbname=chat". Arguments without the two dashes are left whole and end up as unknown
        // options.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        // Yields the option's value from either spelling. In the two-argument spelling it moves
        // `i` past the value, so a branch must call it exactly once per value; a second call would
        // swallow the next option.
        const auto takeValue = [&]() -> std::string_view {
            if (hasValue)
                return value;
            // Guards the read of argv[i + 1]: an option that needs a value may be the last
            // argument.
            if (i + 1 >= argc)
                throw UsageError(std::string(arg) + " needs a value");
            return argv[++i];
        };
        // Flags call this so that "--timestamps=no" is refused instead of silently switching the
        // timestamps on.
        const auto noValue = [&] {
            if (hasValue)
                throw UsageError(std::string(arg) + " takes no value");
        };

        if (arg == "--help" || arg == "-h") {
            noValue();
            options.help = true;
        } else if (arg == "--timestamps") {
            noValue();
            options.timestamps = true;
        } else if (arg == "--no-web-page") {
            noValue();
            options.webPage = false;
        } else if (arg == "--listen") {
            parseListen(takeValue(), options);
        } else if (arg == "--data") {
            // An empty folder is refused here, because a script with an unset variable could
            // easily pass one as --data "".
            const auto folder = takeValue();
            if (folder.empty())
                throw UsageError("--data needs a folder");
            options.dataFolder = std::string(folder);
        } else if (arg == "--database") {
            // An empty string counts as not given: the checks after the loop skip it, and the data
            // folder stays in use.
            options.database = std::string(takeValue());
        } else if (arg == "--database-password-file") {
            options.databasePasswordFile = std::string(takeValue());
        } else if (arg == "--migrate-to") {
            options.migrateTo = std::string(takeValue());
        } else if (arg == "--pass-file") {
            options.passFile = std::string(takeValue());
        } else if (arg == "--tls-cert" || arg == "--tls-key") {
            // One branch serves both options, and `arg` picks the field at the end. That each has
            // its partner can only be checked after the loop, since either may come first.
            const auto file = takeValue();
            if (file.empty())
                throw UsageError(std::string(arg) + " needs a file");
            (arg == "--tls-cert" ? options.tlsCert : options.tlsKey) = std::string(file);
        } else if (arg == "--trusted-proxy") {
            // Each use adds one address to the set. add() reports whether it could take the text,
            // and a refusal becomes a usage error rather than a proxy that is quietly ignored.
            const auto address = takeValue();
            if (!options.trustedProxies.add(address))
                throw UsageError("--trusted-proxy wants a numeric IP address, not \"" + std::string(address) + "\"");
        } else if (arg == "--require-login") {
            noValue();
            options.requireLogin = true;
        } else if (arg == "--max-waiting-logins") {
            options.maxWaitingLogins = parseCount(arg, takeValue(), 1, 100000);
        } else if (arg == "--account-guesses") {
            options.accountGuesses = parseCount(arg, takeValue(), 1, 100000);
        } else if (arg == "--known-logins") {
            options.knownLogins = parseCount(arg, takeValue(), 1, 10000000);
        } else if (arg == "--say-rate") {
            // The field is an optional, so a given 0 (no bound) stays distinct from the option
            // being absent, where the default depends on whether logins are required. This is why
            // the range starts at 0.
            options.sayRate = parseCount(arg, takeValue(), 0, 100000);
        } else if (arg == "--say-burst") {
            // Starts at 1, unlike the rate: a burst of 0 is not accepted as a way to say "no
            // bound".
            options.sayBurst = parseCount(arg, takeValue(), 1, 100000);
        } else if (arg == "--add-account" || arg == "--set-password" || arg == "--remove-account") {
            // A single field holds the account command, so a second one would overwrite the first
            // and its name. The test runs before anything is stored, and also catches the same
            // command given twice.
            if (options.accountCommand != Options::AccountCommand::None)
                throw UsageError("give one account command at a time");
            // The enclosing condition admits three names only, so the last alternative can be
            // nothing but --remove-account. A fourth name added to that condition needs its own
            // case here.
            options.accountCommand = arg == "--add-account"    ? Options::AccountCommand::Add
                                     : arg == "--set-password" ? Options::AccountCommand::SetPassword
                                                               : Options::AccountCommand::Remove;
            options.accountName = std::string(takeValue());
        } else if (arg == "--list-accounts") {
            noValue();
            if (options.accountCommand != Options::AccountCommand::None)
                throw UsageError("give one account command at a time");
            options.accountCommand = Options::AccountCommand::List;
        } else if (arg == "--set-role") {
            if (options.accountCommand != Options::AccountCommand::None)
                throw UsageError("give one account command at a time");
            options.accountCommand = Options::AccountCommand::SetRole;
            options.accountName = std::string(takeValue());
            // The role is a second value, which takeValue() cannot fetch when the name came after
            // '='. By now `i` stands on the name, or on the option itself for "--set-role=bob", so
            // the role is the next argument in both spellings. For "--set-role bob admin" at index
            // 1, `i` goes to 2 for bob and to 3 for admin.
            if (i + 1 >= argc)
                throw UsageError("--set-role needs a name and a role: member, moderator or admin");
            // Kept as text; parseRole() below is used only to refuse unknown names before any
            // store is opened.
            options.role = argv[++i];
            if (!parseRole(options.role))
                throw UsageError("--set-role wants member, moderator or admin, not \"" + options.role + "\"");
        } else if (arg == "--list-moderation") {
            if (options.accountCommand != Options::AccountCommand::None)
                throw UsageError("give one account command at a time");
            // takeValue() does not fit here because it insists on a value. "--list-moderation ops"
            // and "--list-moderation=ops" both set the room, while in "--list-moderation --data
            // DIR" the next argument is left for the loop and the name stays empty, which stands
            // for all rooms.
            options.accountCommand = Options::AccountCommand::ListModeration;
            // The room is optional: the next argument, unless it is an option.
            if (hasValue)
                options.accountName = std::string(value);
            else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--"))
                options.accountName = argv[++i];
        } else if (arg == "--remove-line") {
            // Holds just the room. The line to remove is read from standard input, which keeps it
            // out of the argument list.
            options.removeLineRoom = std::string(takeValue());
        } else if (arg == "--mute-minute") {
            // The upper end equals the default of 60000, so this option can shorten a mute's
            // minute but not stretch it.
            options.muteMinuteMs = parseCount(arg, takeValue(), 1, 60000);
        } else if (arg == "--threads") {
            // The lowest accepted count is 1, which leaves 0 free to mean "not given" until the
            // end of this function.
            options.threads = parseCount(arg, takeValue(), 1, 256);
        } else if (arg == "--max-connections") {
            options.maxConnections = parseCount(arg, takeValue(), 1, 1000000);
        } else if (arg == "--max-per-address") {
            options.maxPerAddress = parseCount(arg, takeValue(), 1, 100000);
        } else if (arg == "--idle-timeout") {
            options.idleTimeoutSeconds = parseCount(arg, takeValue(), 1, 3600);
        } else if (arg == "--database-timeout") {
            options.databaseTimeoutMs = parseCount(arg, takeValue(), 50, 600000);
        } else if (arg == "--max-waiting-writes") {
            // Zero is refused for this and the other budgets that depend on --max-connections,
            // because a 0 in the field means "not given" and would be replaced by the computed
            // share.
            options.maxWaitingWrites = parseCount(arg, takeValue(), 1, 100000);
        } else if (arg == "--max-waiting-loads") {
            options.maxWaitingLoads = parseCount(arg, takeValue(), 1, 100000);
        } else if (arg == "--load-timeout") {
            options.loadTimeoutMs = parseCount(arg, takeValue(), 10, 600000);
        } else if (arg == "--header-timeout") {
            options.headerTimeoutSeconds = parseCount(arg, takeValue(), 1, 3600);
        } else if (arg == "--keep-alive-timeout") {
            options.keepAliveSeconds = parseCount(arg, takeValue(), 1, 3600);
        } else if (arg == "--max-incoming") {
            options.maxIncoming = parseCount(arg, takeValue(), 1, 1000000);
        } else if (arg == "--max-replying") {
            options.maxReplying = parseCount(arg, takeValue(), 1, 1000000);
        } else if (arg == "--max-hold") {
            // Zero is a real setting here, not a marker: it turns waiting for changes off.
            options.maxHoldSeconds = parseCount(arg, takeValue(), 0, 3600);
        } else if (arg == "--max-held") {
            options.maxHeld = parseCount(arg, takeValue(), 1, 1000000);
        } else if (arg == "--max-held-per-address") {
            options.maxHeldPerAddress = parseCount(arg, takeValue(), 1, 1000000);
        } else if (arg == "--transcript-window") {
            // Zero asks for the whole history. The top of the range is 1 GiB, 1073741824 bytes,
            // which still fits in unsigned.
            options.transcriptWindow = parseCount(arg, takeValue(), 0, 1u << 30);
        } else if (arg == "--window-memory") {
            // The option counts mebibytes and the field bytes, so 64 becomes 67108864. The cast
            // comes before the multiplication because 4096 MiB is already 2 to the 32nd bytes, too
            // much for a 32-bit unsigned.
            options.windowMemory = static_cast<std::size_t>(parseCount(arg, takeValue(), 0, 1u << 20)) * 1024 * 1024;
        } else if (arg == "--export") {
            options.exportRoom = std::string(takeValue());
        } else if (arg == "--backup") {
            const auto file = takeValue();
            if (file.empty())
                throw UsageError("--backup needs a file");
            options.backupFile = std::string(file);
        } else {
            // Prints argv[i] rather than `arg`, so the message shows the argument as typed,
            // including any "=value" part. No branch took a value on the way here, so `i` still
            // points at it.
            throw UsageError("unknown option \"" + std::string(argv[i]) + "\"");
        }
    }
    // From here on the checks concern pairs of options and need the finished result of the loop.
    if (options.exportRoom && options.backupFile)
        throw UsageError("--export and --backup are separate runs: give one of them");
    // The connection strings are checked now, so a malformed one is reported as a command line
    // mistake and not later as a database failure. Pointers avoid copying the strings, and an
    // empty one is skipped because it means the option was not used.
    for (const std::string *conninfo : {&options.database, &options.migrateTo}) {
        if (const auto problem = conninfo->empty() ? std::nullopt : databaseProblem(*conninfo))
            throw UsageError(*problem);
    }
    if (!options.database.empty() && !options.migrateTo.empty())
        throw UsageError("--migrate-to copies the data folder into a database; it does not go with --database");
    if (!options.database.empty() && options.backupFile)
        throw UsageError("--backup copies the data folder's database; back up PostgreSQL with pg_dump");
    // Comparing the two has_value() results is true exactly when one of them is given without the
    // other.
    if (options.tlsCert.has_value() != options.tlsKey.has_value())
        throw UsageError("--tls-cert and --tls-key go together: give both, or neither for plain http");
    // hardware_concurrency() may return 0 when the processor count is unknown, and the server
    // needs at least one worker, hence the lower bound of 1.
    if (options.threads == 0)
        options.threads = std::max(1u, std::thread::hardware_concurrency());
    return options;
}

// Only fields still at 0 are filled, so a budget given on the command line stays as it is and a
// second call changes nothing. With the default of 10000 connections the shares are 1000 writes,
// 250 loads, 2500 incoming, 1000 replying and 4000 held. The lower bound of 1 matters for small
// limits: with 20 connections, 20 / 40 is 0, which would leave no room for a single load.
void fillConnectionBudgets(Options &options)
{
    // Each kind of connection gets its own share of the connections, and
    // together they leave about a fifth for polls answered from memory.
    if (options.maxWaitingWrites == 0)
        options.maxWaitingWrites = std::max(1u, options.maxConnections / 10);
    if (options.maxWaitingLoads == 0)
        options.maxWaitingLoads = std::max(1u, options.maxConnections / 40);
    if (options.maxIncoming == 0)
        options.maxIncoming = std::max(1u, options.maxConnections / 4);
    if (options.maxReplying == 0)
        options.maxReplying = std::max(1u, options.maxConnections / 10);
    // Divides before multiplying, so the product cannot overflow, and rounds down to a multiple of
    // two: 13 connections give 13 / 5 * 2 = 4.
    if (options.maxHeld == 0)
        options.maxHeld = std::max(1u, options.maxConnections / 5 * 2);
}

// Returns one string built from adjacent literals. The defaults and limits in it are typed by
// hand, not taken from Options or parseOptions, so a change to a default, a range or an option's
// name has to be made here as well.
std::string helpText()
{
    return "Usage: quillo-server [OPTION]...\n"
           "The Quillo chat server: serves the room list, the transcripts, says and new rooms\n"
           "over HTTP, and keeps them in an SQLite database or in PostgreSQL.\n"
           "\n"
           "  --listen HOST:PORT     address to listen on (default 127.0.0.1:8040); PORT 0\n"
           "                         picks a free port. Once ready the server prints\n"
           "                         \"listening on HOST:PORT\" on standard output.\n"
           "  --data DIR             data folder, created if missing (default\n"
           "                         $XDG_DATA_HOME/quillo-server, else\n"
           "                         ~/.local/share/quillo-server)\n"
           "  --database CONNINFO    keep the rooms in PostgreSQL instead of the data folder,\n"
           "                         e.g. postgresql://quillo@db.example/quillo; any number\n"
           "                         of servers can share one database\n"
           "  --database-password-file FILE\n"
           "                         read the database password from the first line of FILE\n"
           "                         (else libpq uses PGPASSWORD or PGPASSFILE)\n"
           "  --migrate-to CONNINFO  copy the data folder's rooms and lines into an empty\n"
           "                         PostgreSQL database, check the count, and exit\n"
           "  --pass-file FILE       read the room-creation pass from the first line of FILE\n"
           "  --tls-cert FILE        serve https: the certificate (PEM), followed by any\n"
           "                         intermediate certificates; needs --tls-key\n"
           "  --tls-key FILE         the certificate's private key (PEM, not encrypted); keep\n"
           "                         it readable by its owner only. TLS 1.2 and 1.3 only.\n"
           "                         SIGHUP reads both files again: a renewed certificate\n"
           "                         serves new connections, open ones keep theirs.\n"
           "  --trusted-proxy ADDR   a reverse proxy at ADDR (a numeric address; repeat the\n"
           "                         option for several): a request from it counts as coming\n"
           "                         from the last address in its X-Forwarded-For header\n"
           "  --require-login        every request must carry the credentials of an account\n"
           "                         (HTTP Basic); says are stored under the account's name\n"
           "  --max-waiting-logins N password checks waiting at once, at most (default 200),\n"
           "                         and as many again from addresses that logged in to\n"
           "                         their account before; more logins are answered 503\n"
           "  --account-guesses N    failed logins a minute at one account, in all, from\n"
           "                         addresses that never logged in to it, at most (default\n"
           "                         30); then those addresses get 429 for that account\n"
           "  --known-logins N       (account, address) pairs remembered as having logged in,\n"
           "                         at most (default 10000); the used longest ago go first\n"
           "  --say-rate N           says per second allowed per account (default 5 with\n"
           "                         --require-login); without logins, per client address\n"
           "                         when given (default: no bound); 0: no bound. Beyond\n"
           "                         it a say gets 429\n"
           "  --say-burst N          says allowed at once before --say-rate applies\n"
           "                         (default 20)\n"
           "  --add-account NAME     add an account, its password read from the first line\n"
           "                         of standard input, and exit\n"
           "  --set-password NAME    give an account a new password, read the same way, and exit\n"
           "  --remove-account NAME  remove an account and exit\n"
           "  --list-accounts        list the accounts, \"NAME ROLE\" a line, and exit\n"
           "  --set-role NAME ROLE   give an account the role member (the default for new\n"
           "                         accounts), moderator (removes lines, mutes, removes\n"
           "                         others from private rooms) or admin (also sees and reads\n"
           "                         every private room), and exit\n"
           "  --list-moderation [ROOM]\n"
           "                         print the audit trail (role changes, removed lines,\n"
           "                         mutes, membership changes: when, who, what), of one\n"
           "                         room or of all, and exit. The account commands take\n"
           "                         --data or --database and work beside running servers,\n"
           "                         which take the change within 10 seconds.\n"
           "  --remove-line ROOM     replace the newest line of ROOM equal to standard\n"
           "                         input's first line by \"[line removed by console]\", its\n"
           "                         text overwritten in the store, and exit; works beside\n"
           "                         running servers and without --require-login\n"
           "  --mute-minute MS       how long a minute of mute.php's minutes lasts (default\n"
           "                         60000); for tests only\n"
           "  --timestamps           prefix each said line with the local time as \"[HH:MM] \"\n"
           "  --no-web-page          do not serve the browser client at / (its files live\n"
           "                         under /web/)\n"
           "  --threads N            worker threads (default: one per processor)\n"
           "  --max-connections N    open connections at most (default 10000); the server\n"
           "                         raises its open-file limit to fit\n"
           "  --max-per-address N    open connections from one address at most (default 100)\n"
           "  --idle-timeout SECONDS close a connection silent this long within a request,\n"
           "                         e.g. a client that does not read its reply (default 15)\n"
           "  --header-timeout SECONDS\n"
           "                         close a connection whose request line and headers have\n"
           "                         not all arrived this long after it opened, or after the\n"
           "                         request's first byte on a kept connection (default 10)\n"
           "  --keep-alive-timeout SECONDS\n"
           "                         close a kept connection that sends no new request this\n"
           "                         long after its previous reply (default 30); keep a\n"
           "                         pooling proxy's idle time for its connections below it\n"
           "  --max-incoming N       connections still sending their headers at once, at\n"
           "                         most (default: a quarter of --max-connections); past it\n"
           "                         the oldest of the address with the most is closed\n"
           "  --max-replying N       connections still being sent a reply at once, at most\n"
           "                         (default: a tenth of --max-connections); past it the\n"
           "                         one being sent its reply longest (a client that does\n"
           "                         not read) is closed\n"
           "  --database-timeout MS  give up on a database that does not answer within MS\n"
           "                         milliseconds (default 5000): a say or new room waiting\n"
           "                         on it is answered 503 within about twice that\n"
           "  --max-waiting-writes N says and new rooms waiting for the database at once, at\n"
           "                         most (default: a tenth of --max-connections); more are\n"
           "                         answered 503 at once, so that polls find room\n"
           "  --max-waiting-loads N  polls waiting for their room's window to be read from\n"
           "                         the database at once, at most (default: a fortieth of\n"
           "                         --max-connections); more are answered 503 at once\n"
           "  --load-timeout MS      a poll waits at most MS milliseconds for its room's\n"
           "                         window to be read (default 5000), then gets 503\n"
           "  --max-hold SECONDS     the longest a transcript request with If-None-Match and\n"
           "                         \"Prefer: wait=N\" waits for the room to change before\n"
           "                         its 304 (default 50); transcript replies say it in the\n"
           "                         header Quillo-Hold. 0: no request waits\n"
           "  --max-held N           requests waiting for a change at once, at most (default:\n"
           "                         two fifths of --max-connections); more are answered at\n"
           "                         once, as plain polls\n"
           "  --max-held-per-address N\n"
           "                         the same from one client address (default 100)\n"
           "  --transcript-window BYTES\n"
           "                         a transcript reply holds the room's newest whole lines,\n"
           "                         at most BYTES (default 262144); a longer line is sent\n"
           "                         alone; 0 sends the whole history. Nothing is deleted.\n"
           "  --window-memory MIB    keep the rooms' transcript windows within about MIB\n"
           "                         mebibytes of memory (default 64): the rooms polled\n"
           "                         longest ago are read again from the database when\n"
           "                         next asked for; 0: no bound\n"
           "  --export ROOM          write ROOM's whole history from the data folder (or the\n"
           "                         --database) to standard output and exit; works beside\n"
           "                         a running server\n"
           "  --backup FILE          write a consistent copy of the database to FILE and\n"
           "                         exit; works beside a running server\n"
           "  -h, --help             show this help and exit\n"
           "\n"
           "The room-creation pass comes from --pass-file, else from the environment\n"
           "variable QUILLO_NEWROOM_PASS, else it is \"vasko\", the client's default.\n"
           "Each request is logged on standard error (the pass masked; with --require-login\n"
           "also the account, never a password). A 401 carries the challenge\n"
           "WWW-Authenticate: Basic realm=\"Quillo\", charset=\"UTF-8\", except for a request\n"
           "with the header X-Requested-With: quillo-web (the web page asks itself). Five\n"
           "failed logins a minute per client address, and per account from one address,\n"
           "are allowed; then 429 with Retry-After. An address that logged in to an\n"
           "account before answers for its own failures at that account only.\n"
           "SIGINT or SIGTERM stops the server cleanly; SIGHUP reloads the TLS certificate\n"
           "and key.\n"
           "\n"
           "Exit status: 0 after a clean stop (or a finished export or backup), 2 for a\n"
           "wrong command line or pass setting, 3 when the address cannot be listened on,\n"
           "4 when the data folder or database cannot be used (or the backup cannot be\n"
           "written) or the TLS certificate or key is missing, unreadable or mismatched,\n"
           "5 when the room to export does not exist, 6 when a migration found the target\n"
           "database not empty or the copy incomplete, 7 when the account to add exists\n"
           "already or the account to change or remove does not exist.\n";
}

// Picks the first usable base folder. A variable that is set but empty counts as unset, since it
// would otherwise yield a path relative to the working directory. Nothing is created or checked
// here.
std::filesystem::path defaultDataFolder()
{
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "quillo-server";
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local/share/quillo-server";
    // With neither variable usable, this relative path puts the data under the working directory.
    return "quillo-server-data";
}

// Keeps "no file given" apart from "file without a password": the first returns nullopt, the
// second throws, so a broken file never leads to a silent fallback to libpq's own sources.
std::optional<std::string> loadDatabasePassword(const Options &options)
{
    if (!options.databasePasswordFile)
        return std::nullopt;
    std::ifstream file(*options.databasePasswordFile, std::ios::binary);
    std::string password;
    if (!file)
        throw UsageError("cannot read the database password file " + options.databasePasswordFile->string());
    // Reads up to the first newline and drops it; later lines are ignored. On an empty file the
    // read fails and leaves the string empty, which the test below turns into an error.
    std::getline(file, password);
    // The file is opened in binary mode, so a line ending in CR LF still has its CR after getline.
    // One is removed; spaces are kept as part of the password.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        throw UsageError("the database password file " + options.databasePasswordFile->string() +
                         " holds no password on its first line");
    return password;
}

// Tries the three sources in order and stops at the first one present. A source that is present
// but unusable throws instead of passing on to the next, so a mistake in the file or the
// environment cannot quietly select the default pass.
std::string loadPass(const Options &options)
{
    std::string pass;
    if (options.passFile) {
        std::ifstream file(*options.passFile, std::ios::binary);
        if (!file)
            throw UsageError("cannot read the pass file " + options.passFile->string());
        std::getline(file, pass);
        // Same treatment of CR LF files as for the database password: "abc\r\n" gives "abc".
        if (!pass.empty() && pass.back() == '\r')
            pass.pop_back();
        if (pass.empty())
            throw UsageError("the pass file " + options.passFile->string() + " holds no pass on its first line");
    } else if (const char *fromEnvironment = std::getenv(kPassVariable)) {
        // Reached only without a pass file, so an empty variable does no harm when --pass-file is
        // given. The text is used whole, with no trimming at a line end.
        pass = fromEnvironment;
        if (pass.empty())
            throw UsageError(std::string(kPassVariable) + " is set but empty");
    } else {
        pass = kDefaultPass;
    }
    return pass;
}

} // namespace quillo::server
