// posix backend: environment, names, error texts, files. May use POSIX and Linux headers.
#include "platform/system.h"

#include <fcntl.h>
#include <malloc.h>
#include <limits.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/text.h"
#include "platform/posix/posix_util.h"

namespace corvane {

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    if (argv[i]) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  // Once the file was replaced or removed (an update of the installation), the kernel
  // appends this note; the directory and name the program was started from stay the same.
  std::string text = path.native();
  const std::string deleted = " (deleted)";
  if (text.size() > deleted.size() && text.ends_with(deleted)) {
    text.resize(text.size() - deleted.size());
    return std::filesystem::path(text);
  }
  return path;
}

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::filesystem::path temp_directory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return "/tmp";
  return dir;
}

static std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string computer_name() {
  if (auto v = environment_variable("COMPUTERNAME"); v && !v->empty()) return *v;
  return host_name();
}

std::string dns_host_name() { return host_name(); }

std::string user_name() {
  for (const char* name : {"USERNAME", "USER"})
    if (auto v = environment_variable(name); v && !v->empty()) return *v;
  if (auto entry = posix::password_entry()) return entry->name;
  return {};
}

std::filesystem::path app_data_directory() {
  if (auto v = environment_variable("APPDATA"); v && !v->empty()) return *v;
  return posix::config_home();
}

std::string system_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string last_system_error_text() { return system_error_text(errno); }

std::string c_error_text(int errno_value) { return system_error_text(errno_value); }

std::string error_code_text(const std::error_code& code) { return system_error_text(code.value()); }

std::filesystem::path default_install_dir() { return posix::home_directory() / "Corvane"; }

Result<void> set_last_write_time(const std::filesystem::path& file,
                                 std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // Floor division so that times before 1970 keep a valid nanosecond field.
  long long sec = ns / 1'000'000'000;
  long long nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(nsec);
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) return fail(last_system_error_text());
  return {};
}

void release_free_memory() {
  // Every thread's heap, not only the main one: the workers' freed memory goes too.
  malloc_trim(0);
}

void release_resident_pages(const void* data, std::size_t size) {
  // Reclaiming, not discarding: a page written since it was mapped keeps what was written
  // (it goes to swap, or stays when there is none), so any range is safe to pass.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
}

void grant_users_modify_rights(const std::filesystem::path&) {
  // The installation tree lives below the user's home and belongs to the user already.
}

void set_binary_standard_output() {
  // Output is bytes here already.
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::optional<std::string> oem_code_page_text(std::string_view) { return std::nullopt; }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

}  // namespace corvane
