#pragma once

// Open files as the update helper's transport and download buffer hand them around: an opaque
// handle and the few operations on it they need, so that no descriptor type or OS header
// reaches the code above the platform layer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace corvane {

// An open file of the operating system (a descriptor here, a HANDLE on Windows). It does not
// own the file: whoever opened it closes it with close_file.
struct FileHandle {
  std::intptr_t value = -1;
  explicit operator bool() const { return value != -1; }
  bool operator==(const FileHandle&) const = default;
};

// Which file a path named, and in what state: a file opened later under the same path is the
// same only with the same stamp.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FileStatus {
  FileStamp stamp;
  bool directory = false;
  bool regular = false;
};

// Follows links. The error is the system error text.
Result<FileStatus> file_status(const std::filesystem::path& path);
Result<FileStatus> file_status(FileHandle file);

// Opens a file for reading; the error is the system error text.
Result<FileHandle> open_for_reading(const std::filesystem::path& path);
// Opens for reading a file at a fixed name in a directory that other users can write to (the
// temporary folder): only a regular file reached without following a link, owned by the
// calling user and with no second name (a hard link another user made to one of ours). The
// error is the system error text.
Result<FileHandle> open_own_file_for_reading(const std::filesystem::path& path);
void close_file(FileHandle file);

// Writes at the file's position until all is written or the file fails; gives how many bytes
// it took, and sets the error text when that is fewer.
std::size_t write_file_some(FileHandle file, std::span<const std::uint8_t> bytes,
                            std::string* error = nullptr);
// Reads at offset, not moving the file's position; 0 at the end of the file.
Result<std::size_t> read_file_at(FileHandle file, std::span<std::uint8_t> out, std::int64_t offset);
Result<std::int64_t> file_position(FileHandle file);
Result<void> set_file_position(FileHandle file, std::int64_t position);

// A file without a name in dir's file system, open for reading and writing, that vanishes
// when closed unless link_unnamed_file names it; an invalid handle where the system or the
// file system has none.
FileHandle open_unnamed_file(const std::filesystem::path& dir);
// Gives the unnamed file the name target, which must not exist yet; false when that cannot be
// done.
bool link_unnamed_file(FileHandle file, const std::filesystem::path& target);
// Sets aside room for [offset, offset + length) without writing it, so later writes there do
// not fail for want of space; false where that is not supported or the disk is full.
bool reserve_file_space(FileHandle file, std::int64_t offset, std::int64_t length);
bool truncate_file(FileHandle file, std::int64_t length);
// Puts what has been written to the file on the disk (see platform/durable.h); the system's
// error code when it cannot, 0 when done or when the file system keeps nothing to flush.
int flush_file(FileHandle file);
// Copies the first length bytes of from to out, at out's position, inside the kernel where the
// two file systems allow it. The error is the system error text.
Result<void> copy_file_head_to(FileHandle from, std::size_t length, std::FILE* out);

}  // namespace corvane
