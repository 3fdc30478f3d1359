// The window's fonts: the system families found only by their exact names, the built-in
// proportional font otherwise, and sizes that follow the display's content scale.
#include "platform/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "support/test_support.h"
#include "ui/fonts.h"
#include "ui/screen_harness.h"
// Last: the macros of Xlib (None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A CJK font of the system (scripts/install-deps): Chinese, Japanese kana and Korean Hangul.
const fs::path kCjkFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// A fontconfig configuration of its own: one font directory holding DejaVu Sans Mono (and
// the CJK font with `with_cjk`), which `rename_to` (when given) makes the font system call by
// another family name.
struct PrivateFonts {
  test::TempDir dir;
  std::optional<test::ScopedEnv> env;

  explicit PrivateFonts(const std::string& rename_to = "", bool with_cjk = false) {
    fs::create_directories(dir / "fonts");
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                  dir / "fonts" / "mono.ttf");
    if (with_cjk) fs::copy_file(kCjkFont, dir / "fonts" / "cjk.ttc");
    std::string conf = "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" + (dir / "fonts").string() +
                       "</dir>\n  <cachedir>" + (dir / "cache").string() + "</cachedir>\n";
    if (!rename_to.empty())
      conf += "  <match target=\"scan\"><edit name=\"family\" mode=\"assign\"><string>" +
              rename_to + "</string></edit></match>\n";
    conf += "</fontconfig>\n";
    test::write_file(dir / "fonts.conf", conf);
    env.emplace("FONTCONFIG_FILE", (dir / "fonts.conf").string());
  }
};

TEST(Fonts, OnlyTheExactFamilyCounts) {
  {
    PrivateFonts fonts;
    // Fontconfig would offer the one font it has for any name; that is no Tahoma.
    EXPECT_FALSE(find_font_family({"Tahoma", "Segoe UI"}));
  }
  for (const char* family : {"Segoe UI", "tahoma"}) {
    SCOPED_TRACE(family);
    PrivateFonts fonts(family);
    auto found = find_font_family({"Tahoma", "Segoe UI"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->filename(), "mono.ttf");
  }
}

TEST(Fonts, TheFallbackFontsAreThoseHoldingTheMissingCharacters) {
  PrivateFonts fonts("", true);
  const auto files = [](const std::vector<FontFace>& faces) {
    std::vector<std::string> names;
    for (const FontFace& face : faces) names.push_back(face.file.filename().string());
    return names;
  };
  using Names = std::vector<std::string>;
  // Hangul and kana only in the CJK font; a character of a private use area in none.
  EXPECT_EQ(files(fallback_fonts("Tahoma", {U'한', U'テ'})), Names{"cjk.ttc"});
  EXPECT_EQ(files(fallback_fonts("Tahoma", {U'\uE000'})), Names{});
  EXPECT_EQ(files(fallback_fonts("Tahoma", {})), Names{});
  // Both have Cyrillic: one font is enough, and the one with the Hangul too comes first.
  EXPECT_EQ(files(fallback_fonts("Tahoma", {U'Ж', U'한'})), Names{"cjk.ttc"});
}

float text_width(const char* text) { return ImGui::CalcTextSize(text).x; }

// News titles and a status line in the scripts of the users' languages, as the machine's
// fonts draw them: each character with a glyph of its own, none with the replacement glyph.
TEST(Fonts, TextInEveryScriptIsDrawnWithGlyphsOfTheSystemsFonts) {
  test::Xvfb xvfb;
  test::TempDir install;
  auto harness = ScreenHarness::open(install.path());
  ASSERT_TRUE(harness) << harness.error();
  struct Case {
    const char* script;
    std::string text;
    int replacements;
  };
  const Case cases[] = {
      {"Chinese", "客户端更新已完成", 0},
      {"Japanese", "テスト版のお知らせ", 0},
      {"Korean", "업데이트 안내", 0},
      {"Russian", "Обновление клиента", 0},
      {"Greek", "Ενημέρωση πελάτη", 0},
      // Drawn in stored order, unshaped, but with their own glyphs.
      {"Hebrew", "עדכון הלקוח", 0},
      {"Arabic", "تحديث العميل", 0},
      // No font has these: the count sees them.
      {"private use", "\uE000\uE001 x", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    StatusSnapshot s;
    s.phase = LaunchPhase::ClientNotRunning;
    s.title = "Corvane";
    s.detail = c.text;
    s.news_loading = false;
    s.news_items = {{c.text, "", "2026-12-20", ""}};
    ScreenShot shot = (*harness)->draw(s);
    EXPECT_TRUE(shot.record.drew_text(c.text));
    EXPECT_EQ(shot.record.replacement_glyphs, c.replacements * 2);  // the detail and the title
  }
}

// A Latin session's atlas is the one of the first frame; new characters bring exactly
// themselves into it, and the font of the system that has them.
TEST(Fonts, TheAtlasGrowsByTheCharactersShownAndNoMore) {
  test::Xvfb xvfb;
  test::TempDir install;
  auto harness = ScreenHarness::open(install.path());
  ASSERT_TRUE(harness) << harness.error();
  StatusSnapshot s;
  s.phase = LaunchPhase::ClientNotRunning;
  s.news_loading = false;
  s.news_items = sample_news();
  (*harness)->draw(s);
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const int latin_height = atlas.TexHeight;
  const int latin_glyphs = (*harness)->gui().fonts().body->Glyphs.Size;
  EXPECT_TRUE((*harness)->gui().fonts().fallback_fonts.empty());
  s.news_items = sample_news();  // the same characters again, in other texts
  s.detail = "Łódź — Señales…";
  (*harness)->draw(s);
  EXPECT_EQ(atlas.TexHeight, latin_height);
  EXPECT_EQ((*harness)->gui().fonts().body->Glyphs.Size, latin_glyphs);

  s.news_items.push_back({"测试 한국", "", "", ""});
  ScreenShot shot = (*harness)->draw(s);
  EXPECT_EQ(shot.record.replacement_glyphs, 0);
  const FontSet& fonts = (*harness)->gui().fonts();
  for (ImFont* font : {fonts.body, fonts.section, fonts.news_heading}) {
    SCOPED_TRACE(font->FontSize);
    for (char32_t c : {U'测', U'试', U'한', U'국'})
      EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr);
    EXPECT_EQ(font->FindGlyphNoFallback(static_cast<ImWchar>(U'验')), nullptr);
  }
  EXPECT_EQ(fonts.body->Glyphs.Size, latin_glyphs + 4);
  EXPECT_EQ(fonts.fallback_fonts, std::vector<std::string>{kCjkFont.string()});
  EXPECT_GT(atlas.TexHeight, latin_height);
}

TEST(Fonts, WithoutTheSystemFamiliesTheBuiltInFontIsProportional) {
  test::Xvfb xvfb;
  PrivateFonts fonts;
  test::TempDir install;
  auto harness = ScreenHarness::open(install.path());
  ASSERT_TRUE(harness) << harness.error();
  EXPECT_EQ((*harness)->gui().fonts().system_font, "");
  ScreenShot shot = (*harness)->draw(StatusSnapshot{});
  EXPECT_FLOAT_EQ(ImGui::GetFont()->FontSize, 11.0f);
  EXPECT_LT(text_width("iiiiiiii"), 0.5f * text_width("WWWWWWWW"));
  // European names and the punctuation of news titles have their own glyphs.
  for (ImWchar c : {0x00E9, 0x0142, 0x2026, 0x2014, 0x2019, 0x2022, 0x00A9})
    EXPECT_NE(ImGui::GetFont()->FindGlyphNoFallback(c), nullptr) << std::hex << c;
}

TEST(Fonts, WithASystemFamilyItComesFirst) {
  test::Xvfb xvfb;
  PrivateFonts fonts("Tahoma");
  test::TempDir install;
  auto harness = ScreenHarness::open(install.path());
  ASSERT_TRUE(harness) << harness.error();
  EXPECT_EQ(fs::path((*harness)->gui().fonts().system_font).filename(), "mono.ttf");
  (*harness)->draw(StatusSnapshot{});
  // The stand-in is monospaced: every letter as wide as the next.
  EXPECT_FLOAT_EQ(text_width("iiiiiiii"), text_width("WWWWWWWW"));
}

// U+FFFD stands for undecodable text: every font draws it with its own glyph, as it draws
// characters it lacks, while its lookup tables stop at the punctuation block.
// The system lists a "Tahoma" whose file cannot be read (empty here): "Segoe UI" stands in
// before the built-in font does.
TEST(Fonts, AnUnreadablePreferredFamilyGivesWayToTheOther) {
  test::TempDir dir;
  fs::create_directories(dir / "fonts");
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", dir / "fonts" / "tahoma.ttf");
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir / "fonts" / "segoeui.ttf");
  const std::string fonts_dir = (dir / "fonts").string();
  auto rename = [&](const char* file, const char* family) {
    return "  <match target=\"scan\"><test name=\"file\"><string>" + fonts_dir + "/" + file +
           "</string></test><edit name=\"family\" mode=\"assign\"><string>" + family +
           "</string></edit></match>\n";
  };
  test::write_file(dir / "fonts.conf",
                   "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" + fonts_dir + "</dir>\n  <cachedir>" +
                       (dir / "cache").string() + "</cachedir>\n" + rename("tahoma.ttf", "Tahoma") +
                       rename("segoeui.ttf", "Segoe UI") + "</fontconfig>\n");
  test::ScopedEnv env("FONTCONFIG_FILE", (dir / "fonts.conf").string());
  // The first look-up fills the font cache; emptying the file leaves its directory, and so
  // the cache, as they were.
  ASSERT_EQ(find_font_family({"Tahoma"}), dir / "fonts" / "tahoma.ttf");
  fs::resize_file(dir / "fonts" / "tahoma.ttf", 0);
  ASSERT_EQ(find_font_family({"Tahoma"}), dir / "fonts" / "tahoma.ttf");
  ImFontAtlas atlas;
  EXPECT_EQ(build_fonts(atlas, 1.0f).system_font, (dir / "fonts" / "segoeui.ttf").string());
}

TEST(Fonts, TheReplacementCharacterIsDrawnWithoutTablesReachingIt) {
  PrivateFonts fonts;
  ImFontAtlas atlas;
  const FontSet set = build_fonts(atlas, 1.0f);
  for (ImFont* font :
       {set.section, set.small, set.button, set.body, set.heading, set.news_heading}) {
    ASSERT_NE(font, nullptr);
    SCOPED_TRACE(font->FontSize);
    const ImFontGlyph* replacement = font->FindGlyph(0xFFFD);
    ASSERT_NE(replacement, nullptr);
    EXPECT_TRUE(replacement->Visible);
    EXPECT_NE(replacement, font->FindGlyph('?'));
    EXPECT_EQ(font->FindGlyph(0xE000), replacement);              // a character no font has
    EXPECT_NE(font->FindGlyph(font->EllipsisChar), replacement);  // elided text keeps its dots
    EXPECT_FLOAT_EQ(font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, "\xEF\xBF\xBD").x,
                    replacement->AdvanceX);
    EXPECT_LE(font->IndexLookup.Size, 0x2070);
    EXPECT_LE(font->IndexAdvanceX.Size, 0x2070);
  }
}

TEST(Fonts, ADenseDisplayGetsALargerWindowAndSharperText) {
  test::Xvfb xvfb;
  {
    // What `xrdb` leaves for a 192 dpi desktop: read by the window system when it starts.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const std::string resources = "Xft.dpi:\t192\n";
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
    XCloseDisplay(display);
  }
  test::TempDir install;
  auto harness = ScreenHarness::open(install.path());
  ASSERT_TRUE(harness) << harness.error();
  EXPECT_FLOAT_EQ((*harness)->gui().scale(), 2.0f);
  StatusSnapshot s;
  s.phase = LaunchPhase::ClientRunning;
  s.updates_available = 3;
  ScreenShot shot = (*harness)->draw(s);
  EXPECT_EQ(shot.width, 1520);
  EXPECT_EQ(shot.height, 960);
  // Fonts are rasterised at twice their size, not stretched.
  EXPECT_FLOAT_EQ(ImGui::GetFont()->FontSize, 22.0f);
  EXPECT_FLOAT_EQ((*harness)->gui().fonts().heading->FontSize, 24.0f);
  auto footer = shot.record.find("footer_bar");
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->height, 96);
  auto restart = shot.record.find("button:Restart & Update (3)");
  ASSERT_TRUE(restart);
  EXPECT_GE(restart->width, 248);
}

}  // namespace
}  // namespace corvane
