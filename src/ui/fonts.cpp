#include "ui/fonts.h"

#include <imgui.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/fonts.h"
#include "ui/embedded_assets.h"

namespace corvane {

namespace {

// Latin-1, Latin Extended-A, General Punctuation (with "…", "—", "’", "•") and the
// replacement character that stands in for undecodable text.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F,
                                0xFFFD, 0xFFFD, 0};

// Read once, kept for the life of the process: the atlas refers to the bytes.
const std::string* system_font_bytes(std::string& chosen_file) {
  static std::optional<std::string> bytes;
  static std::string file;
  static bool looked = false;
  if (!looked) {
    looked = true;
    for (const char* family : {"Tahoma", "Segoe UI"}) {
      std::optional<std::filesystem::path> path = find_font_family(family);
      if (!path) continue;
      Result<std::string> read = read_whole_file(*path);
      if (!read || read->empty()) continue;
      bytes = std::move(*read);
      file = path->string();
      break;
    }
  }
  chosen_file = file;
  return bytes ? &*bytes : nullptr;
}

ImFont* add_size(float size, float scale, const std::string* system_font) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.PixelSnapH = false;
  const float pixels = size * scale;
  ImFont* font = nullptr;
  auto add = [&](const void* data, std::size_t length) {
    ImFont* added = io.Fonts->AddFontFromMemoryTTF(const_cast<void*>(data),
                                                   static_cast<int>(length), pixels, &config,
                                                   kGlyphRanges);
    if (!font) font = added;
    if (added) config.MergeMode = true;
  };
  if (system_font) add(system_font->data(), system_font->size());
  const embedded::Bytes dejavu = embedded::proportional_font();
  add(dejavu.data(), dejavu.size());
  ImFontConfig fallback;
  fallback.MergeMode = font != nullptr;
  fallback.SizePixels = pixels;
  ImFont* builtin = io.Fonts->AddFontDefault(&fallback);
  return font ? font : builtin;
}

}  // namespace

FontSet build_fonts(float scale) {
  FontSet fonts;
  const std::string* system_font = system_font_bytes(fonts.system_font);
  // The body size comes first: the atlas's first font is ImGui's default.
  fonts.body = add_size(11.0f, scale, system_font);
  fonts.section = add_size(9.7f, scale, system_font);
  fonts.small = add_size(10.0f, scale, system_font);
  fonts.button = add_size(10.8f, scale, system_font);
  fonts.heading = add_size(12.0f, scale, system_font);
  fonts.news_heading = add_size(12.8f, scale, system_font);
  ImGui::GetIO().FontDefault = fonts.body;
  ImGui::GetIO().Fonts->Build();
  return fonts;
}

}  // namespace corvane
