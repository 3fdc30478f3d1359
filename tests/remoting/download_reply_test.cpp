// The two shortcuts of chunked downloads: the client finds the returned byte array in the
// first bytes of a DownloadFile reply, which decides whether the rest may go straight into a
// file; the server decodes a chunk request only where it differs from the one before.
#include <gtest/gtest.h>

#include "fixture_service.h"
#include "remoting/contract.h"
#include "remoting/download_reply.h"
#include "remoting/messages.h"
#include "remoting/server.h"

namespace corvane::remoting {
namespace {

Bytes download_request(const std::string& name, std::int64_t start, std::int64_t length) {
  Graph g;
  Value file = add_file_information(g, {name, std::nullopt, {}});
  OutgoingCall call{"DownloadFile", "KESTA.Library.AutoUpdates.IUpdateService, KESTA.Library.AutoUpdates",
                    {std::string("S"), file, make_int64(start), make_int64(length)}, {}};
  return encode_call(g, call);
}

// The reply body the server gives for a ranged DownloadFile of the fixture's file.
Bytes download_reply(std::int64_t start, std::int64_t length) {
  testing::FixtureService service;
  std::string summary;
  return dispatch_request(service, "tcp://127.0.0.1:1/AutoUpdate.rem", download_request("a.bin", start, length),
                          summary);
}

TEST(DownloadReply, FindsTheReturnedArrayOnlyWhereTheFirstBytesProveIt) {
  Bytes body = download_reply(0, 131072);
  auto reference = decode_return(body, true);
  ASSERT_TRUE(reference) << reference.error();
  auto bytes = view_bytes(reference->stream.graph, reference->value);
  ASSERT_TRUE(bytes && *bytes);
  std::size_t at = static_cast<std::size_t>((*bytes)->data() - body.data());
  ASSERT_EQ((*bytes)->size(), 131072u);

  Bytes copy = body;
  auto place = locate_payload(copy, kReplyPrefix);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->at, at);
  EXPECT_EQ(place->length, 131072u);
  EXPECT_EQ(copy, body) << "the byte borrowed for the check is put back";

  // The array's header not yet known, or all of it known already: nothing to move.
  EXPECT_FALSE(locate_payload(copy, at - 1));
  Bytes small = download_reply(0, 100);
  EXPECT_FALSE(locate_payload(small, small.size()));
  // A length that does not fit the body, or a body that goes on long after the array.
  Bytes longer = body;
  longer[at - 5] += 1;
  EXPECT_FALSE(locate_payload(longer, kReplyPrefix));
  Bytes trailing = body;
  trailing.resize(body.size() + kReplyPrefix + 1);
  EXPECT_FALSE(locate_payload(trailing, kReplyPrefix));
}

TEST(CallCache, DecodesAChunkRequestOnceAndThenOnlyItsStartIndex) {
  CallCache cache;
  std::size_t decoded = 0;
  std::optional<IncomingCall> fresh;
  // As the server uses it: a request the cache cannot answer is decoded and shown to it.
  auto decode = [&](const Bytes& body) -> const IncomingCall* {
    if (const IncomingCall* hit = cache.reuse(body)) return hit;
    ++decoded;
    auto c = decode_call(body);
    if (!c) return nullptr;
    cache.remember(body, fresh.emplace(std::move(*c)));
    return &*fresh;
  };
  struct Case {
    std::string name;
    std::int64_t start, length;
    std::size_t decoded;  // full decodes after this request
  };
  const Case cases[] = {
      {"a.bin", 0, 131072, 1},      {"a.bin", 131072, 131072, 1}, {"a.bin", -1, 131072, 1},
      {"b.bin", 131072, 131072, 2}, {"b.bin", 262144, 131072, 2}, {"b.bin", 262144, 65536, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + " " + std::to_string(k.start) + "+" + std::to_string(k.length));
    Bytes body = download_request(k.name, k.start, k.length);
    const IncomingCall* c = decode(body);
    ASSERT_NE(c, nullptr);
    auto reference = decode_call(body);
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ(c->method_name, reference->method_name);
    ASSERT_EQ(c->args.size(), 4u);
    EXPECT_EQ(c->stream.graph.string(c->args[0]), reference->stream.graph.string(reference->args[0]));
    auto file = read_file_information(c->stream.graph, c->args[1]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->relative_path, k.name);
    EXPECT_EQ(as_integer(c->args[2]), k.start);
    EXPECT_EQ(as_integer(c->args[3]), k.length);
    EXPECT_EQ(decoded, k.decoded);
  }
  // Another call in between is decoded as it is and makes the cache forget.
  Graph g;
  OutgoingCall ping{"Ping", "KESTA.Library.AutoUpdates.IUpdateService, KESTA.Library.AutoUpdates",
                    {add_bytes(g, {1, 2})}, {}};
  const IncomingCall* p = decode(encode_call(g, ping));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->method_name, "Ping");
  EXPECT_EQ(cache.reuse(download_request("b.bin", 0, 65536)), nullptr);
  // A request of the same size that differs anywhere else is not taken for the last one.
  ASSERT_NE(decode(download_request("b.bin", 0, 65536)), nullptr);
  EXPECT_EQ(cache.reuse(download_request("c.bin", 0, 65536)), nullptr);
  EXPECT_NE(cache.reuse(download_request("b.bin", 65536, 65536)), nullptr);
}

}  // namespace
}  // namespace corvane::remoting
