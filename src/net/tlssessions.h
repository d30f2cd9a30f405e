#pragma once

#include <curl/curl.h>

namespace quillo::net {

// Lets `handle` resume the TLS sessions of earlier transfers, so that a poll
// every 10 seconds does not pay a whole handshake each time. Only sessions are
// shared: each transfer still opens its own connection and keeps no cookies
// or names. libcurl resumes a session only for the same host, port and
// verification settings. The cache lives as long as the program.
void shareTlsSessions(CURL *handle);

} // namespace quillo::net
