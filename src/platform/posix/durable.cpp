// posix backend: flushing files and directories to the disk. May use POSIX headers.
#include "platform/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

std::error_code flush_to_disk(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A file system that keeps nothing to flush (a pipe, some virtual ones) says so.
    if (errno != EINVAL && errno != EROFS) result = {errno, std::generic_category()};
    break;
  }
  ::close(fd);
  return result;
}

}  // namespace corvane
