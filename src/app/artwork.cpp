#include "app/artwork.h"

#include <zlib.h>

#include <algorithm>

#include "support/news/lanczos.h"
#include "support/news/thumbnail.h"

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

namespace {

void append_be32(std::string& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

void append_chunk(std::string& out, const char* type, std::string_view data) {
  append_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out += type;
  out += data;
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  append_be32(out,
              static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(out.size() - start))));
}

}  // namespace

std::string png_file(const RgbaImage& image) {
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != row * static_cast<std::size_t>(image.height))
    return {};
  // Each row behind its filter byte, 0: no filter.
  std::string raw;
  raw.reserve((row + 1) * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    raw += '\0';
    raw.append(
        reinterpret_cast<const char*>(image.pixels.data()) + row * static_cast<std::size_t>(y),
        row);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    return {};
  packed.resize(packed_size);

  std::string header;
  append_be32(header, static_cast<std::uint32_t>(image.width));
  append_be32(header, static_cast<std::uint32_t>(image.height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, filters, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", {});
  return png;
}

}  // namespace corvane
