#pragma once
// posix backend internals shared by its sources; never included outside src/platform/posix/.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::posix {

struct PasswordEntry {
  std::string name;
  std::filesystem::path home;
};
std::optional<PasswordEntry> password_entry();

// $HOME, else the password entry's home directory, else "/".
std::filesystem::path home_directory();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path config_home();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path data_home();

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The program's path: as given when it holds a slash (made absolute against the current
// directory), else the first executable match on PATH. Absent when nothing matches.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program);

// True when an X display is named in the environment.
bool have_display();

}  // namespace corvane::posix
