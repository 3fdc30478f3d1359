#include "base/pe_version.h"

#include <algorithm>

namespace corvane {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The signature is matched as two words so that no copy of its eight bytes sits in a
// program's own image ahead of its real version block.
bool is_signature_at(const std::uint8_t* p) {
  return le32(p) == 0xFEEF04BDu && le32(p + 4) == 0x00010000u;
}

FileVersion version_words(const std::uint8_t* p) {
  std::uint32_t ms = le32(p + 8), ls = le32(p + 12);
  return {static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
          static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Where the first signature starts, or kNone.
std::size_t find_signature(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
    if (bytes[i] == 0xBD && is_signature_at(bytes.data() + i)) return i;
  }
  return kNone;
}

}  // namespace

bool PeVersionScan::scan_junction(std::span<const std::uint8_t> bytes) {
  if (tail_size_ == 0) return false;
  // The kept tail and the first bytes of the new piece, enough for a block that starts in
  // the tail.
  std::array<std::uint8_t, 2 * kBlockPart> joined{};
  std::size_t from_new = std::min(bytes.size(), kBlockPart);
  std::copy_n(tail_.begin(), tail_size_, joined.begin());
  std::copy_n(bytes.begin(), from_new, joined.begin() + static_cast<std::ptrdiff_t>(tail_size_));
  std::size_t size = tail_size_ + from_new;
  for (std::size_t i = 0; i < tail_size_ && i + 8 <= size; ++i) {
    if (joined[i] != 0xBD || !is_signature_at(joined.data() + i)) continue;
    if (size - i >= kBlockPart) {
      found_ = version_words(joined.data() + i);
      done_ = true;
      return true;
    }
    // Still cut off: the piece was small, and the tail grows by it.
    std::array<std::uint8_t, 2 * kBlockPart> rest{};
    std::copy_n(joined.begin() + static_cast<std::ptrdiff_t>(i), size - i, rest.begin());
    tail_size_ = size - i;
    std::copy_n(rest.begin(), tail_size_, tail_.begin());
    return true;
  }
  return false;
}

void PeVersionScan::keep_tail(std::span<const std::uint8_t> bytes) {
  // A signature that starts in the last bytes is searched again with the next piece.
  if (bytes.size() >= tail_.size()) {
    std::copy_n(bytes.end() - static_cast<std::ptrdiff_t>(tail_.size()), tail_.size(),
                tail_.begin());
    tail_size_ = tail_.size();
    return;
  }
  std::size_t drop =
      tail_size_ + bytes.size() > tail_.size() ? tail_size_ + bytes.size() - tail_.size() : 0;
  std::copy(tail_.begin() + static_cast<std::ptrdiff_t>(drop),
            tail_.begin() + static_cast<std::ptrdiff_t>(tail_size_), tail_.begin());
  tail_size_ -= drop;
  std::copy(bytes.begin(), bytes.end(), tail_.begin() + static_cast<std::ptrdiff_t>(tail_size_));
  tail_size_ += bytes.size();
}

bool PeVersionScan::feed(std::span<const std::uint8_t> bytes) {
  if (done_) return false;
  if (scan_junction(bytes)) return !done_;
  std::size_t at = find_signature(bytes);
  if (at == kNone) {
    keep_tail(bytes);
    return true;
  }
  if (bytes.size() - at >= kBlockPart) {
    found_ = version_words(bytes.data() + at);
    done_ = true;
    return false;
  }
  // The first signature is cut off at the end of this piece: the next one completes it.
  tail_size_ = bytes.size() - at;
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), tail_.begin());
  return true;
}

std::optional<FileVersion> pe_file_version(std::span<const std::uint8_t> bytes) {
  PeVersionScan scan;
  scan.feed(bytes);
  return scan.result();
}

std::optional<FileVersion> pe_file_version(std::string_view bytes) {
  return pe_file_version(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace corvane
