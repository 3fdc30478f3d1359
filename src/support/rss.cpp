#include "support/rss.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "text/text.h"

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
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return {};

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
  xmlParseChunk(parser, text.data(), static_cast<int>(text.size()), 1);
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
