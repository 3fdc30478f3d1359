#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane {

struct ChildOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program name
  std::filesystem::path working_dir;   // empty: the launcher's own
  bool capture_stdout = false;         // a pipe the caller reads; otherwise inherited
  bool capture_stderr = false;         // a second pipe, read with read_all; otherwise inherited
  bool discard_output = false;         // stdout and stderr, where not captured, dropped
  bool empty_stdin = false;            // standard input at its end; otherwise inherited
  bool no_window = false;              // helper processes: no console window (win32)
};

// A started child. Dropping it stops reading its output (what the child still writes is
// discarded) but neither waits for nor ends the child.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  std::uint32_t pid() const;
  // Reads one line of captured output (line feed removed, a CR before it too).
  // False at end of output or on a read error. A line longer than kMaxLineBytes comes in
  // pieces of that size, so a child that never ends its line cannot use up our memory.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;
  bool read_line(std::string& line);
  // Reads up to `size` bytes of captured output; 0 at end, -1 on error.
  long read_some(char* buffer, std::size_t size);
  // Reads both captured outputs to their ends at once, so that a child filling one pipe
  // never waits on a reader blocked on the other. False on a read error.
  bool read_all(std::string& out, std::string& err);
  // Stops reading; the child can go on writing without blocking or failing.
  void close_output();
  // Waits for the child to end; its exit code (a signal ends it with 128 + signal).
  Result<std::uint32_t> wait();
  // The exit code when the child has ended, without waiting.
  std::optional<std::uint32_t> try_wait();

  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Why a program did not start. Callers branch on the kind, never on the message.
struct StartError {
  enum class Kind {
    ElevationRequired,  // the program asks for administrator rights (only Windows says so)
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;  // as system_error_text gives it
};

// Starts a program directly with an argument list (never through a shell).
std::expected<ChildProcess, StartError> start_child(const ChildOptions& options);

// Starts, waits, gives the exit code.
Result<std::uint32_t> run_and_wait(const ChildOptions& options);

// Runs a program with administrator rights and waits for it (the user may decline). Windows
// runs windows_command, a PowerShell text that starts the program with Start-Process -Verb
// RunAs and waits for it, as "powershell" "-NoProfile" "-WindowStyle" "Hidden" "-Command"
// text, without a window and in this process's working directory; the exit code is
// PowerShell's. posix runs the options' program and arguments through pkexec.
Result<std::uint32_t> run_elevated_and_wait(const ChildOptions& options,
                                            const std::string& windows_command);

// Opens a file the way the desktop's shell does, a program by running it and another file with
// the program the system opens its kind with, and waits for what it started to end; the exit
// code (0 when the shell started no process to wait for). Windows hands the arguments to the
// shell as the one text given (ShellExecuteEx); posix runs the file as a program, with the
// arguments split by Windows' rules.
Result<std::uint32_t> run_through_shell_and_wait(const std::filesystem::path& file,
                                                 const std::string& arguments,
                                                 const std::filesystem::path& working_dir);

// Starts a program with administrator rights and does not wait for it: through the shell with
// the verb "runas" on Windows, through pkexec on posix. Fails when it cannot be started (on
// Windows also when the user declines).
Result<void> start_elevated(const ChildOptions& options);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image_name;                           // file name of the image
  std::optional<std::filesystem::path> image_path;  // absent when it cannot be read
};
std::vector<ProcessEntry> list_processes();

std::uint32_t current_process_id();
bool process_exists(std::uint32_t pid);

enum class EndMode { Polite, Forced, ForcedElevated };
// Asks a process to end (polite), ends it (forced), or ends it with administrator
// rights. Waits for the tool that does it, not for the process.
void end_process(std::uint32_t pid, EndMode mode);

}  // namespace corvane
