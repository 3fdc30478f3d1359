#include "launch/launch_pipeline.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>

#include "install/client_config.h"
#include "launch/client_process.h"
#include "platform/kept_files.h"
#include "platform/system.h"
#include "base/text.h"
#include "update/backup_updater.h"
#include "update/helper_runner.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRestoredTitle =
    "The update could not be started, so the previous version was restored.";
constexpr const char* kHeldBackDetail =
    "The last update could not be started and was undone; it is tried again 24 hours later, "
    "or now with 'Restart & Update'.";

void set_busy(LaunchStatus& status, const Ui& ui, std::string title, std::string detail) {
  set_status(status, ui, LaunchPhase::Busy, std::move(title), std::move(detail), std::nullopt);
}

// Whether the launcher itself may write into the installation directory.
bool passes_write_test(const fs::path& install_dir) {
  const fs::path probe = install_dir / ".corvane_write_test";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
  }
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

Result<UpdateOutcome> run_primary_update(LaunchStatus& status, const fs::path& install_dir,
                                         const fs::path& updater_path, const Ui& ui) {
  if (!passes_write_test(install_dir))
    return run_update_helper_elevated(status, install_dir, updater_path, ui);
  return run_update_helper(status, install_dir, updater_path, ui);
}

BackupSource backup_source(const LaunchEndpoints& endpoints) {
  BackupSource source;
  source.manifest_url = endpoints.manifest_url;
  source.manifest_public_keys = endpoints.manifest_public_keys;
  return source;
}

// Brings the files up to date; the message of a failure that ends the run, or none.
std::optional<std::string> update_client_files(LaunchStatus& status, const fs::path& install_dir,
                                               const Ui& ui, const LaunchEndpoints& endpoints) {
  std::error_code ec;
  const fs::path updater_path = install_dir / "CorvaneUpdater.exe";
  if (fs::exists(updater_path, ec)) {
    set_busy(status, ui, "Checking for updates...", "Connecting to AutoUpdate.rem...");
    auto primary = run_primary_update(status, install_dir, updater_path, ui);
    if (primary) {
      extract_helper_files(install_dir, endpoints.helper_files);
      return std::nullopt;
    }
    set_busy(status, ui, "Primary updater unavailable", "Trying HTTPS backup update server...");
    auto backup = run_backup_update(status, install_dir, ui, backup_source(endpoints));
    if (backup) return std::nullopt;
    // The helper speaks first; a backup that turned the server's answer down says so after
    // it, since a refused manifest is no "server down" and should not look like one.
    if (backup.error().refused()) return primary.error() + "\n" + backup.error().message;
    return primary.error();
  }
  set_busy(status, ui, "Checking for updates...", "Checking HTTPS update manifest...");
  auto backup = run_backup_update(status, install_dir, ui, backup_source(endpoints));
  if (backup) return std::nullopt;
  // An installed client starts without the update when the server is out of reach, but not
  // past a refusal: the user sees it, and "Skip & Launch" is there to start the client anyway.
  if (client_executable_present(install_dir) && !backup.error().refused()) {
    // What the backup got through before it failed goes back: the client starts whole.
    (void)restore_kept_files(install_dir);
    return std::nullopt;
  }
  return backup.error().message;
}

constexpr auto kRestoreHold = std::chrono::hours(24);

// After an update the new client is held to starting: up, the files it replaced are given up;
// else it is ended, the files go back and the previous client starts the same way.
void launch_updated_client(LaunchStatus& status, const fs::path& install_dir,
                           const std::vector<std::string>& client_args, const Ui& ui) {
  auto failure = start_client_checked(status, install_dir, client_args, ui);
  if (!failure) {
    discard_kept_files(install_dir);
    write_client_running(status, ui, {});
    return;
  }
  (void)close_running_client(install_dir);
  if (auto restored = restore_kept_files(install_dir); !restored) {
    set_failed(status, ui, false, *failure + "\n" + restored.error());
    return;
  }
  write_restore_time(install_dir, std::chrono::system_clock::now());
  set_busy(status, ui, kRestoredTitle, *failure);
  if (auto again = start_client_checked(status, install_dir, client_args, ui)) {
    set_failed(status, ui, client_executable_present(install_dir),
               std::string(kRestoredTitle) + "\n" + *failure + "\n" + *again);
    return;
  }
  // The window stays up: the user is told why the update did not come.
  write_client_running(status, ui, {kRestoredTitle, *failure, false});
}

bool within_restore_hold(const fs::path& install_dir) {
  auto restored = read_restore_time(install_dir);
  if (!restored) return false;
  const auto since = std::chrono::system_clock::now() - *restored;
  return since >= std::chrono::seconds(0) && since < kRestoreHold;
}

}  // namespace

LaunchEndpoints default_launch_endpoints() {
  return {default_manifest_url(), default_dotnet_source(), embedded_helper_files(),
          default_manifest_public_keys()};
}

bool client_executable_present(const fs::path& install_dir) {
  std::error_code ec;
  return fs::exists(install_dir / "CorvaneClient.exe", ec) ||
         fs::exists(install_dir / "Corvane.exe", ec);
}

void purge_old_files(const fs::path& install_dir) {
  std::error_code ec;
  // Stepping with an error code: a listing that breaks off ends the step instead of throwing.
  for (fs::directory_iterator it(install_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    if (!iequals(path_text(entry.path().extension()), ".old")) continue;
    fs::remove(entry.path(), entry_ec);
  }
}

void run_launch_pipeline(StatusHandle status, fs::path install_dir,
                         std::vector<std::string> client_args, Ui ui,
                         const LaunchEndpoints& endpoints) {
  set_busy(*status, ui, "Checking prerequisites...", "Verifying .NET Framework...");
  if (auto dotnet = ensure_dotnet(*status, ui, endpoints.dotnet); !dotnet) {
    set_failed(*status, ui, false, dotnet.error());
    return;
  }
  purge_old_files(install_dir);
  finish_interrupted_keeping(install_dir);
  extract_helper_files(install_dir, endpoints.helper_files);
  if (within_restore_hold(install_dir)) {
    // The update that did not start is not fetched again at once: that would only end in the
    // same restore, launch after launch.
    (void)restore_kept_files(install_dir);
    set_busy(*status, ui, "Checking for updates...", kHeldBackDetail);
    ui.command({WindowCommand::Kind::Title, display_title(install_dir), false});
    if (auto failure = start_client_checked(*status, install_dir, client_args, ui)) {
      set_failed(*status, ui, false, std::move(*failure));
      return;
    }
    write_client_running(*status, ui, {"Corvane is running", kHeldBackDetail, true});
    return;
  }
  if (auto message = update_client_files(*status, install_dir, ui, endpoints)) {
    // Nothing half-updated is left behind: the files the run replaced go back.
    (void)restore_kept_files(install_dir);
    set_failed(*status, ui, client_executable_present(install_dir), std::move(*message));
    return;
  }
  ui.command({WindowCommand::Kind::Title, display_title(install_dir), false});
  if (has_kept_files(install_dir)) {
    launch_updated_client(*status, install_dir, client_args, ui);
    return;
  }
  launch_client(status, std::move(install_dir), std::move(client_args), ui);
}

void run_launch_pipeline(StatusHandle status, fs::path install_dir,
                         std::vector<std::string> client_args, Ui ui) {
  run_launch_pipeline(std::move(status), std::move(install_dir), std::move(client_args),
                      std::move(ui), default_launch_endpoints());
}

void run_restart_and_update(StatusHandle status, fs::path install_dir,
                            std::vector<std::string> client_args, Ui ui,
                            const LaunchEndpoints& endpoints) {
  set_busy(*status, ui, "Restarting Corvane...", "Closing running Corvane client...");
  if (auto closed = close_running_client(install_dir); !closed) {
    set_failed(*status, ui, false, closed.error());
    return;
  }
  {
    StatusLock lock(*status);
    if (!lock.poisoned()) lock->updates_available = 0;
  }
  // The user asks for the update: a hold after a restore ends here.
  clear_restore_time(install_dir);
  run_launch_pipeline(std::move(status), std::move(install_dir), std::move(client_args),
                      std::move(ui), endpoints);
}

void run_restart_and_update(StatusHandle status, fs::path install_dir,
                            std::vector<std::string> client_args, Ui ui) {
  run_restart_and_update(std::move(status), std::move(install_dir), std::move(client_args),
                         std::move(ui), default_launch_endpoints());
}

}  // namespace corvane
