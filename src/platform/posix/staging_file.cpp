// posix backend: files opened and made with the system's own calls (paths opened as streams,
// new files with an access mode, files with no name until they are linked in place). May use
// POSIX and Linux headers.
#include "platform/staging_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/system.h"

namespace corvane {
namespace {

// Makes files and directories that never replace an existing one, and carries data through a
// staged file that gets its name once written. StagingFile::create opens it without a name where
// the file system allows that, otherwise under a temporary name kept in named_. Data goes through
// fd_; then name_beside or name_as_new names the file and closes fd_, or discard drops it. An
// empty named_ makes both naming calls link the descriptor, a filled one makes them rename. With
// fd_ at -1, writing, reading and naming fail with EBADF.
std::filesystem::path staging_name(const std::filesystem::path& dir, std::string_view stem) {
  return dir / new_staging_name(stem);
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* open_file_shared(const std::filesystem::path& path) { return open_file(path, "rb"); }

std::FILE* create_new_file(const std::filesystem::path& path, FileAccess access) {
  // The umask still narrows 0666; any access but Default is limited to the owner.
  const mode_t mode = access == FileAccess::Default ? 0666 : 0600;
  // O_EXCL makes an existing path, even a dangling symbolic link, fail with EEXIST instead of
  // being opened.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    // close and unlink may overwrite errno, so fdopen's reason is kept for the caller, who gets
    // null.
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;
  }
  return file;
}

Result<std::filesystem::path> create_private_directory(const std::filesystem::path& parent,
                                                       std::string_view stem) {
  // mkdtemp makes it with mode 0700 under a name nobody could have taken before.
  std::string name = (parent / (std::string(stem) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so name holds the real path afterwards.
  if (::mkdtemp(name.data()) == nullptr) return fail(last_system_error_text());
  return std::filesystem::path(name);
}

Result<StagingFile> StagingFile::create(const std::filesystem::path& dir) {
  StagingFile file;
  // The file has no directory entry yet, so it vanishes by itself if fd_ closes before a link is
  // made.
  file.fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (file.fd_ >= 0) return file;
  const int error = errno;
  // File systems without unnamed files say so with one of these; others are real failures.
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
    return fail(system_error_text(error));
  }
  for (int attempt = 0; attempt < 8 && file.fd_ < 0; ++attempt) {
    file.named_ = staging_name(dir, "download");
    file.fd_ = ::open(file.named_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd_ < 0 && errno != EEXIST) return fail(system_error_text(errno));
  }
  if (file.fd_ < 0) return fail(system_error_text(EEXIST));
  return file;
}

// Handles both forms of the file and may be repeated, as both members are reset.
void StagingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!named_.empty()) ::unlink(named_.c_str());
  named_.clear();
}

Result<void> StagingFile::write(std::span<const char> data) {
  if (fd_ < 0) return fail(system_error_text(EBADF));
  while (!data.empty()) {
    // A write may take only a part: of 10 bytes with 6 taken, the span shrinks to 4 and written_
    // grows by 6.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    data = data.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> StagingFile::read_at(std::span<char> out, std::uint64_t offset) const {
  if (fd_ < 0) return fail(system_error_text(EBADF));
  for (;;) {
    // pread leaves the descriptor's position alone, so reading back does not move where the next
    // write lands. A short count is returned as it is.
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_error_text(errno));
  }
}

Result<std::filesystem::path> StagingFile::name_beside(const std::filesystem::path& target) {
  if (fd_ < 0) return fail(system_error_text(EBADF));
  const std::filesystem::path name =
      staging_name(target.parent_path(), path_text(target.filename()));
  int error = 0;
  if (named_.empty()) {
    // Linking by descriptor needs a privilege; the /proc path of the descriptor does not.
    if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) != 0) {
      const std::string by_proc = "/proc/self/fd/" + std::to_string(fd_);
      if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        error = errno;
      }
    }
  } else if (::rename(named_.c_str(), name.c_str()) != 0) {
    error = errno;
  } else {
    // The old name is gone, so discard must not unlink it later.
    named_.clear();
  }
  if (error != 0) return fail(system_error_text(error));
  const int closed = ::close(fd_);
  const int close_error = errno;
  fd_ = -1;
  // Linux has released the descriptor even when close reports EINTR, so that counts as closed.
  // Other errors can be a delayed write failure, so the new name is removed again.
  if (closed != 0 && close_error != EINTR) {
    ::unlink(name.c_str());
    return fail(system_error_text(close_error));
  }
  return name;
}

// False leaves the file staged and open, whether target is taken or the rename is not offered, so
// name_beside can still be called.
Result<bool> StagingFile::name_as_new(const std::filesystem::path& target) {
  if (fd_ < 0) return fail(system_error_text(EBADF));
  int error = 0;
  if (named_.empty()) {
    // A link fails rather than replace a file of that name.
    if (::linkat(fd_, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) != 0) {
      error = errno;
      // A taken target is final; after other failures the /proc path is tried and its result
      // replaces the first error.
      if (error != EEXIST) {
        const std::string by_proc = "/proc/self/fd/" + std::to_string(fd_);
        error = ::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW)
                    ? errno
                    : 0;
      }
    }
  } else {
    error = ::renameat2(AT_FDCWD, named_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                ? errno
                : 0;
    if (error == EINVAL || error == ENOSYS) return false;  // no such rename here
    if (error == 0) named_.clear();
  }
  if (error == EEXIST) return false;
  if (error != 0) return fail(system_error_text(error));
  const int closed = ::close(fd_);
  const int close_error = errno;
  fd_ = -1;
  if (closed != 0 && close_error != EINTR) {
    ::unlink(target.c_str());
    return fail(system_error_text(close_error));
  }
  return true;
}

}  // namespace corvane
