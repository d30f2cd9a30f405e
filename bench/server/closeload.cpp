// Sends one request per connection, as the chat client does, from several
// threads for a fixed time, and reads each reply until the server closes
// the connection. Unlike wrk it needs no understanding of the reply, so a
// 304 that carries the Content-Length of the body it stands for is counted
// like any other reply.
//
//   bench_close_load PORT SECONDS CONNECTIONS REQUEST-FILE
//
// Prints "requests N seconds S statuses 304:N ... errors N".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Tally {
    long requests = 0;
    long errors = 0;
    std::map<int, long> statuses;
};

// The status of one exchange, or 0 when it failed.
int exchange(const sockaddr_in &address, const std::string &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int status = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        std::string head;
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            if (head.size() < 12)
                head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 12)));
        }
        if (n == 0 && head.size() >= 12 && head.starts_with("HTTP/1."))
            status = std::atoi(head.c_str() + 9);
    }
    ::close(fd);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT SECONDS CONNECTIONS REQUEST-FILE\n", argv[0]);
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto duration = std::chrono::duration<double>(std::atof(argv[2]));
    const int connections = std::atoi(argv[3]);
    std::ifstream file(argv[4], std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string request = text.str();

    std::mutex mutex;
    Tally total;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            Tally mine;
            while (std::chrono::steady_clock::now() < deadline) {
                const int status = exchange(address, request);
                if (status == 0) {
                    ++mine.errors;
                } else {
                    ++mine.requests;
                    ++mine.statuses[status];
                }
            }
            std::lock_guard lock(mutex);
            total.requests += mine.requests;
            total.errors += mine.errors;
            for (const auto &[status, count] : mine.statuses)
                total.statuses[status] += count;
        });
    }
    for (auto &thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("requests %ld seconds %.3f statuses", total.requests, seconds);
    for (const auto &[status, count] : total.statuses)
        std::printf(" %d:%ld", status, count);
    std::printf(" errors %ld\n", total.errors);
    return 0;
}
