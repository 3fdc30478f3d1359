#pragma once
// A TCP listener on 127.0.0.1 for the tests of either system (header-only): it accepts,
// counts and closes every connection; and unused_port, a port where nothing listens.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace corvane::test {

// The few socket calls the listener needs, on either system.
namespace tcp_detail {
#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
using socklen_t = int;
inline void close_socket(NativeSocket s) { ::closesocket(s); }
inline bool wait_readable(NativeSocket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) == 1;
}
inline NativeSocket new_socket() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, 0) : kNoSocket;
}
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
inline void close_socket(NativeSocket s) { ::close(s); }
inline bool wait_readable(NativeSocket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}
inline NativeSocket new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif

// A socket bound to a port on 127.0.0.1 the system chose; throws when it cannot be had.
inline NativeSocket bound_socket(int& port) {
  const NativeSocket s = new_socket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s == kNoSocket || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s != kNoSocket) close_socket(s);
    throw std::runtime_error("cannot bind");
  }
  port = ntohs(addr.sin_port);
  return s;
}

}  // namespace tcp_detail

// A port on 127.0.0.1 where nothing listens: a connection to it is refused. Its socket stays
// bound, without listening, until the program ends, so no other program on the machine (a
// test run beside this one) is given the port while this test counts on nothing being there.
inline std::uint16_t unused_port() {
  using namespace tcp_detail;
  int port = 0;
  (void)bound_socket(port);  // kept open on purpose
  return static_cast<std::uint16_t>(port);
}

// A TCP listener on 127.0.0.1 that accepts, counts and closes every connection.
class Listener {
 public:
  Listener() {
    using namespace tcp_detail;
    fd_ = bound_socket(port_);
    if (::listen(fd_, 16) != 0) {
      close_socket(fd_);
      throw std::runtime_error("cannot listen");
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!wait_readable(fd_, 20)) continue;
        const NativeSocket c = ::accept(fd_, nullptr, nullptr);
        if (c != kNoSocket) {
          ++count_;
          close_socket(c);
        }
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    tcp_detail::close_socket(fd_);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  int connections() const { return count_; }

 private:
  tcp_detail::NativeSocket fd_ = tcp_detail::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

}  // namespace corvane::test
