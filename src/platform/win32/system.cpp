// win32 backend: the command line, environment, names, error texts, file times and rights.
// May use Windows headers.
#include "platform/system.h"

#include "platform/win32/win32_util.h"

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

#include "base/windows_commands.h"
#include "platform/process.h"

namespace corvane {

using win32::narrow;
using win32::widen;

// Answers questions about the process and its surroundings: arguments, environment, names,
// folders, error texts, file times and rights. Text crosses between the system's wide strings and
// the program's narrow ones through widen and narrow. Many lookups share a pattern: ask for a
// size, fetch into a buffer, then trim the terminating NUL. The error text functions build on
// system_error_text, which the rest of the backend uses for its failures too.
std::vector<std::string> program_arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page; the command line itself is Unicode.
  auto args = split_windows_command_line(narrow(::GetCommandLineW()));
  // The first entry is the program's own name, not an argument.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::optional<std::filesystem::path> own_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a whole
    // path. Otherwise the buffer doubles, from 260 to 520 to 1040 characters.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The first call counts the NUL and the second does not: for "abc" n is 4, then 3. A variable set
// to nothing gives 1 at first and so returns an empty string, not an empty optional.
std::optional<std::string> environment_variable(std::string_view name) {
  std::wstring wide = widen(name);
  DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::filesystem::path temp_directory() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  // A result beyond the buffer is the size that would be needed, and the buffer then holds no
  // usable path.
  if (n == 0 || n > MAX_PATH + 1) return L"C:\\Windows\\Temp";
  return std::filesystem::path(std::wstring(buffer, n));
}

namespace {

// The first call is meant to fail and only reports the size with its NUL; the second sets n to the
// length without it.
std::string computer_name_of(COMPUTER_NAME_FORMAT format) {
  DWORD n = 0;
  ::GetComputerNameExW(format, nullptr, &n);
  if (n == 0) return {};
  std::wstring name(n, L'\0');
  if (!::GetComputerNameExW(format, name.data(), &n)) return {};
  name.resize(n);
  return narrow(name);
}

}  // namespace

std::string computer_name() {
  if (auto v = environment_variable("COMPUTERNAME"); v && !v->empty()) return *v;
  return computer_name_of(ComputerNameNetBIOS);
}

std::string dns_host_name() { return computer_name_of(ComputerNameDnsHostname); }

// An empty USERNAME is treated like a missing one, and the system is asked instead.
std::string user_name() {
  if (auto v = environment_variable("USERNAME"); v && !v->empty()) return *v;
  wchar_t buffer[257];
  DWORD n = 257;
  // Here n counts the NUL even on success, hence n - 1.
  if (::GetUserNameW(buffer, &n) && n > 0) return narrow(std::wstring_view(buffer, n - 1));
  return {};
}

// The environment variable takes precedence over the shell's folder; if both fail the path is
// empty.
std::filesystem::path app_data_directory() {
  if (auto v = environment_variable("APPDATA"); v && !v->empty()) return widen(*v);
  wchar_t buffer[MAX_PATH];
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer)))
    return std::filesystem::path(buffer);
  return {};
}

// On an English system code 5 gives "Access is denied.\r\n", which becomes "Access is denied (os
// error 5)". The system allocates the text, so it is released with LocalFree once copied.
std::string system_error_text(int code) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0,
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n && text ? std::wstring(text, n) : L"";
  if (text) ::LocalFree(text);
  // The system's texts end in a full stop and CR LF.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  if (message.empty()) message = L"Unknown error";
  return narrow(message) + " (os error " + std::to_string(code) + ")";
}

// Call this right after the failing call, since other system calls in between can replace the last
// error.
std::string last_system_error_text() { return system_error_text(static_cast<int>(::GetLastError())); }

std::string c_error_text(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

// The category decides which table the number belongs to: 5 is access denied as a system error but
// an input/output error as an errno value.
std::string error_code_text(const std::error_code& code) {
  if (code.category() == std::system_category()) return system_error_text(code.value());
  return c_error_text(code.value());
}

std::filesystem::path default_install_dir() { return L"C:\\Corvane"; }

Result<void> set_last_write_time(const std::filesystem::path& file,
                                 std::chrono::system_clock::time_point when) {
  // Backup semantics let a directory be opened too, and the full sharing flags let a file be
  // opened that others have in use.
  win32::Handle h(::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return fail(last_system_error_text());
  // FILETIME counts 100 ns from 1601; the system clock counts from 1970.
  constexpr long long kEpochDifference = 116444736000000000LL;
  // One second after the 1970 start is 1000000000 / 100 = 10000000 ticks, plus the offset
  // 116444736010000000.
  long long ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() / 100 +
      kEpochDifference;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  // The two null arguments leave the creation and access times as they are.
  if (!::SetFileTime(h.get(), nullptr, nullptr, &ft)) return fail(last_system_error_text());
  return {};
}

// Files and folders made later inherit the right through (OI)(CI), and /T applies it to what
// already exists. The outcome is dropped, so a failure goes unnoticed.
void grant_users_modify_rights(const std::filesystem::path& dir) {
  ChildOptions options;
  options.program = "icacls";
  options.arguments = {path_text(dir), "/grant", "Users:(OI)(CI)M", "/T", "/Q"};
  options.discard_output = true;
  options.empty_stdin = true;
  options.no_window = true;
  (void)run_and_wait(options);
}

// In text mode the C runtime writes each LF as CR LF, which would alter binary output.
void set_binary_standard_output() { ::_setmode(::_fileno(stdout), _O_BINARY); }

void release_free_memory() {
  // The process heap gives its free pages back by itself; compacting merges what is left.
  HeapCompact(GetProcessHeap(), 0);
}

// The result is ignored because the call reports failure for pages that were not locked, which is
// the expected case here.
void release_resident_pages(const void* data, std::size_t size) {
  // Unlocking pages that are not locked takes them out of the working set; their contents
  // stay (on the standby list, the image file or the page file).
  ::VirtualUnlock(const_cast<void*>(data), size);
}

// Converts from the native wide form, because path.string() would go through the ANSI code page
// and could lose characters.
std::string path_text(const std::filesystem::path& path) { return narrow(path.native()); }

std::optional<std::string> oem_code_page_text(std::string_view text) {
  const std::wstring wide = widen(text);
  if (wide.empty()) return std::string();
  // No best fit: a character the page lacks must not turn into a look-alike.
  BOOL lossy = FALSE;
  const int size = ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                         static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
  if (size <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), size, nullptr, &lossy);
  if (lossy) return std::nullopt;
  // And back: the bytes must read as the text again.
  std::wstring again(wide.size(), L'\0');
  const int read = ::MultiByteToWideChar(CP_OEMCP, 0, out.data(), size, again.data(),
                                         static_cast<int>(again.size()));
  if (read != static_cast<int>(wide.size()) || again != wide) return std::nullopt;
  return out;
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(widen(text));
}

}  // namespace corvane
