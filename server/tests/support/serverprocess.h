#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillo::server::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    [[nodiscard]] const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// quillo-server started on a free loopback port with its data in `dataFolder`;
// the constructor returns once the server has printed its "listening on"
// line. Killed at the end if it still runs.
class ServerProcess {
public:
    explicit ServerProcess(const std::filesystem::path &dataFolder, std::vector<std::string> extraArgs = {},
                           const Environment &environment = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string &listeningLine() const { return listeningLine_; }
    // Sends `signal` and returns the exit code, or 128 + signal when the
    // server died of it.
    int stop(int signal);
    // Sends `signal` and leaves the server running.
    void signal(int signal) const;
    // Everything the server wrote to standard error so far.
    [[nodiscard]] std::string errors() const;

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string listeningLine_;
    std::filesystem::path errorFile_;
};

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs quillo-server with `args` to its end (for options that make it exit
// at once) and collects its output.
[[nodiscard]] RunResult runServer(const std::vector<std::string> &args, const Environment &environment = {});
// The same with `input` as its standard input.
[[nodiscard]] RunResult runServer(const std::vector<std::string> &args, const Environment &environment,
                                  const std::optional<std::string> &input);

} // namespace quillo::server::test
