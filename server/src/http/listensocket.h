#pragma once

#include "base/uniquefd.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillo::server {

// The address cannot be listened on; the text says why.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ListenSocket {
    UniqueFd fd;
    std::string address; // "127.0.0.1:8040", "[::1]:8040": numeric, real port
    bool loopback = false;
};

// Binds and listens on host:port (port 0: any free port). Throws ListenError.
[[nodiscard]] ListenSocket openListenSocket(const std::string &host, std::uint16_t port);

} // namespace quillo::server
