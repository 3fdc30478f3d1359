// posix backend: name resolution and TCP connections. May use POSIX socket headers.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system.h"

namespace corvane {

namespace {

// Turns a host name into raw address records and tries one of them with a bare connection, sending
// no data. resolve_tcp copies each record out of the resolver's list into SocketAddress;
// tcp_connect_once copies the bytes back into a socket address and waits for the connection under
// a deadline. The bytes must therefore keep the system's layout in between. Calls share no state.
std::string numeric_text(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (getnameinfo(address, length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  // The brackets keep an IPv6 address apart from the port: ::1 with port 443 becomes [::1]:443.
  return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + service
                                        : std::string(host) + ":" + service;
}

// Closes its descriptor on every way out of a function. Copying is barred because two owners would
// close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed type the resolver may list the same address once for each socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // For this code the actual reason is in errno.
    if (rc == EAI_SYSTEM) return fail(system_error_text(errno));
    return fail(std::string(gai_strerror(rc)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    SocketAddress address;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
    // Copied because freeaddrinfo releases the list below.
    address.bytes.assign(raw, raw + a->ai_addrlen);
    address.text = numeric_text(a->ai_addr, a->ai_addrlen);
    addresses.push_back(std::move(address));
  }
  freeaddrinfo(list);
  if (addresses.empty()) return fail("The host " + host + " has no address.");
  return addresses;
}

Result<void> tcp_connect_once(const SocketAddress& address, std::chrono::milliseconds timeout) {
  // The family field must be present, since it is read below, and the record must fit the storage
  // it is copied into.
  if (address.bytes.size() < sizeof(sa_family_t) ||
      address.bytes.size() > sizeof(sockaddr_storage)) {
    return fail("Invalid socket address.");
  }
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes.data(), address.bytes.size());
  const auto* target = reinterpret_cast<const sockaddr*>(&storage);
  const auto length = static_cast<socklen_t>(address.bytes.size());

  // Non-blocking, so that connect returns at once and the wait is bounded by poll rather than by
  // the system's own time-out.
  Socket socket(
      ::socket(target->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (socket.get() < 0) return fail(system_error_text(errno));
  if (::connect(socket.get(), target, length) == 0) return {};
  if (errno != EINPROGRESS) return fail(system_error_text(errno));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed each round, so an interrupted poll does not extend the wait. The cast drops
    // fractions: 0.9 ms left counts as 0 and times out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Connection to " + address.text + " timed out.");
    pollfd p{socket.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (ready == 0) continue;  // the loop's deadline check reports the time-out
    int error = 0;
    socklen_t error_length = sizeof error;
    // A failed attempt makes the socket writable as well; only SO_ERROR tells success (0) from,
    // say, a refusal.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
      return fail(system_error_text(errno));
    }
    if (error != 0) return fail(system_error_text(error));
    return {};
  }
}

}  // namespace corvane
