/*
 * Embedded pictures are decoded here and scaled to the sizes the window needs.
 * decode_embedded_picture is the common gate: an undecodable or empty picture gives no image,
 * which small_icon passes on as none and window_icon_images as an empty list.
 * default_news_thumbnail works from an image that is already decoded and blends it pixel by pixel
 * onto an opaque canvas.
 */
#include "app/artwork.h"

#include <algorithm>

#include "support/lanczos.h"
#include "support/thumbnail.h"

namespace corvane {

std::optional<RgbaImage> decode_embedded_picture(std::span<const std::uint8_t> bytes) {
  Result<RgbaImage> picture = decode_picture(bytes);
  if (!picture || picture->width <= 0 || picture->height <= 0) return std::nullopt;
  return std::move(*picture);
}

std::optional<RgbaImage> small_icon(std::span<const std::uint8_t> bytes) {
  std::optional<RgbaImage> picture = decode_embedded_picture(bytes);
  if (!picture) return std::nullopt;
  if (picture->width == kSmallIconSide && picture->height == kSmallIconSide) return picture;
  return resize_lanczos3(*picture, kSmallIconSide, kSmallIconSide);
}

std::vector<RgbaImage> window_icon_images(std::span<const std::uint8_t> window_icon) {
  std::optional<RgbaImage> large = decode_embedded_picture(window_icon);
  if (!large) return {};
  std::vector<RgbaImage> images;
  // Made before the large image is moved from; the insert below then puts the large one first.
  images.push_back(resize_lanczos3(*large, kSmallIconSide, kSmallIconSide));
  images.insert(images.begin(), std::move(*large));
  return images;
}

RgbaImage default_news_thumbnail(const RgbaImage& window_icon) {
  constexpr int kWidth = 56, kHeight = 42, kIcon = 28;
  RgbaImage canvas;
  canvas.width = kWidth;
  canvas.height = kHeight;
  canvas.pixels.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) {
    canvas.pixels[i] = 241;
    canvas.pixels[i + 1] = 245;
    canvas.pixels[i + 2] = 249;
    canvas.pixels[i + 3] = 255;
  }
  const RgbaImage icon = resize_lanczos3(window_icon, kIcon, kIcon);
  // The blend indexes the icon as 28 x 28, so a smaller image would be read out of bounds; the
  // plain canvas is returned instead.
  if (icon.width != kIcon || icon.height != kIcon) return canvas;
  const int left = (kWidth - kIcon) / 2, top = (kHeight - kIcon) / 2;
  for (int y = 0; y < kIcon; ++y) {
    for (int x = 0; x < kIcon; ++x) {
      const std::uint8_t* s = &icon.pixels[(static_cast<std::size_t>(y) * kIcon + x) * 4];
      std::uint8_t* d =
          &canvas.pixels[(static_cast<std::size_t>(y + top) * kWidth + (x + left)) * 4];
      const double a = s[3] / 255.0, b = d[3] / 255.0;
      const double out_a = a + b - a * b;
      if (out_a <= 0) continue;
      for (int c = 0; c < 3; ++c) {
        // A black pixel of alpha 128 over the red value 241 gives 241 * 127 / 255, about 120.03,
        // stored as 120.
        const double v = (a * s[c] + b * (1 - a) * d[c]) / out_a;
        d[c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
      }
      d[3] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(out_a * 255.0), 0, 255));
    }
  }
  return canvas;
}

}  // namespace corvane
