/*
 * Reads a reply body in up to three parts: a prefix into memory, the returned array's elements
 * into the sink's file, and the tail into memory. locate_payload decides from the prefix alone
 * whether the body has the shape that allows this. Whenever it does not, or the connection or sink
 * cannot take part, the rest is read into body and the result is a success without a place.
 */
#include "remoting/download_reply.h"

#include "remoting/contract.h"
#include "remoting/messages.h"

namespace corvane::remoting {

namespace {

constexpr std::uint8_t kArraySinglePrimitive = 15, kMessageEnd = 11;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Fills out from the file at offset from, looping because a read may be short; a read of zero
// bytes means the file ended early and counts as failure.
bool read_back(FileHandle file, std::span<std::uint8_t> out, std::int64_t from) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_file_at(file, out.subspan(done), from + static_cast<std::int64_t>(done));
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

}  // namespace

std::optional<PayloadPlace> locate_payload(std::span<std::uint8_t> body, std::size_t known) {
  const std::size_t total = body.size();
  for (std::size_t k = 0; k + 10 <= known; ++k) {
    // ArraySinglePrimitive: record type, object id, length, primitive type Byte (2).
    if (body[k] != kArraySinglePrimitive || body[k + 9] != static_cast<std::uint8_t>(PrimitiveType::Byte)) continue;
    std::size_t length = le32(&body[k + 5]);
    std::size_t at = k + 10;
    // Skips arrays that have fully arrived, leave no byte for the message end, or have a long
    // tail. With 512 known bytes and a match at k = 100, at is 110; a length of 100000 needs a
    // total from 100111 to 100622.
    if (at + length <= known || at + length >= total || total - (at + length) > kReplyPrefix) continue;
    std::uint8_t saved = body[at + length];
    body[at + length] = kMessageEnd;
    auto ret = decode_return(body.first(at + length + 1), true);
    body[at + length] = saved;
    if (!ret || ret->exception) continue;
    // With borrowed arrays the view points into body, so equal addresses prove that this record is
    // the returned value, not a chance match of bytes.
    auto bytes = view_bytes(ret->stream.graph, ret->value);
    if (bytes && *bytes && (*bytes)->data() == body.data() + at && (*bytes)->size() == length)
      return PayloadPlace{at, length};
  }
  return std::nullopt;
}

Result<std::optional<PayloadPlace>> read_download_reply(Connection& c, std::span<std::uint8_t> body,
                                                        updates::IUpdateService::ByteSink& sink,
                                                        std::size_t& taken,
                                                        const std::function<Result<void>(std::size_t)>& found,
                                                        Clock::time_point deadline) {
  taken = 0;
  std::size_t known = std::min(body.size(), kReplyPrefix);
  if (auto r = c.read_exact(body.first(known), deadline); !r) return std::unexpected(r.error());
  auto rest_into_memory = [&]() -> Result<std::optional<PayloadPlace>> {
    if (auto r = c.read_exact(body.subspan(known), deadline); !r) return std::unexpected(r.error());
    return std::optional<PayloadPlace>{};
  };
  if (body.size() < kDirectReplyMinimum || !c.splices()) return rest_into_memory();
  auto place = locate_payload(body, known);
  if (!place) return rest_into_memory();
  if (auto r = found(place->length); !r) return std::unexpected(r.error());
  FileHandle file = sink.direct_file(place->length);
  if (!file) return rest_into_memory();

  auto payload = body.subspan(place->at, place->length);
  std::size_t payload_end = place->at + place->length;
  std::size_t to_file = 0;
  auto moved = c.move_to_file(file, payload, known - place->at, to_file, deadline);
  // Reported before moved is checked, so that sink and taken also agree on the count after a
  // failed move.
  sink.appended_directly(to_file);
  taken = to_file;
  if (!moved) return std::unexpected(moved.error());
  if (to_file < payload.size()) {
    // The file took no more: what it took is read back, and the sink gets it all from memory.
    auto end = file_position(file);
    if (!end || !read_back(file, payload.first(to_file), *end - static_cast<std::int64_t>(to_file)))
      return fail("the received bytes could not be read back from the download's file");
    sink.take_back(taken);
    taken = 0;
    place.reset();
  }
  // The array reaches beyond the prefix, so no byte of the tail has been read yet.
  if (auto r = c.read_exact(body.subspan(payload_end), deadline); !r) return std::unexpected(r.error());
  return place;
}

}  // namespace corvane::remoting
