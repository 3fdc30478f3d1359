// Finding the returned byte array in the first bytes of a DownloadFile reply, which decides
// whether the rest of the reply may go straight into a file.
#include <gtest/gtest.h>

#include "fixture_service.h"
#include "remoting/contract.h"
#include "remoting/download_reply.h"
#include "remoting/messages.h"
#include "remoting/server.h"

namespace corvane::remoting {
namespace {

// The reply body the server gives for a ranged DownloadFile of the fixture's file.
Bytes download_reply(std::int64_t start, std::int64_t length) {
  Graph g;
  Value file = add_file_information(g, {"a.bin", std::nullopt, {}});
  OutgoingCall call{"DownloadFile", "KESTA.Library.AutoUpdates.IUpdateService, KESTA.Library.AutoUpdates",
                    {std::string("S"), file, make_int64(start), make_int64(length)}, {}};
  testing::FixtureService service;
  std::string summary;
  return dispatch_request(service, "tcp://127.0.0.1:1/AutoUpdate.rem", encode_call(g, call), summary);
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

}  // namespace
}  // namespace corvane::remoting
