#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"

namespace corvane {

// What an update replaces or deletes is kept in the installation's ".previous" folder until the
// new client has started, so a client that does not start can be put back. The folder is on
// the installation's volume, so keeping and restoring are renames (or second names of the same
// file), and it lies outside the inventories, which list only the root's files.
//
//   .previous/files/<path>   the file as it was before the update, under its own path
//   .previous/added          paths the update made new, one a line, removed by a restore
//   .previous/restoring      a restore has begun: the next start finishes it
//
// A kept set that is given up is first renamed to ".previous.discarded", so a launcher killed
// while deleting it never leaves half a set that could be "restored".
//
// Only the first keeping of a path counts: a file replaced twice (the helper, then the backup)
// goes back to what it was before the first.
std::filesystem::path kept_files_dir(const std::filesystem::path& install_dir);

// The keeping steps of one update run. What the run has noted as new is read once and then
// kept here, so a run that adds thousands of files does not read the growing list per file.
// Only one run at a time keeps in an installation (the helper, then the launcher's backup).
class KeptSet {
 public:
  explicit KeptSet(std::filesystem::path install_dir);
  KeptSet(const KeptSet&) = delete;
  KeptSet& operator=(const KeptSet&) = delete;

  // Before target (inside the installation) is replaced: keeps the file now there, or notes
  // that the path is new. The replace that follows must put a new file in place (a rename over
  // it), never write into the old one. The error is the message for the run (a full disk says
  // so).
  Result<void> keep_before_replace(const std::filesystem::path& target);
  // Instead of deleting target: moves it into the kept set (or deletes it when a copy is kept
  // already). The error is the system's text.
  Result<void> keep_instead_of_delete(const std::filesystem::path& target);

 private:
  bool known(const std::filesystem::path& relative);

  std::filesystem::path install_dir_;
  std::optional<std::set<std::filesystem::path>> added_;  // read on first use
  std::ofstream added_out_;
};

bool has_kept_files(const std::filesystem::path& install_dir);
// Puts every kept file back in its place (each a rename over what the update wrote), removes
// the files the update added, then the kept set. Safe to repeat after a kill at any point.
// The error names what could not be put back; the kept set stays for the next try.
Result<void> restore_kept_files(const std::filesystem::path& install_dir);
// The new client started: the kept files are not needed any more.
void discard_kept_files(const std::filesystem::path& install_dir);
// At the start of a run: deletes a kept set given up earlier and finishes a restore that was
// begun. True when a restore was finished now.
bool finish_interrupted_keeping(const std::filesystem::path& install_dir);

// After a restore the installation holds back from updating for a while: the record
// ".corvane_restored" in the installation says when it was restored (seconds since 1970).
std::optional<std::chrono::system_clock::time_point> read_restore_time(
    const std::filesystem::path& install_dir);
void write_restore_time(const std::filesystem::path& install_dir,
                        std::chrono::system_clock::time_point restored_at);
void clear_restore_time(const std::filesystem::path& install_dir);

}  // namespace corvane
