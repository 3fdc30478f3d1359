// posix backend: single-instance lock (flock) and activation channel (Unix socket), both in
// the user's runtime directory. May use POSIX and Linux headers.
#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/posix/posix_util.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// A directory only we can enter: made with mode 0700 when missing; an existing one must
// be a real directory of ours, or another user could plant or watch our socket.
bool ensure_private_dir(const fs::path& dir, bool must_be_private) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!must_be_private) return true;
  if (st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

std::optional<fs::path> runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    fs::path dir = xdg;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
      // The session's own directory; left as the system made it.
      if (S_ISDIR(st.st_mode)) return dir;
    } else if (ensure_private_dir(dir, true)) {
      return dir;
    }
  }
  fs::path fallback = "/tmp/corvane-" + std::to_string(::getuid());
  if (ensure_private_dir(fallback, true)) return fallback;
  return std::nullopt;
}

bool make_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

std::string object_name(std::string_view app_id, const char* suffix) {
  return std::string(app_id) + suffix;
}

}  // namespace

struct SingleInstanceLock::State {
  posix::Fd lock;
};

SingleInstanceLock::SingleInstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&&) noexcept = default;
SingleInstanceLock::~SingleInstanceLock() = default;

std::optional<SingleInstanceLock> claim_single_instance(std::string_view app_id) {
  auto state = std::make_unique<SingleInstanceLock::State>();
  auto dir = runtime_dir();
  if (!dir) return SingleInstanceLock(std::move(state));
  fs::path path = *dir / object_name(app_id, ".SingleInstance.lock");
  posix::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return SingleInstanceLock(std::move(state));
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    return SingleInstanceLock(std::move(state));
  }
  // The lock file is never removed: unlinking it would let a later start lock a new file
  // while this one still holds the old.
  state->lock = std::move(fd);
  return SingleInstanceLock(std::move(state));
}

struct ActivationEvent::State {
  posix::Fd listener;
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};

ActivationEvent::ActivationEvent(std::unique_ptr<State> state) : state_(std::move(state)) {}
ActivationEvent::ActivationEvent(ActivationEvent&&) noexcept = default;

ActivationEvent::~ActivationEvent() {
  if (!state_ || !state_->listener) return;
  // Wakes a waiter blocked in accept() before the descriptor goes away.
  ::shutdown(state_->listener.get(), SHUT_RDWR);
  struct stat st {};
  if (::lstat(state_->path.c_str(), &st) == 0 && st.st_dev == state_->dev &&
      st.st_ino == state_->ino)
    ::unlink(state_->path.c_str());
}

bool ActivationEvent::wait() {
  int fd = state_->listener.get();
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return false;
    }
    ::close(conn);
    break;
  }
  // Signals that are already queued belong to this same wake-up.
  take_pending();
  return true;
}

bool ActivationEvent::take_pending() {
  const int fd = state_->listener.get();
  bool taken = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) break;
    ::close(conn);
    taken = true;
  }
  return taken;
}

std::optional<ActivationEvent> create_activation_event(std::string_view app_id) {
  auto dir = runtime_dir();
  if (!dir) return std::nullopt;
  auto state = std::make_unique<ActivationEvent::State>();
  state->path = *dir / object_name(app_id, ".Activate.sock");
  sockaddr_un addr{};
  if (!make_address(state->path, addr)) return std::nullopt;
  state->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return std::nullopt;
  // Only the lock holder gets here, so a socket file left by an instance that died is stale.
  ::unlink(state->path.c_str());
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::nullopt;
  if (::listen(state->listener.get(), 16) != 0) return std::nullopt;
  struct stat st {};
  if (::lstat(state->path.c_str(), &st) == 0) {
    state->dev = st.st_dev;
    state->ino = st.st_ino;
  }
  return ActivationEvent(std::move(state));
}

bool signal_activation_event(std::string_view app_id) {
  auto dir = runtime_dir();
  if (!dir) return false;
  sockaddr_un addr{};
  if (!make_address(*dir / object_name(app_id, ".Activate.sock"), addr)) return false;
  // Non-blocking: when the running instance has stopped taking signals (its waiter ended
  // while the process lives on) and its backlog is full, a blocking connect would hang this
  // start instead of failing the attempt.
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
         errno == EINTR) {
  }
  return rc == 0;
}

}  // namespace corvane
