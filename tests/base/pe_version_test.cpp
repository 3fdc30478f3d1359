// The version block of a program image, found the same whether the bytes come whole or in
// pieces of any size (a file is read in blocks, and a block may be cut anywhere).
#include "base/pe_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane {
namespace {

// The bytes of a number, lowest first: 0x00010000 becomes 00 00 01 00.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

// Both numbers must match: the near miss below shares the first four bytes and differs in the next
// four.
const std::string kSignature = "\xBD\x04\xEF\xFE" + le32(0x00010000);

// Sixteen bytes: the signature, then two numbers that each hold a pair with its first half in the
// upper 16 bits. {1, 2, 3, 4} gives 0x00010002 and 0x00030004.
std::string block(FileVersion v) {
  return kSignature + le32((std::uint32_t{v[0]} << 16) | v[1]) +
         le32((std::uint32_t{v[2]} << 16) | v[3]);
}

// A view, not a copy: the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Cuts the image into pieces whose sizes are taken in turn and start over when the list ends, the
// last piece being whatever is left. The list must not be empty or all zeros, or the loop would
// divide by zero or never advance. Once feed returns false, the rest is not offered.
std::optional<FileVersion> scan_in_pieces(const std::string& image,
                                          const std::vector<std::size_t>& sizes) {
  PeVersionScan scan;
  auto rest = bytes_of(image);
  for (std::size_t i = 0; !rest.empty(); ++i) {
    std::size_t n = std::min(rest.size(), sizes[i % sizes.size()]);
    if (!scan.feed(rest.first(n))) break;
    rest = rest.subspan(n);
  }
  return scan.result();
}

TEST(PeVersion, TheFirstWholeBlockCountsHoweverTheBytesAreCut) {
  struct Case {
    const char* name;
    std::string image;
    std::optional<FileVersion> expected;
  };
  // The block cut short has 15 of its 16 bytes, so its signature is whole but its last number is
  // not.
  const Case cases[] = {
      {"plain", "MZ image" + block({1, 2, 3, 4}) + "trailer", FileVersion{1, 2, 3, 4}},
      {"none", "MZ just bytes \xBD\x04\xEF", std::nullopt},
      {"cut short at the end", "MZ" + block({2, 1, 4, 3}).substr(0, 15), std::nullopt},
      {"exactly at the end", "MZ" + block({2, 1, 4, 3}), FileVersion{2, 1, 4, 3}},
      {"first of two", block({1, 0, 0, 0}) + block({9, 0, 0, 0}), FileVersion{1, 0, 0, 0}},
      {"a near miss first",
       "\xBD\x04\xEF\xFE" + le32(0x00020000) + std::string(3, '\xBD') + block({3, 0, 0, 7}),
       FileVersion{3, 0, 0, 7}},
      {"signature bytes overlapping", "\xBD\x04\xEF\xBD\x04" + block({65535, 65535, 65535, 65535}),
       FileVersion{65535, 65535, 65535, 65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pe_file_version(bytes_of(c.image)), c.expected);
    EXPECT_EQ(pe_file_version(std::string_view(c.image)), c.expected);
    for (std::size_t piece = 1; piece <= c.image.size(); ++piece) {
      EXPECT_EQ(scan_in_pieces(c.image, {piece}), c.expected) << "pieces of " << piece;
    }
    // Cut 0 feeds the whole image at once; any other cut gives that many bytes first and the
    // remainder second.
    for (std::size_t cut = 0; cut <= c.image.size(); ++cut) {
      EXPECT_EQ(scan_in_pieces(c.image, {cut == 0 ? c.image.size() : cut, c.image.size()}),
                c.expected)
          << "cut at " << cut;
    }
    EXPECT_EQ(scan_in_pieces(c.image, {3, 1, 20, 2, 7}), c.expected);
  }
}

}  // namespace
}  // namespace corvane
