#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "state/records.h"
#include "support/news/lanczos.h"

namespace corvane {

inline constexpr int kThumbnailWidth = 56;
inline constexpr int kThumbnailHeight = 42;

// Pictures wider or taller than this are refused before decoding: a small compressed file
// can announce a huge canvas, and decoding it would exhaust memory.
inline constexpr int kMaxPictureSide = 4096;

// Decodes PNG, JPEG, BMP or ICO, recognised by their content, to 8-bit RGBA with straight
// alpha. Every other format (GIF among them) is refused.
Result<RgbaImage> decode_picture(std::span<const std::uint8_t> bytes);

// Fill-and-crop: the picture scaled so that it covers 56 x 42, and the centred
// 56 x 42 window of the scaled picture.
ScaleWindow thumbnail_window(int width, int height);

// The 56 x 42 thumbnail of a decoded picture.
RgbaImage make_thumbnail(const RgbaImage& picture);

}  // namespace corvane
