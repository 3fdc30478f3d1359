#include "ui/fonts.h"

#include <imgui.h>

#include <cstring>
#include <optional>
#include <string>

#include "app/embedded_assets.h"
#include "platform/files.h"
#include "platform/fonts.h"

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
  std::optional<std::filesystem::path> path = find_font_family({"Tahoma", "Segoe UI"});
  if (!path) return font;
  Result<std::string> read = read_whole_file(*path);
  if (!read || read->empty()) return font;
  font.data = IM_ALLOC(read->size());
  std::memcpy(font.data, read->data(), read->size());
  font.size = read->size();
  font.file = path->string();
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

}  // namespace

FontSet build_fonts(ImFontAtlas& atlas, float scale) {
  FontSet fonts;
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
  if (system_font.data) IM_FREE(system_font.data);
  return fonts;
}

}  // namespace corvane
