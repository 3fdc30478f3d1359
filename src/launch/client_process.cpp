#include "launch/client_process.h"

#include <chrono>
#include <ranges>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/windows_commands.h"
#include "platform/files.h"
#include "platform/system.h"

namespace corvane {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStatusPrefix = "CORVANE_STATUS:";
constexpr const char* kRunningDetail =
    "Click 'Restart & Update' to close the running instance, check for updates, and relaunch.";

bool is_client_image_name(std::string_view image_name) {
  std::string name = ascii_lower(image_name);
  return name == "corvaneclient.exe" || name == "corvane.exe";
}

// Follows the client's start-up lines until it says it is ready. There is no time limit:
// the client decides when its start-up is over. True when it said so.
bool follow_startup_lines(ChildProcess& client, LaunchStatus& status, const Ui& ui) {
  std::string line;
  bool ready = false;
  while (client.read_line(line)) {
    if (!is_valid_utf8(line)) break;
    if (line == "CORVANE_READY") {
      ready = true;
      break;
    }
    std::string_view view = line;
    if (view.starts_with(kStatusPrefix))
      set_starting(status, ui, std::string(view.substr(kStatusPrefix.size())));
  }
  client.close_output();
  return ready;
}

// A client held to starting that did not say it was ready: up when its window shows within
// the time the window search allows; the message when it exits first or shows none (it is
// ended then).
std::optional<std::string> wait_for_client_window(ChildProcess& client, const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 30s) {
    if (auto code = client.try_wait()) {
      return name + " exited before it was ready (" + exit_status_text(*code) + ").";
    }
    if (find_client_window(client.pid())) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
  end_process(client.pid(), EndMode::Forced);
  (void)client.wait();
  return name + " was not ready within 30 seconds.";
}

// Starts the client; the message of a failure, or none. Held to starting (`checked`), a
// client that exits before it is ready, or is not ready in time, is a failure too.
std::optional<std::string> start_client(const fs::path& install_dir,
                                        const std::vector<std::string>& client_args,
                                        LaunchStatus& status, const Ui& ui, bool checked) {
  std::error_code ec;
  const fs::path client_exe = install_dir / "CorvaneClient.exe";
  const fs::path legacy_exe = install_dir / "Corvane.exe";
  ChildOptions options;
  options.working_dir = install_dir;
  options.arguments = client_args;
  if (fs::exists(client_exe, ec)) {
    options.program = client_exe;
    options.arguments.push_back("-suppressSplash");
    options.arguments.push_back("-launcherIpc");
    options.capture_stdout = true;
    auto client = start_child(options);
    if (!client) return "Failed to start CorvaneClient.exe: " + client.error().message;
    const bool ready = follow_startup_lines(*client, status, ui);
    if (checked && !ready) {
      if (auto failure = wait_for_client_window(*client, "CorvaneClient.exe")) return failure;
    }
    set_starting(status, ui, "Opening Corvane window...");
    bring_client_to_front(*client);
    return std::nullopt;
  }
  if (fs::exists(legacy_exe, ec)) {
    options.program = legacy_exe;
    auto client = start_child(options);
    if (!client) return "Failed to start Corvane.exe: " + client.error().message;
    // Started without the options, it says nothing: its window is its sign of life.
    if (checked) {
      if (auto failure = wait_for_client_window(*client, "Corvane.exe")) return failure;
    }
    set_starting(status, ui, "Opening Corvane window...");
    bring_client_to_front(*client);
    return std::nullopt;
  }
  return "CorvaneClient.exe was not found in " + path_text(install_dir) + ".";
}

}  // namespace

// "\\?\C:/Apps/Corvane/" becomes "c:\apps\corvane". Slashes are converted before the trailing ones
// are cut, so a final "/" goes too. The result is for comparing only: a drive root "C:\" turns
// into "c:", which no longer names the root.
std::string normalize_dir(const fs::path& dir) {
  std::string text(trim(path_text(dir)));
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  for (char& c : text)
    if (c == '/') c = '\\';
  while (text.ends_with('\\')) text.pop_back();
  return ascii_lower(text);
}

#ifdef _WIN32
std::string directory_key(const fs::path& dir) { return normalize_dir(dir); }
#else
std::string directory_key(const fs::path& dir) {
  std::error_code ec;
  // Resolves symbolic links, so two routes to one directory give the same key, and accepts a path
  // whose last parts do not exist. If resolving fails, the path is only tidied as text.
  fs::path canonical = fs::weakly_canonical(dir, ec);
  if (ec) canonical = dir.lexically_normal();
  std::string text = canonical.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}
#endif

void sync_client_config(const fs::path& install_dir) {
  std::error_code ec;
  const fs::path config = install_dir / "Corvane.exe.config";
  if (!fs::exists(config, ec)) return;
  // A new file rather than a copy over the old one: the copy holds the token too and gets the
  // configuration's own access, whatever access an earlier copy had.
  // It keeps the original's last-write time, as a copy does.
  const fs::path copy = install_dir / "CorvaneClient.exe.config";
  auto text = read_whole_file(config);
  if (!text || !write_file_replacing(copy, *text, FileAccess::InstallationShared)) return;
  const auto written = fs::last_write_time(config, ec);
  if (!ec) fs::last_write_time(copy, written, ec);
}

void write_client_running(LaunchStatus& status, const Ui& ui, ClientRunningLine line) {
  {
    StatusLock lock(status);
    if (!lock.poisoned()) {
      lock->phase = LaunchPhase::ClientRunning;
      lock->title = line.title.empty() ? "Corvane is running" : std::move(line.title);
      lock->detail = line.detail.empty() ? kRunningDetail : std::move(line.detail);
      lock->progress = 1.0f;
      lock->client_present = false;
      lock->hide_requested = line.hide;
    }
  }
  ui.repaint();
}

void launch_client(StatusHandle status, fs::path install_dir, std::vector<std::string> client_args,
                   Ui ui) {
  set_starting(*status, ui, "Launching desktop client...");
  sync_client_config(install_dir);
  if (auto message = start_client(install_dir, client_args, *status, ui, false)) {
    set_failed(*status, ui, false, std::move(*message));
    return;
  }
  write_client_running(*status, ui, {});
}

std::optional<std::string> start_client_checked(LaunchStatus& status, const fs::path& install_dir,
                                                const std::vector<std::string>& client_args,
                                                const Ui& ui) {
  set_starting(status, ui, "Launching desktop client...");
  sync_client_config(install_dir);
  return start_client(install_dir, client_args, status, ui, true);
}

std::optional<NativeWindow> find_client_window(std::uint32_t pid) {
  // The list comes bottom first; the topmost matching window is the one a user sees.
  const std::vector<WindowInfo> windows = list_top_level_windows(pid);
  for (const WindowInfo& window : windows | std::views::reverse) {
    if (window.pid == pid && window.visible && window.has_caption && !window.title.empty() &&
        window.width >= 100 && window.height >= 50)
      return window.id;
  }
  return std::nullopt;
}

void bring_client_to_front(ChildProcess& client) {
  const std::uint32_t pid = client.pid();
  const auto start = std::chrono::steady_clock::now();
  // The steady clock keeps changes of the system time out of the limit. The limit is tested
  // between rounds only, so the idle wait inside a round can run past it.
  while (std::chrono::steady_clock::now() - start < 30s) {
    if (client.try_wait()) return;
    if (auto window = find_client_window(pid)) {
      wait_for_input_idle(pid, 5000);
      // The first window found may have been replaced during the wait, for example by the real
      // main window, so it is looked up again. If the second search finds nothing, the first id is
      // used.
      if (auto again = find_client_window(pid)) window = again;
      activate_window(*window);
      std::this_thread::sleep_for(150ms);
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<std::uint32_t> find_client_processes(const fs::path& install_dir) {
  const std::string target = directory_key(install_dir);
  const std::uint32_t own = current_process_id();
  std::vector<std::uint32_t> pids;
  for (const ProcessEntry& entry : list_processes()) {
    // The launcher's own image may bear one of the client names and lie in the same directory;
    // without the id test close_running_client could end the launcher itself.
    if (entry.pid == own || !is_client_image_name(entry.image_name)) continue;
    // Without an image path the process cannot be tied to a directory, so it is not counted.
    if (!entry.image_path || entry.image_path->empty()) continue;
    if (directory_key(entry.image_path->parent_path()) == target) pids.push_back(entry.pid);
  }
  return pids;
}

bool is_client_running(const fs::path& install_dir) {
  return !find_client_processes(install_dir).empty();
}

Result<void> close_running_client(const fs::path& install_dir) {
  auto pids = find_client_processes(install_dir);
  if (pids.empty()) return {};

  // Each pass asks harder than the one before and gives the processes a fixed time to go.
  struct Pass {
    EndMode mode;
    int rounds;
    std::chrono::milliseconds interval;
  };
  // The passes sleep for up to 3 s, 2 s and 0.5 s, so a client that will not go costs at least 5.5
  // s before the failure is returned.
  static constexpr Pass passes[] = {{EndMode::Polite, 12, 250ms},
                                    {EndMode::Forced, 8, 250ms},
                                    {EndMode::ForcedElevated, 1, 500ms}};
  for (const Pass& pass : passes) {
    for (std::uint32_t pid : pids) end_process(pid, pass.mode);
    for (int round = 0; round < pass.rounds; ++round) {
      std::this_thread::sleep_for(pass.interval);
      // Listing again each round means that the next, harder pass is aimed only at processes still
      // there, including a client started in the meantime.
      pids = find_client_processes(install_dir);
      if (pids.empty()) return {};
    }
  }
  return fail("Unable to close running Corvane process in " + path_text(install_dir) +
              ". Please close Corvane manually and click Retry.");
}

void poll_client_running(fs::path install_dir, StatusHandle status, VisibleFlag window_visible,
                         Ui ui) {
  // The process list is taken before locking, so the status is not held during the slow part. The
  // phase is then tested under the lock.
  const bool running = is_client_running(install_dir);
  bool changed = false;
  {
    StatusLock lock(*status);
    if (!lock.poisoned()) {
      // Only the two idle phases are switched. Any other phase, such as Busy, belongs to a run in
      // progress and must not be overwritten. With 2 updates known the title becomes "2 update(s)
      // available".
      if (running && lock->phase == LaunchPhase::ClientNotRunning) {
        lock->phase = LaunchPhase::ClientRunning;
        lock->title = lock->updates_available > 0
                          ? std::to_string(lock->updates_available) + " update(s) available"
                          : "Corvane is running";
        lock->detail = kRunningDetail;
        changed = true;
      } else if (!running && lock->phase == LaunchPhase::ClientRunning) {
        lock->phase = LaunchPhase::ClientNotRunning;
        lock->title = "Corvane is not running";
        lock->detail = "Click 'Start Corvane' to check for updates and launch.";
        changed = true;
      }
    }
  }
  if (changed && window_visible) repaint_if_visible(*window_visible, ui);
}

}  // namespace corvane
