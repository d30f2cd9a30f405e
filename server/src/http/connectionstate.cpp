/*
 * Reads back the pointer libmicrohttpd keeps as a connection's socket context, which must be a
 * ConnectionState or null.
 */
#include "http/connectionstate.h"

#include <microhttpd.h>

namespace quillo::server {

ConnectionState *stateOf(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionState *>(info->socket_context) : nullptr;
}

} // namespace quillo::server
