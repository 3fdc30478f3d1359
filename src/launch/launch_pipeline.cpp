#include "launch/launch_pipeline.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>

#include "install/client_config.h"
#include "launch/client_process.h"
#include "launch/restore_hold.h"
#include "platform/kept_files.h"
#include "platform/system.h"
#include "base/text.h"
#include "update/backup_updater.h"
#include "update/helper_runner.h"
#include "update/update_offer.h"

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
    // Creating a real file tests the access actually granted. Truncating lets a probe left by an
    // earlier run be reused, and the inner scope closes the stream first, because Windows normally
    // refuses to delete an open file.
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
  }
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

Result<UpdateOutcome> run_primary_update(LaunchStatus& status, const fs::path& install_dir,
                                         const fs::path& updater_path, const Ui& ui) {
  // The helper runs elevated only when the launcher cannot write here itself, as is usual for an
  // ordinary user with a directory under Program Files.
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

// Brings the files up to date: the source that did it (or found nothing to do), or the
// message of a failure that ends the run.
std::expected<OfferSource, std::string> update_client_files(LaunchStatus& status,
                                                            const fs::path& install_dir,
                                                            const Ui& ui,
                                                            const LaunchEndpoints& endpoints) {
  std::error_code ec;
  const fs::path updater_path = install_dir / "CorvaneUpdater.exe";
  if (fs::exists(updater_path, ec)) {
    set_busy(status, ui, "Checking for updates...", "Connecting to AutoUpdate.rem...");
    auto primary = run_primary_update(status, install_dir, updater_path, ui);
    if (primary) {
      extract_helper_files(install_dir, endpoints.helper_files);
      return OfferSource::Helper;
    }
    set_busy(status, ui, "Primary updater unavailable", "Trying HTTPS backup update server...");
    auto backup = run_backup_update(status, install_dir, ui, backup_source(endpoints));
    if (backup) return OfferSource::Backup;
    // The helper speaks first; a backup that turned the server's answer down says so after
    // it, since a refused manifest is no "server down" and should not look like one.
    if (backup.error().refused()) return fail(primary.error() + "\n" + backup.error().message);
    return fail(primary.error());
  }
  set_busy(status, ui, "Checking for updates...", "Checking HTTPS update manifest...");
  auto backup = run_backup_update(status, install_dir, ui, backup_source(endpoints));
  if (backup) return OfferSource::Backup;
  // An installed client starts without the update when the server is out of reach, but not
  // past a refusal: the user sees it, and "Skip & Launch" is there to start the client anyway.
  if (client_executable_present(install_dir) && !backup.error().refused()) {
    // What the backup got through before it failed goes back: the client starts whole.
    (void)restore_kept_files(install_dir);
    return OfferSource::Backup;
  }
  return fail(backup.error().message);
}

// The longest a launch within the hold waits for the helper to say what it offers.
constexpr auto kOfferLimit = std::chrono::seconds(10);

// What the source offers the installation as it is now; none when it cannot tell.
std::optional<UpdateOffer> ask_offer(const fs::path& install_dir, OfferSource source,
                                     const LaunchEndpoints& endpoints) {
  auto fingerprint =
      source == OfferSource::Helper
          ? ask_helper_offer(install_dir, install_dir / "CorvaneUpdater.exe", kOfferLimit)
          : ask_backup_offer(install_dir, backup_source(endpoints));
  if (!fingerprint) return std::nullopt;
  return UpdateOffer{source, std::move(*fingerprint)};
}

// After the restore: what the source offers the restored installation is what the undone
// update offered, and what a launch within the hold compares with.
void remember_undone_offer(const fs::path& install_dir, OfferSource source,
                           const LaunchEndpoints& endpoints,
                           std::chrono::system_clock::time_point restored_at) {
  if (auto offer = ask_offer(install_dir, source, endpoints))
    write_held_offer(install_dir, *offer, restored_at);
}

// After an update the new client is held to starting: up, the files it replaced are given up;
// else it is ended, the files go back and the previous client starts the same way.
void launch_updated_client(LaunchStatus& status, const fs::path& install_dir,
                           const std::vector<std::string>& client_args, const Ui& ui,
                           OfferSource source, const LaunchEndpoints& endpoints) {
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
  const auto restored_at = std::chrono::system_clock::now();
  write_restore_time(install_dir, restored_at);
  set_busy(status, ui, kRestoredTitle, *failure);
  if (auto again = start_client_checked(status, install_dir, client_args, ui)) {
    set_failed(status, ui, client_executable_present(install_dir),
               std::string(kRestoredTitle) + "\n" + *failure + "\n" + *again);
  } else {
    // The window stays up: the user is told why the update did not come.
    write_client_running(status, ui, {kRestoredTitle, *failure, false});
  }
  // Asked once the client is up, so it does not wait for the answer.
  remember_undone_offer(install_dir, source, endpoints, restored_at);
}

// Within the hold: whether the source still offers what was undone (or cannot tell). A
// launcher killed before the undone offer was remembered takes the first one it is told.
bool update_still_held(LaunchStatus& status, const fs::path& install_dir, const Ui& ui,
                       const LaunchEndpoints& endpoints,
                       std::chrono::system_clock::time_point restored_at) {
  const std::optional<UpdateOffer> undone = read_held_offer(install_dir);
  std::error_code ec;
  const OfferSource source = undone ? undone->source
                             : fs::exists(install_dir / "CorvaneUpdater.exe", ec)
                                 ? OfferSource::Helper
                                 : OfferSource::Backup;
  set_busy(status, ui, "Checking for updates...",
           source == OfferSource::Helper ? "Connecting to AutoUpdate.rem..."
                                         : "Checking HTTPS update manifest...");
  const std::optional<UpdateOffer> now = ask_offer(install_dir, source, endpoints);
  switch (decide_hold(undone, now)) {
    case HoldDecision::HoldAndRemember:
      write_held_offer(install_dir, *now, restored_at);
      return true;
    case HoldDecision::Hold:
      return true;
    case HoldDecision::EndHold:
      return false;
  }
  return true;
}

}  // namespace

LaunchEndpoints default_launch_endpoints() {
  return {default_manifest_url(), default_dotnet_source(), embedded_helper_files(),
          default_manifest_public_keys()};
}

// A path that cannot be examined counts as absent, since exists returns false on an error.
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
    // Kept apart from ec, which steers the loop: a file that cannot be examined or deleted must
    // not stop the walk.
    std::error_code entry_ec;
    // is_regular_file follows links, so a link to a file would pass it; the second test leaves
    // links alone.
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    // Only the last extension counts: "Corvane.exe.old" is deleted, "Corvane.old.exe" is not.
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
  if (auto restored_at = restore_holding(install_dir)) {
    // The update that did not start is not fetched again at once: that would only end in the
    // same restore, launch after launch. Something else on offer is tried at once.
    (void)restore_kept_files(install_dir);
    if (!update_still_held(*status, install_dir, ui, endpoints, *restored_at)) {
      clear_restore_time(install_dir);
      clear_held_offer(install_dir);
    }
  }
  if (restore_holding(install_dir)) {
    set_busy(*status, ui, "Checking for updates...", kHeldBackDetail);
    ui.command({WindowCommand::Kind::Title, display_title(install_dir), false});
    if (auto failure = start_client_checked(*status, install_dir, client_args, ui)) {
      set_failed(*status, ui, false, std::move(*failure));
      return;
    }
    write_client_running(*status, ui, {"Corvane is running", kHeldBackDetail, true});
    return;
  }
  auto updated = update_client_files(*status, install_dir, ui, endpoints);
  if (!updated) {
    // Nothing half-updated is left behind: the files the run replaced go back.
    (void)restore_kept_files(install_dir);
    set_failed(*status, ui, client_executable_present(install_dir), std::move(updated.error()));
    return;
  }
  ui.command({WindowCommand::Kind::Title, display_title(install_dir), false});
  if (has_kept_files(install_dir)) {
    launch_updated_client(*status, install_dir, client_args, ui, *updated, endpoints);
    return;
  }
  launch_client(status, std::move(install_dir), std::move(client_args), ui);
}

void run_launch_pipeline(StatusHandle status, fs::path install_dir,
                         std::vector<std::string> client_args, Ui ui) {
  // The temporary endpoints live until this call returns, which is long enough because the run
  // finishes inside it. A body that kept the reference for another thread would outlive them.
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
  clear_held_offer(install_dir);
  run_launch_pipeline(std::move(status), std::move(install_dir), std::move(client_args),
                      std::move(ui), endpoints);
}

void run_restart_and_update(StatusHandle status, fs::path install_dir,
                            std::vector<std::string> client_args, Ui ui) {
  run_restart_and_update(std::move(status), std::move(install_dir), std::move(client_args),
                         std::move(ui), default_launch_endpoints());
}

}  // namespace corvane
