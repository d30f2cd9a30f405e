#include "net/transfer.h"

#include <sys/socket.h>

#include <algorithm>

namespace quillo::net {

void Cancellation::cancel()
{
    std::lock_guard lock(mutex);
    cancelled_ = true;
    for (const int fd : sockets)
        ::shutdown(fd, SHUT_RDWR);
}

void Cancellation::opened(int socket)
{
    std::lock_guard lock(mutex);
    sockets.push_back(socket);
    // Cancelled between the check and the socket: shut it down too.
    if (cancelled_)
        ::shutdown(socket, SHUT_RDWR);
}

void Cancellation::closing(int socket)
{
    std::lock_guard lock(mutex);
    std::erase(sockets, socket);
}

} // namespace quillo::net
