/*
 * Runs the real server against a PostgreSQL cluster that fails in two ways, and checks that the
 * replies to says agree with what the database holds afterwards. One test stops the cluster's
 * processes with SIGSTOP, so that writes run into their bound while polls must go on, then wakes
 * them; the fixture wakes them too if the test ends early. The other leads the server's
 * connections through a local proxy that drops the database's answer to a chosen insert, and
 * expects a 200 and a single copy of the line. Both read the stored lines over a connection of
 * their own, past the server.
 */
#include "eventually.h"
#include "httpclient.h"
#include "pgcase.h"
#include "pgcluster.h"
#include "serverprocess.h"

#include "store/pg/pgconn.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace quillo::server;
using namespace quillo::server::test;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLineNotStored =
    "The server cannot reach its database just now. The line was not stored; please say it again shortly.";
// Kept apart from the text above because the frozen-database test lets a line turn up later only
// if its reply was this one.
constexpr std::string_view kLineMayBeStored =
    "The server cannot reach its database just now. The line may or may not have been stored; please look at "
    "the transcript before saying it again.";

// Keeps duplicates and the order of ids, so comparing the result with the lines said shows a lost,
// doubled or reordered line.
std::vector<std::string> storedLines(const std::string &database)
{
    const PgConnection connection = pgConnect({database, pgcluster::password()});
    const PgResult result = pgExec(connection.get(), "SELECT text FROM lines ORDER BY id");
    std::vector<std::string> texts;
    for (int row = 0; row < PQntuples(result.get()); ++row)
        texts.emplace_back(bytesAt(result.get(), row, 0));
    return texts;
}

std::filesystem::path clusterFolder()
{
    const char *folder = std::getenv("QUILLO_TEST_PGCLUSTER");
    return folder ? folder : "";
}

// The cluster's processes: the postmaster and every process it started.
std::vector<pid_t> clusterProcesses()
{
    // The first line of postmaster.pid is the postmaster's process id, which is all that is read
    // here.
    std::ifstream pidFile(clusterFolder() / "data" / "postmaster.pid");
    pid_t postmaster = 0;
    pidFile >> postmaster;
    std::vector<pid_t> found{postmaster};
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // "pid (name) state ppid ...": the name may hold spaces, so read after its ')'.
        const auto close = text.rfind(')');
        // Entries of /proc that are not processes, and processes that ended meanwhile, give an
        // empty text and are skipped here.
        if (close == std::string::npos)
            continue;
        char state = 0;
        pid_t parent = 0;
        // For "4242 (postgres) S 4200 ..." this reads 'S' and 4200, and 4242 is kept if the
        // postmaster is 4200. The folder name is turned into a number only after such a match.
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == postmaster)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// A TCP proxy in front of the cluster's Unix socket that can cut a
// connection just after the database answered a commit of lines, before the
// answer reaches the server: the commit took place, and the server cannot
// know it from that connection.
class CuttingProxy {
public:
    explicit CuttingProxy(std::filesystem::path socketPath) : socketPath_(std::move(socketPath))
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 lets the kernel pick a free port, which getsockname then reads back for port().
        if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 16) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("the proxy cannot listen");
        port_ = ntohs(address.sin_port);
        // Started last, since the loop needs a listening socket and a throw above must not leave a
        // running thread behind.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~CuttingProxy()
    {
        // The order matters: shutdown wakes the blocked accept4, and joining the acceptor first
        // means pumps_ can no longer grow while its threads are joined. Those see stop_ within one
        // poll timeout.
        stop_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptor_.join();
        for (auto &pump : pumps_)
            pump.join();
        ::close(listenFd_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Works once per call, for whichever connection carries the next insert of lines.
    void cutAfterNextCommitOfLines() { armed_ = true; }
    [[nodiscard]] int cuts() const { return cuts_; }

private:
    void acceptLoop()
    {
        while (!stop_) {
            const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            pumps_.emplace_back([this, client] { pump(client); });
        }
    }

    // A Bind message ('B', its length, an unnamed portal) of the server's
    // prepared insert of lines: the run of a commit of lines.
    static bool bindsInsertOfLines(std::string_view bytes)
    {
        // The length is given because the text starts with a zero byte, at which a plain C string
        // would end. It counts 19 letters and underscores and the zero byte on either side.
        constexpr std::string_view portalAndName{"\0quillo_insert_lines\0", 21};
        const auto at = bytes.find(portalAndName);
        // The type byte and a four-byte length come before the portal name, so a message at the
        // start of the buffer has 'B' at 0 and the match at 5.
        return at != std::string_view::npos && at >= 5 && bytes[at - 5] == 'B';
    }

    // Copies both directions of one connection on a single thread, and owns `client`, which it
    // closes at the end.
    void pump(int client)
    {
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath_.c_str());
        if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            bool cutting = false;
            char buffer[65536];
            while (!stop_) {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                // The timeout of 100 ms makes an idle connection look at stop_ again.
                if (::poll(fds, 2, 100) <= 0)
                    continue;
                if (fds[0].revents) {
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    // The flag is taken only when the bytes match, so other traffic does not use
                    // it up, and the exchange lets just one connection have it.
                    if (bindsInsertOfLines(std::string_view(buffer, static_cast<std::size_t>(n))) &&
                        armed_.exchange(false))
                        cutting = true;
                    if (::write(server, buffer, n) != n)
                        break;
                }
                if (fds[1].revents) {
                    const ssize_t n = ::read(server, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    // The database answers only once the commit is done.
                    if (cutting) {
                        // Counted before the sockets close, so the count is already right when the
                        // server notices the cut.
                        ++cuts_;
                        break;
                    }
                    if (::write(client, buffer, n) != n)
                        break;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    const std::filesystem::path socketPath_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<int> cuts_{0};
    std::thread acceptor_;
    // Touched only by the acceptor thread until the destructor has joined it, so it needs no lock.
    std::vector<std::thread> pumps_;
};

class PgStall : public PgCase {
protected:
    void TearDown() override
    {
        // A test that froze the cluster must not leave it frozen for the next.
        if (frozen)
            signalCluster(SIGCONT);
    }
    // Looks the processes up anew on each call; stopped children still have the postmaster as
    // their parent, so SIGCONT finds them again.
    void signalCluster(int signal)
    {
        for (const pid_t pid : clusterProcesses())
            ::kill(pid, signal);
        frozen = signal == SIGSTOP;
    }
    std::unique_ptr<ServerProcess> startServer(const std::string &conninfo, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--database", conninfo};
        args.insert(args.end(), extra.begin(), extra.end());
        // The password goes through PGPASSWORD, which libpq reads, so the connection strings built
        // here can leave it out.
        return std::make_unique<ServerProcess>(unused.path(), args, Environment{{"PGPASSWORD", pgcluster::password()}});
    }
    static std::vector<std::string> transcript(const ServerProcess &server)
    {
        return linesOf(get(server.port(), "/lobby.txt?random=1").body);
    }

    bool frozen = false;
    TempFolder unused;
};

// A hung database (its processes stopped, as a hung host or a path that
// drops packets looks) once held every pool thread, and polls hung for 30 s.
TEST_F(PgStall, FrozenDatabaseRefusesWritesInTheirBoundWhilePollsGoOn)
{
    constexpr auto bound = 2000ms;
    const auto server = startServer(database, {"--database-timeout", std::to_string(bound.count())});
    ASSERT_EQ(get(server->port(), "/talk.php?room=lobby&text=before").status, 200);

    signalCluster(SIGSTOP);
    std::vector<std::future<Timed>> says;
    for (int i = 0; i < 3; ++i)
        says.push_back(sendAsync(server->port(), "/talk.php?room=lobby&text=frozen+" + std::to_string(i)));
    auto room = sendAsync(server->port(), "/newroom.php?pass=vasko&name=frozen");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(transcript(*server), std::vector<std::string>{"before"});
        EXPECT_EQ(get(server->port(), "/rooms.txt").body, "lobby\r\n");
        // Zero wait only asks whether the first say is still open: the polls must be answered
        // while it hangs.
        EXPECT_EQ(says.front().wait_for(0s), std::future_status::timeout) << "a write was answered before a poll";
    }

    // A commit cut off by the bound is settled within the bound again
    // (connecting), behind which the others wait at most their own bound.
    std::set<std::string> maybeStored;
    for (int i = 0; i < 3; ++i) {
        const Timed timed = says[i].get();
        EXPECT_EQ(timed.reply.status, 503);
        EXPECT_TRUE(timed.reply.body == kLineNotStored || timed.reply.body == kLineMayBeStored) << timed.reply.body;
        if (timed.reply.body == kLineMayBeStored)
            maybeStored.insert("frozen " + std::to_string(i));
        // With the bound of 2 s this allows 9 s: three bounds and 3 s of slack.
        EXPECT_LT(timed.took, 3 * bound + 3s);
    }
    const Timed refusedRoom = room.get();
    EXPECT_EQ(refusedRoom.reply.status, 503);
    EXPECT_LT(refusedRoom.took, 3 * bound + 3s);

    signalCluster(SIGCONT);
    EXPECT_TRUE(eventually([&] { return get(server->port(), "/talk.php?room=lobby&text=after").status == 200; }));
    // Any status but 503 ends the wait; the list of rooms below shows whether the room is there.
    EXPECT_TRUE(eventually([&] { return get(server->port(), "/newroom.php?pass=vasko&name=later").status != 503; }));
    EXPECT_NE(get(server->port(), "/rooms.txt").body.find("later\r\n"), std::string::npos);

    const auto stored = storedLines(database);
    // Stops the test here if lines are missing, since front() and back() need a filled vector.
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ(stored.front(), "before");
    EXPECT_EQ(stored.back(), "after");
    // Looks only at the lines between "before" and "after". A line called maybe stored may be
    // missing, but one found here must have had that reply.
    for (std::size_t i = 1; i + 1 < stored.size(); ++i)
        EXPECT_TRUE(maybeStored.count(stored[i])) << stored[i] << " was stored though called not stored";
    EXPECT_TRUE(eventually([&] { return transcript(*server) == stored; }));
}

// A connection cut right after the commit once turned a stored line into a
// 503 "not stored", and a user who said it again doubled it.
TEST_F(PgStall, CommitWhoseAnswerIsCutIsAnswered200AndStoredOnce)
{
    CuttingProxy proxy(clusterFolder() / ".s.PGSQL.5432");
    // Takes what follows the last slash, or the whole text if it has none, as rfind's npos plus
    // one is 0.
    const std::string name = database.substr(database.rfind('/') + 1);
    // Without sslmode=disable the traffic could be encrypted, and the proxy could not recognise
    // the insert in it.
    const auto server = startServer("host=127.0.0.1 port=" + std::to_string(proxy.port()) + " dbname=" + name +
                                    " user=quillo sslmode=disable");
    std::vector<std::string> said;
    for (int i = 0; i < 6; ++i) {
        if (i % 3 == 2)
            proxy.cutAfterNextCommitOfLines();
        const auto reply = get(server->port(), "/talk.php?room=lobby&text=line+" + std::to_string(i));
        EXPECT_EQ(reply.status, 200) << i << ": " << reply.body;
        said.push_back("line " + std::to_string(i));
    }
    // Without this check the test would also pass if no connection had been cut.
    EXPECT_EQ(proxy.cuts(), 2);
    EXPECT_EQ(storedLines(database), said);
    EXPECT_TRUE(eventually([&] { return transcript(*server) == said; }))
        << ::testing::PrintToString(transcript(*server));
    EXPECT_NE(server->errors().find("lost the database while it ran a statement"), std::string::npos)
        << server->errors();
}

} // namespace
