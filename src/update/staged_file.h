#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/staging_file.h"
#include "update/backup_updater.h"

namespace corvane {

// Receives a download into a file without a name in its target's directory, so a file of any
// size never has to fit in memory, the target is touched only once the whole body is in and
// checked, and a launcher killed meanwhile leaves nothing. A failed create or write is
// remembered while the body is still read: a broken transfer or a wrong digest is reported
// first, as it would be if the body were held in memory, and the directories made for the
// file go again. The body stops as soon as it would leave the file system with less than the
// reserve free.
class StagedFile {
 public:
  StagedFile(std::filesystem::path target, const BackupSource& source);
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Makes the missing directories and the unnamed file; `add` and `install` start it too.
  void start(std::optional<std::size_t> announced_length = std::nullopt);
  // False when the body must stop: there is no room for it.
  bool add(std::span<const char> data);
  bool out_of_space() const { return out_of_space_; }
  // Where the bytes of the last add went in the file, when they were written.
  std::optional<std::uint64_t> last_written_at() const { return last_at_; }
  // Reads back what was written (see StagingFile::read_at); from any thread until install.
  Result<std::size_t> read_at(std::span<char> out, std::uint64_t offset) const;

  // Puts the file in place. When the target cannot be replaced (a program in use, say), the
  // old file is moved aside first. The error is the message for the run.
  Result<void> install();

 private:
  bool check_space(std::uint64_t coming);
  bool fits(std::uint64_t bytes) const;

  static constexpr std::uint64_t kAskEvery = std::uint64_t{4} << 20;

  std::filesystem::path target_;
  const BackupSource& source_;
  std::vector<std::filesystem::path> made_dirs_;
  std::optional<StagingFile> file_;
  bool free_known_ = false;
  std::optional<std::uint64_t> free_;
  std::uint64_t since_asked_ = 0;
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> last_at_;
  bool started_ = false, write_failed_ = false, installed_ = false, out_of_space_ = false;
};

}  // namespace corvane
