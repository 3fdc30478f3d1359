// win32 backend: name resolution and TCP connections with Winsock. May use Windows headers.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net.h"

#include <cstring>
#include <mutex>

#include "platform/system.h"

namespace corvane {

namespace {

// Resolves host names to socket addresses and tests whether a TCP connection to one of them can be
// made within a time limit. Both entry points start Winsock first, once per process. resolve_tcp
// stores each address as raw sockaddr bytes plus readable text; tcp_connect_once turns the bytes
// back into a sockaddr and uses the text in its time-out message. The connection is not handed
// out: the socket closes on return, on success too.
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string numeric_text(const sockaddr* address, int length) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + service
                                        : std::string(host) + ":" + service;
}

// Owns one socket, so every early return in tcp_connect_once closes it. Copying is disabled
// because two owners would close the same socket twice.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

}  // namespace

Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port) {
  start_winsock();
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike; the results keep the resolver's order.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail(system_error_text(rc));
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    SocketAddress address;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
    address.bytes.assign(raw, raw + a->ai_addrlen);
    address.text = numeric_text(a->ai_addr, static_cast<int>(a->ai_addrlen));
    addresses.push_back(std::move(address));
  }
  ::freeaddrinfo(list);
  if (addresses.empty()) return fail("The host " + host + " has no address.");
  return addresses;
}

Result<void> tcp_connect_once(const SocketAddress& address, std::chrono::milliseconds timeout) {
  start_winsock();
  // The lower bound makes sure the family field is present, the upper one that the copy below fits
  // into storage.
  if (address.bytes.size() < sizeof(ADDRESS_FAMILY) ||
      address.bytes.size() > sizeof(sockaddr_storage)) {
    return fail("Invalid socket address.");
  }
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes.data(), address.bytes.size());
  const auto* target = reinterpret_cast<const sockaddr*>(&storage);
  const auto length = static_cast<int>(address.bytes.size());

  Socket socket(::WSASocketW(target->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) return fail(system_error_text(::WSAGetLastError()));
  // Non-blocking mode makes connect return at once with WSAEWOULDBLOCK, so the wait is bounded by
  // timeout and not by the system's own limit.
  u_long nonblocking = 1;
  ::ioctlsocket(socket.get(), FIONBIO, &nonblocking);
  if (::connect(socket.get(), target, length) == 0) return {};
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(system_error_text(::WSAGetLastError()));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each pass, so repeated waits never add up to more than the timeout. Fractions
    // are cut off: 0.6 ms left counts as 0 and times out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Connection to " + address.text + " timed out.");
    // A connection that fails shows in the exception set, not as writable.
    fd_set writable, failed;
    // select overwrites the sets with its result, so they are filled anew for each pass.
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket.get(), &writable);
    FD_SET(socket.get(), &failed);
    // Seconds and microseconds: 2500 ms left becomes 2 s and 500000 us.
    timeval wait{static_cast<long>(left.count() / 1000), static_cast<long>(left.count() % 1000) * 1000};
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready < 0) return fail(system_error_text(::WSAGetLastError()));
    if (ready == 0) continue;  // the loop's deadline check reports the time-out
    int error = 0;
    int error_length = sizeof error;
    // Either set may have ended the wait; SO_ERROR tells the outcome, 0 meaning connected and
    // anything else the reason for the failure.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &error_length) != 0) {
      return fail(system_error_text(::WSAGetLastError()));
    }
    if (error != 0) return fail(system_error_text(error));
    return {};
  }
}

}  // namespace corvane
