/*
 * Turns a byte stream in .NET's binary serialization format into a graph of nodes and back.
 * read_stream runs a one-shot Reader that walks the records in order, files objects, arrays and
 * strings under their stream ids and leaves references as bare ids, so a reference may precede its
 * target. write_stream runs a one-shot Writer that starts at the root, numbers what it reaches
 * afresh and writes referenced nodes from a queue. Parse failures travel as exceptions inside the
 * Reader and leave read_stream as a failed Result. A thread-local spare buffer lets successive
 * writes on one thread reuse storage.
 */
#include "remoting/nrbf.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace corvane::remoting {

namespace {

// Record codes as they stand on the wire, so the numbers must not change. Both directions use
// them: Reader switches on the byte, Writer emits it.
enum Record : std::uint8_t {
  SerializedStreamHeader = 0, ClassWithId = 1, SystemClassWithMembers = 2, ClassWithMembers = 3,
  SystemClassWithMembersAndTypes = 4, ClassWithMembersAndTypes = 5, BinaryObjectString = 6,
  BinaryArrayRecord = 7, MemberPrimitiveTyped = 8, MemberReference = 9, ObjectNull = 10,
  MessageEnd = 11, BinaryLibrary = 12, ObjectNullMultiple256 = 13, ObjectNullMultiple = 14,
  ArraySinglePrimitive = 15, ArraySingleObject = 16, ArraySingleString = 17,
  BinaryMethodCall = 21, BinaryMethodReturn = 22
};

// Fixed wire size of a primitive, 0 for the variable-sized ones (Char, Decimal) and for the
// codes that are no primitives at all.
std::size_t fixed_size(PrimitiveType t) {
  switch (t) {
    case PrimitiveType::Boolean: case PrimitiveType::Byte: case PrimitiveType::SByte: return 1;
    case PrimitiveType::Int16: case PrimitiveType::UInt16: return 2;
    case PrimitiveType::Int32: case PrimitiveType::UInt32: case PrimitiveType::Single: return 4;
    case PrimitiveType::Int64: case PrimitiveType::UInt64: case PrimitiveType::Double:
    case PrimitiveType::TimeSpan: case PrimitiveType::DateTime: return 8;
    default: return 0;
  }
}

// Accepts 17 and 18 too, which value_with_code treats as null and string. Callers that need a real
// primitive with a value therefore exclude those two themselves.
bool valid_primitive(std::uint8_t t) {
  return (t >= 1 && t <= 18 && t != 4);
}

// Thrown from any depth of the Reader and caught in read_stream, which puts its text into the
// failed Result.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The class description an object record carries. Reader keeps it under that object's id so that a
// later ClassWithId record can name the id instead of repeating the description. When typed is
// false the record gave no member types, and member_types stays empty.
struct ClassMeta {
  std::string class_name;
  std::string library;
  std::vector<std::string> member_names;
  std::vector<MemberType> member_types;
  bool typed = true;
};

// Bounds the recursion object_record, class_values, member_record, object_record, which input
// controls: the 65th nested record fails instead of using up the stack.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, bool borrow_arrays)
      // Every decoded element costs memory however few bytes described it (a null run of
      // five bytes can stand for millions), so their number is bounded by the input's size.
      : d_(data), budget_(data.size() * 4 + 65536), borrow_arrays_(borrow_arrays) {}

  // Reads the fixed header, then records until MessageEnd. At most one call or return record is
  // allowed, and nulls or bare references are refused at this level. Moves out_ away at the end,
  // so a Reader can run only once.
  Stream run() {
    if (u8() != SerializedStreamHeader) throw ParseError("the stream does not start with a header");
    out_.root_id = i32();
    i32();  // header id
    std::int32_t major = i32();
    std::int32_t minor = i32();
    if (major != 1 || minor != 0) throw ParseError("unsupported format version");
    for (;;) {
      std::uint8_t rec = u8();
      if (rec == MessageEnd) break;
      switch (rec) {
        case BinaryMethodCall:
          if (out_.call || out_.ret) throw ParseError("a second message record");
          out_.call = method_call();
          break;
        case BinaryMethodReturn:
          if (out_.call || out_.ret) throw ParseError("a second message record");
          out_.ret = method_return();
          break;
        case BinaryLibrary:
          library();
          break;
        case ClassWithId: case SystemClassWithMembers: case ClassWithMembers:
        case SystemClassWithMembersAndTypes: case ClassWithMembersAndTypes:
        case BinaryObjectString: case BinaryArrayRecord: case ArraySinglePrimitive:
        case ArraySingleObject: case ArraySingleString:
          object_record(rec);
          break;
        default:
          throw ParseError("unexpected record " + std::to_string(rec) + " at top level");
      }
    }
    if (pos_ != d_.size()) throw ParseError("bytes after the end of the message");
    return std::move(out_);
  }

 private:
  // Compares with what is left instead of adding n to pos_, so a huge n cannot wrap around. pos_
  // never passes the end, which keeps the subtraction valid.
  void need(std::size_t n) const {
    if (d_.size() - pos_ < n) throw ParseError("the data ends early");
  }
  std::size_t remaining() const { return d_.size() - pos_; }
  std::uint8_t u8() {
    need(1);
    return d_[pos_++];
  }
  std::uint64_t le(std::size_t n) {
    need(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{d_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4))); }
  std::int32_t count() {
    std::int32_t n = i32();
    if (n < 0) throw ParseError("a negative count");
    return n;
  }
  // The length comes first in groups of seven bits, lowest first, with the high bit meaning that
  // more follow: AC 02 gives 44 + (2 << 7) = 300. A fifth byte may hold only three bits, since 4 *
  // 7 + 3 = 31; the test also refuses a further continuation bit, so the loop ends there at the
  // latest.
  std::string lpstring() {
    std::uint32_t len = 0;
    for (int i = 0;; ++i) {
      std::uint8_t b = u8();
      if (i == 4 && (b & 0xF8) != 0) throw ParseError("a string length out of range");
      len |= std::uint32_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    need(len);
    std::string s(reinterpret_cast<const char*>(d_.data() + pos_), len);
    pos_ += len;
    return s;
  }
  // One budget serves the whole stream and covers class members and array slots. Input of 100
  // bytes may describe 100 * 4 + 65536 = 65936 of them. Raw primitive arrays are not charged, as
  // need already ties their size to bytes that are present.
  void spend(std::size_t n) {
    if (n > budget_) throw ParseError("too many elements for the size of the data");
    budget_ -= n;
  }

  // Reads a value whose type is already known. Fixed-size values go into bits, with read_at noting
  // where in the input they lay; Decimal and Char are kept as text.
  Primitive primitive(std::uint8_t code) {
    if (!valid_primitive(code) || code == 17 || code == 18) throw ParseError("a bad primitive type");
    Primitive p;
    p.type = static_cast<PrimitiveType>(code);
    if (std::size_t n = fixed_size(p.type)) {
      p.read_at = pos_;
      p.bits = le(n);
    } else if (p.type == PrimitiveType::Decimal) {
      p.text = lpstring();
    } else {  // Char: one UTF-8 sequence
      std::uint8_t lead = u8();
      // The lead byte alone tells how many bytes follow. A byte from 0x80 to 0xBF cannot start a
      // character and gets 9, which the next check refuses.
      std::size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 9;
      if (extra > 3) throw ParseError("a bad character");
      need(extra);
      p.text.assign(1, static_cast<char>(lead));
      p.text.append(reinterpret_cast<const char*>(d_.data() + pos_), extra);
      pos_ += extra;
    }
    return p;
  }

  // ValueWithCode of the message records: a primitive code, then the value (none for Null).
  Value value_with_code() {
    std::uint8_t code = u8();
    if (code == 17) return Null{};
    if (code == 18) return lpstring();
    return primitive(code);
  }
  std::string string_with_code() {
    if (u8() != 18) throw ParseError("a message field that is no string");
    return lpstring();
  }
  std::vector<Value> inline_args() {
    std::int32_t n = count();
    // An argument takes at least one byte, so a count above the bytes left cannot be true and is
    // refused before the loop starts.
    if (static_cast<std::size_t>(n) > remaining()) throw ParseError("too many arguments");
    std::vector<Value> args;
    for (std::int32_t i = 0; i < n; ++i) args.push_back(value_with_code());
    return args;
  }

  MethodCallRecord method_call() {
    using namespace message_flags;
    MethodCallRecord m;
    m.flags = static_cast<std::uint32_t>(i32());
    m.method_name = string_with_code();
    m.type_name = string_with_code();
    if (m.flags & ContextInline) m.call_context = string_with_code();
    if (m.flags & ArgsInline) m.inline_args = inline_args();
    return m;
  }
  // The order is fixed by the format: return value, context, then arguments, each present only
  // when its flag is set. Writer::run must emit them in the same order.
  MethodReturnRecord method_return() {
    using namespace message_flags;
    MethodReturnRecord m;
    m.flags = static_cast<std::uint32_t>(i32());
    if (m.flags & ReturnValueInline) m.return_value = value_with_code();
    if (m.flags & ContextInline) m.call_context = string_with_code();
    if (m.flags & ArgsInline) m.inline_args = inline_args();
    return m;
  }

  void library() {
    std::int32_t id = i32();
    std::string name = lpstring();
    if (!libraries_.emplace(id, std::move(name)).second) throw ParseError("a library id used twice");
  }
  const std::string& library_name(std::int32_t id) const {
    auto it = libraries_.find(id);
    if (it == libraries_.end()) throw ParseError("a reference to an unknown library");
    return it->second;
  }

  // Takes ownership of the node. Id 0 is refused, as is one already in the graph, so a stream
  // cannot replace an object it has already defined.
  void store(std::int32_t id, Node node) {
    if (id == 0 || !out_.graph.nodes.emplace(id, std::move(node)).second)
      throw ParseError("an object id used twice");
  }

  void class_info(ClassMeta& meta, std::int32_t& id) {
    id = i32();
    meta.class_name = lpstring();
    std::int32_t n = count();
    if (static_cast<std::size_t>(n) > remaining()) throw ParseError("too many members");
    meta.member_names.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) meta.member_names.push_back(lpstring());
  }
  // Reads the extra data that some member types carry. For a class the library id must already
  // have been declared by a BinaryLibrary record, otherwise library_name throws.
  MemberType additional(BinaryType t) {
    MemberType m;
    m.type = t;
    switch (t) {
      case BinaryType::Primitive: case BinaryType::PrimitiveArray: {
        std::uint8_t code = u8();
        if (!valid_primitive(code) || code == 17 || code == 18) throw ParseError("a bad primitive type");
        m.primitive = static_cast<PrimitiveType>(code);
        break;
      }
      case BinaryType::SystemClass: m.class_name = lpstring(); break;
      case BinaryType::Class:
        m.class_name = lpstring();
        m.library = library_name(i32());
        break;
      default: break;
    }
    return m;
  }
  void member_types(ClassMeta& meta) {
    // Two passes, because the type bytes of all members come first and their extra data follows in
    // the same order. Reading them pairwise would take one member's type byte for another's extra
    // data.
    std::vector<BinaryType> kinds;
    for (std::size_t i = 0; i < meta.member_names.size(); ++i) {
      std::uint8_t b = u8();
      if (b > 7) throw ParseError("a bad member type");
      kinds.push_back(static_cast<BinaryType>(b));
    }
    for (BinaryType k : kinds) meta.member_types.push_back(additional(k));
  }

  // Reads an object, array or string record whose code is already consumed; stores it in the
  // graph and gives the value that stands for it in a member slot.
  Value object_record(std::uint8_t rec) {
    if (++depth_ > kMaxDepth) throw ParseError("objects nested too deeply");
    Value v = object_record_inner(rec);
    --depth_;
    return v;
  }

  Value object_record_inner(std::uint8_t rec) {
    switch (rec) {
      case BinaryObjectString: {
        std::int32_t id = i32();
        std::string s = lpstring();
        // Kept in the graph as well as returned, so that a later MemberReference to this id finds
        // the text.
        store(id, s);
        return s;
      }
      case ClassWithId: {
        std::int32_t id = i32();
        auto it = meta_.find(i32());
        if (it == meta_.end()) throw ParseError("a reference to unknown class metadata");
        // A copy, because members read below can add or replace entries in meta_.
        ClassMeta meta = it->second;
        return class_values(id, meta);
      }
      case SystemClassWithMembers: case ClassWithMembers:
      case SystemClassWithMembersAndTypes: case ClassWithMembersAndTypes: {
        ClassMeta meta;
        std::int32_t id = 0;
        class_info(meta, id);
        meta.typed = rec == SystemClassWithMembersAndTypes || rec == ClassWithMembersAndTypes;
        if (meta.typed) member_types(meta);
        if (rec == ClassWithMembers || rec == ClassWithMembersAndTypes) meta.library = library_name(i32());
        // Registered before the values are read, so a member of the same class nested inside this
        // object can already use ClassWithId with this id.
        meta_[id] = meta;
        return class_values(id, meta);
      }
      case ArraySinglePrimitive: {
        std::int32_t id = i32();
        std::int32_t n = count();
        std::uint8_t code = u8();
        if (!valid_primitive(code) || code == 17 || code == 18) throw ParseError("a bad primitive type");
        Array a;
        a.kind = ArrayKind::Primitive;
        a.element.type = BinaryType::Primitive;
        a.element.primitive = static_cast<PrimitiveType>(code);
        std::size_t size = fixed_size(a.element.primitive);
        if (size == 0) throw ParseError("an array of variable-sized primitives");
        std::size_t bytes = static_cast<std::size_t>(n) * size;
        need(bytes);
        // A borrowed array only points into the input, which must then outlive the graph.
        // Otherwise the bytes are copied. Three Int32 elements take 3 * 4 = 12 bytes either way.
        if (borrow_arrays_) {
          a.borrowed = d_.subspan(pos_, bytes);
        } else {
          a.raw.assign(d_.begin() + static_cast<std::ptrdiff_t>(pos_),
                       d_.begin() + static_cast<std::ptrdiff_t>(pos_ + bytes));
        }
        pos_ += bytes;
        store(id, std::move(a));
        return Ref{id};
      }
      case ArraySingleObject: case ArraySingleString: {
        std::int32_t id = i32();
        std::int32_t n = count();
        Array a;
        a.kind = rec == ArraySingleObject ? ArrayKind::Object : ArrayKind::String;
        elements(a.items, static_cast<std::size_t>(n));
        store(id, std::move(a));
        return Ref{id};
      }
      case BinaryArrayRecord: {
        std::int32_t id = i32();
        std::uint8_t shape = u8();
        if (shape > 5) throw ParseError("a bad array shape");
        std::int32_t rank = count();
        if (rank < 1 || rank > 32) throw ParseError("a bad array rank");
        Array a;
        a.kind = ArrayKind::Binary;
        // Elements of all dimensions are stored flat, so lengths 2 and 3 give 6 items. Checking
        // the product after each factor keeps it at or below 2^31, so multiplying by the next
        // length, itself below 2^31, stays within 64 bits.
        std::size_t total = 1;
        for (std::int32_t i = 0; i < rank; ++i) {
          std::int32_t len = count();
          a.lengths.push_back(len);
          total *= static_cast<std::size_t>(len);
          if (total > (std::size_t{1} << 31)) throw ParseError("an array too large");
        }
        // Shapes 3 to 5 carry one lower bound per dimension. They are read to reach the element
        // type and then dropped, so the graph holds lengths only.
        if (shape >= 3)
          for (std::int32_t i = 0; i < rank; ++i) i32();  // lower bounds
        std::uint8_t b = u8();
        if (b > 7) throw ParseError("a bad element type");
        a.element = additional(static_cast<BinaryType>(b));
        if (a.element.type == BinaryType::Primitive) {
          // Kept as raw bytes like a single primitive array, not one value per element.
          std::size_t size = fixed_size(a.element.primitive);
          if (size == 0) throw ParseError("an array of variable-sized primitives");
          // Checked before anything is copied. This kind of array is copied even when
          // borrow_arrays_ is set; only ArraySinglePrimitive borrows.
          need(total * size);
          a.raw.assign(d_.begin() + static_cast<std::ptrdiff_t>(pos_),
                       d_.begin() + static_cast<std::ptrdiff_t>(pos_ + total * size));
          pos_ += total * size;
        } else {
          elements(a.items, total);
        }
        store(id, std::move(a));
        return Ref{id};
      }
      default:
        throw ParseError("unexpected record " + std::to_string(rec));
    }
  }

  // Reads the values described by meta, from this record or an earlier one. A negative id marks a
  // value type, which Writer::member relies on to write the object in place again.
  Value class_values(std::int32_t id, const ClassMeta& meta) {
    Object o;
    o.class_name = meta.class_name;
    o.library = meta.library;
    o.member_names = meta.member_names;
    o.member_types = meta.member_types;
    o.value_type = id < 0;
    spend(meta.member_names.size());
    // The id is taken before the members are read so a member that refers back finds it.
    if (id == 0 || out_.graph.nodes.contains(id)) throw ParseError("an object id used twice");
    for (std::size_t i = 0; i < meta.member_names.size(); ++i) {
      // A member declared primitive is the bare value with no record code before it. Other
      // members, and all members of an untyped class, start with a record code.
      if (meta.typed && meta.member_types[i].type == BinaryType::Primitive)
        o.values.push_back(primitive(static_cast<std::uint8_t>(meta.member_types[i].primitive)));
      else
        o.values.push_back(member_record());
    }
    // Gives an untyped object one default entry per member, because Writer::object indexes
    // member_types in step with values.
    if (!meta.typed) o.member_types.assign(o.member_names.size(), MemberType{});
    // Stored once the members are in. A member that refers back holds just the id, so it needs no
    // node at that point. store checks the id again, since a nested record may have used it
    // meanwhile.
    store(id, std::move(o));
    return Ref{id};
  }

  // A member slot's record (libraries may come first).
  Value member_record() {
    for (;;) {
      std::uint8_t rec = u8();
      switch (rec) {
        case BinaryLibrary: library(); continue;
        case ObjectNull: return Null{};
        case MemberReference: return Ref{i32()};
        case MemberPrimitiveTyped: return primitive(u8());
        default: return object_record(rec);
      }
    }
  }

  // Charges all n slots before filling them, as a short null run can stand for many. With n = 5,
  // one string record and an ObjectNullMultiple256 of 4 complete the array.
  void elements(std::vector<Value>& items, std::size_t n) {
    spend(n);
    // Elements other than null runs need at least a byte each, so reserving more than the
    // remaining bytes would trust the declared count too far.
    items.reserve(std::min<std::size_t>(n, remaining() + 1));
    while (items.size() < n) {
      std::uint8_t rec = u8();
      std::size_t nulls = 0;
      if (rec == ObjectNullMultiple256) {
        nulls = u8();
      } else if (rec == ObjectNullMultiple) {
        nulls = static_cast<std::size_t>(count());
      } else {
        // Puts the record code back, because member_record reads it itself.
        --pos_;
        items.push_back(member_record());
        continue;
      }
      if (nulls > n - items.size()) throw ParseError("more nulls than array elements");
      items.insert(items.end(), nulls, Null{});
    }
  }

  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
  std::size_t budget_;
  bool borrow_arrays_;
  int depth_ = 0;
  Stream out_;
  std::map<std::int32_t, ClassMeta> meta_;
  std::map<std::int32_t, std::string> libraries_;
};

// The buffer a SpareBuffer on this thread lends. A plain pointer: a thread-local object with a
// destructor is destroyed at thread exit in an order the Windows build's runtime gets wrong
// (its thread storage is freed first), which corrupts the heap of a server whose connection
// threads come and go.
thread_local Bytes* spare_buffer = nullptr;

// Writes one stream from a graph it only refers to, so the graph must stay alive and unchanged
// during run. Wire ids are given out anew and need not match the graph's ids.
class Writer {
 public:
  explicit Writer(const Graph& g) : g_(g) {
    // Takes over the lent storage; clear drops the old contents but keeps the capacity. The lender
    // is left without it until recycle_buffer hands a buffer back.
    if (spare_buffer) out_ = std::move(*spare_buffer);
    out_.clear();
  }

  Bytes run(const Value& root, const std::optional<MethodCallRecord>& call,
            const std::optional<MethodReturnRecord>& ret) {
    const Node* root_node = g_.node(root);
    std::int32_t root_wire = 0;
    // The root gets wire id 1 and is entered in wire_ first, so a member that points back at it
    // becomes a reference. Without a root node the header carries 0 and no object follows the
    // message record.
    if (root_node) {
      root_wire = next_++;
      wire_[std::get<Ref>(root).id] = root_wire;
    }
    u8(SerializedStreamHeader);
    i32(root_wire);
    i32(root_node ? -1 : 0);
    i32(1);
    i32(0);
    if (call) {
      u8(BinaryMethodCall);
      i32(static_cast<std::int32_t>(call->flags));
      string_with_code(call->method_name);
      string_with_code(call->type_name);
      // The context is written when it is set, the arguments when their flag is. The reader goes
      // by flags alone, so the caller must set ContextInline exactly when call_context has a
      // value; the same holds for return_value and ReturnValueInline below.
      if (call->call_context) string_with_code(*call->call_context);
      if (call->flags & message_flags::ArgsInline) args(call->inline_args);
    }
    if (ret) {
      u8(BinaryMethodReturn);
      i32(static_cast<std::int32_t>(ret->flags));
      if (ret->return_value) value_with_code(*ret->return_value);
      if (ret->call_context) string_with_code(*ret->call_context);
      if (ret->flags & message_flags::ArgsInline) args(ret->inline_args);
    }
    if (root_node) {
      node(*root_node, root_wire);
      // Writing a node may queue further ones, so this runs until none are left. Referenced
      // objects thus end up side by side at top level, and a long chain of them does not count
      // towards the Reader's nesting limit.
      while (!queue_.empty()) {
        auto [gid, wid] = queue_.front();
        queue_.pop_front();
        node(g_.nodes.at(gid), wid);
      }
    }
    u8(MessageEnd);
    return std::move(out_);
  }
  // Offset in the output where the elements of an array marked sent_apart belong, valid after run.
  // There is room for one such array, and 0 means there was none, since the header always takes
  // the first bytes.
  std::size_t gap() const { return gap_; }

 private:
  std::size_t gap_ = 0;
  void u8(std::uint8_t b) { out_.push_back(b); }
  void le(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v), 4); }
  void lpstring(std::string_view s) {
    std::uint32_t n = static_cast<std::uint32_t>(s.size());
    // The loop body runs at least once, so an empty string still gets its length byte 0. A length
    // of 128 becomes 80 01.
    do {
      std::uint8_t b = n & 0x7F;
      n >>= 7;
      u8(n ? (b | 0x80) : b);
    } while (n);
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void string_with_code(std::string_view s) {
    u8(18);
    lpstring(s);
  }
  // The size follows the declared type, not the type inside p, because the reader will go by the
  // declaration.
  void raw_primitive(const Primitive& p, PrimitiveType as) {
    if (std::size_t n = fixed_size(as)) {
      le(p.bits, n);
    } else if (as == PrimitiveType::Decimal) {
      lpstring(p.text);
    } else {
      out_.insert(out_.end(), p.text.begin(), p.text.end());
    }
  }
  void value_with_code(const Value& v) {
    if (const auto* p = std::get_if<Primitive>(&v)) {
      u8(static_cast<std::uint8_t>(p->type));
      raw_primitive(*p, p->type);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      string_with_code(*s);
    } else if (auto str = g_.string(v)) {
      string_with_code(*str);
    } else {
      u8(17);
    }
  }
  void args(const std::vector<Value>& a) {
    i32(static_cast<std::int32_t>(a.size()));
    for (const Value& v : a) value_with_code(v);
  }

  // Writes a BinaryLibrary record on first use of a name. It must therefore be called before the
  // record that needs the id is begun, or the library record would land in the middle of it.
  std::int32_t library_id(const std::string& name) {
    auto it = libraries_.find(name);
    if (it != libraries_.end()) return it->second;
    std::int32_t id = next_++;
    u8(BinaryLibrary);
    i32(id);
    lpstring(name);
    libraries_[name] = id;
    return id;
  }
  void ensure_libraries(const MemberType& t) {
    if (t.type == BinaryType::Class) library_id(t.library);
  }
  void additional(const MemberType& t) {
    switch (t.type) {
      case BinaryType::Primitive: case BinaryType::PrimitiveArray: u8(static_cast<std::uint8_t>(t.primitive)); break;
      case BinaryType::SystemClass: lpstring(t.class_name); break;
      case BinaryType::Class: lpstring(t.class_name); i32(libraries_.at(t.library)); break;
      default: break;
    }
  }

  void node(const Node& n, std::int32_t id) {
    if (const auto* o = std::get_if<Object>(&n)) {
      object(*o, id);
    } else if (const auto* a = std::get_if<Array>(&n)) {
      array(*a, id);
    } else {
      u8(BinaryObjectString);
      i32(id);
      lpstring(std::get<std::string>(n));
    }
  }

  void object(const Object& o, std::int32_t id) {
    if (!o.library.empty()) library_id(o.library);
    for (const MemberType& t : o.member_types) ensure_libraries(t);
    // Identifies the class by name, library and member names, with a separator so that "ab", "c"
    // and "a", "bc" differ. Member types are not part of the key, so objects that share it must
    // also share their member types.
    std::string key = o.class_name + '\x01' + o.library;
    for (const std::string& m : o.member_names) key += '\x01' + m;
    auto known = metadata_.find(key);
    if (known != metadata_.end()) {
      // The short form: a further object of a known class has a head of 1 + 4 + 4 = 9 bytes,
      // naming the first object's id in place of the whole description.
      u8(ClassWithId);
      i32(id);
      i32(known->second);
    } else {
      metadata_[key] = id;
      u8(o.library.empty() ? SystemClassWithMembersAndTypes : ClassWithMembersAndTypes);
      i32(id);
      lpstring(o.class_name);
      i32(static_cast<std::int32_t>(o.member_names.size()));
      for (const std::string& m : o.member_names) lpstring(m);
      for (const MemberType& t : o.member_types) u8(static_cast<std::uint8_t>(t.type));
      for (const MemberType& t : o.member_types) additional(t);
      if (!o.library.empty()) i32(libraries_.at(o.library));
    }
    for (std::size_t i = 0; i < o.values.size(); ++i) {
      const MemberType& t = o.member_types[i];
      if (t.type == BinaryType::Primitive) {
        const auto* p = std::get_if<Primitive>(&o.values[i]);
        // A slot declared primitive must hold a value of the declared size, so one that has none
        // is written from an empty Primitive, or the reader would lose its place.
        raw_primitive(p ? *p : Primitive{}, t.primitive);
      } else {
        member(o.values[i]);
      }
    }
  }

  void array(const Array& a, std::int32_t id) {
    switch (a.kind) {
      case ArrayKind::Primitive: {
        // At least 1, so the divisions below cannot divide by zero for a type without a fixed
        // size.
        std::size_t size = std::max<std::size_t>(fixed_size(a.element.primitive), 1);
        u8(ArraySinglePrimitive);
        i32(id);
        std::span<const std::uint8_t> bytes = a.bytes();
        // sent_apart is a size in bytes. The length is written as if the elements followed, and
        // gap_ marks where the sender must put them; 12 bytes of Int32 give a length of 3.
        if (a.sent_apart) {
          i32(static_cast<std::int32_t>(a.sent_apart / size));
          u8(static_cast<std::uint8_t>(a.element.primitive));
          gap_ = out_.size();
          return;
        }
        i32(static_cast<std::int32_t>(bytes.size() / size));
        u8(static_cast<std::uint8_t>(a.element.primitive));
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return;
      }
      case ArrayKind::Object: case ArrayKind::String:
        u8(a.kind == ArrayKind::Object ? ArraySingleObject : ArraySingleString);
        i32(id);
        i32(static_cast<std::int32_t>(a.items.size()));
        elements(a.items);
        return;
      case ArrayKind::Binary: {
        ensure_libraries(a.element);
        std::vector<std::int32_t> lengths = a.lengths;
        if (lengths.empty()) lengths.push_back(static_cast<std::int32_t>(a.items.size()));
        u8(BinaryArrayRecord);
        i32(id);
        // The shape follows from the rank alone: 0 for one dimension, 2 for several. Neither has
        // lower bounds, so none are written.
        u8(lengths.size() == 1 ? 0 : 2);
        i32(static_cast<std::int32_t>(lengths.size()));
        for (std::int32_t l : lengths) i32(l);
        u8(static_cast<std::uint8_t>(a.element.type));
        additional(a.element);
        // Primitive elements may be raw bytes, as the Reader leaves them, or separate values in a
        // graph built by hand. Items win when there are any.
        if (a.element.type == BinaryType::Primitive && a.items.empty()) {
          out_.insert(out_.end(), a.raw.begin(), a.raw.end());
        } else if (a.element.type == BinaryType::Primitive) {
          for (const Value& v : a.items) {
            const auto* p = std::get_if<Primitive>(&v);
            raw_primitive(p ? *p : Primitive{}, a.element.primitive);
          }
        } else {
          elements(a.items);
        }
        return;
      }
    }
  }

  // Shortens runs of nulls: one takes 1 byte, 2 to 255 take 2 bytes, and longer runs take 5. A
  // value, three nulls and a value become a member, an ObjectNullMultiple256 of 3, and a member.
  void elements(const std::vector<Value>& items) {
    for (std::size_t i = 0; i < items.size();) {
      if (!g_.is_null(items[i]) || std::holds_alternative<std::string>(items[i])) {
        member(items[i]);
        ++i;
        continue;
      }
      std::size_t run = 0;
      while (i + run < items.size() && std::holds_alternative<Null>(items[i + run])) ++run;
      if (run == 0) {  // a reference to nothing: written as null
        member(items[i]);
        ++i;
        continue;
      }
      if (run == 1) {
        u8(ObjectNull);
      } else if (run < 256) {
        u8(ObjectNullMultiple256);
        u8(static_cast<std::uint8_t>(run));
      } else {
        u8(ObjectNullMultiple);
        i32(static_cast<std::int32_t>(run));
      }
      i += run;
    }
  }

  void member(const Value& v) {
    if (const auto* p = std::get_if<Primitive>(&v)) {
      u8(MemberPrimitiveTyped);
      u8(static_cast<std::uint8_t>(p->type));
      raw_primitive(*p, p->type);
      return;
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
      u8(BinaryObjectString);
      i32(next_++);
      lpstring(*s);
      return;
    }
    const Node* n = g_.node(v);
    if (!n) {
      u8(ObjectNull);
      return;
    }
    std::int32_t gid = std::get<Ref>(v).id;
    // String nodes are written out at every reference under a fresh id. The text survives, but two
    // references to one node become two strings.
    if (const auto* s = std::get_if<std::string>(n)) {
      u8(BinaryObjectString);
      i32(next_++);
      lpstring(*s);
      return;
    }
    if (const auto* o = std::get_if<Object>(n); o && o->value_type) {
      // Value types are written in place with a negative id instead of being queued. A library
      // record they need then comes first in the member slot, which Reader::member_record allows.
      object(*o, -(next_++));
      return;
    }
    // The first reference assigns a wire id and queues the node; later ones reuse the id. Shared
    // objects are therefore written once, and cycles end.
    auto it = wire_.find(gid);
    std::int32_t wid;
    if (it != wire_.end()) {
      wid = it->second;
    } else {
      wid = next_++;
      wire_[gid] = wid;
      queue_.emplace_back(gid, wid);
    }
    u8(MemberReference);
    i32(wid);
  }

  const Graph& g_;
  Bytes out_;
  // One counter for objects, strings and libraries, so no two of them get the same number.
  std::int32_t next_ = 1;
  std::map<std::int32_t, std::int32_t> wire_;
  std::deque<std::pair<std::int32_t, std::int32_t>> queue_;
  std::map<std::string, std::int32_t> libraries_;
  std::map<std::string, std::int32_t> metadata_;
};

}  // namespace

Primitive make_bool(bool v) { return Primitive{PrimitiveType::Boolean, v ? 1u : 0u, {}}; }
// Goes through the unsigned type so the upper half of bits stays zero: -1 is held as
// 0x00000000FFFFFFFF, and as_integer narrows it back to -1.
Primitive make_int32(std::int32_t v) {
  return Primitive{PrimitiveType::Int32, static_cast<std::uint32_t>(v), {}};
}
Primitive make_int64(std::int64_t v) {
  return Primitive{PrimitiveType::Int64, static_cast<std::uint64_t>(v), {}};
}
// The low 62 bits hold the ticks and the top two the kind. Ticks 5 with kind value 1 give
// 0x4000000000000005, which datetime_from_bits reads back as 5 and Utc.
Primitive make_datetime(const updates::DotNetDateTime& v) {
  std::uint64_t bits = (static_cast<std::uint64_t>(v.ticks) & 0x3FFFFFFFFFFFFFFFull) |
                       (std::uint64_t{static_cast<std::uint8_t>(v.kind)} << 62);
  return Primitive{PrimitiveType::DateTime, bits, {}};
}
updates::DotNetDateTime datetime_from_bits(std::uint64_t bits) {
  updates::DotNetDateTime d;
  d.ticks = static_cast<std::int64_t>(bits & 0x3FFFFFFFFFFFFFFFull);
  std::uint8_t kind = static_cast<std::uint8_t>(bits >> 62);
  // Kind 3 is how .NET marks a local time that falls in the repeated hour; it is still local.
  d.kind = kind == 0 ? updates::DotNetDateTime::Kind::Unspecified
           : kind == 1 ? updates::DotNetDateTime::Kind::Utc
                       : updates::DotNetDateTime::Kind::Local;
  return d;
}

// Signed types are narrowed first so that their sign is extended: bits 0xFF are 255 as a Byte but
// -1 as an SByte. Absent for non-integers, and for a UInt64 too large for the result.
std::optional<std::int64_t> as_integer(const Value& v) {
  const auto* p = std::get_if<Primitive>(&v);
  if (!p) return std::nullopt;
  switch (p->type) {
    case PrimitiveType::Byte: case PrimitiveType::UInt16: case PrimitiveType::UInt32:
      return static_cast<std::int64_t>(p->bits);
    case PrimitiveType::UInt64:
      if (p->bits > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(p->bits);
    case PrimitiveType::SByte: return static_cast<std::int8_t>(p->bits);
    case PrimitiveType::Int16: return static_cast<std::int16_t>(p->bits);
    case PrimitiveType::Int32: return static_cast<std::int32_t>(p->bits);
    case PrimitiveType::Int64: return static_cast<std::int64_t>(p->bits);
    default: return std::nullopt;
  }
}
std::optional<bool> as_bool(const Value& v) {
  const auto* p = std::get_if<Primitive>(&v);
  if (!p || p->type != PrimitiveType::Boolean) return std::nullopt;
  return p->bits != 0;
}

// Gives the first member of that name, or nullptr when there is none; a member that is present but
// null gives a pointer to a null value. The pointer is into values and ends with it.
const Value* Object::member(std::string_view name) const {
  for (std::size_t i = 0; i < member_names.size() && i < values.size(); ++i)
    if (member_names[i] == name) return &values[i];
  return nullptr;
}

Ref Graph::add(Node node) {
  while (nodes.contains(next_id)) ++next_id;
  // Ids already in the graph, such as those read from a stream, have been skipped above. With 1
  // and 2 taken and next_id at 1, the new node gets 3.
  std::int32_t id = next_id++;
  nodes.emplace(id, std::move(node));
  return Ref{id};
}
// A reference to an id the graph lacks gives nullptr, the same as a value that is no reference.
// object, array, string and is_null build on this.
const Node* Graph::node(const Value& v) const {
  const auto* r = std::get_if<Ref>(&v);
  if (!r) return nullptr;
  auto it = nodes.find(r->id);
  return it == nodes.end() ? nullptr : &it->second;
}
const Object* Graph::object(const Value& v) const {
  const Node* n = node(v);
  return n ? std::get_if<Object>(n) : nullptr;
}
const Array* Graph::array(const Value& v) const {
  const Node* n = node(v);
  return n ? std::get_if<Array>(n) : nullptr;
}
// Text can sit in the value itself or in a node it refers to; callers need not know which. Gives a
// copy.
std::optional<std::string> Graph::string(const Value& v) const {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  const Node* n = node(v);
  if (n)
    if (const auto* s = std::get_if<std::string>(n)) return *s;
  return std::nullopt;
}
bool Graph::is_null(const Value& v) const {
  return std::holds_alternative<Null>(v) || (std::holds_alternative<Ref>(v) && node(v) == nullptr);
}

// With borrow_arrays the result points into data, which must outlive it. Running out of memory is
// reported like malformed input, and whatever had been read is dropped.
Result<Stream> read_stream(std::span<const std::uint8_t> data, bool borrow_arrays) {
  try {
    return Reader(data, borrow_arrays).run();
  } catch (const ParseError& e) {
    return fail(std::string("malformed serialized data: ") + e.what());
  } catch (const std::length_error&) {
    return fail("malformed serialized data: too large");
  } catch (const std::bad_alloc&) {
    return fail("malformed serialized data: too large");
  }
}

// Lends bytes_ to writers on this thread and remembers the previous lender. Nested ones must end
// in reverse order and on the same thread, or spare_buffer would point at a buffer that is gone.
SpareBuffer::SpareBuffer() : previous_(spare_buffer) { spare_buffer = &bytes_; }

SpareBuffer::~SpareBuffer() { spare_buffer = previous_; }

void recycle_buffer(Bytes&& buffer) {
  // Keeps the larger of the two buffers. With no SpareBuffer active, or a smaller buffer, the
  // argument is left as it was.
  if (spare_buffer && buffer.capacity() > spare_buffer->capacity()) *spare_buffer = std::move(buffer);
}

Bytes write_stream(const Graph& graph, const Value& root, const std::optional<MethodCallRecord>& call,
                   const std::optional<MethodReturnRecord>& ret, std::size_t* gap) {
  Writer w(graph);
  Bytes out = w.run(root, call, ret);
  // Read after run, which sets it. The caller gets 0 when the graph part written holds no array
  // sent apart.
  if (gap) *gap = w.gap();
  return out;
}

}  // namespace corvane::remoting
