#include "autoupdate/download_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

namespace corvane::updates {

namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

DownloadBuffer::DownloadBuffer(const std::filesystem::path& dir) {
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

DownloadBuffer::~DownloadBuffer() {
  if (fd_ >= 0) ::close(fd_);
}

void DownloadBuffer::append(std::span<const std::uint8_t> bytes) {
  if (fd_ >= 0 && !linked_) {
    if (write_all(fd_, bytes.data(), bytes.size())) {
      size_ += bytes.size();
      return;
    }
    to_memory();
  }
  chunks_.emplace_back(bytes.begin(), bytes.end());
  size_ += bytes.size();
}

// A full disk must not fail a download that memory can still hold.
void DownloadBuffer::to_memory() {
  std::vector<std::vector<std::uint8_t>> chunks;
  std::size_t done = 0;
  while (done < size_) {
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(size_ - done, 1 << 20));
    ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::bad_alloc();  // what was spooled cannot be had back
    chunk.resize(static_cast<std::size_t>(n));
    done += chunk.size();
    chunks.push_back(std::move(chunk));
  }
  ::close(fd_);
  fd_ = -1;
  chunks_ = std::move(chunks);
}

bool DownloadBuffer::link_as(const std::filesystem::path& target) {
  if (fd_ < 0 || linked_) return false;
  if (::linkat(fd_, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) != 0) {
    // Without the privilege that AT_EMPTY_PATH needs, the open file is reached by its name
    // under /proc.
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  }
  linked_ = true;
  return true;
}

bool DownloadBuffer::write_to(std::FILE* out) const {
  if (fd_ < 0) {
    for (const auto& chunk : chunks_) {
      if (chunk.empty()) continue;  // an empty vector's data() may be null, which fwrite forbids
      if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return false;
    }
    return true;
  }
  if (std::fflush(out) != 0) return false;
  int to = ::fileno(out);
  off_t from = 0;
  std::size_t left = size_;
  // Copied inside the kernel; a pair of file systems that cannot do that takes the long way.
  while (left > 0) {
    ssize_t n = ::copy_file_range(fd_, &from, to, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
  }
  std::vector<std::uint8_t> buffer;
  while (left > 0) {
    if (buffer.empty()) buffer.resize(1 << 20);
    ssize_t n = ::pread(fd_, buffer.data(), std::min(buffer.size(), left), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) return false;
    from += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace corvane::updates
