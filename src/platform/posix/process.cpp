// posix backend: child processes, the process table, ending processes. May use POSIX and Linux
// headers.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/windows_commands.h"
#include "platform/posix/posix_util.h"
#include "platform/system.h"

extern char** environ;

namespace corvane {

namespace {

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return 255;
}

void* reap_thread_main(void* arg) {
  auto pid = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(arg));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

void* drain_thread_main(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
  return nullptr;
}

// Small detached threads that block in a system call, so the work costs no polling.
bool start_background(void* (*body)(void*), std::intptr_t arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  bool started = ::pthread_create(&thread, &attr, body, reinterpret_cast<void*>(arg)) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

// A child nobody waits for would stay a zombie.
void reap_in_background(pid_t pid) {
  if (!start_background(reap_thread_main, pid)) {
    // Out of threads: at least collect it if it has already ended.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
}

// /proc files report a size of 0, so read until the end.
std::string read_small_file(const std::string& path) {
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when unreadable.
char process_state(pid_t pid) {
  std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = 0;
  posix::Fd out;
  posix::Fd err;
  std::string pending;  // read but not yet handed out
  bool reaped = false;
  std::uint32_t exit_code = 0;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  close_output();
  if (!state_->reaped && state_->pid > 0) reap_in_background(state_->pid);
}

std::uint32_t ChildProcess::pid() const { return static_cast<std::uint32_t>(state_->pid); }

long ChildProcess::read_some(char* buffer, std::size_t size) {
  if (size == 0) return 0;
  if (!state_->pending.empty()) {
    std::size_t n = std::min(size, state_->pending.size());
    std::memcpy(buffer, state_->pending.data(), n);
    state_->pending.erase(0, n);
    return static_cast<long>(n);
  }
  if (!state_->out) return 0;
  for (;;) {
    ssize_t n = ::read(state_->out.get(), buffer, size);
    if (n == 0) state_->out.reset();
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool ChildProcess::read_line(std::string& line) {
  for (;;) {
    auto nl = state_->pending.find('\n');
    if (nl != std::string::npos) {
      line.assign(state_->pending, 0, nl);
      state_->pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (state_->pending.size() > kMaxLineBytes) {
      // Cut before a UTF-8 continuation byte (the byte after the cut is there to look at), so
      // pieces of valid text stay valid.
      std::size_t cut = kMaxLineBytes;
      for (int back = 0; back < 3 && (state_->pending[cut] & 0xC0) == 0x80; ++back) --cut;
      line.assign(state_->pending, 0, cut);
      state_->pending.erase(0, cut);
      return true;
    }
    if (!state_->out) break;
    char buf[4096];
    ssize_t n = ::read(state_->out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      state_->out.reset();
      break;
    }
    state_->pending.append(buf, static_cast<std::size_t>(n));
  }
  // Output ended: a last line without a line feed still counts.
  if (state_->pending.empty()) return false;
  line = std::move(state_->pending);
  state_->pending.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void ChildProcess::close_output() {
  state_->pending.clear();
  if (!state_->out && !state_->err) return;
  // A running child that writes to a pipe nobody reads any more would die of SIGPIPE (or
  // block once the pipe is full); its further output is read and dropped instead, as
  // writes to an abandoned pipe are simply lost elsewhere.
  const bool running = !state_->reaped && !try_wait();
  for (posix::Fd* pipe : {&state_->out, &state_->err}) {
    if (!*pipe) continue;
    if (running) {
      int fd = pipe->release();
      if (!start_background(drain_thread_main, fd)) ::close(fd);
    } else {
      pipe->reset();
    }
  }
}

bool ChildProcess::read_all(std::string& out, std::string& err) {
  out += state_->pending;
  state_->pending.clear();
  char buf[4096];
  for (;;) {
    pollfd fds[2];
    posix::Fd* pipes[2];
    std::string* sinks[2];
    nfds_t count = 0;
    if (state_->out) {
      fds[count] = {state_->out.get(), POLLIN, 0};
      pipes[count] = &state_->out;
      sinks[count++] = &out;
    }
    if (state_->err) {
      fds[count] = {state_->err.get(), POLLIN, 0};
      pipes[count] = &state_->err;
      sinks[count++] = &err;
    }
    if (count == 0) return true;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0)
        pipes[i]->reset();
      else
        sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
}

Result<std::uint32_t> ChildProcess::wait() {
  if (state_->reaped) return state_->exit_code;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(state_->pid, &status, 0);
    if (r == state_->pid) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(last_system_error_text());
  }
  state_->reaped = true;
  state_->exit_code = exit_code_of(status);
  return state_->exit_code;
}

std::optional<std::uint32_t> ChildProcess::try_wait() {
  if (state_->reaped) return state_->exit_code;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(state_->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != state_->pid) return std::nullopt;
  state_->reaped = true;
  state_->exit_code = exit_code_of(status);
  return state_->exit_code;
}

namespace {
std::unexpected<StartError> start_failed(int error) {
  return std::unexpected(StartError{StartError::Kind::Other, system_error_text(error)});
}
}  // namespace

std::expected<ChildProcess, StartError> start_child(const ChildOptions& options) {
  auto program = posix::find_program(options.program);
  if (!program) return start_failed(ENOENT);

  posix::Fd read_end, write_end;
  if (options.capture_stdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return start_failed(errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  posix::Fd err_read_end, err_write_end;
  if (options.capture_stderr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return start_failed(errno);
    err_read_end.reset(fds[0]);
    err_write_end.reset(fds[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  } else if (options.discard_output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_write_end.get(), STDERR_FILENO);
  } else if (options.discard_output) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.empty_stdin)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Descriptors another thread opened without O_CLOEXEC must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

  // The child starts with default signal handling even where the launcher ignores SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string path = program->string();
  std::vector<std::string> argv_strings;
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return start_failed(rc);

  auto state = std::make_unique<ChildProcess::State>();
  state->pid = pid;
  state->out = std::move(read_end);
  state->err = std::move(err_read_end);
  return ChildProcess(std::move(state));
}

Result<std::uint32_t> run_and_wait(const ChildOptions& options) {
  auto child = start_child(options);
  if (!child) return fail(child.error().message);
  // Nobody reads the output here; drain it so the child never blocks on a full pipe.
  if (options.capture_stderr) {
    std::string out, err;
    (void)child->read_all(out, err);
  } else if (options.capture_stdout) {
    char buf[4096];
    while (child->read_some(buf, sizeof buf) > 0) {
    }
  }
  child->close_output();
  return child->wait();
}

namespace {

// The options run through pkexec.
Result<ChildOptions> through_pkexec(const ChildOptions& options) {
  auto pkexec = posix::find_program("pkexec");
  if (!pkexec) return fail(system_error_text(ENOENT));
  // pkexec resets PATH for the program it runs; name it by its full path.
  auto program = posix::find_program(options.program);
  if (!program) return fail(system_error_text(ENOENT));
  ChildOptions elevated = options;
  elevated.program = *pkexec;
  elevated.arguments.clear();
  // Without --keep-cwd pkexec starts the program in root's home, not in the directory asked for.
  elevated.arguments.push_back("--keep-cwd");
  elevated.arguments.push_back(program->string());
  elevated.arguments.insert(elevated.arguments.end(), options.arguments.begin(),
                            options.arguments.end());
  return elevated;
}

}  // namespace

Result<std::uint32_t> run_elevated_and_wait(const ChildOptions& options, const std::string&) {
  auto elevated = through_pkexec(options);
  if (!elevated) return fail(elevated.error());
  return run_and_wait(*elevated);
}

Result<std::uint32_t> run_through_shell_and_wait(const std::filesystem::path& file,
                                                 const std::string& arguments,
                                                 const std::filesystem::path& working_dir) {
  ChildOptions child;
  child.program = file;
  // The first word of a command line follows the program-name rules; a stand-in name in
  // front keeps every real argument under the argument rules.
  child.arguments = split_windows_command_line("x " + arguments);
  child.arguments.erase(child.arguments.begin());
  child.working_dir = working_dir;
  return run_and_wait(child);
}

Result<void> start_elevated(const ChildOptions& options) {
  auto elevated = through_pkexec(options);
  if (!elevated) return fail(elevated.error());
  // Dropped at once: the child is reaped in the background when it ends.
  auto child = start_child(*elevated);
  if (!child) return fail(child.error().message);
  return {};
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  DIR* dir = ::opendir("/proc");
  if (!dir) return entries;
  while (dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(ent->d_name, &end, 10);
    if (*end != '\0' || pid == 0 || pid > 0xFFFFFFFFul) continue;
    std::string base = std::string("/proc/") + ent->d_name;
    char state = process_state(static_cast<pid_t>(pid));
    if (state == 0 || state == 'Z' || state == 'X') continue;  // gone, or ended but not reaped

    ProcessEntry entry;
    entry.pid = static_cast<std::uint32_t>(pid);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (!ec && !exe.empty()) {
      std::string text = exe.native();
      const std::string deleted = " (deleted)";
      if (text.size() > deleted.size() && text.ends_with(deleted))
        text.resize(text.size() - deleted.size());
      entry.image_path = std::filesystem::path(text);
      entry.image_name = entry.image_path->filename().string();
    } else {
      // Another user's process or a kernel thread: the name without a path.
      std::string cmdline = read_small_file(base + "/cmdline");
      std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
      if (!argv0.empty()) {
        entry.image_name = std::filesystem::path(argv0).filename().string();
      } else {
        std::string comm = read_small_file(base + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        entry.image_name = comm;
      }
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_exists(std::uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  auto p = static_cast<pid_t>(pid);
  if (::kill(p, 0) != 0 && errno != EPERM) return false;
  char state = process_state(p);
  return state != 'Z' && state != 'X';
}

void end_process(std::uint32_t pid, EndMode mode) {
  // Never let a pid of 0 or one that wraps to -1 reach kill(): those mean "everyone".
  if (pid == 0 || pid > 0x7FFFFFFFu) return;
  auto p = static_cast<pid_t>(pid);
  switch (mode) {
    case EndMode::Polite:
      ::kill(p, SIGTERM);
      break;
    case EndMode::Forced:
      ::kill(p, SIGKILL);
      break;
    case EndMode::ForcedElevated: {
      ChildOptions kill_options;
      kill_options.program = "kill";
      kill_options.arguments = {"-KILL", std::to_string(pid)};
      (void)run_elevated_and_wait(kill_options, {});
      break;
    }
  }
}

}  // namespace corvane
