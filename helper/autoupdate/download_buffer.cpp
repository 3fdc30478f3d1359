#include "autoupdate/download_buffer.h"

#include <algorithm>
#include <cerrno>

#include "platform/system.h"

namespace corvane::updates {

DownloadBuffer::DownloadBuffer(const std::filesystem::path& dir) : file_(open_unnamed_file(dir)) {}

DownloadBuffer::~DownloadBuffer() { close_file(file_); }

Result<void> DownloadBuffer::append(std::span<const std::uint8_t> bytes) {
  if (file_ && !linked_) {
    reserve(size_ + bytes.size());
    if (write_file_some(file_, bytes) == bytes.size()) {
      spooled(bytes.size());
      return {};
    }
    if (auto moved = to_memory(); !moved) return moved;
  }
  chunks_.emplace_back(bytes.begin(), bytes.end());
  size_ += bytes.size();
  return {};
}

FileHandle DownloadBuffer::spool_for(std::size_t length) {
  if (!file_ || linked_) return {};
  reserve(size_ + length);
  return file_;
}

void DownloadBuffer::spooled(std::size_t n) {
  size_ += n;
  file_length_ = std::max(file_length_, size_);
}

Result<void> DownloadBuffer::take_back(std::size_t n) {
  n = std::min(n, size_);
  if (file_) {
    // The file keeps its length until trim(); the next bytes overwrite the ones taken back.
    if (set_file_position(file_, static_cast<std::int64_t>(size_ - n))) {
      size_ -= n;
      return {};
    }
    if (auto moved = to_memory(); !moved) return moved;
  }
  while (n > 0 && !chunks_.empty()) {
    std::size_t cut = std::min(n, chunks_.back().size());
    chunks_.back().resize(chunks_.back().size() - cut);
    if (chunks_.back().empty()) chunks_.pop_back();
    size_ -= cut;
    n -= cut;
  }
  return {};
}

// Writing into blocks the file system has already set aside costs it about a third less than
// finding room for each page as it comes, so room is taken ahead, a growing step at a time,
// and what is left over is given back by trim().
void DownloadBuffer::reserve(std::size_t end) {
  if (!reserving_ || end <= file_length_ || end <= kReserveFrom) return;
  std::size_t step =
      std::max(std::clamp<std::size_t>(file_length_, std::size_t{1} << 20, std::size_t{64} << 20),
               end - file_length_);
  if (!reserve_file_space(file_, static_cast<std::int64_t>(file_length_),
                          static_cast<std::int64_t>(step))) {
    reserving_ = false;  // not supported here, or the disk is full: plain writes tell
    return;
  }
  file_length_ += step;
}

void DownloadBuffer::trim() {
  if (file_ && file_length_ > size_ && truncate_file(file_, static_cast<std::int64_t>(size_)))
    file_length_ = size_;
}

// A full disk must not fail a download that memory can still hold.
Result<void> DownloadBuffer::to_memory() {
  std::vector<std::vector<std::uint8_t>> chunks;
  std::size_t done = 0;
  while (done < size_) {
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(size_ - done, 1 << 20));
    auto n = read_file_at(file_, chunk, static_cast<std::int64_t>(done));
    // What was spooled cannot be had back: the download fails.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail(c_error_text(EIO));
    chunk.resize(*n);
    done += chunk.size();
    chunks.push_back(std::move(chunk));
  }
  close_file(file_);
  file_ = {};
  chunks_ = std::move(chunks);
  return {};
}

int DownloadBuffer::flush() {
  if (!in_file()) return 0;
  trim();
  return flush_file(file_);
}

bool DownloadBuffer::link_as(const std::filesystem::path& target) {
  if (!file_ || linked_) return false;
  trim();
  if (file_length_ > size_) return false;  // the name would show what lies beyond the content
  if (!link_unnamed_file(file_, target)) return false;
  linked_ = true;
  return true;
}

Result<void> DownloadBuffer::write_to(std::FILE* out) const {
  if (file_) return copy_file_head_to(file_, size_, out);
  errno = 0;
  for (const auto& chunk : chunks_) {
    if (chunk.empty()) continue;  // an empty vector's data() may be null, which fwrite forbids
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size())
      return fail(c_error_text(errno ? errno : EIO));
  }
  return {};
}

}  // namespace corvane::updates
