#include "ui/fonts.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/embedded_assets.h"
#include "platform/files.h"
#include "platform/fonts.h"
#include "platform/system.h"
#include "ui/draw_record.h"

// A copy of the rasteriser's font reader of our own, to ask a font file which characters it
// has before it goes into the atlas.
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>

namespace corvane {

namespace {

// Latin-1, Latin Extended-A, General Punctuation (with "…", "—", "’", "•") and the
// replacement character that stands in for undecodable text: always in the atlas, so that a
// session in the languages written with them never builds it again.
constexpr ImWchar kFixedRanges[][2] = {
    {0x0020, 0x00FF}, {0x0100, 0x017F}, {0x2000, 0x206F}, {0xFFFD, 0xFFFD}};

bool in_fixed_ranges(char32_t c) {
  for (const auto& range : kFixedRanges)
    if (c >= range[0] && c <= range[1]) return true;
  return false;
}

// The glyph ranges (pairs, ending in 0) that hold `extra` and, with `fixed`, the fixed ones.
std::vector<ImWchar> glyph_ranges(const std::vector<char32_t>& extra, bool fixed) {
  std::vector<std::pair<char32_t, char32_t>> pairs;
  if (fixed)
    for (const auto& range : kFixedRanges) pairs.emplace_back(range[0], range[1]);
  for (char32_t c : extra) pairs.emplace_back(c, c);
  std::sort(pairs.begin(), pairs.end());
  std::vector<ImWchar> ranges;
  for (std::size_t i = 0; i < pairs.size();) {
    auto [first, last] = pairs[i];
    for (++i; i < pairs.size() && pairs[i].first <= last + 1; ++i)
      last = std::max(last, pairs[i].second);
    ranges.push_back(static_cast<ImWchar>(first));
    ranges.push_back(static_cast<ImWchar>(last));
  }
  ranges.push_back(0);
  return ranges;
}

// A font file's bytes while the atlas is built from them.
struct FontSource {
  std::string owned;  // empty for the built-in font, whose bytes are the program's
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  int index = 0;
  std::string file;
  std::vector<ImWchar> ranges;  // for a fallback: only what it adds
  stbtt_fontinfo info{};
  bool opened = false;

  bool open() {
    const int offset = size >= 12 ? stbtt_GetFontOffsetForIndex(data, index) : -1;
    opened = offset >= 0 && stbtt_InitFont(&info, data, offset) != 0;
    return opened;
  }
  bool has(char32_t c) const {
    return opened && stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0;
  }
};

std::optional<FontSource> read_font(const std::filesystem::path& path, int index) {
  Result<std::string> read = read_whole_file(path);
  // No font is this short; longer text keeps its buffer when the source is moved, so `data`
  // and the reader's pointers stay good.
  if (!read || read->size() < 64) return std::nullopt;
  FontSource font;
  font.owned = std::move(*read);
  font.data = reinterpret_cast<const unsigned char*>(font.owned.data());
  font.size = font.owned.size();
  font.index = index;
  font.file = path_text(path);
  if (!font.open()) return std::nullopt;
  return font;
}

// The fonts the system falls back to for the characters of `extra` that the fonts before
// them lack, each holding only what none before it has. Files are read one after the other
// and only while characters are still missing.
std::vector<FontSource> fallback_sources(const std::vector<char32_t>& extra,
                                         const std::string& family,
                                         const std::optional<FontSource>& system_font,
                                         const FontSource& builtin) {
  std::vector<char32_t> missing;
  for (char32_t c : extra)
    if (!(system_font && system_font->has(c)) && !builtin.has(c)) missing.push_back(c);
  std::vector<FontSource> sources;
  if (missing.empty()) return sources;
  constexpr int kMostFilesRead = 8;
  int read = 0;
  for (const FontFace& face : fallback_fonts(family, missing)) {
    if (missing.empty() || read == kMostFilesRead) break;
    if (system_font && path_text(face.file) == system_font->file) continue;
    ++read;
    std::optional<FontSource> font = read_font(face.file, face.index);
    if (!font) continue;
    std::vector<char32_t> held;
    std::erase_if(missing, [&](char32_t c) {
      if (!font->has(c)) return false;
      held.push_back(c);
      return true;
    });
    if (held.empty()) continue;
    font->ranges = glyph_ranges(held, false);
    sources.push_back(std::move(*font));
  }
  return sources;
}

ImFont* add_size(ImFontAtlas& atlas, float size, float scale, std::optional<FontSource>& system_font,
                 FontSource& builtin, std::vector<FontSource>& fallbacks,
                 const std::vector<ImWchar>& ranges) {
  const float pixels = size * scale;
  ImFont* font = nullptr;
  auto add = [&](FontSource& source, const ImWchar* glyphs) {
    ImFontConfig config;
    // The bytes belong to `source`, which outlives the build; the atlas keeps only glyphs.
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    config.FontNo = source.index;
    config.MergeMode = font != nullptr;
    ImFont* added = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(source.data),
                                               static_cast<int>(source.size), pixels, &config,
                                               glyphs);
    if (!font) font = added;
  };
  if (system_font) add(*system_font, ranges.data());
  add(builtin, ranges.data());
  for (FontSource& fallback : fallbacks) add(fallback, fallback.ranges.data());
  ImFontConfig last;
  last.MergeMode = font != nullptr;
  last.SizePixels = pixels;
  ImFont* proggy = atlas.AddFontDefault(&last);
  return font ? font : proggy;
}

// A font's lookup tables hold an entry for every code point up to its highest glyph's: with
// U+FFFD among them, two tables of 64 Ki entries per font, about 2 MiB for the six sizes,
// kept as long as the window lives. The replacement glyph moves to a control code point that
// no font draws (never U+0085, which ImGui may take for an ellipsis) and becomes the font's
// fallback, which is what U+FFFD, lying past the tables' end, and any missing character show,
// as before; the tables then end at the highest character the window has drawn.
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

struct FontFiles {
  std::optional<FontSource> system_font;
  std::vector<FontSource> fallbacks;
};

// The characters beyond the fixed ranges that drawn text asked for. UI thread only.
struct GlyphDemand {
  std::vector<char32_t> asked;  // sorted
  bool grown = false;
};
GlyphDemand demand;

}  // namespace

FontSet build_fonts(ImFontAtlas& atlas, float scale, const std::vector<char32_t>& extra) {
  FontSet fonts;
  // The atlas's height is what its glyphs need, not the next power of two: a third less
  // texture memory, kept as long as the window lives.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  std::optional<FontSource> system_font;
  // "Segoe UI" also stands in for a "Tahoma" that is listed but cannot be read. The family
  // the window asks for first stands for the system's own fallback also when neither is there.
  std::string family = "Tahoma";
  for (std::string_view wanted : {"Tahoma", "Segoe UI"}) {
    std::optional<std::filesystem::path> path = find_font_family({wanted});
    if (path) system_font = read_font(*path, 0);
    if (!system_font) continue;
    family = wanted;
    fonts.system_font = system_font->file;
    break;
  }
  const embedded::Bytes dejavu = embedded::proportional_font();
  FontSource builtin;
  builtin.data = reinterpret_cast<const unsigned char*>(dejavu.data());
  builtin.size = dejavu.size();
  if (!extra.empty()) builtin.open();  // asked which characters it has only then
  std::vector<FontSource> fallbacks = fallback_sources(extra, family, system_font, builtin);
  for (const FontSource& fallback : fallbacks) fonts.fallback_fonts.push_back(fallback.file);

  const std::vector<ImWchar> ranges = glyph_ranges(extra, true);
  fonts.body = add_size(atlas, 11.0f, scale, system_font, builtin, fallbacks, ranges);
  fonts.section = add_size(atlas, 9.7f, scale, system_font, builtin, fallbacks, ranges);
  fonts.small = add_size(atlas, 10.0f, scale, system_font, builtin, fallbacks, ranges);
  fonts.button = add_size(atlas, 10.8f, scale, system_font, builtin, fallbacks, ranges);
  fonts.heading = add_size(atlas, 12.0f, scale, system_font, builtin, fallbacks, ranges);
  fonts.news_heading = add_size(atlas, 12.8f, scale, system_font, builtin, fallbacks, ranges);
  // The renderer uploads the atlas as RGBA; converting it here keeps that off the first frame.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  for (ImFont* font : atlas.Fonts) move_replacement_glyph_below_punctuation(*font);
  // Moved, the sources keep their buffers, where the atlas's input points.
  fonts.files = std::make_shared<const FontFiles>(FontFiles{std::move(system_font), std::move(fallbacks)});
  // The glyphs are in the atlas now: the built-in font's bytes are not read again.
  release_resident_pages(dejavu.data(), dejavu.size());
  return fonts;
}

void note_drawn_text(std::string_view text) {
  record_text(text);
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    if (static_cast<unsigned char>(*at) < 0x80) {
      ++at;
      continue;
    }
    unsigned int c = 0;
    at += std::max(1, ImTextCharFromUtf8(&c, at, end));
    // ImGui draws characters past U+FFFF, and unpaired surrogates, as U+FFFD.
    if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF) || in_fixed_ranges(c)) continue;
    const auto place = std::lower_bound(demand.asked.begin(), demand.asked.end(), c);
    if (place != demand.asked.end() && *place == c) continue;
    demand.asked.insert(place, c);
    demand.grown = true;
  }
}

std::optional<std::vector<char32_t>> take_new_glyph_demand() {
  if (!std::exchange(demand.grown, false)) return std::nullopt;
  return demand.asked;
}

void forget_glyph_demand() { demand = {}; }

int replacement_glyphs_drawn(const ImDrawData& draw_data, const ImFontAtlas& atlas) {
  // Every glyph is a quad whose first corner carries the glyph's top-left texture position,
  // which no other glyph shares.
  std::vector<ImVec2> corners;
  for (const ImFont* font : atlas.Fonts)
    if (font->FallbackGlyph) corners.emplace_back(font->FallbackGlyph->U0, font->FallbackGlyph->V0);
  int count = 0;
  for (int i = 0; i < draw_data.CmdListsCount; ++i) {
    const ImDrawList& list = *draw_data.CmdLists[i];
    std::vector<bool> seen(static_cast<std::size_t>(list.VtxBuffer.Size), false);
    for (const ImDrawCmd& command : list.CmdBuffer) {
      if (command.UserCallback || command.TextureId != atlas.TexID) continue;
      for (unsigned e = 0; e < command.ElemCount; ++e) {
        const unsigned vertex = command.VtxOffset + list.IdxBuffer[static_cast<int>(command.IdxOffset + e)];
        if (vertex >= seen.size() || seen[vertex]) continue;
        seen[vertex] = true;
        const ImVec2 uv = list.VtxBuffer[static_cast<int>(vertex)].uv;
        for (const ImVec2& corner : corners)
          if (uv.x == corner.x && uv.y == corner.y) ++count;
      }
    }
  }
  return count;
}

}  // namespace corvane
