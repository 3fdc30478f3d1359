/*
 * Turns the bytes of a picture into a small RGBA thumbnail in two separate steps. decode_picture
 * picks the decoder from the leading bytes and reports failure as a Result with a message. An icon
 * is first unpacked to one inner PNG or BMP, which then goes through the same stb decoder as a
 * plain picture. make_thumbnail takes the decoded image, works out a scale and a crop window, and
 * leaves the filtering to the Lanczos resampler.
 */
#include "support/news/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "support/news/ico.h"

#define STB_IMAGE_IMPLEMENTATION
// Internal linkage: another part of the program may carry its own copy of the decoder.
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
// stb reads this while its implementation is compiled, so it has to stand before the include. It
// equals kMaxPictureSide; raising only that constant would leave stb refusing the larger pictures.
#define STBI_MAX_DIMENSIONS 4096
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace corvane {

namespace {

enum class Format { Png, Jpeg, Bmp, Ico, Other };

// Each signature test checks the length before it reads, so short input falls through to the next
// test.
Format sniff(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= sizeof png && std::memcmp(b.data(), png, sizeof png) == 0) return Format::Png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return Format::Bmp;
  if (looks_like_ico(b)) return Format::Ico;
  return Format::Other;
}

// stb decodes PNG, JPEG and BMP alike; the size is checked from the headers first.
Result<RgbaImage> decode_with_stb(std::span<const std::uint8_t> bytes) {
  // stb takes the length as an int, so a larger size must be refused before the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("The picture is too large.");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0) {
    return fail("The picture cannot be read.");
  }
  // Both sides are bounded before any pixels are allocated: at most 4096 * 4096 * 4 bytes, or 64
  // MiB, for the RGBA output.
  if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
    return fail("The picture is too large.");
  }
  // The final 4 forces RGBA output whatever the file holds; channels receives the file's own count
  // and must not be used to size the buffer.
  stbi_uc* pixels = stbi_load_from_memory(data, length, &width, &height, &channels, 4);
  if (pixels == nullptr)
    return fail(std::string("The picture cannot be decoded: ") + stbi_failure_reason());
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
  stbi_image_free(pixels);
  return image;
}

Result<RgbaImage> decode_ico(std::span<const std::uint8_t> bytes) {
  auto picture = read_ico(bytes, kMaxPictureSide);
  if (!picture) return fail(picture.error());
  const Format inner = picture->kind == IcoPicture::Kind::Png ? Format::Png : Format::Bmp;
  // The inner bytes must match the kind read_ico reported, so a JPEG or another icon nested inside
  // is refused.
  if (sniff(picture->data) != inner) return fail("The icon's picture cannot be read.");
  auto image = decode_with_stb(picture->data);
  if (!image) return image;
  // The mask is applied only when it has exactly one entry per decoded pixel. Entry 2, for
  // example, clears byte 11, the alpha of the third pixel.
  if (!picture->transparent.empty() &&
      picture->transparent.size() == static_cast<std::size_t>(image->width) * image->height) {
    for (std::size_t i = 0; i < picture->transparent.size(); ++i) {
      if (picture->transparent[i]) image->pixels[i * 4 + 3] = 0;
    }
  }
  return image;
}

}  // namespace

Result<RgbaImage> decode_picture(std::span<const std::uint8_t> bytes) {
  switch (sniff(bytes)) {
    case Format::Png:
    case Format::Jpeg:
    case Format::Bmp:
      return decode_with_stb(bytes);
    case Format::Ico:
      return decode_ico(bytes);
    case Format::Other:
      break;
  }
  return fail("The picture's format is not supported.");
}

// Both sides must be positive, since they are divisors. The larger factor wins so that the picture
// covers the window: 1920 x 1080 gives 0.0389 from the height, scales to 75 x 42, and is cropped
// from x = 9.
ScaleWindow thumbnail_window(int width, int height) {
  const double factor = std::max(static_cast<double>(kThumbnailWidth) / width,
                                 static_cast<double>(kThumbnailHeight) / height);
  ScaleWindow w;
  w.scaled_width = std::max(1, static_cast<int>(std::lround(width * factor)));
  w.scaled_height = std::max(1, static_cast<int>(std::lround(height * factor)));
  // Compares the aspect ratios by cross-multiplication, without rounding. A 100 x 200 picture
  // scales to 56 x 112; 56 * 42 is less than 56 * 112, so the crop is vertical, with y = 35.
  if (static_cast<long long>(w.scaled_width) * kThumbnailHeight <
      static_cast<long long>(kThumbnailWidth) * w.scaled_height) {
    w.x = 0;
    w.y = (w.scaled_height - kThumbnailHeight) / 2;
  } else {
    w.x = (w.scaled_width - kThumbnailWidth) / 2;
    w.y = 0;
  }
  w.width = kThumbnailWidth;
  w.height = kThumbnailHeight;
  return w;
}

RgbaImage make_thumbnail(const RgbaImage& picture) {
  return resample_lanczos3(picture, thumbnail_window(picture.width, picture.height));
}

}  // namespace corvane
