#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace corvane {

// True when the bytes start like an icon file (reserved 0, type 1, at least one entry).
bool looks_like_ico(std::span<const std::uint8_t> bytes);

// The largest picture of an icon file, ready for a PNG or BMP decoder.
struct IcoPicture {
  enum class Kind { Png, Bitmap };
  Kind kind = Kind::Png;
  // The PNG file of the entry, or for a bitmap entry a complete BMP file made from its
  // device-independent bitmap (file header added, the doubled height halved).
  std::vector<std::uint8_t> data;
  int width = 0;  // bitmap entries only (PNG entries carry their own size)
  int height = 0;
  // Bitmap entries whose colour data has no alpha of its own: one flag per pixel, rows top
  // first, true where the icon's AND mask makes the pixel transparent. Empty otherwise.
  std::vector<bool> transparent;
};

// Picks the entry with the most pixels (then the most bits per pixel) and extracts it.
// Bitmaps wider or taller than max_side are refused before anything is allocated for them.
Result<IcoPicture> read_ico(std::span<const std::uint8_t> bytes, int max_side);

}  // namespace corvane
