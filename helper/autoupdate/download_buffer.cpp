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
    reserve(size_ + bytes.size());
    if (write_all(fd_, bytes.data(), bytes.size())) {
      spooled(bytes.size());
      return;
    }
    to_memory();
  }
  chunks_.emplace_back(bytes.begin(), bytes.end());
  size_ += bytes.size();
}

int DownloadBuffer::spool_for(std::size_t length) {
  if (fd_ < 0 || linked_) return -1;
  reserve(size_ + length);
  return fd_;
}

void DownloadBuffer::spooled(std::size_t n) {
  size_ += n;
  file_length_ = std::max(file_length_, size_);
}

void DownloadBuffer::take_back(std::size_t n) {
  n = std::min(n, size_);
  if (fd_ >= 0) {
    // The file keeps its length until trim(); the next bytes overwrite the ones taken back.
    if (::lseek(fd_, static_cast<off_t>(size_ - n), SEEK_SET) < 0) to_memory();
    else size_ -= n;
    if (fd_ >= 0) return;
  }
  while (n > 0 && !chunks_.empty()) {
    std::size_t cut = std::min(n, chunks_.back().size());
    chunks_.back().resize(chunks_.back().size() - cut);
    if (chunks_.back().empty()) chunks_.pop_back();
    size_ -= cut;
    n -= cut;
  }
}

// Writing into blocks the file system has already set aside costs it about a third less than
// finding room for each page as it comes, so room is taken ahead, a growing step at a time,
// and what is left over is given back by trim().
void DownloadBuffer::reserve(std::size_t end) {
  if (!reserving_ || end <= file_length_) return;
  std::size_t step = std::max(std::clamp<std::size_t>(file_length_, std::size_t{1} << 20, std::size_t{64} << 20),
                              end - file_length_);
  if (::fallocate(fd_, 0, static_cast<off_t>(file_length_), static_cast<off_t>(step)) != 0) {
    reserving_ = false;  // not supported here, or the disk is full: plain writes tell
    return;
  }
  file_length_ += step;
}

void DownloadBuffer::trim() {
  if (fd_ >= 0 && file_length_ > size_ && ::ftruncate(fd_, static_cast<off_t>(size_)) == 0) file_length_ = size_;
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
  trim();
  if (file_length_ > size_) return false;  // the name would show what lies beyond the content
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
