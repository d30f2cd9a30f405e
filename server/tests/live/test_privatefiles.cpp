// The data folder holds the accounts' password hashes: the real server and
// its admin commands keep it to its owner whatever the umask they start with.
#include "httpclient.h"
#include "serverprocess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

using namespace quillo::server::test;

namespace {

mode_t modeOf(const std::filesystem::path &path)
{
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// Every entry of `folder` by name, with its mode.
std::map<std::string, mode_t> modesIn(const std::filesystem::path &folder)
{
    std::map<std::string, mode_t> modes;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        modes[entry.path().filename().string()] = modeOf(entry.path());
    return modes;
}

// Runs the test with the umask of a login shell, as an admin would start
// the server by hand; restores the test program's own at the end.
class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override { saved_ = ::umask(022); }
    void TearDown() override { ::umask(saved_); }

    RunResult addAccount(const std::string &name)
    {
        return runServer({"--data", data.string(), "--add-account", name}, {}, std::string("secret pw\n"));
    }

    TempFolder temp;
    const std::filesystem::path data = temp.path() / "data";

private:
    mode_t saved_ = 0;
};

TEST_F(PrivateFiles, ServerAndAdminCommandKeepEveryFileTheOwnersOnly)
{
    ServerProcess server(data);
    ASSERT_EQ(get(server.port(), "/talk.php?room=lobby&text=%3Calice%3E+hi").status, 200);
    // Beside the running server, as an admin adds members.
    const auto added = addAccount("alice");
    ASSERT_EQ(added.exitCode, 0) << added.err;
    ASSERT_EQ(get(server.port(), "/talk.php?room=lobby&text=%3Calice%3E+again").status, 200);

    EXPECT_EQ(modeOf(data), 0700u);
    const auto modes = modesIn(data);
    // The write-ahead log holds the says and the new hash until a checkpoint.
    for (const char *expected : {"quillo.db", "quillo.db-wal", "quillo.db-shm", "quillo-server.lock"})
        EXPECT_TRUE(modes.contains(expected)) << expected << " missing";
    for (const auto &[name, mode] : modes)
        EXPECT_EQ(mode, 0600u) << name;
    // A fresh folder is nothing to warn about.
    EXPECT_EQ(server.errors().find("WARNING"), std::string::npos) << server.errors();
    EXPECT_EQ(added.err.find("WARNING"), std::string::npos) << added.err;

    // A backup holds the hashes too.
    const auto backup = temp.path() / "copy.db";
    const auto backedUp = runServer({"--data", data.string(), "--backup", backup.string()});
    ASSERT_EQ(backedUp.exitCode, 0) << backedUp.err;
    EXPECT_EQ(modeOf(backup), 0600u);
}

// An open folder, as an earlier version made it under umask 022, with a
// file an admin left there and a link to a file that is not the server's.
TEST_F(PrivateFiles, OpenFolderIsWarnedAboutAndClosed)
{
    for (const bool byServer : {true, false}) {
        SCOPED_TRACE(byServer ? "server start" : "account command");
        std::filesystem::remove_all(data);
        {
            ServerProcess first(data);
            ASSERT_EQ(get(first.port(), "/talk.php?room=lobby&text=x").status, 200);
        }
        const auto outside = temp.path() / "outside.txt";
        std::ofstream(outside) << "not the server's";
        std::ofstream(data / "notes.txt") << "left by an admin";
        std::filesystem::create_symlink(outside, data / "outside-link");
        for (const auto &entry : std::filesystem::directory_iterator(data)) {
            if (!entry.is_symlink())
                ::chmod(entry.path().c_str(), 0644);
        }
        ::chmod(outside.c_str(), 0644);
        ::chmod(data.c_str(), 0755);

        std::string said;
        if (byServer) {
            ServerProcess server(data);
            // The log is written from a thread of its own: give it a moment.
            for (int i = 0; i < 100 && server.errors().find("WARNING") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            said = server.errors();
        } else {
            const auto added = addAccount("bob");
            ASSERT_EQ(added.exitCode, 0) << added.err;
            said = added.err;
        }
        EXPECT_NE(said.find("WARNING: the data folder " + data.string() + " was open to other users (mode 0755)"),
                  std::string::npos)
            << said;
        EXPECT_EQ(modeOf(data), 0700u);
        for (const auto &[name, mode] : modesIn(data)) {
            if (name != "outside-link") {
                EXPECT_EQ(mode, 0600u) << name;
            }
        }
        EXPECT_EQ(modeOf(outside), 0644u) << "a link was followed";
        std::filesystem::remove(outside);
    }
}

} // namespace
