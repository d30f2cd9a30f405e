/*
 * Ties GnuTLS sessions to the server's connection state. prepareTlsSession runs before the
 * handshake and installs the ticket key and a hook; during the handshake the hook notes that the
 * server's hello went out, and the certificate callback picks the pair. Both callbacks find their
 * state through the session's pointer.
 */
#include "http/tlssession.h"

#include "http/connectionstate.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include <sys/socket.h>

namespace quillo::server {

namespace {

// The library sets every TLS session's pointer to its connection.
ConnectionState *stateOfSession(gnutls_session_t session)
{
    auto *connection = static_cast<MHD_Connection *>(gnutls_session_get_ptr(session));
    return connection ? stateOf(connection) : nullptr;
}

int handshakeStep(gnutls_session_t session, unsigned int type, unsigned, unsigned int incoming,
                  const gnutls_datum_t *)
{
    // The hook is called for messages in both directions; an incoming value of 0 means the server
    // sent this one.
    if (!incoming && type == GNUTLS_HANDSHAKE_SERVER_HELLO) {
        if (ConnectionState *state = stateOfSession(session))
            state->helloAnswered = true;
    }
    return 0;
}

} // namespace

int certificateForHandshake(gnutls_session_t session, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *,
                            int, gnutls_pcert_st **chain, unsigned int *chainLength, gnutls_privkey_t *key)
{
    ConnectionState *state = stateOfSession(session);
    // A nonzero return makes GnuTLS abort the handshake.
    if (!state || !state->credentials)
        return -1;
    // The state holds the pair because the pointers given out below are borrowed from it: a reload
    // in mid-handshake would otherwise free them.
    state->pair = state->credentials->current();
    *chain = state->pair->chain();
    *chainLength = state->pair->chainLength();
    *key = state->pair->key();
    return 0;
}

void prepareTlsSession(MHD_Connection *connection, ConnectionState &state)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (!info || !info->tls_session || !state.credentials)
        return;
    const auto session = static_cast<gnutls_session_t>(info->tls_session);
    gnutls_session_ticket_enable_server(session, state.credentials->ticketKey());
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_SERVER_HELLO, GNUTLS_HOOK_POST, &handshakeStep);
}

void refuseFailedHandshake(const ConnectionState &state)
{
    static constexpr unsigned char kAlert[] = {21, 3, 3, 0, 2, 2, 40};
    // One attempt that neither blocks nor raises SIGPIPE; the connection is closing, so a failure
    // is ignored.
    static_cast<void>(::send(state.fd, kAlert, sizeof kAlert, MSG_NOSIGNAL | MSG_DONTWAIT));
}

} // namespace quillo::server
