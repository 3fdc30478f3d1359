#pragma once

// The socket calls the portable TLS code (tls.cpp) stands on. Each OS's socket.cpp defines
// them for its own kind of socket; tls.cpp gives back the text of OpenSSL's last error.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "remoting/connection.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX, declared here without OpenSSL's headers

namespace corvane::remoting {

// A connected socket: a file descriptor, or a Winsock SOCKET, as a number.
using SocketHandle = std::uintptr_t;

enum class SocketWait { Readable, Writable };

// Waits for the socket to turn readable or writable; false on time-out.
Result<bool> wait_for_socket(SocketHandle socket, SocketWait wait, Clock::time_point deadline);
// True when data, the end of the stream or an error waits on the socket now.
bool socket_readable_now(SocketHandle socket);
// Ends the stream both ways, from another thread too; the socket stays open.
void shutdown_socket(SocketHandle socket);
void close_socket(SocketHandle socket);
// The peer's numeric address and port, "?" when unknown.
std::string socket_peer_name(SocketHandle socket);
// The error code of the last failed socket call on this thread, 0 for none.
int last_socket_error();
// The socket of a plain TCP connection from connect_tcp or Listener::accept, which then no
// longer closes it (its shutdown() still reaches it).
SocketHandle take_socket(Connection& plain);
// Whether host is an IPv4 or IPv6 address rather than a name.
bool is_address_literal(const std::string& host);
// Makes the context trust the system's root certificates (and SSL_CERT_FILE when it is set).
Result<void> trust_system_roots(ssl_ctx_st* ctx);

// The text of OpenSSL's last error, which it clears; a closed connection when there is none.
std::string tls_error_text();

}  // namespace corvane::remoting
