#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/file_handles.h"

namespace corvane::updates {

// A download held back until its last chunk has come, so a failed download leaves the
// installed file as it was. The chunks go into an unnamed file in the installation's file
// system where it allows one: the page cache holds them as cheaply as the finished file would,
// and a file that did not exist before becomes that file without another copy. Elsewhere, or
// when that file cannot take more, they stay in memory.
class DownloadBuffer {
 public:
  explicit DownloadBuffer(const std::filesystem::path& dir);
  DownloadBuffer(const DownloadBuffer&) = delete;
  DownloadBuffer& operator=(const DownloadBuffer&) = delete;
  ~DownloadBuffer();

  // Fails when the file cannot take the bytes and what it holds cannot be read back into
  // memory; the error is the system error text.
  Result<void> append(std::span<const std::uint8_t> bytes);
  // The unnamed file, positioned at the end of the content, with room for length more bytes
  // that another writer puts there and reports with spooled(); an invalid handle when the
  // content is in memory.
  FileHandle spool_for(std::size_t length);
  void spooled(std::size_t n);
  // Drops the last n bytes of the content; fails as append does.
  Result<void> take_back(std::size_t n);
  std::size_t size() const { return size_; }
  // Gives the content the name target, which must not exist yet; false when that cannot be
  // done (the caller then writes a copy).
  bool link_as(const std::filesystem::path& target);
  // Writes the content to out, which is empty and positioned at its start. The error is the
  // system error text.
  Result<void> write_to(std::FILE* out) const;
  // Whether the content is in the unnamed file (which link_as can name).
  bool in_file() const { return file_ && !linked_; }
  // Puts the unnamed file's content on the disk before it is named: the system's error code,
  // or 0.
  int flush();

 private:
  Result<void> to_memory();
  void reserve(std::size_t end);
  // Cuts the file to the content.
  void trim();

  FileHandle file_;
  bool linked_ = false;
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::size_t size_ = 0;
  std::size_t file_length_ = 0;  // content, room taken ahead and bytes taken back
  // Room is taken ahead only for files beyond this: for a smaller one, taking room and giving
  // back what is left costs more than the writes it would spare.
  static constexpr std::size_t kReserveFrom = std::size_t{1} << 20;
  bool reserving_ = true;
};

}  // namespace corvane::updates
