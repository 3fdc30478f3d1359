#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "update/backup_updater.h"

namespace corvane {

// Puts small downloads, held whole in memory and already checked, into place on a thread of
// its own, one after another in the order given: the next request is under way while the file
// system makes, writes and names the last file. The first failure ends the writing; files
// given after it are dropped, and it is what the run reports. Files given are in place once
// wait_idle has returned or the installer is gone.
class BackgroundInstaller {
 public:
  explicit BackgroundInstaller(const BackupSource& source);
  ~BackgroundInstaller();  // puts in place what is still waiting
  BackgroundInstaller(const BackgroundInstaller&) = delete;
  BackgroundInstaller& operator=(const BackgroundInstaller&) = delete;

  // `path` is the manifest's, for the messages. Waits while several files are waiting.
  void add(std::filesystem::path target, std::string path, std::vector<char> body);
  // The first failure so far, without waiting for the files still waiting.
  std::optional<std::string> failure();
  // Waits until every file given is in place, or the first failure.
  Result<void> wait_idle();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
