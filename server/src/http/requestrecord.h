#pragma once

#include "http/handler.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quillo::server {

// One request, from its request line to the end of its reply: what its log
// line needs, and the reply that a request gets while its connection waits.
struct RequestRecord {
    std::string target;
    std::string method;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int status = 0;
    std::size_t bytes = 0;
    bool headersSeen = false;
    bool wrote = false;
    // The seconds this request was let wait for its room to change; 0: not held.
    unsigned heldFor = 0;
    std::optional<Response> reply;
    bool loginChecked = false;
    std::string account;       // the logged-in account, once checked
    std::string clientAddress; // empty until needed
    bool fromPage = false;     // X-Requested-With: quillo-web
    bool closing = false;      // Connection: close; the connection ends with the reply
    // List headers sent over several lines, joined (see listHeader()).
    std::string acceptEncodingLines;
    std::string ifNoneMatchLines;
    std::string preferLines;
};

} // namespace quillo::server
