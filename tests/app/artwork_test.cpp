// The artwork the program carries: the files' formats, and the images made from them.
#include "app/artwork.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/embedded_assets.h"
#include "app/window_icon.h"
#include "support/news/lanczos.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> asset(const std::string& name) {
  const std::string text = test::read_file(fs::path(CORVANE_SOURCE_DIR) / "assets" / name);
  return {text.begin(), text.end()};
}

// Little-endian: the bytes 0x36 0x15 give 0x1536, which is 5430. The caller keeps at + 1 inside
// the data.
unsigned le16(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | b[at + 1] << 8; }
unsigned le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

struct IconImage {
  unsigned side;
  unsigned bits;
  // Whether the data is long enough to hold the one-bit mask after the colours.
  bool with_mask;
  bool operator==(const IconImage&) const = default;
};

// The images of an icon file as its directory and bitmaps describe them.
std::vector<IconImage> icon_images(const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(le16(b, 0), 0u);
  EXPECT_EQ(le16(b, 2), 1u);
  std::vector<IconImage> out;
  for (unsigned i = 0; i < le16(b, 4); ++i) {
    // A 6-byte header, then 16 bytes for each directory entry, so the second entry starts at 22.
    const std::size_t e = 6 + 16 * i;
    const unsigned side = b[e], size = le32(b, e + 8), offset = le32(b, e + 12);
    EXPECT_EQ(b[e + 1], side);
    EXPECT_EQ(le16(b, e + 6), le16(b, offset + 14)) << "directory and bitmap agree on the depth";
    const unsigned bits = le16(b, offset + 14);
    EXPECT_EQ(le32(b, offset + 4), side);
    // An icon's bitmap header counts the colour rows and the mask rows together. The doubled
    // height is expected even where the mask itself is absent.
    EXPECT_EQ(le32(b, offset + 8), side * 2);
    EXPECT_EQ(le32(b, offset + 16), 0u) << "uncompressed";
    // An 8-bit image has 256 palette entries of 4 bytes; the other depth used here, 32 bits, has
    // no palette.
    const unsigned palette = bits == 8 ? 1024 : 0;
    // Mask rows hold one bit per pixel, padded to 4 bytes: side 16 gives 16 rows of 4 bytes, 64 in
    // all, and side 32 gives 128.
    const unsigned colour = side * side * bits / 8, mask = side * ((side + 31) / 32 * 4);
    // The 40 is the bitmap header. For corvane.ico the images take 40 + 4096 + 128 and 40 + 1024 +
    // 64 bytes; with 38 bytes of header and directory that makes the 5430 expected below.
    EXPECT_TRUE(size == 40 + palette + colour || size == 40 + palette + colour + mask);
    out.push_back({side, bits, size == 40 + palette + colour + mask});
  }
  return out;
}

TEST(Artwork, FilesHaveTheirFormatsAndSizes) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::vector<IconImage> images;
  } cases[] = {
      {"corvane.ico", 5430, {{32, 32, true}, {16, 32, true}}},
      {"icon_web.ico", 5238, {{16, 32, false}, {32, 32, false}}},
      {"icon_mail.ico", 3638, {{16, 8, true}, {32, 8, true}}},
      {"icon_guide.ico", 5238, {{16, 32, false}, {32, 32, false}}},
      {"icon_tester.ico", 1406, {{16, 8, true}}},
      {"icon_start.ico", 3638, {{32, 8, true}, {16, 8, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = asset(c.name);
    EXPECT_EQ(bytes.size(), c.bytes);
    EXPECT_EQ(icon_images(bytes), c.images);
  }
  const auto bmp = asset("splash_banner.bmp");
  // 14 + 40 + 1024 bytes before the pixels, then 400 x 200 of one byte each; a row of 400 needs no
  // padding.
  EXPECT_EQ(bmp.size(), 81078u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(le32(bmp, 18), 400u);
  EXPECT_EQ(le32(bmp, 22), 200u);
  EXPECT_EQ(le16(bmp, 28), 8u) << "an 8-bit palette picture";
  EXPECT_EQ(le32(bmp, 10), 14u + 40u + 1024u);
}

TEST(Artwork, TheProgramCarriesTheFilesAsTheyAre) {
  struct Case {
    const char* name;
    embedded::Bytes bytes;
  } cases[] = {
      {"corvane.ico", embedded::window_icon()},   {"splash_banner.bmp", embedded::splash_banner()},
      {"icon_web.ico", embedded::icon_web()},     {"icon_mail.ico", embedded::icon_mail()},
      {"icon_guide.ico", embedded::icon_guide()}, {"icon_tester.ico", embedded::icon_tester()},
      {"icon_start.ico", embedded::icon_start()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares every byte with the file in the source tree, so an asset changed without rebuilding
    // the program shows here.
    EXPECT_EQ(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()), asset(c.name));
  }
  // The font is compared with the system's installed copy, so this test needs that file at this
  // path and with the same content.
  const std::string font = test::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  const embedded::Bytes carried = embedded::proportional_font();
  EXPECT_EQ(std::string(carried.begin(), carried.end()), font);
}

TEST(Artwork, PicturesDecodeAtTheirSizes) {
  auto banner = decode_embedded_picture(asset("splash_banner.bmp"));
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->width, 400);
  EXPECT_EQ(banner->height, 200);

  const auto window = window_icon_images(asset("corvane.ico"));
  ASSERT_EQ(window.size(), 2u);
  // The images come in the order of the file, not sorted by size.
  EXPECT_EQ(window[0].width, 32);
  EXPECT_EQ(window[1].width, 16);
  // Transparent corners, an opaque middle: the disc and its alpha survived.
  EXPECT_EQ(window[0].pixels[3], 0);
  // Pixel (16, 16) is number 16 * 32 + 16 = 528, at four bytes each; the + 3 picks its alpha.
  EXPECT_EQ(window[0].pixels[(16 * 32 + 16) * 4 + 3], 255);

  for (const char* name :
       {"icon_web.ico", "icon_mail.ico", "icon_guide.ico", "icon_tester.ico", "icon_start.ico"}) {
    SCOPED_TRACE(name);
    auto icon = small_icon(asset(name));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 16);
    EXPECT_EQ(icon->height, 16);
  }
  // The tester's only image is used as it is; the web icon's largest (32 x 32) is scaled.
  auto tester = small_icon(asset("icon_tester.ico"));
  EXPECT_EQ(tester->pixels, decode_embedded_picture(asset("icon_tester.ico"))->pixels);
  auto web = decode_embedded_picture(asset("icon_web.ico"));
  EXPECT_EQ(web->width, 32);
  EXPECT_EQ(small_icon(asset("icon_web.ico"))->pixels, resize_lanczos3(*web, 16, 16).pixels);

  // Four bytes end before the image count, so there is no icon to return.
  EXPECT_FALSE(small_icon(std::vector<std::uint8_t>{0, 0, 1, 0}));
}

TEST(Artwork, DefaultThumbnailCentresTheIconOnLightGrey) {
  // An icon whose left half is half-transparent red and right half clear.
  RgbaImage icon{28, 28, {}};
  for (int y = 0; y < 28; ++y)
    for (int x = 0; x < 28; ++x)
      icon.pixels.insert(icon.pixels.end(),
                         {200, 0, 0, static_cast<std::uint8_t>(x < 14 ? 128 : 0)});
  const RgbaImage t = default_news_thumbnail(icon);
  ASSERT_EQ(t.width, 56);
  ASSERT_EQ(t.height, 42);
  auto at = [&](int x, int y) {
    const std::uint8_t* p = &t.pixels[(static_cast<std::size_t>(y) * 56 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> grey = {241, 245, 249, 255};
  EXPECT_EQ(at(0, 0), grey);
  EXPECT_EQ(at(13, 20), grey) << "14 px margin at the left";
  EXPECT_EQ(at(20, 6), grey) << "7 px margin at the top";
  EXPECT_EQ(at(20, 35), grey) << "7 px margin at the bottom";
  // Canvas x 40 is icon column 26, in the clear half.
  EXPECT_EQ(at(40, 20), grey) << "a clear icon pixel leaves the canvas";
  // 128/255 of (200, 0, 0) over the grey, rounded down.
  const double a = 128 / 255.0;
  // With a about 0.502 the red is 100.39 + 120.03, cut to 220; green and blue become 122 and 124.
  // The result is opaque although the icon pixel was not.
  EXPECT_EQ(at(20, 20), (std::vector<int>{static_cast<int>(a * 200 + (1 - a) * 241),
                                          static_cast<int>((1 - a) * 245),
                                          static_cast<int>((1 - a) * 249), 255}));
}

// The PNG files made for the desktop, read back by stb_image: the same pixels, alpha
// included, at every size the desktop is given.
TEST(Artwork, DesktopIconsArePngFilesOfTheWindowIcon) {
  const auto window = window_icon_images(asset("corvane.ico"));
  const std::vector<ShortcutIcon> icons = desktop_icons();
  ASSERT_EQ(icons.size(), window.size());
  // An odd little picture as well: rows of 3 pixels, alpha from clear to opaque.
  RgbaImage odd{3, 2, {}};
  for (int i = 0; i < 6; ++i)
    odd.pixels.insert(odd.pixels.end(), {static_cast<std::uint8_t>(40 * i), 7, 255,
                                         static_cast<std::uint8_t>(51 * i)});
  std::vector<std::pair<std::string, const RgbaImage*>> files;
  for (std::size_t i = 0; i < icons.size(); ++i) {
    EXPECT_EQ(icons[i].side, window[i].width);
    files.emplace_back(icons[i].png, &window[i]);
  }
  files.emplace_back(png_file(odd), &odd);
  for (const auto& [png, image] : files) {
    SCOPED_TRACE(image->width);
    ASSERT_TRUE(png.starts_with(std::string("\x89PNG\r\n\x1a\n", 8)));
    const auto decoded = decode_embedded_picture(std::vector<std::uint8_t>(png.begin(), png.end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, image->width);
    EXPECT_EQ(decoded->height, image->height);
    EXPECT_EQ(decoded->pixels, image->pixels);
  }
  EXPECT_EQ(png_file(RgbaImage{}), "");
}

}  // namespace
}  // namespace corvane
