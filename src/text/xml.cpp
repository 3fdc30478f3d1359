#include "text/xml.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"

namespace corvane {
namespace {

void init_libxml_once() {
  // The parser's globals must be set up once before threads use it.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::string text_of(const xmlChar* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

struct ReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

// Where the parser stood at its first error, in bytes of the text it was given.
struct ParseError {
  long offset = -1;
  int code = 0;
  bool operator==(const ParseError&) const = default;
};
struct FirstError {
  std::optional<ParseError> fatal;
  std::optional<ParseError> any;
  std::optional<ParseError> first() const { return fatal ? fatal : any; }
};

void record_error(void* arg, xmlErrorPtr error) {
  if (error == nullptr || error->level < XML_ERR_ERROR) return;
  auto* first = static_cast<FirstError*>(arg);
  long offset = -1;
  if (error->domain == XML_FROM_PARSER && error->ctxt != nullptr) {
    offset = xmlByteConsumed(static_cast<xmlParserCtxtPtr>(error->ctxt));
  }
  const ParseError seen{offset, error->code};
  if (error->level == XML_ERR_FATAL && !first->fatal) first->fatal = seen;
  if (!first->any) first->any = seen;
}

enum class Walk { Finished, Stopped, Error };

// Delivers the events of `text` after the first `skip` of them; `delivered` counts them all.
Walk read_events(std::string_view text, const XmlVisitor& visit, std::size_t skip,
                 std::size_t& delivered, FirstError& first_error) {
  // The text is UTF-8 now whatever the document declares, so its declaration is ignored.
  // No network and no DTD loading: a configuration file or feed never fetches anything.
  const int options = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_COMPACT;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
  if (!reader) return Walk::Error;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), record_error, &first_error);

  XmlEvent event;
  for (;;) {
    const int step = xmlTextReaderRead(reader.get());
    if (step == 0) return Walk::Finished;
    if (step < 0) return Walk::Error;
    xmlTextReaderPtr r = reader.get();
    event.attributes.clear();
    event.name.clear();
    event.text.clear();
    event.depth = xmlTextReaderDepth(r);
    switch (xmlTextReaderNodeType(r)) {
      case XML_READER_TYPE_ELEMENT:
        event.kind = xmlTextReaderIsEmptyElement(r) ? XmlEvent::Kind::Empty : XmlEvent::Kind::Start;
        event.name = text_of(xmlTextReaderConstName(r));
        while (xmlTextReaderMoveToNextAttribute(r) == 1) {
          event.attributes.push_back(
              {text_of(xmlTextReaderConstName(r)), text_of(xmlTextReaderConstValue(r))});
        }
        xmlTextReaderMoveToElement(r);
        break;
      case XML_READER_TYPE_END_ELEMENT:
        event.kind = XmlEvent::Kind::End;
        event.name = text_of(xmlTextReaderConstName(r));
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        event.kind = XmlEvent::Kind::Text;
        event.text = text_of(xmlTextReaderConstValue(r));
        break;
      case XML_READER_TYPE_CDATA:
        event.kind = XmlEvent::Kind::CData;
        event.text = text_of(xmlTextReaderConstValue(r));
        break;
      default:
        continue;
    }
    if (delivered++ < skip) continue;
    if (!visit(event)) return Walk::Stopped;
  }
}

}  // namespace

bool walk_xml(std::string_view bytes, const XmlVisitor& visit) {
  init_libxml_once();
  const std::string text = utf8_lossy(bytes);
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  std::size_t delivered = 0;
  FirstError error;
  const Walk walk = read_events(text, visit, 0, delivered, error);
  if (walk != Walk::Error) return true;
  // The reader parses in blocks and gives up on a whole block when it meets an error, so
  // the nodes of that block before the error were never delivered. Reading again only the
  // text before the error delivers them: that text then merely breaks off, which the reader
  // reports only after every complete node. The parser reports some errors at the start of
  // the construct and some just after it; when the shorter text still fails the same way,
  // the cut goes back one more construct.
  const std::optional<ParseError> original = error.first();
  if (!original || original->offset <= 0) return false;
  std::size_t cut = std::min(static_cast<std::size_t>(original->offset), text.size());
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::size_t seen = 0;
    FirstError again;
    const Walk walk_again =
        read_events(std::string_view(text).substr(0, cut), visit, delivered, seen, again);
    delivered = std::max(delivered, seen);
    if (walk_again != Walk::Error || again.first() != original) break;
    cut = text.find_last_of("<&", cut - 1);
    if (cut == std::string::npos || cut == 0) break;
  }
  return false;
}

bool walk_tags(std::string_view bytes, const XmlVisitor& visit) {
  return walk_xml(bytes, [&](const XmlEvent& e) {
    if (e.kind != XmlEvent::Kind::Start && e.kind != XmlEvent::Kind::Empty) return true;
    return visit(e);
  });
}

const std::string* find_attribute(const XmlEvent& tag, std::string_view name) {
  const std::string* found = nullptr;
  for (const XmlAttribute& a : tag.attributes) {
    if (iequals(a.name, name)) found = &a.value;
  }
  return found;
}

std::size_t xml_declaration_end(std::string_view text, std::size_t at) {
  int depth = 0;
  for (at += 2; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"' || c == '\'') {
      at = text.find(c, at + 1);
      if (at == std::string_view::npos) return text.size();
    } else if (text.substr(at).starts_with("<!--")) {
      at = text.find("-->", at + 4);
      if (at == std::string_view::npos) return text.size();
      at += 2;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return at + 1;
    }
  }
  return text.size();
}

}  // namespace corvane
