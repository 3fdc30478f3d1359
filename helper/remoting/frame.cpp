/*
 * Writes and reads remoting frames on a Connection, with numbers in little-endian order. Writers
 * build the header with encode_header and then choose how the body follows: copied behind it,
 * written separately, or partly sent from a file. Readers go through read_frame_head, which checks
 * the preamble and gives the body length, and then read_frame_body, which must follow on the same
 * connection with that length. One deadline covers all the steps of a call.
 */
#include "remoting/frame.h"

#include <algorithm>
#include <cstdlib>

#include "base/utf16.h"

namespace corvane::remoting {

namespace {

enum Header : std::uint16_t {
  EndHeaders = 0, Custom = 1, StatusCode = 2, StatusPhrase = 3, RequestUri = 4,
  CloseConnection = 5, ContentType = 6
};
enum Format : std::uint8_t { Void = 0, CountedString = 1, Byte = 2, UInt16 = 3, Int32 = 4 };

constexpr std::size_t kMaxHeaderString = 64 * 1024;
// The end token is not counted: 64 headers and the end pass, while a 65th header fails on the next
// turn of the loop.
constexpr int kMaxHeaders = 64;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Layout: token, format, encoding, length, text. The length counts bytes, not characters, so a
// two-byte UTF-8 character adds 2.
void put_string_header(Bytes& b, Header h, const std::string& s) {
  put16(b, h);
  b.push_back(CountedString);
  b.push_back(1);  // UTF-8
  put32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Reads header fields one at a time, asking the connection for exactly the bytes each needs. It
// keeps a reference, so the connection must outlive it.
class In {
 public:
  In(Connection& c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}
  Result<std::uint8_t> u8() {
    std::uint8_t b;
    auto r = c_.read_exact(std::span(&b, 1), deadline_);
    if (!r) return std::unexpected(r.error());
    return b;
  }
  // n may be at most 4, the size of the buffer. The bytes 02 01 read with n = 2 give 0x0102.
  Result<std::uint32_t> le(std::size_t n) {
    std::uint8_t b[4] = {};
    auto r = c_.read_exact(std::span(b, n), deadline_);
    if (!r) return std::unexpected(r.error());
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{b[i]} << (8 * i);
    return v;
  }
  Result<std::string> counted_string() {
    auto enc = u8();
    if (!enc) return std::unexpected(enc.error());
    auto len = le(4);
    if (!len) return std::unexpected(len.error());
    // Checked before the string is allocated, so the peer's length cannot make it larger than the
    // limit.
    if (*len > kMaxHeaderString) return fail("a header string too long");
    std::string raw(*len, '\0');
    auto r = c_.read_exact(std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()), deadline_);
    if (!r) return std::unexpected(r.error());
    if (*enc == 1) return raw;
    if (*enc != 0) return fail("a header string in an unknown encoding");
    // UTF-16LE, as older peers may send.
    if (raw.size() % 2) return fail("a malformed UTF-16 header string");
    return utf16le_to_utf8(raw);  // an unpaired surrogate becomes U+FFFD
  }
  // A header value in its declared format; text for strings, the number as text otherwise.
  Result<std::string> value() {
    auto f = u8();
    if (!f) return std::unexpected(f.error());
    switch (*f) {
      case Void: return std::string();
      case CountedString: return counted_string();
      case Byte: {
        auto v = le(1);
        if (!v) return std::unexpected(v.error());
        return std::to_string(*v);
      }
      case UInt16: {
        auto v = le(2);
        if (!v) return std::unexpected(v.error());
        return std::to_string(*v);
      }
      case Int32: {
        auto v = le(4);
        if (!v) return std::unexpected(v.error());
        // The cast restores the sign: FF FF FF FF becomes "-1", not "4294967295".
        return std::to_string(static_cast<std::int32_t>(*v));
      }
      default: return fail("a header in an unknown format");
    }
  }

 private:
  Connection& c_;
  Clock::time_point deadline_;
};


// extra counts body bytes that are sent from elsewhere and are not in f.body; the announced length
// must include them or the peer would stop reading too early. The sum has to fit the 32-bit field.
// Optional headers are written only when set, and EndHeaders closes the list even when there are
// none.
Bytes encode_header(const Frame& f, std::size_t extra = 0) {
  Bytes b = {'.', 'N', 'E', 'T', 1, 0};
  put16(b, f.operation);
  put16(b, 0);  // content length given
  put32(b, static_cast<std::uint32_t>(f.body.size() + extra));
  if (f.status_code) {
    put16(b, StatusCode);
    b.push_back(UInt16);
    put16(b, *f.status_code);
  }
  if (f.status_phrase) put_string_header(b, StatusPhrase, *f.status_phrase);
  if (f.request_uri) put_string_header(b, RequestUri, *f.request_uri);
  if (f.content_type) put_string_header(b, ContentType, *f.content_type);
  put16(b, EndHeaders);
  return b;
}

}  // namespace

Bytes encode_frame(const Frame& f) {
  Bytes b = encode_header(f);
  b.insert(b.end(), f.body.begin(), f.body.end());
  return b;
}

Result<void> write_frame(Connection& c, const Frame& frame, Clock::time_point deadline) {
  // A large body goes out as it is rather than copied behind the header, which waits for it
  // so that the peer does not wake for the header alone.
  if (frame.body.size() < 65536) return c.write_all(encode_frame(frame), deadline);
  if (auto r = c.write_all(encode_header(frame), deadline, true); !r) return r;
  return c.write_all(frame.body, deadline);
}

// gap must not exceed the size of frame.body. With a body of 300 bytes, gap 280 and length 100000,
// the header announces 100300 bytes; 280 bytes go out with it, then the file's, then the last 20.
Result<void> write_frame_with_file(Connection& c, const Frame& frame, std::size_t gap, FileHandle file,
                                   std::int64_t offset, std::size_t length, Clock::time_point deadline) {
  std::span<const std::uint8_t> body(frame.body);
  Bytes head = encode_header(frame, length);
  head.insert(head.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(gap));
  // The end of the file's bytes would otherwise go out at once, and the suffix in a packet
  // of its own after them.
  c.cork(true);
  auto sent = c.write_all(head, deadline, true);
  if (sent) sent = c.send_file(file, offset, length, deadline);
  if (sent) sent = c.write_all(body.subspan(gap), deadline);
  // Each step above runs only if the one before succeeded, but none returns early, so the cork is
  // released after a failure too.
  c.cork(false);
  return sent;
}

Result<Frame> read_frame(Connection& c, std::size_t max_body, Clock::time_point deadline) {
  Frame f;
  if (auto r = read_frame_into(c, f, max_body, deadline); !r) return std::unexpected(r.error());
  return f;
}

// After a failure f may be partly overwritten and holds no usable frame.
Result<void> read_frame_into(Connection& c, Frame& f, std::size_t max_body, Clock::time_point deadline) {
  auto length = read_frame_head(c, f, max_body, deadline);
  if (!length) return std::unexpected(length.error());
  return read_frame_body(c, f, *length, deadline);
}

Result<std::size_t> read_frame_head(Connection& c, Frame& f, std::size_t max_body, Clock::time_point deadline) {
  In in(c, deadline);
  // The frame may be reused, and a header absent from this message must not keep the last one's
  // value. The body is left alone so that its storage can be reused.
  f.request_uri.reset();
  f.content_type.reset();
  f.status_code.reset();
  f.status_phrase.reset();
  std::uint8_t preamble[6];
  if (auto r = c.read_exact(std::span(preamble, 6), deadline); !r) return std::unexpected(r.error());
  if (preamble[0] != '.' || preamble[1] != 'N' || preamble[2] != 'E' || preamble[3] != 'T')
    return fail("not a remoting frame");
  // Only the major version is checked; the minor one in preamble[5] is accepted whatever it is.
  if (preamble[4] != 1) return fail("unsupported remoting protocol version");
  auto op = in.le(2);
  if (!op) return std::unexpected(op.error());
  f.operation = static_cast<std::uint16_t>(*op);
  auto distribution = in.le(2);
  if (!distribution) return std::unexpected(distribution.error());
  if (*distribution != 0) return fail("chunked remoting content is not supported");
  auto length = in.le(4);
  if (!length) return std::unexpected(length.error());
  // Refused before any header or body byte is read, so the connection is then left in the middle
  // of a message.
  if (*length > max_body) return fail("a remoting message of " + std::to_string(*length) + " bytes is too large");
  for (int count = 0;; ++count) {
    if (count > kMaxHeaders) return fail("too many remoting headers");
    auto token = in.le(2);
    if (!token) return std::unexpected(token.error());
    if (*token == EndHeaders) break;
    // A custom header is two counted strings without a format byte, so value() would misread it.
    // Both are read to reach the next token and then dropped.
    if (*token == Custom) {
      auto name = in.counted_string();
      if (!name) return std::unexpected(name.error());
      auto value = in.counted_string();
      if (!value) return std::unexpected(value.error());
      continue;
    }
    if (*token > ContentType) return fail("an unknown remoting header " + std::to_string(*token));
    auto value = in.value();
    if (!value) return std::unexpected(value.error());
    switch (*token) {
      // value() gives numbers as text, so a status code parses alike whether it came as a number
      // or as a string.
      case StatusCode: f.status_code = static_cast<std::uint16_t>(std::strtoul(value->c_str(), nullptr, 10)); break;
      case StatusPhrase: f.status_phrase = *value; break;
      case RequestUri: f.request_uri = *value; break;
      case ContentType: f.content_type = *value; break;
      // CloseConnection ends up here: its value has been read off the connection but is not kept.
      default: break;
    }
  }
  return std::size_t{*length};
}

Result<void> read_frame_body(Connection& c, Frame& f, std::size_t total, Clock::time_point deadline) {
  // The body's storage from the last frame is overwritten, not cleared first: growing a vector
  // fills the new part with zeros, which a reply of the same size as the last need not pay.
  std::size_t have = 0;
  while (have < total) {
    // At most 1 MiB is added per step, after the previous step has arrived: a new body of 2.5 MiB
    // grows to 1, 2 and then 2.5 MiB.
    std::size_t step = std::min<std::size_t>(total - have, 1 << 20);
    if (f.body.size() < have + step) f.body.resize(have + step);
    if (auto r = c.read_exact(std::span(f.body.data() + have, step), deadline); !r) return std::unexpected(r.error());
    have += step;
  }
  // Cuts off what a longer earlier body left behind; for a total of zero this is the only step.
  f.body.resize(total);
  return {};
}

}  // namespace corvane::remoting
