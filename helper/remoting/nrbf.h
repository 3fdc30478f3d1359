#pragma once

// The .NET binary serialization format: a value model (objects, arrays, strings and primitives
// in a graph keyed by object id), a reader that turns a record stream into a graph and a writer
// that lays a graph out the way the .NET runtimes do (root first, referenced objects after it in
// the order they were first met, value types inline, metadata reused through ClassWithId).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/types.h"
#include "base/result.h"

namespace corvane::remoting {

using Bytes = std::vector<std::uint8_t>;

enum class PrimitiveType : std::uint8_t {
  Boolean = 1, Byte = 2, Char = 3, Decimal = 5, Double = 6, Int16 = 7, Int32 = 8, Int64 = 9,
  SByte = 10, Single = 11, TimeSpan = 12, DateTime = 13, UInt16 = 14, UInt32 = 15, UInt64 = 16,
  Null = 17, String = 18
};

enum class BinaryType : std::uint8_t {
  Primitive = 0, String = 1, Object = 2, SystemClass = 3, Class = 4, ObjectArray = 5,
  StringArray = 6, PrimitiveArray = 7
};

// How a member or an array element is declared. class_name for SystemClass and Class,
// library (its full assembly name) for Class, primitive for Primitive and PrimitiveArray.
struct MemberType {
  BinaryType type = BinaryType::Object;
  PrimitiveType primitive = PrimitiveType::Int32;
  std::string class_name;
  std::string library;
};

struct Null {};
struct Ref {
  std::int32_t id = 0;
};
// Fixed-size primitives keep their little-endian bits; Char and Decimal their text.
struct Primitive {
  PrimitiveType type = PrimitiveType::Int32;
  std::uint64_t bits = 0;
  std::string text;
  std::size_t read_at = 0;  // where a reader found the bits of a fixed-size one in its input
};
using Value = std::variant<Null, Primitive, std::string, Ref>;

Primitive make_bool(bool v);
Primitive make_int32(std::int32_t v);
Primitive make_int64(std::int64_t v);
Primitive make_datetime(const updates::DotNetDateTime& v);
std::optional<std::int64_t> as_integer(const Value& v);  // any integral primitive
std::optional<bool> as_bool(const Value& v);
updates::DotNetDateTime datetime_from_bits(std::uint64_t bits);

struct Object {
  std::string class_name;
  std::string library;  // empty: a class of the runtime's own library
  std::vector<std::string> member_names;
  std::vector<MemberType> member_types;
  std::vector<Value> values;
  bool value_type = false;  // boxed value (enum, struct): written inline under a negative id
  const Value* member(std::string_view name) const;
};

enum class ArrayKind : std::uint8_t { Object, String, Primitive, Binary };

struct Array {
  ArrayKind kind = ArrayKind::Object;
  MemberType element;                  // Primitive and Binary arrays
  std::vector<std::int32_t> lengths;   // Binary arrays: one per rank
  std::vector<Value> items;            // arrays of objects and strings
  Bytes raw;                           // arrays of primitives: the elements' bytes as on the wire
  // In place of raw for a stream read with borrowing: the same bytes inside the input.
  std::span<const std::uint8_t> borrowed;
  // A byte array whose elements travel apart from the stream (straight from a file): only its
  // length is written, and the writer reports where the elements belong.
  std::size_t sent_apart = 0;
  std::span<const std::uint8_t> bytes() const { return borrowed.empty() ? std::span<const std::uint8_t>(raw) : borrowed; }
};

using Node = std::variant<Object, Array, std::string>;

struct Graph {
  std::map<std::int32_t, Node> nodes;
  std::int32_t next_id = 1;

  Ref add(Node node);
  const Node* node(const Value& v) const;
  const Object* object(const Value& v) const;
  const Array* array(const Value& v) const;
  // A string value, inline or by reference; nullopt for anything else, including null.
  std::optional<std::string> string(const Value& v) const;
  bool is_null(const Value& v) const;
};

// Inline parts of the two remoting message records.
struct MethodCallRecord {
  std::uint32_t flags = 0;
  std::string method_name;
  std::string type_name;
  std::optional<std::string> call_context;
  std::vector<Value> inline_args;
};
struct MethodReturnRecord {
  std::uint32_t flags = 0;
  std::optional<Value> return_value;
  std::optional<std::string> call_context;
  std::vector<Value> inline_args;
};

namespace message_flags {
inline constexpr std::uint32_t NoArgs = 0x1, ArgsInline = 0x2, ArgsIsArray = 0x4,
                               ArgsInArray = 0x8, NoContext = 0x10, ContextInline = 0x20,
                               ContextInArray = 0x40, MethodSignatureInArray = 0x80,
                               PropertiesInArray = 0x100, NoReturnValue = 0x200,
                               ReturnValueVoid = 0x400, ReturnValueInline = 0x800,
                               ReturnValueInArray = 0x1000, ExceptionInArray = 0x2000,
                               GenericMethod = 0x8000;
}

// One decoded record stream.
struct Stream {
  Graph graph;
  std::int32_t root_id = 0;  // 0 when the stream has no root object
  std::optional<MethodCallRecord> call;
  std::optional<MethodReturnRecord> ret;
  Value root() const { return root_id == 0 ? Value{Null{}} : Value{Ref{root_id}}; }
};

// Decodes a whole stream up to MessageEnd; trailing bytes are an error. Every length and count
// is checked against the bytes that remain before anything is allocated.
// With borrow_arrays, single arrays of primitives point into data (Array::borrowed), which must
// then outlive the stream: a large byte array is not copied out of the message it came in.
Result<Stream> read_stream(std::span<const std::uint8_t> data, bool borrow_arrays = false);

// While one lives on a thread (a connection's, say), a finished output buffer given back with
// recycle_buffer is what the next write_stream on that thread fills: a connection that sends
// many large messages then reuses one buffer instead of fresh pages. Without one,
// recycle_buffer lets the buffer go.
class SpareBuffer {
 public:
  SpareBuffer();
  ~SpareBuffer();
  SpareBuffer(const SpareBuffer&) = delete;
  SpareBuffer& operator=(const SpareBuffer&) = delete;

 private:
  Bytes bytes_;
  Bytes* previous_;
};
void recycle_buffer(Bytes&& buffer);

// Writes root (and everything reachable from it) after the optional message record.
// gap, when given, gets the offset at which the elements of an array sent apart belong.
Bytes write_stream(const Graph& graph, const Value& root,
                   const std::optional<MethodCallRecord>& call = std::nullopt,
                   const std::optional<MethodReturnRecord>& ret = std::nullopt,
                   std::size_t* gap = nullptr);

}  // namespace corvane::remoting
