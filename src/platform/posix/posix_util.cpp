// posix backend: helpers shared by the posix sources. May use POSIX and Linux headers.
#include "platform/posix/posix_util.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace corvane::posix {

// Finds the user's folders, programs and display from the environment, read afresh on each call.
// config_home and data_home fall back on home_directory, which itself falls back on
// password_entry. Fd::reset closes the descriptor held before taking the new one, and the
// destructor and move assignment of Fd rely on it.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<PasswordEntry> password_entry() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result)
    return std::nullopt;
  // pw's strings point into buf, so they are copied before it goes.
  return PasswordEntry{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
}

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (auto entry = password_entry(); entry && !entry->home.empty()) return entry->home;
  return "/";
}

std::filesystem::path config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  return home_directory() / ".config";
}

std::filesystem::path data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  return home_directory() / ".local" / "share";
}

std::optional<std::filesystem::path> find_program(const std::filesystem::path& program) {
  if (program.empty()) return std::nullopt;
  // A path with a slash skips the search and is not checked for existence.
  if (program.native().find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(program, ec);
    return ec ? program : abs;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory: "/bin::/usr/bin" searches /bin, then ".", then
    // /usr/bin.
    std::filesystem::path candidate =
        (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / program;
    std::error_code ec;
    // Directories can pass the X_OK test too, hence the second check.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec))
      return std::filesystem::absolute(candidate, ec);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

}  // namespace corvane::posix
