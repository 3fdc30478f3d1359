#pragma once

// The PROXY protocol, version 2: a balancer that passes TCP connections on (HAProxy's
// send-proxy-v2) starts each of them with a binary header naming the client's address, so a
// service behind it can tell its clients apart.

#include <optional>
#include <string>

#include "base/result.h"
#include "remoting/connection.h"

namespace corvane::remoting {

struct ProxyHeader {
  // "address:port" of the client; absent when the header names none: a connection of the
  // balancer's own (LOCAL, such as a health check) or an address family other than IP.
  std::optional<std::string> client;
};

// Reads the header that starts the connection, and not one byte more, so what follows (a TLS
// handshake, a request) is read as if the header had not been there. Absent when the
// connection ends before its first byte; an error for anything that is not such a header.
Result<std::optional<ProxyHeader>> read_proxy_header(Connection& c, Clock::time_point deadline);

}  // namespace corvane::remoting
