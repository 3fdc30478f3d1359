/*
 * Translates between the update service's C++ types and the object graph that .NET binary
 * serialization carries. The add_ functions build nodes from the leaves up, because a parent
 * stores the Ref that Graph::add returned for its child. The read functions walk the same shape
 * downwards through expect_object and expect_member, and the first mismatch in class, member or
 * type ends the reading with an error. Exceptions are the exception to that: reading one always
 * yields something to report. Class and member names here are part of the wire format, so both
 * directions must keep the same spelling.
 */
#include "remoting/contract.h"

namespace corvane::remoting {

namespace {

using updates::FileInformation;
using updates::FileInformationCollection;
using updates::UpdateInstruction;
using updates::UpdateInstructionCollection;

// Prefixes the class names written and those compared on reading, and marks which classes must
// also come from the types assembly.
const std::string kNs = "KESTA.Library.AutoUpdates.";

MemberType primitive(PrimitiveType p) { return MemberType{BinaryType::Primitive, p, {}, {}}; }
MemberType string_type() { return MemberType{BinaryType::String, {}, {}, {}}; }
MemberType object_type() { return MemberType{BinaryType::Object, {}, {}, {}}; }
MemberType system_class(std::string name) { return MemberType{BinaryType::SystemClass, {}, std::move(name), {}}; }
// Unlike a system class, one of ours is declared together with its assembly name.
MemberType our_class(const std::string& name) {
  return MemberType{BinaryType::Class, {}, kNs + name, std::string(kTypesAssembly)};
}

// Only an absent string becomes Null; an empty one is still written as a string.
Value nullable(const std::optional<std::string>& s) {
  return s ? Value{*s} : Value{Null{}};
}

// A collection's ArrayList holds its items in an array of the list's capacity: empty for a
// list never added to, then 4, doubled as it fills; _version counts the additions.
Value add_collection(Graph& g, const std::string& class_name, std::vector<Value> items) {
  std::size_t n = items.size();
  std::size_t capacity = n == 0 ? 0 : 4;
  while (capacity < n) capacity *= 2;
  // Pads the spare slots with Null. Five items raise the capacity from 4 to 8, so three Nulls
  // follow them while _size and _version are both 5; n is taken before this for that reason.
  items.resize(capacity, Null{});
  Array a;
  a.kind = ArrayKind::Object;
  a.items = std::move(items);
  Ref array = g.add(std::move(a));
  Object list;
  list.class_name = "System.Collections.ArrayList";
  list.member_names = {"_items", "_size", "_version"};
  list.member_types = {MemberType{BinaryType::ObjectArray, {}, {}, {}}, primitive(PrimitiveType::Int32),
                       primitive(PrimitiveType::Int32)};
  list.values = {array, make_int32(static_cast<std::int32_t>(n)), make_int32(static_cast<std::int32_t>(n))};
  Ref list_ref = g.add(std::move(list));
  Object c;
  c.class_name = kNs + class_name;
  c.library = std::string(kTypesAssembly);
  c.member_names = {"CollectionBase+_list"};
  c.member_types = {system_class("System.Collections.ArrayList")};
  c.values = {list_ref};
  return g.add(std::move(c));
}

// Assembly names compare by their simple name, the part before the first comma, as the .NET
// runtimes bind them.
bool same_assembly(std::string_view a, std::string_view b) {
  // Without a comma, find gives npos and substr keeps the whole name, so "A, Version=1" and "A"
  // match. Version, culture and key token play no part.
  return a.substr(0, a.find(',')) == b.substr(0, b.find(','));
}

Result<const Object*> expect_object(const Graph& g, const Value& v, const std::string& class_name) {
  const Object* o = g.object(v);
  if (!o) return fail("expected an object of class " + class_name);
  if (o->class_name != class_name) return fail("expected " + class_name + ", got " + o->class_name);
  // The assembly is compared only for classes under kNs; a system class is accepted by its name
  // alone.
  if (o->class_name.starts_with(kNs) && !same_assembly(o->library, kTypesAssembly))
    return fail(class_name + " from the wrong assembly " + o->library);
  return o;
}

Result<const Value*> expect_member(const Object& o, std::string_view name) {
  const Value* v = o.member(name);
  if (!v) return fail(o.class_name + " lacks the member " + std::string(name));
  return v;
}

// Keeps three cases apart: a missing member is an error, a null one gives an empty optional, and a
// value that is neither null nor a string is an error again.
Result<std::optional<std::string>> optional_string(const Graph& g, const Object& o, std::string_view name) {
  auto v = expect_member(o, name);
  if (!v) return std::unexpected(v.error());
  if (g.is_null(**v)) return std::optional<std::string>{};
  auto s = g.string(**v);
  if (!s) return fail(o.class_name + "." + std::string(name) + " is no string");
  return std::optional<std::string>{*s};
}

Result<std::vector<Value>> collection_items(const Graph& g, const Value& v, const std::string& class_name) {
  auto c = expect_object(g, v, kNs + class_name);
  if (!c) return std::unexpected(c.error());
  auto list_value = expect_member(**c, "CollectionBase+_list");
  if (!list_value) return std::unexpected(list_value.error());
  // A collection whose inner list is null reads as empty, not as an error.
  if (g.is_null(**list_value)) return std::vector<Value>{};
  auto list = expect_object(g, **list_value, "System.Collections.ArrayList");
  if (!list) return std::unexpected(list.error());
  auto items_value = expect_member(**list, "_items");
  auto size_value = expect_member(**list, "_size");
  if (!items_value) return std::unexpected(items_value.error());
  if (!size_value) return std::unexpected(size_value.error());
  const Array* items = g.array(**items_value);
  auto size = as_integer(**size_value);
  if (!items || items->kind == ArrayKind::Primitive) return fail("ArrayList._items is no object array");
  // _size comes from the peer and bounds the copy below, so it must lie between 0 and the array's
  // length. It may be smaller: 8 slots with _size 5 give the first five items, and the padding is
  // dropped.
  if (!size || *size < 0 || static_cast<std::size_t>(*size) > items->items.size())
    return fail("ArrayList._size does not fit its items");
  return std::vector<Value>(items->items.begin(), items->items.begin() + *size);
}

}  // namespace

Value add_file_information(Graph& g, const FileInformation& f) {
  Object o;
  o.class_name = kNs + "FileInformation";
  o.library = std::string(kTypesAssembly);
  // Names, types and values match by position, so a change to one of the three lists needs the
  // same change in the others.
  o.member_names = {"_relativePath", "_version", "_lastModifiedUTC"};
  o.member_types = {string_type(), string_type(), primitive(PrimitiveType::DateTime)};
  o.values = {f.relative_path, nullable(f.version), make_datetime(f.last_modified_utc)};
  return g.add(std::move(o));
}

Value add_file_information_collection(Graph& g, const FileInformationCollection& c) {
  std::vector<Value> items;
  for (const FileInformation& f : c) items.push_back(add_file_information(g, f));
  return add_collection(g, "FileInformationCollection", std::move(items));
}

Value add_update_instruction_collection(Graph& g, const UpdateInstructionCollection& c) {
  std::vector<Value> items;
  for (const UpdateInstruction& u : c) {
    Object command;
    command.class_name = kNs + "AutoUpdateCommands";
    command.library = std::string(kTypesAssembly);
    command.member_names = {"value__"};
    command.member_types = {primitive(PrimitiveType::Int32)};
    command.values = {make_int32(static_cast<std::int32_t>(u.command))};
    // A .NET enum is a value type with its number in the single field value__, so the command
    // becomes a small object of its own instead of a plain Int32 member.
    command.value_type = true;
    Object o;
    o.class_name = kNs + "UpdateInstruction";
    o.library = std::string(kTypesAssembly);
    o.member_names = {"_command", "_fileInfo", "_runArguments"};
    o.member_types = {our_class("AutoUpdateCommands"), our_class("FileInformation"), string_type()};
    Value command_ref = g.add(std::move(command));
    // An instruction without a file still writes the _fileInfo member, as Null, because the reader
    // requires the member to be there.
    Value file = Null{};
    if (u.file_info) file = add_file_information(g, *u.file_info);
    o.values = {command_ref, file, nullable(u.run_arguments)};
    items.push_back(g.add(std::move(o)));
  }
  return add_collection(g, "UpdateInstructionCollection", std::move(items));
}

Value add_bytes(Graph& g, std::span<const std::uint8_t> bytes) {
  Array a;
  a.kind = ArrayKind::Primitive;
  a.element = primitive(PrimitiveType::Byte);
  a.raw.assign(bytes.begin(), bytes.end());
  return g.add(std::move(a));
}

// Takes over the caller's buffer instead of copying it, which matters for large downloads; the
// span overload above copies.
Value add_bytes(Graph& g, Bytes&& bytes) {
  Array a;
  a.kind = ArrayKind::Primitive;
  a.element = primitive(PrimitiveType::Byte);
  a.raw = std::move(bytes);
  return g.add(std::move(a));
}

Value add_exception(Graph& g, const updates::RemoteError& e) {
  std::string cls = e.class_name.empty() ? "System.ApplicationException" : e.class_name;
  // Stays in place for a class not listed below, so the exception still carries a failure code.
  std::uint32_t hresult = 0x80131500;  // COR_E_EXCEPTION
  if (cls == "System.ApplicationException") hresult = 0x80131600;
  else if (cls == "System.UnauthorizedAccessException") hresult = 0x80070005;
  else if (cls == "System.InvalidOperationException") hresult = 0x80131509;
  else if (cls == "System.ArgumentException") hresult = 0x80070057;
  else if (cls == "System.IO.FileNotFoundException") hresult = 0x80070002;
  else if (cls == "System.IO.IOException") hresult = 0x80131620;
  Object o;
  o.class_name = cls;
  // The field set that System.Exception serializes, eleven entries in each of the three lists,
  // matched by position. Fields with nothing to tell are still written, as Null or 0.
  o.member_names = {"ClassName", "Message", "Data", "InnerException", "HelpURL", "StackTraceString",
                    "RemoteStackTraceString", "RemoteStackIndex", "ExceptionMethod", "HResult", "Source"};
  o.member_types = {string_type(), string_type(), system_class("System.Collections.IDictionary"),
                    system_class("System.Exception"), string_type(), string_type(), string_type(),
                    primitive(PrimitiveType::Int32), object_type(), primitive(PrimitiveType::Int32),
                    string_type()};
  o.values = {cls, e.message, Null{}, Null{}, Null{}, Null{}, Null{}, make_int32(0), Null{},
              make_int32(static_cast<std::int32_t>(hresult)), std::string("corvane-update-service")};
  return g.add(std::move(o));
}

Result<FileInformation> read_file_information(const Graph& g, const Value& v) {
  auto o = expect_object(g, v, kNs + "FileInformation");
  if (!o) return std::unexpected(o.error());
  FileInformation f;
  auto path = optional_string(g, **o, "_relativePath");
  if (!path) return std::unexpected(path.error());
  // The path is required, while a null _version is accepted and leaves the version unset.
  if (!*path) return fail("a FileInformation without a relative path");
  f.relative_path = **path;
  auto version = optional_string(g, **o, "_version");
  if (!version) return std::unexpected(version.error());
  f.version = *version;
  auto when = expect_member(**o, "_lastModifiedUTC");
  if (!when) return std::unexpected(when.error());
  // The date must be stored as a DateTime primitive; an integer of the same width is refused,
  // since its bits need not mean a date.
  const auto* p = std::get_if<Primitive>(*when);
  if (!p || p->type != PrimitiveType::DateTime) return fail("FileInformation._lastModifiedUTC is no date");
  f.last_modified_utc = datetime_from_bits(p->bits);
  return f;
}

Result<FileInformationCollection> read_file_information_collection(const Graph& g, const Value& v) {
  auto items = collection_items(g, v, "FileInformationCollection");
  if (!items) return std::unexpected(items.error());
  FileInformationCollection out;
  for (const Value& item : *items) {
    auto f = read_file_information(g, item);
    // One bad entry fails the whole collection, so a caller never works from a partial list.
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

Result<UpdateInstructionCollection> read_update_instruction_collection(const Graph& g, const Value& v) {
  auto items = collection_items(g, v, "UpdateInstructionCollection");
  if (!items) return std::unexpected(items.error());
  UpdateInstructionCollection out;
  for (const Value& item : *items) {
    auto o = expect_object(g, item, kNs + "UpdateInstruction");
    if (!o) return std::unexpected(o.error());
    UpdateInstruction u;
    auto command = expect_member(**o, "_command");
    if (!command) return std::unexpected(command.error());
    // The command is accepted as a bare integer or as the enum object that the writer above
    // produces; the object is tried only when the first form does not fit.
    std::optional<std::int64_t> code = as_integer(**command);
    if (!code) {
      auto boxed = expect_object(g, **command, kNs + "AutoUpdateCommands");
      if (!boxed) return std::unexpected(boxed.error());
      auto inner = expect_member(**boxed, "value__");
      if (!inner) return std::unexpected(inner.error());
      code = as_integer(**inner);
    }
    // The range is checked before the narrowing cast, which would otherwise turn 4294967297 into
    // 1. Whether the number is a known command is not tested here.
    if (!code || *code < INT32_MIN || *code > INT32_MAX) return fail("UpdateInstruction._command is no Int32");
    u.command = static_cast<updates::AutoUpdateCommands>(*code);
    auto file = expect_member(**o, "_fileInfo");
    if (!file) return std::unexpected(file.error());
    if (!g.is_null(**file)) {
      auto f = read_file_information(g, **file);
      if (!f) return std::unexpected(f.error());
      u.file_info = std::move(*f);
    }
    auto args = optional_string(g, **o, "_runArguments");
    if (!args) return std::unexpected(args.error());
    u.run_arguments = *args;
    out.push_back(std::move(u));
  }
  return out;
}

// A null array is a success with an empty optional, distinct from an array of zero bytes. The
// result is a copy and outlives the graph.
Result<std::optional<Bytes>> read_bytes(const Graph& g, const Value& v) {
  if (g.is_null(v)) return std::optional<Bytes>{};
  const Array* a = g.array(v);
  if (!a || a->kind != ArrayKind::Primitive || a->element.primitive != PrimitiveType::Byte)
    return fail("expected a byte array");
  auto bytes = a->bytes();
  return std::optional<Bytes>{Bytes(bytes.begin(), bytes.end())};
}

// Like read_bytes but without the copy: the span points at the array's bytes, so it must not be
// used after the graph or the storage behind it is gone.
Result<std::optional<std::span<const std::uint8_t>>> view_bytes(const Graph& g, const Value& v) {
  if (g.is_null(v)) return std::optional<std::span<const std::uint8_t>>{};
  const Array* a = g.array(v);
  if (!a || a->kind != ArrayKind::Primitive || a->element.primitive != PrimitiveType::Byte)
    return fail("expected a byte array");
  return std::optional<std::span<const std::uint8_t>>{a->bytes()};
}

Result<std::optional<Bytes>> take_bytes(Graph& g, const Value& v) {
  if (g.is_null(v)) return std::optional<Bytes>{};
  // Looks the node up in g.nodes directly because its bytes are to be moved out, which needs a
  // mutable Array. A value that is not a Ref takes the end iterator and fails below.
  auto it = std::holds_alternative<Ref>(v) ? g.nodes.find(std::get<Ref>(v).id) : g.nodes.end();
  Array* a = it == g.nodes.end() ? nullptr : std::get_if<Array>(&it->second);
  if (!a || a->kind != ArrayKind::Primitive || a->element.primitive != PrimitiveType::Byte)
    return fail("expected a byte array");
  // Borrowed bytes belong to someone else and have to be copied. Otherwise the node's own buffer
  // is moved out, so the array must not be read from this graph again.
  if (!a->borrowed.empty()) return std::optional<Bytes>{Bytes(a->borrowed.begin(), a->borrowed.end())};
  return std::optional<Bytes>{std::move(a->raw)};
}

updates::RemoteError read_exception(const Graph& g, const Value& v) {
  const Object* o = g.object(v);
  if (!o) return {"System.Exception", "The service sent an exception that could not be read."};
  updates::RemoteError e;
  e.class_name = o->class_name;
  // The ClassName member wins over the class of the node itself, which remains the fallback when
  // the member is missing or no string.
  if (const Value* cn = o->member("ClassName"))
    if (auto s = g.string(*cn)) e.class_name = *s;
  if (const Value* m = o->member("Message"))
    if (auto s = g.string(*m)) e.message = *s;
  // Mirrors the default text of .NET, so the error is never blank.
  if (e.message.empty()) e.message = "Exception of type '" + e.class_name + "' was thrown.";
  return e;
}

Bytes serialize_file_information_collection(const FileInformationCollection& c) {
  Graph g;
  Value root = add_file_information_collection(g, c);
  return write_stream(g, root);
}

// Counterpart of serialize_file_information_collection; the graph is local, so the result holds
// its own copies.
std::expected<FileInformationCollection, std::string> deserialize_file_information_collection(
    std::span<const std::uint8_t> data) {
  auto s = read_stream(data);
  if (!s) return std::unexpected(s.error());
  // Remoting calls and replies use the same stream format, so they parse without error and must be
  // told apart here.
  if (s->call || s->ret) return fail("a remoting message, not a serialized collection");
  return read_file_information_collection(s->graph, s->root());
}

}  // namespace corvane::remoting
