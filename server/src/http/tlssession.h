#pragma once

#include <gnutls/abstract.h>

struct MHD_Connection;

namespace quillo::server {

struct ConnectionState;

// Sets up a new TLS connection's session: session tickets, and a note of
// when the server has answered the client's hello. The library makes the
// session before the connection is reported and shakes hands after.
void prepareTlsSession(MHD_Connection *connection, ConnectionState &state);

// For a TLS connection that closes before the server answered the client's
// hello: its handshake failed (or its peer gave up, which an alert does not
// harm). Sends a fatal handshake_failure alert as a plain record: before
// the server's hello no keys are agreed, so every client reads it as it
// stands. The library closes a connection whose handshake failed without an
// alert and has freed the TLS session by the time it reports the close, so
// the record is written to the socket directly. Whatever the cause (no
// common protocol, cipher or group; not TLS at all), the client then says
// why instead of reporting a connection closed in mid-handshake.
void refuseFailedHandshake(const ConnectionState &state);

// The library's certificate callback (MHD_OPTION_HTTPS_CERT_CALLBACK):
// each handshake takes the certificate and key current at that moment.
int certificateForHandshake(gnutls_session_t session, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *,
                            int, gnutls_pcert_st **chain, unsigned int *chainLength, gnutls_privkey_t *key);

} // namespace quillo::server
