/*
 * Builds small pictures in memory, encodes them as PNG, BMP, JPEG or ICO bytes, and checks how
 * decode_picture, resize_lanczos3 and make_thumbnail treat them. stb's writer supplies the
 * ordinary formats, while ico_file and dib lay out icons byte by byte so that a test can choose
 * sizes, masks and truncation freely. Pictures are RgbaImage values with four bytes per pixel, top
 * row first, and tests reach into them through px. Expected results are worked out from the kernel
 * formula, written down as literals, or reached by a second route, such as resizing and then
 * cropping by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "support/news/lanczos.h"
#include "support/news/thumbnail.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

RgbaImage solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t a = 255) {
  RgbaImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, a});
  return img;
}

// Neither overload checks bounds, so x and y must lie inside the picture. The cast comes first so
// that the index is computed in size_t rather than int. The pointer dies if pixels reallocates.
std::uint8_t* px(RgbaImage& img, int x, int y) {
  return img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
}
const std::uint8_t* px(const RgbaImage& img, int x, int y) {
  return img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
}

// The stb writer may hand over its output in several chunks, so each call appends to the Bytes
// behind context instead of replacing it.
void collect(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

// A format other than these three yields empty bytes, not an error. The final 0 for PNG is the row
// stride, meaning tightly packed rows, and 95 is the JPEG quality.
Bytes encode(const RgbaImage& img, const std::string& format) {
  Bytes out;
  if (format == "png")
    stbi_write_png_to_func(collect, &out, img.width, img.height, 4, img.pixels.data(), 0);
  if (format == "bmp")
    stbi_write_bmp_to_func(collect, &out, img.width, img.height, 4, img.pixels.data());
  if (format == "jpg")
    stbi_write_jpg_to_func(collect, &out, img.width, img.height, 4, img.pixels.data(), 95);
  return out;
}

// A 1 x 1 GIF.
const Bytes kGif = {'G',  'I', 'F', '8', '9', 'a',  1, 0, 1, 0,   0x80, 0, 0,   0xFF, 0xFF,
                    0xFF, 0,   0,   0,   '!', 0xF9, 4, 1, 0, 0,   0,    0, ',', 0,    0,
                    0,    0,   1,   0,   1,   0,    0, 2, 2, 'D', 1,    0, ';'};

void put16(Bytes& b, unsigned v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
// Low half first, so 0x12345678 is stored as 78 56 34 12, the little-endian order that icon and
// bitmap headers use.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// The size and depth go into the icon directory as given and are not compared with data, so a test
// can make the directory and the image disagree.
struct IcoEntry {
  int width, height, bits;
  Bytes data;
};

Bytes ico_file(const std::vector<IcoEntry>& entries) {
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, static_cast<unsigned>(entries.size()));
  // Image data starts after the 6-byte header and one 16-byte directory record per entry: with two
  // entries the first image is at 6 + 32 = 38. Each record then moves the offset on by its data
  // size, so the images must be appended in the same order.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const auto& e : entries) {
    // The field is a single byte, and the icon format writes 256 as 0.
    b.push_back(static_cast<std::uint8_t>(e.width >= 256 ? 0 : e.width));
    b.push_back(static_cast<std::uint8_t>(e.height >= 256 ? 0 : e.height));
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, static_cast<unsigned>(e.bits));
    put32(b, static_cast<std::uint32_t>(e.data.size()));
    put32(b, offset);
    offset += static_cast<std::uint32_t>(e.data.size());
  }
  for (const auto& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

// A bitmap entry: BGR(A) rows bottom first, then the AND mask (1 = transparent).
Bytes dib(int w, int h, int bits, const std::vector<std::uint32_t>& argb_top_first,
          const std::vector<bool>& mask_top_first) {
  Bytes b;
  put32(b, 40);
  put32(b, static_cast<std::uint32_t>(w));
  // An icon's bitmap header counts the colour rows and the mask rows together, hence twice the
  // real height.
  put32(b, static_cast<std::uint32_t>(h * 2));
  put16(b, 1);
  put16(b, static_cast<unsigned>(bits));
  // Six zero fields complete the 40 bytes announced by the first field.
  for (int i = 0; i < 6; ++i) put32(b, 0);
  // Rows are padded to a multiple of 4 bytes. Two 24-bit pixels take 48 bits, (48 + 31) / 32 = 2
  // words, so the stride is 8 bytes, of which 2 are padding.
  const int stride = ((w * bits + 31) / 32) * 4;
  for (int y = h - 1; y >= 0; --y) {
    Bytes row;
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = argb_top_first[static_cast<std::size_t>(y * w + x)];
      row.insert(row.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)});
      if (bits == 32) row.push_back(std::uint8_t(c >> 24));
    }
    row.resize(static_cast<std::size_t>(stride), 0);
    b.insert(b.end(), row.begin(), row.end());
  }
  const int mask_stride = ((w + 31) / 32) * 4;
  for (int y = h - 1; y >= 0; --y) {
    Bytes row(static_cast<std::size_t>(mask_stride), 0);
    for (int x = 0; x < w; ++x) {
      // The leftmost pixel is the highest bit of its byte: x = 1 sets 0x40, and x = 8 starts the
      // next byte with 0x80.
      if (mask_top_first[static_cast<std::size_t>(y * w + x)])
        row[static_cast<std::size_t>(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// The values follow from sinc(x) * sinc(x / 3). At 0.5 that is (2 / pi) * (3 / pi) = 6 / pi2. At 1
// and 2 the sine of a rounded pi is not exactly zero, so a tolerance is needed; from 3 outwards
// the kernel is cut off and the result must be exactly 0.
TEST(Lanczos, KernelKnownValues) {
  const double pi2 = std::numbers::pi * std::numbers::pi;
  EXPECT_DOUBLE_EQ(lanczos3(0.0), 1.0);
  EXPECT_NEAR(lanczos3(0.5), 6.0 / pi2, 1e-12);
  EXPECT_NEAR(lanczos3(-0.5), 6.0 / pi2, 1e-12);
  EXPECT_NEAR(lanczos3(1.5), -4.0 / (3.0 * pi2), 1e-12);
  EXPECT_NEAR(lanczos3(2.5), 0.24 / pi2, 1e-12);
  EXPECT_NEAR(lanczos3(1.0), 0.0, 1e-12);
  EXPECT_NEAR(lanczos3(2.0), 0.0, 1e-12);
  EXPECT_EQ(lanczos3(3.0), 0.0);
  EXPECT_EQ(lanczos3(-7.25), 0.0);
}

TEST(Lanczos, ResamplesToKnownValues) {
  // A step edge doubled in width rings on both sides, as the filter should.
  RgbaImage step = solid(4, 1, 0, 0, 0);
  for (int x = 2; x < 4; ++x) px(step, x, 0)[0] = 255;
  const RgbaImage wide = resize_lanczos3(step, 8, 1);
  std::vector<int> reds;
  for (int x = 0; x < 8; ++x) reds.push_back(px(wide, x, 0)[0]);
  // Column 0 lies at source position -0.25, where the only white pixel in reach is 2.25 away:
  // weight 0.030 over 0.787, the sum of the weights inside the picture, times 255 gives 10.
  // Columns 1 and 2 come out negative and are clamped to 0. The right half mirrors the left, as in
  // 54 + 201 = 255.
  EXPECT_EQ(reds, (std::vector<int>{10, 0, 0, 54, 201, 255, 255, 245}));

  // Alternating columns halved: every tap of the widened kernel counts.
  RgbaImage stripes = solid(8, 1, 0, 0, 0);
  for (int x = 1; x < 8; x += 2) px(stripes, x, 0)[1] = 255;
  const RgbaImage half = resize_lanczos3(stripes, 4, 1);
  std::vector<int> greens;
  for (int x = 0; x < 4; ++x) greens.push_back(px(half, x, 0)[1]);
  EXPECT_EQ(greens, (std::vector<int>{106, 134, 121, 149}));
}

TEST(Lanczos, SameSizeIsIdentityAndAlphaDoesNotBleed) {
  RgbaImage noise = solid(9, 7, 0, 0, 0);
  std::uint32_t seed = 12345;
  // The alpha bytes are random too, so identity must hold even for pixels with little or no alpha,
  // whose colours would not survive being multiplied by alpha and divided again. The unsigned seed
  // wraps by definition, which makes the noise the same on every run.
  for (auto& b : noise.pixels)
    b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  EXPECT_EQ(resize_lanczos3(noise, 9, 7).pixels, noise.pixels);

  // Left half fully transparent red, right half opaque blue: no red may appear.
  RgbaImage half = solid(16, 4, 0, 0, 255);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      std::uint8_t* p = px(half, x, y);
      p[0] = 255;
      p[2] = 0;
      p[3] = 0;
    }
  }
  const RgbaImage small = resize_lanczos3(half, 5, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const std::uint8_t* p = px(small, x, y);
      // A pixel with zero alpha shows no colour, so its red value is left unchecked.
      if (p[3] > 0) {
        EXPECT_EQ(p[0], 0) << x << "," << y;
      }
    }
  }
}

// The picture is scaled until it covers 56 x 42, then the overhang is split evenly. For 400 x 100
// the height decides: width 400 * 42 / 100 = 168 and x = (168 - 56) / 2 = 56. For 1000 x 751 the
// scaled height 42.056 rounds to 42, so nothing is cut.
TEST(Thumbnail, FillAndCropGeometry) {
  struct Case {
    int w, h;
    ScaleWindow expected;
  };
  const Case cases[] = {
      {400, 100, {168, 42, 56, 0, 56, 42}},      {100, 400, {56, 224, 0, 91, 56, 42}},
      {56, 42, {56, 42, 0, 0, 56, 42}},          {1, 1, {56, 56, 0, 7, 56, 42}},
      {4096, 1, {172032, 42, 85988, 0, 56, 42}}, {1000, 751, {56, 42, 0, 0, 56, 42}},
  };
  for (const auto& c : cases) {
    const ScaleWindow w = thumbnail_window(c.w, c.h);
    EXPECT_EQ((std::vector<int>{w.scaled_width, w.scaled_height, w.x, w.y, w.width, w.height}),
              (std::vector<int>{c.expected.scaled_width, c.expected.scaled_height, c.expected.x,
                                c.expected.y, c.expected.width, c.expected.height}))
        << c.w << "x" << c.h;
  }
}

RgbaImage crop(const RgbaImage& img, int x0, int y0, int w, int h) {
  RgbaImage out{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = px(img, x0 + x, y0 + y);
      out.pixels.insert(out.pixels.end(), p, p + 4);
    }
  return out;
}

TEST(Thumbnail, KeepsTheMiddleOfAWidePictureAndOfATallOne) {
  // Three bands; the middle one is exactly what the crop keeps.
  RgbaImage wide = solid(400, 100, 255, 0, 0);
  for (int y = 0; y < 100; ++y) {
    // The crop keeps scaled columns 56 to 111, which is about 133.3 to 266.7 in the source, so the
    // green band runs from 134 to 266.
    for (int x = 134; x < 400; ++x) {
      std::uint8_t* p = px(wide, x, y);
      p[0] = 0;
      p[x < 267 ? 1 : 2] = 255;
    }
  }
  const RgbaImage thumb = make_thumbnail(wide);
  ASSERT_EQ(thumb.width, 56);
  ASSERT_EQ(thumb.height, 42);
  EXPECT_EQ(thumb.pixels, crop(resize_lanczos3(wide, 168, 42), 56, 0, 56, 42).pixels);
  // The kernel reaches three output pixels to each side, so the outer columns may mix in red or
  // blue and are skipped.
  for (int x = 4; x < 52; ++x) {
    const std::uint8_t* p = px(thumb, x, 21);
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0, 255, 0, 255})) << x;
  }

  RgbaImage tall = solid(100, 400, 0, 0, 0);
  for (int y = 200; y < 400; ++y) {
    for (int x = 0; x < 100; ++x) px(tall, x, y)[1] = 255;
  }
  const RgbaImage tall_thumb = make_thumbnail(tall);
  // The colour edge at source row 200 lands on scaled row 112, which is row 21 of a crop starting
  // at 91.
  EXPECT_EQ(tall_thumb.pixels, crop(resize_lanczos3(tall, 56, 224), 0, 91, 56, 42).pixels);
  EXPECT_EQ(px(tall_thumb, 10, 0)[1], 0);     // the crop's top is above the middle
  EXPECT_EQ(px(tall_thumb, 10, 41)[1], 255);  // its bottom below
}

TEST(Picture, DecodesPngJpegBmpAndRefusesOthers) {
  RgbaImage img = solid(3, 2, 10, 200, 30);
  // Its colour stays 10, 200, 30, so the comparisons below also require that colour under zero
  // alpha is kept.
  px(img, 2, 1)[3] = 0;  // one transparent corner
  const auto png = decode_picture(encode(img, "png"));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->pixels, img.pixels);
  const auto bmp = decode_picture(encode(img, "bmp"));
  ASSERT_TRUE(bmp) << bmp.error();
  EXPECT_EQ(bmp->pixels, img.pixels);
  const RgbaImage grey = solid(16, 16, 128, 128, 128);
  const auto jpg = decode_picture(encode(grey, "jpg"));
  ASSERT_TRUE(jpg) << jpg.error();
  EXPECT_EQ(jpg->width, 16);
  EXPECT_NEAR(px(*jpg, 8, 8)[0], 128, 3);

  EXPECT_FALSE(decode_picture(kGif));
  const std::string text = "<html>not a picture</html>";
  EXPECT_FALSE(decode_picture(Bytes(text.begin(), text.end())));
  EXPECT_FALSE(decode_picture(Bytes{}));
  Bytes truncated = encode(img, "png");
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(decode_picture(truncated));
}

TEST(Picture, RefusesPicturesOver4096PixelsOnASide) {
  EXPECT_TRUE(decode_picture(encode(solid(4096, 1, 1, 2, 3), "png")));
  EXPECT_FALSE(decode_picture(encode(solid(4097, 1, 1, 2, 3), "png")));
  EXPECT_FALSE(decode_picture(encode(solid(1, 4097, 1, 2, 3), "bmp")));
  // A PNG header announcing 60000 x 60000 is refused without decoding.
  Bytes huge = encode(solid(1, 1, 0, 0, 0), "png");
  // A PNG's width and height are big-endian at bytes 16 and 20, after the signature, chunk length
  // and chunk type; 0xEA60 is 60000.
  huge[16] = 0, huge[17] = 0, huge[18] = 0xEA, huge[19] = 0x60;
  huge[20] = 0, huge[21] = 0, huge[22] = 0xEA, huge[23] = 0x60;
  EXPECT_FALSE(decode_picture(huge));
  // The directory's size bytes cannot express 5000, so the excess width appears only in the
  // bitmap's own header.
  EXPECT_FALSE(decode_picture(ico_file(
      {{0, 0, 24, dib(5000, 1, 24, std::vector<std::uint32_t>(5000), std::vector<bool>(5000))}})));
}

TEST(Picture, DecodesIcons) {
  // 24-bit bitmap: colours from the XOR data, transparency from the AND mask, top row first.
  const Bytes small24 =
      dib(2, 2, 24, {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00FFFFFF}, {false, true, false, false});
  const RgbaImage red = solid(4, 4, 255, 0, 0);
  Bytes png = encode(red, "png");
  {
    const auto icon = decode_picture(ico_file({{2, 2, 24, small24}}));
    ASSERT_TRUE(icon) << icon.error();
    ASSERT_EQ(icon->width, 2);
    ASSERT_EQ(icon->height, 2);
    // The masked green pixel keeps its colour and only its alpha becomes 0.
    EXPECT_EQ(icon->pixels,
              (Bytes{255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}));
  }
  {
    // 32-bit with its own alpha: the mask is ignored.
    const Bytes alpha32 = dib(2, 1, 32, {0x80102030, 0xFF405060}, {true, true});
    const auto icon = decode_picture(ico_file({{2, 1, 32, alpha32}}));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->pixels, (Bytes{0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60, 0xFF}));
  }
  {
    // The largest entry wins, whatever its position; a PNG entry is decoded as PNG.
    const auto icon =
        decode_picture(ico_file({{2, 2, 24, small24}, {4, 4, 32, png}, {1, 1, 32, small24}}));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->pixels, red.pixels);
  }
  Bytes broken = ico_file({{2, 2, 24, small24}});
  // The bitmap has 40 header, 16 colour and 8 mask bytes, 64 in all, so the cut leaves 44 and
  // reaches into the colour rows.
  broken.resize(broken.size() - 20);
  EXPECT_FALSE(decode_picture(broken));
  EXPECT_FALSE(decode_picture(ico_file({{2, 2, 32, kGif}})));
}

}  // namespace
}  // namespace corvane
