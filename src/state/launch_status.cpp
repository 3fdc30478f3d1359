/*
 * Writes launch progress and failures into the shared status record and asks for a repaint. The
 * two general writers take the lock through StatusLock; the starting and .NET variants only supply
 * a Busy phase and a fixed title.
 */
#include "state/launch_status.h"

#include <exception>

#include "base/text.h"

namespace corvane {

StatusLock::StatusLock(LaunchStatus& status)
    : status_(status), lock_(status.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

StatusLock::~StatusLock() {
  // Comparing counts lets a lock taken during unwinding (1 at entry, 1 here) leave without
  // poisoning, while 0 then 1 poisons. The mutex is still held here, as lock_ is destroyed after
  // this body.
  if (std::uncaught_exceptions() > exceptions_at_entry_) status_.poisoned_ = true;
}

void set_status(LaunchStatus& status, const Ui& ui, LaunchPhase phase, std::string title,
                std::string detail, std::optional<float> progress) {
  {
    StatusLock lock(status);
    if (!lock.poisoned()) {
      lock->phase = phase;
      lock->title = bound_text(title);
      lock->detail = bound_text(detail);
      lock->progress = progress;
      lock->client_present = false;
    }
  }
  ui.repaint();
}

void set_failed(LaunchStatus& status, const Ui& ui, bool client_present, std::string message) {
  {
    StatusLock lock(status);
    if (!lock.poisoned()) {
      // Title, detail and progress keep their earlier values.
      lock->phase = LaunchPhase::Failed;
      lock->failure = bound_text(message);
      lock->client_present = client_present;
    }
  }
  ui.repaint();
}

void set_starting(LaunchStatus& status, const Ui& ui, std::string detail) {
  set_status(status, ui, LaunchPhase::Busy, "Starting Corvane...", std::move(detail), std::nullopt);
}

void set_installing_dotnet(LaunchStatus& status, const Ui& ui, std::string detail) {
  set_status(status, ui, LaunchPhase::Busy, "Installing .NET Framework...", std::move(detail),
             std::nullopt);
}

void repaint_if_visible(const WindowVisibility& window_visible, const Ui& ui) {
  if (window_visible.load()) ui.repaint();
}

}  // namespace corvane
