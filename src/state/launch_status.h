#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/records.h"
#include "state/ui.h"
#include "state/window_visibility.h"

namespace corvane {

enum class LaunchPhase { NeedsSetup, Busy, Failed, ClientRunning, ClientNotRunning };

// What a frame draws from. The frame step copies it whole, under the lock, once a frame.
struct StatusSnapshot {
  LaunchPhase phase = LaunchPhase::Busy;
  std::string failure;  // the message of LaunchPhase::Failed
  std::string title;
  std::string detail;
  std::optional<float> progress;
  bool client_present = false;
  unsigned updates_available = 0;
  std::vector<ServerStatus> servers;
  std::vector<NewsItem> news_items;
  std::optional<std::string> news_error;
  bool news_loading = true;
};

// The fields shared by the UI thread and the workers: what a frame shows, and what the frame
// step takes out or consumes (thumbnails to upload, one-shot requests).
struct LaunchStatusFields : StatusSnapshot {
  std::map<std::string, RgbaImage> pending_thumbnails;
  bool hide_requested = false;
  bool show_requested = false;
  bool submit_logs_requested = false;
  bool exit_requested = false;
};

// The shared record behind one mutex. A holder that leaves by an exception poisons it:
// the fields may then be half-updated, and writers skip their change.
class LaunchStatus {
 public:
  explicit LaunchStatus(LaunchStatusFields initial = {}) : fields_(std::move(initial)) {}

 private:
  friend class StatusLock;
  std::mutex mutex_;
  LaunchStatusFields fields_;
  bool poisoned_ = false;
};

using StatusHandle = std::shared_ptr<LaunchStatus>;

// Holds the lock; marks the record poisoned when an exception leaves while it is held.
class StatusLock {
 public:
  explicit StatusLock(LaunchStatus& status);
  ~StatusLock();
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;

  bool poisoned() const { return status_.poisoned_; }
  LaunchStatusFields& operator*() { return status_.fields_; }
  LaunchStatusFields* operator->() { return &status_.fields_; }

 private:
  LaunchStatus& status_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// True while the launcher window is shown (not hidden to the tray).
using VisibleFlag = std::shared_ptr<WindowVisibility>;

// Status writers: lock, change, unlock, then request a repaint (always, also when the
// lock was poisoned and the change was skipped). Their texts often come from outside (a
// helper's line, a server's error, a manifest's path): each is bounded (bound_text) before
// it is kept, so no text of any length reaches the window.
void set_status(LaunchStatus& status, const Ui& ui, LaunchPhase phase, std::string title,
                std::string detail, std::optional<float> progress);
void set_failed(LaunchStatus& status, const Ui& ui, bool client_present, std::string message);
void set_starting(LaunchStatus& status, const Ui& ui, std::string detail);
void set_installing_dotnet(LaunchStatus& status, const Ui& ui, std::string detail);

void repaint_if_visible(const WindowVisibility& window_visible, const Ui& ui);

}  // namespace corvane
