#include "ui/fonts.h"

#include <imgui.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/embedded_assets.h"
#include "platform/files.h"
#include "platform/fonts.h"
#include "platform/system.h"

namespace corvane {

namespace {

// Latin-1, Latin Extended-A, General Punctuation (with "…", "—", "’", "•") and the
// replacement character that stands in for undecodable text.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0xFFFD, 0xFFFD, 0};

// The system font's bytes in memory the atlas owns, so they live as long as the fonts do.
struct SystemFont {
  void* data = nullptr;
  std::size_t size = 0;
  std::string file;
};

SystemFont read_system_font() {
  SystemFont font;
  // "Segoe UI" also stands in for a "Tahoma" that is listed but cannot be read.
  for (std::string_view family : {"Tahoma", "Segoe UI"}) {
    std::optional<std::filesystem::path> path = find_font_family({family});
    if (!path) continue;
    Result<std::string> read = read_whole_file(*path);
    if (!read || read->empty()) continue;
    font.data = IM_ALLOC(read->size());
    std::memcpy(font.data, read->data(), read->size());
    font.size = read->size();
    font.file = path_text(*path);
    break;
  }
  return font;
}

ImFont* add_size(ImFontAtlas& atlas, float size, float scale, SystemFont& system_font) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.OversampleH = 1;
  config.OversampleV = 1;
  config.PixelSnapH = true;
  const float pixels = size * scale;
  ImFont* font = nullptr;
  auto add = [&](const void* data, std::size_t length, bool owned) {
    config.FontDataOwnedByAtlas = owned;
    ImFont* added = atlas.AddFontFromMemoryTTF(const_cast<void*>(data), static_cast<int>(length),
                                               pixels, &config, kGlyphRanges);
    if (!font) font = added;
    if (added) config.MergeMode = true;
  };
  if (system_font.data) {
    // Each size's entry owns its own copy: the atlas frees every owned entry.
    void* copy = IM_ALLOC(system_font.size);
    std::memcpy(copy, system_font.data, system_font.size);
    add(copy, system_font.size, true);
  }
  const embedded::Bytes dejavu = embedded::proportional_font();
  add(dejavu.data(), dejavu.size(), false);
  ImFontConfig fallback;
  fallback.MergeMode = font != nullptr;
  fallback.SizePixels = pixels;
  ImFont* builtin = atlas.AddFontDefault(&fallback);
  return font ? font : builtin;
}

// A font's lookup tables hold an entry for every code point up to its highest glyph's: with
// U+FFFD among them, two tables of 64 Ki entries per font, about 2 MiB for the six sizes,
// kept as long as the window lives. The replacement glyph moves to a control code point that
// no font draws (never U+0085, which ImGui may take for an ellipsis) and becomes the font's
// fallback, which is what U+FFFD, lying past the tables' end, and any missing character show,
// as before; the tables then end below U+2070.
void move_replacement_glyph_below_punctuation(ImFont& font) {
  constexpr ImWchar kReplacement = 0xFFFD;
  const ImFontGlyph* replacement = font.FindGlyphNoFallback(kReplacement);
  if (!replacement) return;
  ImWchar stand_in = 0x80;
  while (stand_in <= 0x9F && (stand_in == 0x85 || font.FindGlyphNoFallback(stand_in))) ++stand_in;
  if (stand_in > 0x9F) return;
  font.Glyphs[static_cast<int>(replacement - font.Glyphs.Data)].Codepoint = stand_in;
  font.FallbackChar = stand_in;
  font.BuildLookupTable();  // frees the long tables
}

}  // namespace

FontSet build_fonts(ImFontAtlas& atlas, float scale) {
  FontSet fonts;
  // The atlas's height is what its glyphs need, not the next power of two: a third less
  // texture memory, kept as long as the window lives.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  SystemFont system_font = read_system_font();
  fonts.system_font = system_font.file;
  fonts.body = add_size(atlas, 11.0f, scale, system_font);
  fonts.section = add_size(atlas, 9.7f, scale, system_font);
  fonts.small = add_size(atlas, 10.0f, scale, system_font);
  fonts.button = add_size(atlas, 10.8f, scale, system_font);
  fonts.heading = add_size(atlas, 12.0f, scale, system_font);
  fonts.news_heading = add_size(atlas, 12.8f, scale, system_font);
  // The renderer uploads the atlas as RGBA; converting it here keeps that off the first frame.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  for (ImFont* font : atlas.Fonts) move_replacement_glyph_below_punctuation(*font);
  if (system_font.data) IM_FREE(system_font.data);
  // The glyphs are in the atlas now; the built-in font's bytes are not read again.
  const embedded::Bytes dejavu = embedded::proportional_font();
  release_resident_pages(dejavu.data(), dejavu.size());
  return fonts;
}

}  // namespace corvane
