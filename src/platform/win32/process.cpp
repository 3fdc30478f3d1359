// win32 backend: child processes, the process list, ending processes (taskkill) and elevation
// (PowerShell's Start-Process -Verb RunAs). May use Windows headers.
#include "platform/process.h"

#include "platform/win32/win32_util.h"

#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <mutex>
#include <thread>

#include "base/windows_commands.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace corvane {

using win32::Handle;
using win32::widen;

// Starts child processes, reads what they write, and lists, checks and ends processes by id.
// start_child wires the three standard handles, launches the program and hands back a ChildProcess
// whose State owns the process handle and the read ends of captured pipes. The read methods share
// one buffer of bytes already taken from the pipe, so they can be mixed without losing any.
// Captured output has to be read or closed before wait, or a child facing a full pipe never exits.
// Ending and elevating a process both run a helper program through the same start path.
struct ChildProcess::State {
  Handle process;
  std::uint32_t pid = 0;
  Handle out;
  Handle err;
  std::string pending;  // read from out, not handed out yet
  bool out_ended = false;
};

namespace {

// Handles made inheritable for one child must reach that child only: a second child started
// at the same moment would hold the first one's pipe open.
std::mutex g_start_mutex;

// Reads what a child still writes and drops it, so the child never blocks on a full pipe.
void drain_in_background(Handle pipe) {
  if (!pipe) return;
  try {
    start_detached_thread([h = pipe.release()] {
      Handle owned(h);
      char buffer[4096];
      DWORD n = 0;
      while (::ReadFile(owned.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
      }
    });
  } catch (...) {
    // Out of threads: the pipe closes, and the child's later writes fail instead.
  }
}

// An empty handle counts as success here, so a missing standard handle does not stop the child
// from starting.
Result<Handle> inheritable_copy(HANDLE source) {
  if (!source || source == INVALID_HANDLE_VALUE) return Handle{};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return Handle{};  // a parent without that standard handle: the child goes without too
  return Handle(copy);
}

Result<Handle> open_null(bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_system_error_text());
  return Handle(h);
}

// A pipe whose write end the child inherits; the read end stays ours.
Result<void> make_pipe(Handle& ours, Handle& theirs) {
  // CreatePipe applies this to both ends, so the read end has its inherit flag taken off
  // afterwards. A child that inherited the read end of its own pipe would keep it open after we
  // closed ours.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return fail(last_system_error_text());
  ours.reset(read);
  theirs.reset(write);
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  return {};
}

// One read from a pipe: 0 at its end.
long read_pipe(HANDLE pipe, char* buffer, std::size_t size) {
  DWORD n = 0;
  // The cap of 2^30 bytes keeps the count within a long, which has 32 bits on Windows.
  if (::ReadFile(pipe, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr))
    return static_cast<long>(n);
  // An anonymous pipe reports its end as a broken pipe error once every write handle is closed, so
  // that counts as 0 and not as a failure.
  DWORD e = ::GetLastError();
  return e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF ? 0 : -1;
}

bool read_to_end(HANDLE pipe, std::string& out) {
  char buffer[65536];
  for (;;) {
    long n = read_pipe(pipe, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

// A moved-from object has no state and nothing to drain. The child itself is neither waited for
// nor ended.
ChildProcess::~ChildProcess() {
  if (!state_) return;
  drain_in_background(std::move(state_->out));
  drain_in_background(std::move(state_->err));
}

std::uint32_t ChildProcess::pid() const { return state_->pid; }

// Hands out one line without its ending. With "ab\r\ncd" in the pipe the first call gives "ab" and
// leaves "cd", which the next call returns once the pipe has ended. False means no captured
// output, the end, or a failed read.
bool ChildProcess::read_line(std::string& line) {
  line.clear();
  if (!state_->out) return false;
  for (;;) {
    auto nl = state_->pending.find('\n');
    // Without a newline the buffer is cut at kMaxLineBytes, so a child that never ends its line
    // cannot make it grow without limit. The rest follows as the next line, and a '\r' at the cut
    // stays because it may be data.
    if (nl != std::string::npos || state_->pending.size() >= kMaxLineBytes) {
      std::size_t take = nl != std::string::npos ? nl : kMaxLineBytes;
      line.assign(state_->pending, 0, take);
      state_->pending.erase(0, nl != std::string::npos ? take + 1 : take);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (state_->out_ended) {
      if (state_->pending.empty()) return false;
      line = std::move(state_->pending);
      state_->pending.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    char buffer[4096];
    long n = read_pipe(state_->out.get(), buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) state_->out_ended = true;
    else state_->pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Buffered bytes go out before the pipe is read again: with 10 pending and a size of 4, this call
// gives 4 and leaves 6. The result is 0 at the end and -1 on failure or without captured output,
// so size should be above zero.
long ChildProcess::read_some(char* buffer, std::size_t size) {
  if (!state_->out) return -1;
  if (!state_->pending.empty()) {
    std::size_t n = std::min(size, state_->pending.size());
    state_->pending.copy(buffer, n);
    state_->pending.erase(0, n);
    return static_cast<long>(n);
  }
  if (state_->out_ended) return 0;
  return read_pipe(state_->out.get(), buffer, size);
}

// Bytes left over from read_line come first in out, whose old content is replaced, while err is
// appended to.
bool ChildProcess::read_all(std::string& out, std::string& err) {
  out = std::move(state_->pending);
  state_->pending.clear();
  bool err_ok = true;
  std::thread err_reader;
  if (state_->err) {
    // Both pipes must be emptied at the same time. Reading them in turn would hang if the child
    // filled the error pipe while we still waited for the end of its output.
    err_reader = std::thread([&] { err_ok = read_to_end(state_->err.get(), err); });
  }
  bool out_ok = !state_->out || state_->out_ended || read_to_end(state_->out.get(), out);
  state_->out_ended = true;
  // err and err_ok belong to the reader thread until this join, so they may be looked at only
  // after it.
  if (err_reader.joinable()) err_reader.join();
  return out_ok && err_ok;
}

// The child may go on running and writing; its output is drained and dropped.
void ChildProcess::close_output() {
  state_->pending.clear();
  drain_in_background(std::move(state_->out));
  drain_in_background(std::move(state_->err));
}

Result<std::uint32_t> ChildProcess::wait() {
  if (::WaitForSingleObject(state_->process.get(), INFINITE) == WAIT_FAILED)
    return fail(last_system_error_text());
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &code)) return fail(last_system_error_text());
  return static_cast<std::uint32_t>(code);
}

// An empty result means still running, but also that the state or the exit code could not be read.
std::optional<std::uint32_t> ChildProcess::try_wait() {
  if (::WaitForSingleObject(state_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &code)) return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

namespace {

// ERROR_ELEVATION_REQUIRED, which mingw's headers lack.
constexpr DWORD kElevationRequired = 740;

std::unexpected<StartError> start_failed(DWORD error) {
  // A program whose manifest asks for administrator rights does not start without them.
  const auto kind = error == kElevationRequired ? StartError::Kind::ElevationRequired
                                                      : StartError::Kind::Other;
  return std::unexpected(StartError{kind, system_error_text(static_cast<int>(error))});
}

}  // namespace

std::expected<ChildProcess, StartError> start_child(const ChildOptions& options) {
  auto state = std::make_unique<ChildProcess::State>();
  // The program is the first word of the command line and no separate application name is passed,
  // so Windows searches for it and a bare name such as taskkill works.
  std::wstring command_line = widen(join_windows_command_line(path_text(options.program), options.arguments));

  std::lock_guard lock(g_start_mutex);
  // Declared after the lock, so these close before the mutex is released. Our copies of the write
  // ends must go, or the pipes would never report their end while we hold them.
  Handle child_in, child_out, child_err;
  // Capturing wins over discarding; with neither, the child gets a copy of our own handle.
  auto standard = [&](DWORD which, bool capture, bool discard, Handle& ours, Handle& theirs) -> Result<void> {
    if (capture) return make_pipe(ours, theirs);
    auto h = discard ? open_null(which != STD_INPUT_HANDLE) : inheritable_copy(::GetStdHandle(which));
    if (!h) return std::unexpected(h.error());
    theirs = std::move(*h);
    return {};
  };
  Handle unused;
  if (auto r = standard(STD_INPUT_HANDLE, false, options.empty_stdin, unused, child_in); !r)
    return start_failed(::GetLastError());
  if (auto r = standard(STD_OUTPUT_HANDLE, options.capture_stdout, options.discard_output, state->out, child_out); !r)
    return start_failed(::GetLastError());
  if (auto r = standard(STD_ERROR_HANDLE, options.capture_stderr, options.discard_output, state->err, child_err); !r)
    return start_failed(::GetLastError());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in.get();
  startup.hStdOutput = child_out.get();
  startup.hStdError = child_err.get();
  PROCESS_INFORMATION info{};
  std::wstring dir = options.working_dir.empty() ? std::wstring() : options.working_dir.native();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (options.no_window ? CREATE_NO_WINDOW : 0);
  // CreateProcessW may write into the command line, so it needs a modifiable buffer. Handle
  // inheritance has to be on for the standard handles to reach the child.
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &startup, &info))
    return start_failed(::GetLastError());
  ::CloseHandle(info.hThread);
  // While this handle is open, Windows does not give the process id to another process.
  state->process.reset(info.hProcess);
  state->pid = info.dwProcessId;
  return ChildProcess(std::move(state));
}

// Nothing reads the pipes during the wait, so options that capture output suit only children that
// write little.
Result<std::uint32_t> run_and_wait(const ChildOptions& options) {
  auto child = start_child(options);
  if (!child) return fail(child.error().message);
  return child->wait();
}

Result<std::uint32_t> run_elevated_and_wait(const ChildOptions&, const std::string& windows_command) {
  ChildOptions shell;
  shell.program = "powershell";
  shell.arguments = {"-NoProfile", "-WindowStyle", "Hidden", "-Command", windows_command};
  shell.no_window = true;
  shell.empty_stdin = true;
  shell.discard_output = true;
  return run_and_wait(shell);
}

namespace {

// ShellExecuteExW with COM on this thread, which the shell's extensions may need.
bool shell_execute(SHELLEXECUTEINFOW& info, DWORD& error) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const bool started = ::ShellExecuteExW(&info);
  error = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  return started;
}

}  // namespace

Result<std::uint32_t> run_through_shell_and_wait(const std::filesystem::path& file,
                                                 const std::string& arguments,
                                                 const std::filesystem::path& working_dir) {
  const std::wstring wide_arguments = widen(arguments);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = file.c_str();
  info.lpParameters = wide_arguments.empty() ? nullptr : wide_arguments.c_str();
  info.lpDirectory = working_dir.empty() ? nullptr : working_dir.c_str();
  info.nShow = SW_SHOWNORMAL;
  DWORD error = 0;
  if (!shell_execute(info, error)) return fail(system_error_text(static_cast<int>(error)));
  if (!info.hProcess) return 0u;
  Handle process(info.hProcess);
  DWORD code = 0;
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process.get(), &code))
    return fail(system_error_text(static_cast<int>(::GetLastError())));
  return static_cast<std::uint32_t>(code);
}

Result<void> start_elevated(const ChildOptions& options) {
  std::string parameters;
  for (const auto& argument : options.arguments) {
    if (!parameters.empty()) parameters += ' ';
    parameters += quote_windows_argument(argument);
  }
  const std::wstring wide_parameters = widen(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = options.program.c_str();
  info.lpParameters = wide_parameters.c_str();
  info.lpDirectory = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  info.nShow = SW_SHOWNORMAL;
  DWORD error = 0;
  if (!shell_execute(info, error)) return fail(system_error_text(static_cast<int>(error)));
  return {};
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    ProcessEntry out;
    out.pid = entry.th32ProcessID;
    out.image_name = win32::narrow(entry.szExeFile);
    // Protected processes, or ones that have just ended, may not open; their entry stays in the
    // list with an empty image_path.
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (process) {
      wchar_t path[32768];
      DWORD size = 32768;
      if (::QueryFullProcessImageNameW(process.get(), 0, path, &size))
        out.image_path = std::filesystem::path(std::wstring(path, size));
    }
    entries.push_back(std::move(out));
  }
  return entries;
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

bool process_exists(std::uint32_t pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // Being refused access proves that the process is there; other errors count as absent.
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

void end_process(std::uint32_t pid, EndMode mode) {
  if (pid == 0) return;
  ChildOptions options;
  options.program = "taskkill";
  options.arguments = taskkill_arguments(pid, mode != EndMode::Polite);
  options.no_window = true;
  options.empty_stdin = true;
  options.discard_output = true;
  if (mode == EndMode::ForcedElevated)
    (void)run_elevated_and_wait(options, elevated_taskkill_command(pid));
  else
    (void)run_and_wait(options);
}

}  // namespace corvane
