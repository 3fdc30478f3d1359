// posix backend: open files as handles (descriptors), their status, positional reads, and the
// unnamed files downloads are collected in. May use POSIX and Linux headers.
#include "platform/file_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/system.h"

namespace corvane {

namespace {

int fd_of(FileHandle file) { return static_cast<int>(file.value); }

// The stamp joins device, inode, size and modification time, so a file replaced under the same
// path or rewritten in place gives a different stamp when any of these changes. The time is in
// nanoseconds: 5 s and 20 ns become 5000000020.
FileStatus status_of(const struct ::stat& st) {
  FileStatus out;
  out.stamp = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  out.directory = S_ISDIR(st.st_mode);
  out.regular = S_ISREG(st.st_mode);
  return out;
}

}  // namespace

Result<FileStatus> file_status(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the status is that of the file a link leads to, and a dangling
  // link is an error.
  if (::stat(path.c_str(), &st) != 0) return fail(last_system_error_text());
  return status_of(st);
}

Result<FileStatus> file_status(FileHandle file) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return fail(last_system_error_text());
  return status_of(st);
}

Result<FileHandle> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_system_error_text());
  return FileHandle{fd};
}

// The checks run on the open descriptor, not on the path, so the file examined is the one handed
// back even if the path is changed meanwhile. O_NOFOLLOW refuses a symbolic link only as the last
// part of the path.
Result<FileHandle> open_own_file_for_reading(const std::filesystem::path& path) {
  // O_NONBLOCK: a planted FIFO must not hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(last_system_error_text());
  struct stat st {};
  // Kept apart from errno, which the close on the failure path may overwrite before the message is
  // made.
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    // A link count other than 1 means the contents are also reachable under another name, or the
    // name is already gone.
    error = EINVAL;
  } else if (st.st_uid != ::geteuid()) {
    error = EPERM;
  } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 ||
             ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return fail(system_error_text(error));
  }
  return FileHandle{fd};
}

void close_file(FileHandle file) {
  if (file) ::close(fd_of(file));
}

// Loops over short writes, so a count below bytes.size() means failure, and error is set only
// then. If 6 of 10 bytes go out and the next write fails, it returns 6.
std::size_t write_file_some(FileHandle file, std::span<const std::uint8_t> bytes,
                            std::string* error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_of(file), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (error) *error = system_error_text(n < 0 ? errno : EIO);
      break;
    }
  }
  return done;
}

Result<std::size_t> read_file_at(FileHandle file, std::span<std::uint8_t> out,
                                 std::int64_t offset) {
  for (;;) {
    // pread leaves the file position alone. The count may be less than out.size(), and is 0 at the
    // end of the file.
    ssize_t n = ::pread(fd_of(file), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_system_error_text());
  }
}

Result<std::int64_t> file_position(FileHandle file) {
  off_t at = ::lseek(fd_of(file), 0, SEEK_CUR);
  if (at < 0) return fail(last_system_error_text());
  return static_cast<std::int64_t>(at);
}

Result<void> set_file_position(FileHandle file, std::int64_t position) {
  if (::lseek(fd_of(file), static_cast<off_t>(position), SEEK_SET) < 0)
    return fail(last_system_error_text());
  return {};
}

FileHandle open_unnamed_file(const std::filesystem::path& dir) {
  // The file has no name and vanishes with its last descriptor unless link_unnamed_file names it
  // first. On failure the handle holds -1.
  return FileHandle{::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)};
}

bool link_unnamed_file(FileHandle file, const std::filesystem::path& target) {
  if (::linkat(fd_of(file), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return true;
  // Without the privilege that AT_EMPTY_PATH needs, the open file is reached by its name
  // under /proc.
  std::string self = "/proc/self/fd/" + std::to_string(fd_of(file));
  // The /proc entry is a symbolic link, so it must be followed to link the file itself. linkat
  // never replaces an existing target.
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool reserve_file_space(FileHandle file, std::int64_t offset, std::int64_t length) {
  // Mode 0 also moves the end of the file: offset 100 and length 50 make a 100-byte file 150 bytes
  // long.
  return ::fallocate(fd_of(file), 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0;
}

bool truncate_file(FileHandle file, std::int64_t length) {
  return ::ftruncate(fd_of(file), static_cast<off_t>(length)) == 0;
}

int flush_file(FileHandle file) {
  while (::fsync(fd_of(file)) != 0) {
    if (errno == EINTR) continue;
    return errno == EINVAL || errno == EROFS ? 0 : errno;
  }
  return 0;
}

Result<void> copy_file_head_to(FileHandle from, std::size_t length, std::FILE* out) {
  // The copy writes to the descriptor beneath out, so bytes still in the stdio buffer must go
  // first or they would land after it.
  if (std::fflush(out) != 0) return fail(system_error_text(errno ? errno : EIO));
  int to = ::fileno(out);
  off_t at = 0;
  std::size_t left = length;
  // Copied inside the kernel; a pair of file systems that cannot do that takes the long way.
  while (left > 0) {
    // The kernel advances at, leaving from's own position unmoved, while the null offset makes the
    // output use and advance its descriptor's position.
    ssize_t n = ::copy_file_range(fd_of(from), &at, to, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    // Whatever was copied stays counted: if 1 of 3 MiB went through, the loop below resumes at 1
    // MiB with 2 MiB left.
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
  }
  std::vector<std::uint8_t> buffer;
  while (left > 0) {
    if (buffer.empty()) buffer.resize(1 << 20);
    ssize_t n = ::pread(fd_of(from), buffer.data(), std::min(buffer.size(), left), at);
    if (n < 0 && errno == EINTR) continue;
    // A source that ends before length bytes is an error, not a short copy.
    if (n <= 0) return fail(system_error_text(n == 0 ? EIO : errno));
    std::string error;
    std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
    if (write_file_some(FileHandle{to}, piece, &error) != piece.size()) return fail(error);
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace corvane
