#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane {

// The four 16-bit parts of a file version, most significant first; compared in that order.
using FileVersion = std::array<std::uint16_t, 4>;

// Finds the version in a program image's fixed file-information block: the first block whose
// signature and structure version match (the file version words at +8 and +12 of the
// signature). The bytes may come in pieces of any size, so a large file is read in blocks.
class PeVersionScan {
 public:
  // Takes the next bytes of the image; false once the answer is known and no more are needed.
  bool feed(std::span<const std::uint8_t> bytes);
  // The version when the block was found whole, after the last bytes (or once feed said no
  // more are needed).
  std::optional<FileVersion> result() const { return found_; }

 private:
  // Looks at the signatures that start in the kept tail; true when one settles the answer.
  bool scan_junction(std::span<const std::uint8_t> bytes);
  void keep_tail(std::span<const std::uint8_t> bytes);

  static constexpr std::size_t kBlockPart = 16;  // signature and file version
  std::array<std::uint8_t, kBlockPart - 1> tail_{};
  std::size_t tail_size_ = 0;
  bool done_ = false;
  std::optional<FileVersion> found_;
};

// The same over bytes held whole.
std::optional<FileVersion> pe_file_version(std::span<const std::uint8_t> bytes);
std::optional<FileVersion> pe_file_version(std::string_view bytes);

}  // namespace corvane
