/*
 * Translates method calls and returns to and from serialized streams. Values that fit go into the
 * call or return record itself; the others go into an object array that is the stream's root, and
 * the record's flags tell which entries it has. Those entries carry no names, so the encoders must
 * add them in the order in which the decoders count them. Decoded values may refer to objects in
 * the graph, which is why each result also takes the stream.
 */
#include "remoting/messages.h"

#include <map>

#include "remoting/contract.h"

namespace corvane::remoting {

namespace mf = message_flags;

namespace {

// Null, primitive values and strings fit into the record, and a reference does only when it leads
// to a string.
bool is_inline(const Graph& g, const Value& v) {
  return !std::holds_alternative<Ref>(v) || g.string(v).has_value();
}

// Each distinct type becomes one holder object whose Data is the type name. A signature of String,
// String, Int32 gives two holders and three items, the first two items being the same reference.
Value add_signature(Graph& g, const std::vector<TypeRef>& signature) {
  Array types;
  types.kind = ArrayKind::Binary;
  types.element = MemberType{BinaryType::SystemClass, {}, "System.Type", {}};
  // The same type twice is one object, referred to twice, as the runtime writes it.
  std::map<std::string, Value> seen;
  for (const TypeRef& t : signature) {
    if (auto it = seen.find(t.name + ',' + t.assembly); it != seen.end()) {
      types.items.push_back(it->second);
      continue;
    }
    Object holder;
    holder.class_name = "System.UnitySerializationHolder";
    holder.member_names = {"Data", "UnityType", "AssemblyName"};
    holder.member_types = {MemberType{BinaryType::String, {}, {}, {}},
                           MemberType{BinaryType::Primitive, PrimitiveType::Int32, {}, {}},
                           MemberType{BinaryType::String, {}, {}, {}}};
    holder.values = {t.name, make_int32(4), t.assembly};
    Value ref = g.add(std::move(holder));
    seen[t.name + ',' + t.assembly] = ref;
    types.items.push_back(ref);
  }
  types.lengths = {static_cast<std::int32_t>(types.items.size())};
  return g.add(std::move(types));
}

}  // namespace

// Works on a copy of the graph, since the argument and signature arrays are added to it and the
// caller's graph must stay as it is. For a string and a byte array with a signature, the root is
// an array of two entries: the argument array, then the signature. Without the signature the
// argument array is itself the root.
Bytes encode_call(const Graph& graph, const OutgoingCall& call) {
  Graph g = graph;
  MethodCallRecord rec;
  rec.method_name = call.method_name;
  rec.type_name = call.type_name;
  rec.flags = mf::NoContext;
  bool all_inline = true;
  for (const Value& v : call.args) all_inline = all_inline && is_inline(g, v);
  std::vector<Value> in_array;
  if (call.args.empty()) {
    rec.flags |= mf::NoArgs;
  } else if (all_inline) {
    rec.flags |= mf::ArgsInline;
    for (const Value& v : call.args) {
      // A reference to a string is replaced by its text, because inline arguments stand in the
      // record and not in the graph.
      if (auto s = g.string(v)) rec.inline_args.push_back(*s);
      else rec.inline_args.push_back(v);
    }
  } else if (call.signature.empty()) {
    rec.flags |= mf::ArgsIsArray;
  } else {
    rec.flags |= mf::ArgsInArray;
  }
  Array args;
  args.kind = ArrayKind::Object;
  args.items = call.args;
  Value root = Null{};
  if (rec.flags & mf::ArgsIsArray) {
    root = g.add(std::move(args));
  } else {
    if (rec.flags & mf::ArgsInArray) in_array.push_back(g.add(std::move(args)));
    // Never reached with ArgsIsArray, which is chosen only for an empty signature. With inline
    // arguments the signature is the array's first and only entry.
    if (!call.signature.empty()) {
      rec.flags |= mf::MethodSignatureInArray;
      in_array.push_back(add_signature(g, call.signature));
    }
    if (!in_array.empty()) {
      Array a;
      a.kind = ArrayKind::Object;
      a.items = std::move(in_array);
      root = g.add(std::move(a));
    }
  }
  return write_stream(g, root, rec);
}

Result<IncomingCall> decode_call(std::span<const std::uint8_t> body) {
  auto s = read_stream(body);
  if (!s) return std::unexpected(s.error());
  if (!s->call) return fail("the message is no method call");
  IncomingCall c;
  c.method_name = s->call->method_name;
  c.type_name = s->call->type_name;
  std::uint32_t f = s->call->flags;
  const Graph& g = s->graph;
  const Array* call_array = g.array(s->root());
  // Gives one entry of the root array. A missing root, a short array or an array of primitives is
  // an error, so flags that promise more than the message holds cannot lead to a read out of
  // bounds.
  auto slot = [&](std::size_t i) -> Result<Value> {
    if (!call_array || i >= call_array->items.size() || call_array->kind == ArrayKind::Primitive)
      return fail("the call's array lacks an entry");
    return call_array->items[i];
  };
  // Advances only for entries the flags announce, so the signature is entry 1 after an argument
  // array and entry 0 after inline arguments.
  std::size_t next = 0;
  if (f & mf::ArgsInline) {
    c.args = s->call->inline_args;
  } else if (f & mf::ArgsIsArray) {
    if (!call_array || call_array->kind == ArrayKind::Primitive) return fail("the call's arguments are missing");
    c.args = call_array->items;
  } else if (f & mf::ArgsInArray) {
    auto a = slot(next++);
    if (!a) return std::unexpected(a.error());
    const Array* args = g.array(*a);
    if (!args || args->kind == ArrayKind::Primitive) return fail("the call's arguments are missing");
    c.args = args->items;
  }
  // With ArgsIsArray the root's entries are the arguments themselves, so none of them may be taken
  // for a signature.
  if ((f & mf::MethodSignatureInArray) && !(f & mf::ArgsIsArray)) {
    auto a = slot(next++);
    if (!a) return std::unexpected(a.error());
    const Array* types = g.array(*a);
    if (!types || types->kind == ArrayKind::Primitive) return fail("the call's signature is unreadable");
    std::vector<std::string> names;
    for (const Value& t : types->items) {
      const Object* o = g.object(t);
      const Value* data = o ? o->member("Data") : nullptr;
      auto name = data ? g.string(*data) : std::nullopt;
      if (!name) return fail("the call's signature is unreadable");
      names.push_back(*name);
    }
    c.signature = std::move(names);
  }
  // Moved last, because g, call_array and the lambda refer into s until here.
  c.stream = std::move(*s);
  return c;
}

// Null fills the place of each parameter, so a method with three parameters sends three nulls.
// Only the last branch passes gap on; for null, strings and primitives it is left untouched, so
// the caller has to set it beforehand.
Bytes encode_return_value(Graph graph, const Value& value, std::size_t parameter_count,
                          std::size_t* gap) {
  MethodReturnRecord rec;
  rec.flags = mf::NoContext | mf::ArgsInline;
  rec.inline_args.assign(parameter_count, Null{});
  if (graph.is_null(value)) {
    rec.flags |= mf::NoReturnValue;
    return write_stream(graph, Null{}, std::nullopt, rec);
  }
  if (is_inline(graph, value)) {
    rec.flags |= mf::ReturnValueInline;
    auto s = graph.string(value);
    rec.return_value = s ? Value{*s} : value;
    return write_stream(graph, Null{}, std::nullopt, rec);
  }
  Graph& g = graph;
  rec.flags |= mf::ReturnValueInArray;
  Array a;
  a.kind = ArrayKind::Object;
  a.items = {value};
  Value root = g.add(std::move(a));
  return write_stream(g, root, std::nullopt, rec, gap);
}

// Void is sent just as a null return is, so the receiver cannot tell them apart.
Bytes encode_return_void(std::size_t parameter_count) {
  return encode_return_value(Graph{}, Null{}, parameter_count);
}

Bytes encode_exception(const updates::RemoteError& error) {
  Graph g;
  MethodReturnRecord rec;
  // With neither a return value nor arguments announced, the exception is entry 0, where
  // decode_return looks for it.
  rec.flags = mf::ExceptionInArray | mf::NoReturnValue | mf::NoContext | mf::NoArgs;
  Value e = add_exception(g, error);
  Array a;
  a.kind = ArrayKind::Object;
  a.items = {e};
  Value root = g.add(std::move(a));
  return write_stream(g, root, std::nullopt, rec);
}

Result<IncomingReturn> decode_return(std::span<const std::uint8_t> body, bool borrow_arrays) {
  auto s = read_stream(body, borrow_arrays);
  if (!s) return std::unexpected(s.error());
  if (!s->ret) return fail("the message is no method return");
  IncomingReturn r;
  std::uint32_t f = s->ret->flags;
  const Graph& g = s->graph;
  const Array* call_array = g.array(s->root());
  std::size_t next = 0;
  auto slot = [&](std::size_t i) -> Result<Value> {
    if (!call_array || i >= call_array->items.size() || call_array->kind == ArrayKind::Primitive)
      return fail("the return's array lacks an entry");
    return call_array->items[i];
  };
  if (f & mf::ReturnValueInline) {
    if (s->ret->return_value) r.value = *s->ret->return_value;
  } else if (f & mf::ReturnValueInArray) {
    auto v = slot(next++);
    if (!v) return std::unexpected(v.error());
    r.value = *v;
  }
  // Entries come as return value, arguments, exception. The arguments are not used but still take
  // up an entry: with all three present the exception is entry 2.
  if (f & mf::ArgsInArray) ++next;
  if (f & mf::ExceptionInArray) {
    auto v = slot(next);
    if (!v) return std::unexpected(v.error());
    r.exception = read_exception(g, *v);
  }
  // The exception has been read out by now, and value, if it is a reference, is to be looked up in
  // the graph of r.stream from here on.
  r.stream = std::move(*s);
  return r;
}

}  // namespace corvane::remoting
