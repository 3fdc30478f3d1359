/*
 * Chooses one entry from an icon's directory and returns its picture in a form that an ordinary
 * image decoder can take. The directory is checked and ranked first, then the chosen bytes go one
 * of two ways: a PNG is copied unchanged, while a bare bitmap is rebuilt as a BMP file with its
 * mask unpacked into flags. Values are read and written byte by byte, low byte first, so the
 * host's byte order does not matter. The byte helpers check no bounds, so each caller proves the
 * range first.
 */
#include "support/news/ico.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace corvane {

namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

// Overwrites four existing bytes; the vector must already reach at + 4.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Pixels and bits serve only to rank entries; a bitmap's real dimensions come from its own header.
struct DirEntry {
  std::uint64_t pixels = 0;
  std::uint32_t bits = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

Result<IcoPicture> read_bitmap(std::span<const std::uint8_t> dib, int max_side) {
  // Forty bytes cover every fixed header field read below, the last ending at byte 36.
  if (dib.size() < 40) return fail("The icon's bitmap is truncated.");
  const std::uint32_t header_size = le32(dib, 0);
  if (header_size < 40 || header_size > dib.size())
    return fail("The icon's bitmap header is invalid.");
  const auto width = static_cast<std::int32_t>(le32(dib, 4));
  const auto doubled_height = static_cast<std::int32_t>(le32(dib, 8));
  const std::uint32_t bits = le16(dib, 14);
  const std::uint32_t compression = le32(dib, 16);
  const std::uint32_t colours_used = le32(dib, 32);
  // A doubled height of 1 would halve to 0, and negative heights are refused too.
  if (width <= 0 || doubled_height <= 1) return fail("The icon's bitmap size is invalid.");
  const int height = doubled_height / 2;
  if (width > max_side || height > max_side) return fail("The icon is too large.");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return fail("The icon's colour depth is not supported.");
  }
  if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32))) {
    return fail("The icon's bitmap compression is not supported.");
  }

  // Bytes between header and pixels: with 8 bits and colours_used 0 this is 256 * 4 = 1024, with
  // colours_used 16 it is 64.
  std::size_t palette = 0;
  if (bits <= 8)
    palette =
        (colours_used != 0 ? std::min<std::uint32_t>(colours_used, 1u << bits) : 1u << bits) * 4;
  if (compression == 3 && header_size == 40) palette = 12;  // the three colour masks
  const std::size_t colour_at = header_size + palette;
  // Rows are padded to whole 32-bit words: 17 pixels at 24 bits are 408 bits, which take 13 words
  // or 52 bytes.
  const std::size_t colour_stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  const std::size_t colour_bytes = colour_stride * static_cast<std::size_t>(height);
  if (colour_at + colour_bytes > dib.size()) return fail("The icon's bitmap is truncated.");

  IcoPicture picture;
  picture.kind = IcoPicture::Kind::Bitmap;
  picture.width = width;
  picture.height = height;
  // The mask that follows the colour rows is left out of the BMP.
  const std::size_t file_size = 14 + colour_at + colour_bytes;
  picture.data.assign(file_size, 0);
  picture.data[0] = 'B';
  picture.data[1] = 'M';
  put32(picture.data, 2, static_cast<std::uint32_t>(file_size));
  // Pixel offset within the file, for example 14 + 40 = 54 when there is no palette.
  put32(picture.data, 10, static_cast<std::uint32_t>(14 + colour_at));
  std::memcpy(picture.data.data() + 14, dib.data(), colour_at + colour_bytes);
  // Must follow the memcpy, which brings in the doubled height.
  put32(picture.data, 14 + 8, static_cast<std::uint32_t>(height));

  // 32-bit colour with any alpha set carries its own transparency; otherwise the mask does.
  bool has_alpha = false;
  if (bits == 32) {
    for (std::size_t i = colour_at + 3; i < colour_at + colour_bytes; i += 4) {
      if (dib[i] != 0) {
        has_alpha = true;
        break;
      }
    }
  }
  const std::size_t mask_at = colour_at + colour_bytes;
  const std::size_t mask_stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  // A mask that is cut short is not an error: the flags stay empty and the picture is still
  // returned.
  if (!has_alpha && mask_at + mask_stride * static_cast<std::size_t>(height) <= dib.size()) {
    picture.transparent.assign(static_cast<std::size_t>(width) * height, false);
    for (int y = 0; y < height; ++y) {
      // Bitmap rows are stored bottom first.
      const std::size_t row = mask_at + mask_stride * static_cast<std::size_t>(height - 1 - y);
      for (int x = 0; x < width; ++x) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
        const bool bit = (dib[row + static_cast<std::size_t>(x) / 8] >> (7 - x % 8)) & 1;
        picture.transparent[static_cast<std::size_t>(y) * width + x] = bit;
      }
    }
  }
  return picture;
}

}  // namespace

bool looks_like_ico(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 6 && le16(bytes, 0) == 0 && le16(bytes, 2) == 1 && le16(bytes, 4) > 0;
}

Result<IcoPicture> read_ico(std::span<const std::uint8_t> bytes, int max_side) {
  if (!looks_like_ico(bytes)) return fail("Not an icon file.");
  const std::uint32_t count = le16(bytes, 4);
  if (6 + static_cast<std::size_t>(count) * 16 > bytes.size())
    return fail("The icon directory is truncated.");

  std::optional<DirEntry> best;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + static_cast<std::size_t>(i) * 16;
    DirEntry e;
    // A stored 0 stands for 256, which does not fit in a byte.
    const std::uint32_t w = bytes[at] == 0 ? 256 : bytes[at];
    const std::uint32_t h = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
    e.pixels = static_cast<std::uint64_t>(w) * h;
    e.bits = le16(bytes, at + 6);
    e.size = le32(bytes, at + 8);
    e.offset = le32(bytes, at + 12);
    // Adding in 64 bits keeps offset plus size from wrapping. A bad entry is skipped, so the
    // others can still be used, and the subspan below stays in range.
    if (e.size == 0 || static_cast<std::uint64_t>(e.offset) + e.size > bytes.size()) continue;
    // Strict comparisons let the earlier entry win a full tie.
    if (!best || e.pixels > best->pixels || (e.pixels == best->pixels && e.bits > best->bits))
      best = e;
  }
  if (!best) return fail("The icon holds no readable picture.");

  const auto data = bytes.subspan(best->offset, best->size);
  if (data.size() >= kPngSignature.size() &&
      std::equal(kPngSignature.begin(), kPngSignature.end(), data.begin())) {
    IcoPicture picture;
    picture.kind = IcoPicture::Kind::Png;
    picture.data.assign(data.begin(), data.end());
    return picture;
  }
  return read_bitmap(data, max_side);
}

}  // namespace corvane
