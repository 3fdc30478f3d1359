#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

// A ZIP archive being written. Every entry gets the same options: DEFLATE at level 6,
// 1980-01-01 00:00 DOS time, made by Unix with version 4.5, mode 0100644, no ZIP64.
// Entries are compressed as they are added, so only their compressed bytes wait for
// the archive to be finished.
struct ZipWriter {
  struct Handle;
  std::unique_ptr<Handle, void (*)(Handle*)> handle{nullptr, nullptr};
  std::filesystem::path path;
};

// Creates the file, which must not exist yet, readable by its owner only; the error is the
// system's text.
Result<ZipWriter> zip_create(const std::filesystem::path& path);

// Adds one entry; a name already in the archive is refused.
Result<void> zip_add_entry(ZipWriter& writer, const std::string& name, std::string bytes);

// Writes the central directory and closes the file.
Result<void> zip_finish(ZipWriter& writer);

}  // namespace corvane
