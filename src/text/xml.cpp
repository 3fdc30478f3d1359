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

namespace {

bool is_markup_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The attribute value as written, with only &amp; &lt; &gt; &quot; &apos; resolved.
std::string resolve_predefined(std::string_view raw) {
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    bool resolved = false;
    if (raw[at] == '&') {
      for (const auto& [reference, c] : kReferences) {
        if (raw.substr(at).starts_with(reference)) {
          out += c;
          at += reference.size();
          resolved = true;
          break;
        }
      }
    }
    if (!resolved) out += raw[at++];
  }
  return out;
}

// One tag's walk from just after its name. The result says where the walk goes on.
enum class TagEnd { Start, Empty, Dropped, Unfinished };

class PlainTagReader {
 public:
  explicit PlainTagReader(std::string_view text) : text_(text) {}

  bool walk(const XmlVisitor& visit) {
    for (;;) {
      at_ = text_.find('<', at_);
      if (at_ == std::string_view::npos) return true;
      const std::string_view rest = text_.substr(at_);
      if (rest.starts_with("<!--")) {
        if (!skip_past("-->", at_ + 4)) return false;
      } else if (rest.starts_with("<![CDATA[")) {
        if (!skip_past("]]>", at_ + 9)) return false;
      } else if (rest.starts_with("<?")) {
        if (!skip_past("?>", at_ + 2)) return false;
      } else if (rest.starts_with("<!")) {
        const std::size_t end = xml_declaration_end(text_, at_);
        if (end == text_.size() && text_.back() != '>') return false;
        at_ = end;
      } else if (rest.starts_with("</")) {
        if (!skip_past(">", at_ + 2)) return false;
      } else {
        ++at_;
        const std::size_t name_start = at_;
        while (at_ < text_.size() && !ends_name(text_[at_])) ++at_;
        if (at_ == name_start) continue;  // a lone "<" in the text
        event_.name = std::string(text_.substr(name_start, at_ - name_start));
        event_.attributes.clear();
        switch (read_attributes()) {
          case TagEnd::Unfinished:
            return false;
          case TagEnd::Dropped:
            break;
          case TagEnd::Start:
          case TagEnd::Empty:
            if (!visit(event_)) return true;
            break;
        }
      }
    }
  }

 private:
  static bool ends_name(char c) {
    return is_markup_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' ||
           c == '\'';
  }

  bool skip_past(std::string_view end, std::size_t from) {
    const std::size_t found = text_.find(end, from);
    if (found == std::string_view::npos) return false;
    at_ = found + end.size();
    return true;
  }

  // Passes over text that is no attribute: up to a blank or the tag's end, a quoted run whole.
  bool skip_junk() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (is_markup_space(c) || c == '>' || c == '<' || text_.substr(at_).starts_with("/>"))
        return true;
      if (c == '"' || c == '\'') {
        const std::size_t close = text_.find(c, at_ + 1);
        if (close == std::string_view::npos) return false;
        at_ = close + 1;
      } else {
        ++at_;
      }
    }
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() && is_markup_space(text_[at_])) ++at_;
  }

  TagEnd read_attributes() {
    for (;;) {
      skip_space();
      if (at_ >= text_.size()) return TagEnd::Unfinished;
      const char c = text_[at_];
      if (c == '>') {
        ++at_;
        event_.kind = XmlEvent::Kind::Start;
        return TagEnd::Start;
      }
      if (text_.substr(at_).starts_with("/>")) {
        at_ += 2;
        event_.kind = XmlEvent::Kind::Empty;
        return TagEnd::Empty;
      }
      if (c == '<') return TagEnd::Dropped;  // the walk goes on at that "<"
      const std::size_t name_start = at_;
      while (at_ < text_.size() && !ends_name(text_[at_])) ++at_;
      if (at_ == name_start) {
        if (c == '/') {
          ++at_;
        } else if (!skip_junk()) {
          return TagEnd::Unfinished;
        }
        continue;
      }
      const std::string_view name = text_.substr(name_start, at_ - name_start);
      skip_space();
      if (at_ >= text_.size()) return TagEnd::Unfinished;
      if (text_[at_] != '=') continue;  // a name without a value
      ++at_;
      skip_space();
      if (at_ >= text_.size()) return TagEnd::Unfinished;
      const char quote = text_[at_];
      if (quote != '"' && quote != '\'') {
        if (!skip_junk()) return TagEnd::Unfinished;
        continue;
      }
      const std::size_t close = text_.find(quote, at_ + 1);
      if (close == std::string_view::npos) return TagEnd::Unfinished;
      event_.attributes.push_back(
          {std::string(name), resolve_predefined(text_.substr(at_ + 1, close - at_ - 1))});
      at_ = close + 1;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  XmlEvent event_;
};

}  // namespace

bool walk_plain_tags(std::string_view bytes, const XmlVisitor& visit) {
  const std::string text = utf8_lossy(bytes);
  return PlainTagReader(text).walk(visit);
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
