#include "support/news/rss.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "text/xml.h"

namespace corvane {

namespace {

// The reader runs on libxml2's SAX interface rather than its pull reader: the pull reader
// parses ahead and drops every node of a short document that has a syntax error further
// on, while SAX delivers each event as it is parsed, so the items before an error survive.
struct RssState {
  xmlParserCtxtPtr parser = nullptr;
  // Handed back for every reference that is neither predefined nor a character
  // reference: such references are never looked up in a DTD nor fetched.
  xmlEntity unknown_entity{};

  bool in_item = false;
  bool in_image = false;
  std::string current_tag;  // empty: none
  std::string title, link, publication_date, enclosure_url, channel_image_url;

  // A run of character data between two pieces of markup; a run with a reference that
  // cannot be decoded contributes nothing.
  std::string run;
  bool run_spoiled = false;
  // SAX reports an empty-element tag as a start followed by an end; the end is not one.
  bool skip_next_end = false;

  std::vector<NewsItem> items;
};

RssState& state_of(void* context) { return *static_cast<RssState*>(context); }

std::string to_text(const xmlChar* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

void append_text(RssState& s, std::string_view text) {
  if (s.in_item) {
    if (s.current_tag == "title") {
      s.title += text;
    } else if (s.current_tag == "link") {
      s.link += text;
    } else if (s.current_tag == "pubdate") {
      s.publication_date += text;
    }
  } else if (s.in_image && s.current_tag == "url") {
    s.channel_image_url += text;
  }
}

void flush_run(RssState& s) {
  if (!s.run_spoiled && !s.run.empty()) append_text(s, s.run);
  s.run.clear();
  s.run_spoiled = false;
}

void handle_enclosure(RssState& s, const xmlChar** attributes) {
  if (!s.enclosure_url.empty() || attributes == nullptr) return;
  std::string url;
  std::string type;
  for (const xmlChar** a = attributes; a[0] != nullptr; a += 2) {
    const std::string name = ascii_lower(to_text(a[0]));
    if (name == "url") {
      url = trim(to_text(a[1]));
    } else if (name == "type") {
      type = ascii_lower(trim(to_text(a[1])));
    }
  }
  if (!url.empty() && (type.empty() || type.starts_with("image/"))) s.enclosure_url = url;
}

void finish_item(RssState& s) {
  NewsItem item;
  item.title = trim(s.title);
  if (item.title.empty()) return;
  item.image_url = trim(s.enclosure_url);
  if (item.image_url.empty()) item.image_url = trim(s.channel_image_url);
  item.link = trim(s.link);
  item.date = display_date(s.publication_date);
  s.items.push_back(std::move(item));
  if (s.items.size() >= kMaxNewsItems) xmlStopParser(s.parser);
}

void on_start(void* context, const xmlChar* raw_name, const xmlChar** attributes) {
  RssState& s = state_of(context);
  flush_run(s);
  // Called before the parser looks past the tag's attributes, so the cursor shows
  // whether the tag closes itself.
  const xmlChar* cursor = s.parser->input ? s.parser->input->cur : nullptr;
  const bool empty = cursor != nullptr && cursor[0] == '/';
  const std::string name = ascii_lower(to_text(raw_name));
  if (empty) {
    s.skip_next_end = true;
    if (s.in_item && name == "enclosure") handle_enclosure(s, attributes);
    return;
  }
  if (name == "item") {
    s.title.clear();
    s.link.clear();
    s.publication_date.clear();
    s.enclosure_url.clear();
    s.in_image = false;
    s.in_item = true;
  } else if (s.in_item) {
    if (name == "enclosure") {
      handle_enclosure(s, attributes);
    } else {
      s.current_tag = name;
    }
  } else if (name == "image") {
    s.in_image = true;
  } else if (s.in_image) {
    s.current_tag = name;
  }
}

void on_end(void* context, const xmlChar* raw_name) {
  RssState& s = state_of(context);
  flush_run(s);
  if (s.skip_next_end) {
    s.skip_next_end = false;
    return;
  }
  const std::string name = ascii_lower(to_text(raw_name));
  if (name == "item" && s.in_item) {
    s.in_item = false;
    finish_item(s);
  } else if (name == "image" && s.in_image) {
    s.in_image = false;
  }
  s.current_tag.clear();
}

void on_characters(void* context, const xmlChar* text, int length) {
  state_of(context).run.append(reinterpret_cast<const char*>(text),
                               static_cast<std::size_t>(length));
}

void on_cdata(void* context, const xmlChar* text, int length) {
  RssState& s = state_of(context);
  flush_run(s);
  append_text(
      s, std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
}

void on_markup(void* context, const xmlChar*) { flush_run(state_of(context)); }
void on_instruction(void* context, const xmlChar*, const xmlChar*) { flush_run(state_of(context)); }

xmlEntityPtr on_entity(void* context, const xmlChar*) {
  RssState& s = state_of(context);
  // In content the whole run goes; in an attribute value the reference is left out.
  // Elsewhere (declarations) there is nothing to stand in for.
  switch (s.parser->instate) {
    case XML_PARSER_CONTENT:
      s.run_spoiled = true;
      return &s.unknown_entity;
    case XML_PARSER_ATTRIBUTE_VALUE:
    case XML_PARSER_START_TAG:
      return &s.unknown_entity;
    default:
      return nullptr;
  }
}

void ignore_error(void*, xmlErrorPtr) {}

// Declared entities are never used (on_entity), so their declarations are not kept.
void ignore_entity_declaration(void*, const xmlChar*, int, const xmlChar*, const xmlChar*,
                               xmlChar*) {}

// An undeclared reference: on_entity makes the text piece that holds it contribute nothing.
constexpr std::string_view kUndecodable = "&_;";

bool is_xml_char(std::uint64_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_byte(unsigned char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || c == '_' || c == ':' || c >= 0x80 ||
         (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
}

// Length of the well-formed reference starting at text[at] ("&"), or 0 when there is none.
// A character reference must name a character that XML allows.
std::size_t reference_length(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && text[i] == 'x';
    if (hex) ++i;
    const std::size_t digits_at = i;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      int digit = -1;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit < 0) break;
      value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (i == digits_at || i >= text.size() || text[i] != ';' || !is_xml_char(value)) return 0;
    return i + 1 - at;
  }
  if (i >= text.size() || !is_name_byte(static_cast<unsigned char>(text[i]), true)) return 0;
  for (++i; i < text.size() && is_name_byte(static_cast<unsigned char>(text[i]), false); ++i) {
  }
  if (i >= text.size() || text[i] != ';') return 0;
  return i + 1 - at;
}

// libxml2 ends the document at a reference it cannot decode and at a character that XML
// does not allow, while the feed rules only drop the text piece that holds such a
// reference. Feeds carry both (a bare "&" in a link, a stray control character), so such a
// reference becomes an undeclared one before parsing, and such a character U+FFFD.
std::string readable_feed_text(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      chars += "\xEF\xBF\xBD";
    } else if (c == 0xEF && text.substr(i, 3) >= "\xEF\xBF\xBE" &&
               text.substr(i, 3) <= "\xEF\xBF\xBF") {  // U+FFFE, U+FFFF
      chars += "\xEF\xBF\xBD";
      i += 2;
    } else {
      chars += static_cast<char>(c);
    }
  }

  std::string out;
  out.reserve(chars.size());
  std::size_t at = 0;
  auto copy_to = [&](std::size_t end) {
    end = std::min(end, chars.size());
    out.append(chars, at, end - at);
    at = end;
  };
  auto copy_through = [&](std::string_view end) {
    const std::size_t found = chars.find(end, at + 1);
    copy_to(found == std::string::npos ? chars.size() : found + end.size());
  };
  auto reference = [&] {
    if (const std::size_t length = reference_length(chars, at)) {
      copy_to(at + length);
    } else {
      out += kUndecodable;
      ++at;
    }
  };
  while (at < chars.size()) {
    const std::string_view rest = std::string_view(chars).substr(at);
    if (rest.starts_with("<!--")) {
      copy_through("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      copy_through("]]>");
    } else if (rest.starts_with("<?")) {
      copy_through("?>");
    } else if (rest.starts_with("<!")) {
      copy_to(xml_declaration_end(chars, at));
    } else if (rest[0] == '<') {
      // In a tag, references stand only inside quoted attribute values.
      copy_to(at + 1);
      char quote = 0;
      while (at < chars.size()) {
        const char c = chars[at];
        if (quote != 0 && c == '&') {
          reference();
          continue;
        }
        if (quote != 0 && c == quote) {
          quote = 0;
        } else if (quote == 0 && (c == '"' || c == '\'')) {
          quote = c;
        } else if (quote == 0 && (c == '>' || c == '<')) {
          if (c == '>') copy_to(at + 1);
          break;
        }
        copy_to(at + 1);
      }
    } else if (rest[0] == '&') {
      reference();
    } else {
      const std::size_t next = chars.find_first_of("<&", at);
      copy_to(next == std::string::npos ? chars.size() : next);
    }
  }
  return out;
}

}  // namespace

std::string display_date(std::string_view publication_date) {
  const std::string trimmed(trim(publication_date));
  std::vector<std::string> parts;
  std::string part;
  for (char32_t c : utf8_to_utf32(trimmed)) {
    if (is_unicode_space(c)) {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      append_utf8(part, c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  if (parts.size() >= 4 && parts[0].find(',') != std::string::npos) {
    return parts[2] + " " + parts[1] + " " + parts[3];
  }
  return trimmed;
}

std::vector<NewsItem> parse_rss(std::string_view text) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  const std::string readable = readable_feed_text(text);
  if (readable.size() > static_cast<std::size_t>(INT_MAX)) return {};

  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = 1;  // the first interface: raw names, prefixes included
  handler.startElement = on_start;
  handler.endElement = on_end;
  handler.characters = on_characters;
  handler.ignorableWhitespace = on_characters;
  handler.cdataBlock = on_cdata;
  handler.comment = on_markup;
  handler.processingInstruction = on_instruction;
  handler.getEntity = on_entity;
  handler.entityDecl = ignore_entity_declaration;
  handler.serror = ignore_error;

  RssState state;
  state.unknown_entity.type = XML_ENTITY_DECL;
  state.unknown_entity.etype = XML_INTERNAL_GENERAL_ENTITY;
  state.unknown_entity.name = reinterpret_cast<const xmlChar*>("unknown");
  state.unknown_entity.content = reinterpret_cast<xmlChar*>(const_cast<char*>(""));
  state.unknown_entity.length = 0;

  xmlParserCtxtPtr parser = xmlCreatePushParserCtxt(&handler, &state, nullptr, 0, nullptr);
  if (parser == nullptr) return {};
  state.parser = parser;
  // The text is UTF-8 already, whatever its declaration says. References are replaced
  // by their text, but only predefined and character references have any (on_entity).
  xmlCtxtUseOptions(parser, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOENT |
                                XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlParseChunk(parser, readable.data(), static_cast<int>(readable.size()), 1);
  // A document type declaration makes the parser keep a document of its own for it.
  if (parser->myDoc != nullptr) {
    xmlFreeDoc(parser->myDoc);
    parser->myDoc = nullptr;
  }
  xmlFreeParserCtxt(parser);
  if (state.unknown_entity.orig != nullptr) xmlFree(state.unknown_entity.orig);
  return std::move(state.items);
}

}  // namespace corvane
