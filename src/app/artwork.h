#pragma once
// The launcher's own pictures, from the bytes the program carries to the images the window
// turns into textures. Decoding and scaling happen once, at start-up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "state/records.h"

namespace corvane {

inline constexpr int kSmallIconSide = 16;

// The picture of an embedded file as 8-bit RGBA (for an icon file, its largest image);
// none when it cannot be decoded.
std::optional<RgbaImage> decode_embedded_picture(std::span<const std::uint8_t> bytes);

// A footer button's icon: the icon file's largest image, scaled to 16 x 16 unless it is
// exactly that size already.
std::optional<RgbaImage> small_icon(std::span<const std::uint8_t> bytes);

// The images given to the window for its icon: the icon's 32 x 32 picture and a 16 x 16
// made from it. Empty when the icon cannot be decoded.
std::vector<RgbaImage> window_icon_images(std::span<const std::uint8_t> window_icon);

// The picture as a PNG file (8-bit RGBA, no interlacing); empty for an empty picture.
std::string png_file(const RgbaImage& image);

// The news thumbnail of items without a picture: the window icon scaled to 28 x 28 and
// blended (source over) into the middle of a 56 x 42 light grey canvas.
RgbaImage default_news_thumbnail(const RgbaImage& window_icon);

}  // namespace corvane
