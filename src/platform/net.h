#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane {

// One address the resolver gave for a host and port, kept opaque for the logic.
struct SocketAddress {
  std::vector<std::uint8_t> bytes;  // the system's socket address record
  std::string text;                 // numeric form, for messages
};

// Every TCP address of host:port, in the order the system resolver returns them.
Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port);

// Opens a TCP connection to the address and closes it at once. Fails when the connection
// is refused or not made within the time-out.
Result<void> tcp_connect_once(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace corvane
