/*
 * Starts the server binary as a child process, either to keep it running for a test or to run it
 * to its end and collect its output. Both ways go through spawn(), which sets up the child's
 * streams and environment, and waitWithTimeout(), which reaps the child and kills it if it takes
 * too long. ServerProcess learns the port from the line the server prints on a pipe, while
 * standard error goes to a temporary file that can be read at any time. runServer() sends both
 * outputs to files and reads them after the exit.
 */
#include "serverprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillo::server::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

std::string serverBinary()
{
    // A set but empty variable counts as unset, and the path compiled in is used.
    if (const char *fromEnvironment = std::getenv("QUILLO_SERVER_BINARY"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    return QUILLO_SERVER_BINARY;
}

std::filesystem::path uniqueTempPath(const char *stem)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    // mkstemp writes the chosen name into `pattern` and creates the file, which keeps the name
    // reserved after the descriptor is closed.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return pattern;
}

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Forks and execs the server; in the child, stdout goes to `outFd` and
// stderr to `errPath`.
pid_t spawn(const std::vector<std::string> &args, const Environment &environment, int outFd,
            const std::filesystem::path &errPath, int inFd = -1)
{
    std::vector<std::string> argv{serverBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Everything is prepared before fork: the child only calls functions
    // that are safe while other test threads run.
    std::vector<std::string> env;
    // The child inherits the test program's environment except for this one variable, which
    // reaches the server only when a test passes it in `environment`.
    for (char **entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("QUILLO_NEWROOM_PASS="))
            env.emplace_back(text);
    }
    for (const auto &[name, value] : environment)
        env.push_back(name + "=" + value);
    // These are pointers into the strings of `argv` and `env`, so neither vector may change from
    // here on. execve needs a null pointer at the end of both lists.
    std::vector<char *> rawArgs;
    for (auto &arg : argv)
        rawArgs.push_back(arg.data());
    rawArgs.push_back(nullptr);
    std::vector<char *> rawEnv;
    for (auto &entry : env)
        rawEnv.push_back(entry.data());
    rawEnv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        // dup2 clears close-on-exec on the copy, so the stream survives execve while an original
        // opened with O_CLOEXEC does not. With -1 the child keeps the test program's standard
        // input.
        if (inFd >= 0)
            ::dup2(inFd, STDIN_FILENO);
        ::execve(rawArgs[0], rawArgs.data(), rawEnv.data());
        ::_exit(127);
    }
    return pid;
}

// Follows the shell's convention for signals: a server ended by SIGKILL, 9, gives 137.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int waitWithTimeout(pid_t pid, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child still runs. After the kill below, a blocking
    // waitpid reaps it so that no zombie is left.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw std::runtime_error("quillo-server did not exit in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exitCodeOf(status);
}

} // namespace

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quillo-server-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    // The error code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ServerProcess::ServerProcess(const std::filesystem::path &dataFolder, std::vector<std::string> extraArgs,
                             const Environment &environment)
{
    // Port 0 lets the kernel choose a free port, so servers of parallel tests do not collide.
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data", dataFolder.string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    errorFile_ = uniqueTempPath("quillo-server-stderr");

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The parent closes its copy of the write end right after this. Otherwise a server that dies
    // early would never give end of file on the pipe, and the loop below would run until its
    // deadline.
    pid_ = spawn(args, environment, out[1], errorFile_);
    ::close(out[1]);

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::string line;
    // The line may arrive in pieces, so reading goes on until a newline, end of file or the
    // deadline.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char chunk[256];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        line.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto colon = line.rfind(':');
    if (!line.starts_with("listening on ") || colon == std::string::npos) {
        // The destructor does not run when a constructor throws, so the child has to be ended and
        // reaped here.
        stop(SIGKILL);
        throw std::runtime_error("quillo-server did not start: " + errors());
    }
    listeningLine_ = line.substr(0, line.find('\n'));
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

ServerProcess::~ServerProcess()
{
    if (pid_ > 0)
        stop(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove(errorFile_, ignored);
}

int ServerProcess::stop(int signal)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, signal);
    const pid_t pid = pid_;
    // Cleared before the wait, so that even if it throws, a later stop() or the destructor cannot
    // signal a process that has since been given the same id.
    pid_ = -1;
    return waitWithTimeout(pid, std::chrono::seconds(30));
}

void ServerProcess::signal(int signal) const
{
    if (pid_ > 0)
        ::kill(pid_, signal);
}

std::string ServerProcess::errors() const
{
    return readFile(errorFile_);
}

RunResult runServer(const std::vector<std::string> &args, const Environment &environment)
{
    return runServer(args, environment, std::nullopt);
}

RunResult runServer(const std::vector<std::string> &args, const Environment &environment,
                    const std::optional<std::string> &input)
{
    // Files, unlike pipes, cannot fill up and block the server while nothing reads them during the
    // wait.
    const auto outPath = uniqueTempPath("quillo-server-stdout");
    const auto errPath = uniqueTempPath("quillo-server-stderr");
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int inFd = -1;
    std::filesystem::path inPath;
    // An empty string still counts as input and gives the server end of file at once.
    if (input) {
        inPath = uniqueTempPath("quillo-server-stdin");
        // The temporary stream is flushed and closed at the end of this statement, before the file
        // is opened for reading.
        std::ofstream(inPath, std::ios::binary) << *input;
        inFd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    }
    const pid_t pid = spawn(args, environment, outFd, errPath, inFd);
    ::close(outFd);
    if (inFd >= 0) {
        ::close(inFd);
        // The name can go at once, as the child holds the file open through its own descriptor.
        std::filesystem::remove(inPath);
    }
    RunResult result;
    result.exitCode = waitWithTimeout(pid, std::chrono::seconds(30));
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

} // namespace quillo::server::test
