#include "store/sqlite/privatefolder.h"

#include "store/linestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace quillo::server {

namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

void say(const LogFn &log, const std::string &line)
{
    if (log)
        log(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

// False, with a warning, when the mode could not be changed.
bool tighten(const std::filesystem::path &path, mode_t mode, const LogFn &log)
{
    if (::chmod(path.c_str(), mode & ~kOthers) == 0)
        return true;
    say(log, "quillo-server: WARNING: cannot make " + path.string() + " private (mode " + octal(mode) +
                 "): " + std::strerror(errno));
    return false;
}

} // namespace

void makeFolderPrivate(const std::filesystem::path &folder, const LogFn &log)
{
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        if (folder.has_parent_path())
            std::filesystem::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw StoreError("cannot create the data folder " + folder.string() + ": " + std::strerror(errno));
    }
    struct stat status{};
    if (::stat(folder.c_str(), &status) != 0)
        throw StoreError("cannot read the data folder " + folder.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(status.st_mode))
        throw StoreError("the data folder " + folder.string() + " is not a folder");

    const bool shared = (status.st_mode & S_ISVTX) != 0;
    if (shared) {
        say(log, "quillo-server: WARNING: the data folder " + folder.string() + " (mode " + octal(status.st_mode) +
                     ") is shared with other users; give the server a folder of its own (--data)");
    } else if ((status.st_mode & kOthers) != 0) {
        if (tighten(folder, status.st_mode, log)) {
            say(log, "quillo-server: WARNING: the data folder " + folder.string() + " was open to other users (mode " +
                         octal(status.st_mode) + "); made it 0700 and its files 0600. Anyone on this machine may "
                         "have copied the password hashes in it: consider new passwords for the accounts");
        }
    }

    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        const auto &path = entry.path();
        if (shared && !path.filename().string().starts_with("quillo"))
            continue;
        struct stat file{};
        // A link is never followed: what it points to is not the server's.
        if (::lstat(path.c_str(), &file) != 0 || S_ISLNK(file.st_mode) || (file.st_mode & kOthers) == 0)
            continue;
        tighten(path, file.st_mode, log);
    }
}

void createPrivateFile(const std::filesystem::path &file)
{
    // Only a file that is not there yet is opened: closing a descriptor of
    // a database file drops every POSIX lock this process holds on it, the
    // locks of its open SQLite connections too. A connection whose locks
    // are gone is taken for closed by the others (an admin command then
    // deletes the WAL under it), and reads a stale database from then on.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return;
        throw StoreError("cannot create " + file.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
}

} // namespace quillo::server
