#pragma once
// Small helpers shared by the test programs of every build, Linux and Windows alike
// (header-only; include "support/test_basics.h", or "support/test_support.h" for these and
// the helpers that start processes and servers on Linux).
//   TempDir       a fresh directory under the temp dir, removed with everything in it
//   ScopedEnv     sets or unsets one environment variable, restores it on destruction
//   wait_until    polls a predicate until it holds or the time-out passes
//   write_file / read_file   whole files as bytes
//   lines_of_text / read_lines   text or a file as lines
//   utf8_path     a path from UTF-8 text

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::test {

class TempDir {
 public:
  // A name nobody holds yet: create_directory reports a directory that was there already,
  // so two programs of a parallel run never share one.
  TempDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "corvane-test-";
      for (int i = 0; i < 10; ++i) name.push_back(digits[random() % 36]);
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = base / name;
        // Private, as a directory of mkdtemp's: the tests keep keys and logs in it.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        return;
      }
    }
    throw std::runtime_error("cannot make a temporary directory in " + base.string());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// std::nullopt unsets the variable for the object's lifetime. On Windows _putenv_s sets the
// process environment too, so code that asks the system (not the C library) sees the change.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
#ifdef _WIN32
    // An empty value removes the variable on Windows: nothing can be set to "".
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

// The default is generous on purpose: a full parallel run on two loaded cores can take many
// seconds to start a process, and a passing wait returns as soon as the predicate holds.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Read to the end, not to a size asked first: files under /proc report a size of 0. Plain
// read(2) (a C stream on Windows): the stream classes, inlined into every test program, draw
// -Wnull-dereference from g++ 12.
inline std::string read_file(const std::filesystem::path& path) {
  std::string bytes;
  char buf[16384];
#ifdef _WIN32
  std::FILE* file = ::_wfopen(path.c_str(), L"rb");
  if (!file) throw std::runtime_error("cannot read " + path.string());
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) bytes.append(buf, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw std::runtime_error("cannot read " + path.string());
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path.string());
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("cannot read " + path.string());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
#endif
  return bytes;
}

// A path from UTF-8 text on every system: a plain char string is read in the ANSI code page on
// Windows, which turns every non-ASCII character into others.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The lines of a text, line feeds removed; a last line without one counts too.
inline std::vector<std::string> lines_of_text(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The lines of a file; none while it does not exist.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return {};
  return lines_of_text(read_file(path));
}

}  // namespace corvane::test
