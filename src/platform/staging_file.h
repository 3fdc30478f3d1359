#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

// A file being written that has no name until it is put in place, so a process killed while
// it writes leaves nothing behind. Where the file system cannot make a file without a name,
// it gets a hidden staging name at once; such leftovers are what
// remove_stale_staging_files clears later.
class StagingFile {
 public:
  // A new file in `dir` (which must exist) for writing; the error is the system error text.
  static Result<StagingFile> create(const std::filesystem::path& dir);
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();  // a file not yet named is gone with it

  // Appends; the error is the system error text.
  Result<void> write(std::span<const char> data);

  // Reads what was written, from offset, without moving where the writing goes on: another
  // thread may read while one writes. The number read (0 at the end); the error is the
  // system error text.
  Result<std::size_t> read_at(std::span<char> out, std::uint64_t offset) const;

  // Ends the writing and gives the file a hidden staging name beside `target` (in its own
  // directory), which the caller renames into place or removes.
  Result<std::filesystem::path> name_beside(const std::filesystem::path& target);

  // Ends the writing and gives the file the name `target` itself, when no file has that name
  // yet: true. False when one has (or the file system cannot tell without replacing it): the
  // file is then still open and without its name, for name_beside.
  Result<bool> name_as_new(const std::filesystem::path& target);

 private:
  StagingFile() = default;
  void discard();

  int fd_ = -1;
  std::uint64_t written_ = 0;  // where the next write goes
  std::filesystem::path named_;  // its name while it has one
};

// A new hidden staging name for a file named stem: unique in this process, and random across
// processes.
std::string new_staging_name(std::string_view stem);

// Whether a file name is one of the hidden staging names above.
bool is_staging_name(std::string_view file_name);

// Deletes the staging leftovers in `dir` (not below it) last written more than `min_age`
// ago: old enough that no writer still holds them. Best effort.
void remove_stale_staging_files(const std::filesystem::path& dir, std::chrono::seconds min_age);

}  // namespace corvane
