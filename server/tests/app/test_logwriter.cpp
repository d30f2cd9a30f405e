#include "app/logwriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>

using namespace quillo::server;

namespace {

// Serving threads log every request; a log pipe that nobody drains must
// cost lines, never a stalled request.
TEST(LogWriter, StalledReaderDropsLinesInsteadOfBlocking)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader;
    {
        LogWriter log(fds[1], 8192);
        // Far more than the pipe and the backlog hold, with nobody reading yet.
        for (int i = 0; i < 100000; ++i)
            log.write("GET /lobby.txt 200 " + std::to_string(i));
        reader = std::thread([&] {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
                received.append(chunk, static_cast<std::size_t>(n));
        });
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::istringstream lines(received);
    std::string line;
    int previous = -1;
    int kept = 0;
    bool dropNoted = false;
    const std::regex request(R"(GET /lobby.txt 200 (\d+))");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, request)) {
            EXPECT_GT(std::stoi(match[1]), previous);
            previous = std::stoi(match[1]);
            ++kept;
        } else {
            EXPECT_NE(line.find("log lines dropped"), std::string::npos) << line;
            dropNoted = true;
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 100000);
    EXPECT_TRUE(dropNoted);
}

} // namespace
