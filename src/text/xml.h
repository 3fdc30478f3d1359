#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct XmlAttribute {
  std::string name;   // raw, with any namespace prefix
  std::string value;  // predefined and character references resolved
};

struct XmlEvent {
  enum class Kind { Start, Empty, End, Text, CData };
  Kind kind = Kind::Start;
  std::string name;                      // Start, Empty, End: raw name, with any prefix
  std::vector<XmlAttribute> attributes;  // Start, Empty: in document order
  std::string text;                      // Text (references resolved), CData (as is)
  int depth = 0;                         // nesting depth of the node, 0 for the root
};

// Receives each event in document order; returns false to end the walk.
using XmlVisitor = std::function<bool(const XmlEvent&)>;

// Walks a document given as any bytes. Invalid UTF-8 becomes U+FFFD first and the text is
// always read as UTF-8, whatever its declaration says. No external entity or DTD is fetched.
// The walk ends at the end of the document or at the first syntax error; the events before
// the error have been delivered. Returns false when it ended at an error.
bool walk_xml(std::string_view bytes, const XmlVisitor& visit);

// Only start tags and empty-element tags (Start, Empty events).
bool walk_tags(std::string_view bytes, const XmlVisitor& visit);

// A plain walk over the start and empty-element tags of a text that need not be well-formed,
// for readers that must keep whatever a hand-edited file still says (Start, Empty events;
// depth is not tracked and stays 0). Any number of top-level elements; an attribute that
// cannot be parsed (no quotes, no value) is passed over; a repeated attribute is delivered
// each time, in order; a value keeps what is written except the five predefined references
// (character references, tabs and line ends stay as they are). Comments, CDATA sections,
// processing instructions, declarations and end tags are passed over, and a tag broken off
// by the "<" of another is dropped. Invalid UTF-8 becomes U+FFFD first. The walk ends at
// the end of the text or at a construct that the text leaves unfinished, whose tags before
// it have been delivered: then it returns false.
bool walk_plain_tags(std::string_view bytes, const XmlVisitor& visit);

// Value of the last attribute whose name equals `name` ignoring ASCII case, or nullptr.
const std::string* find_attribute(const XmlEvent& tag, std::string_view name);

// For readers that look at the raw text beside the walker: the position just past the "<!"
// declaration that starts at text[at] (a document type with its internal subset, say), where
// quoted text and the subset's own comments and declarations may hold '>' without ending it.
std::size_t xml_declaration_end(std::string_view text, std::size_t at);

}  // namespace corvane
