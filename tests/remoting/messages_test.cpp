#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "remoting/connection.h"
#include "remoting/frame.h"
#include "remoting/messages.h"
#include "remoting/remoting.h"
#include "support.h"

namespace corvane::remoting {
namespace {

using namespace testing;

// Message bodies a stock .NET TcpChannel peer sent for the fixture's calls (golden/*.hex).
Bytes golden(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/remoting/golden/" + name + ".hex");
  std::string text, line;
  while (std::getline(in, line)) text += line;
  EXPECT_FALSE(text.empty()) << name;
  return unhex(text);
}

// Plays the service: answers each request with a canned reply and keeps the requests.
class RecordingService {
 public:
  explicit RecordingService(std::vector<Bytes> replies) {
    listener_ = std::move(*Listener::bind("127.0.0.1", 0));
    thread_ = std::thread([this, replies = std::move(replies)] {
      auto c = listener_->accept();
      if (!c || !*c) return;
      for (const Bytes& body : replies) {
        auto request = read_frame(**c, 1 << 20, Clock::now() + std::chrono::seconds(10));
        if (!request) return;
        requests.push_back(std::move(*request));
        Frame reply;
        reply.operation = operation::Reply;
        reply.body = body;
        if (!write_frame(**c, reply, Clock::now() + std::chrono::seconds(10))) return;
      }
    });
  }
  ~RecordingService() { finish(); }
  void finish() {
    listener_->close();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(listener_->port()) + "/AutoUpdate.rem"; }
  std::vector<Frame> requests;

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

// Our proxy sends byte for byte what the stock client sends for the same calls (method
// signatures for overloads, arguments inline or in an array, the type names), and reads the
// stock service's replies.
TEST(Messages, ProxyRequestsMatchTheStockClient) {
  auto service = std::make_unique<RecordingService>(std::vector<Bytes>{
      golden("return_string"), golden("return_bytes"), golden("return_instructions"), golden("return_null_4"),
      golden("return_void_1")});
  auto proxy = connect_update_service(service->url(), {});
  ASSERT_TRUE(proxy) << proxy.error();
  auto& s = **proxy;
  EXPECT_EQ(s.OpenSession("bad", std::string("x")).value_or("?"), "s1:tok");
  EXPECT_EQ(s.Ping({0, 1, 2, 255}).value_or(Bytes{}), (Bytes{0, 1, 2, 255}));
  auto list = s.CheckForUpdates("S", sample_files(), true);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[1].command, updates::AutoUpdateCommands::Download);
  EXPECT_EQ((*list)[1].file_info->relative_path, sample_files()[1].relative_path);
  EXPECT_EQ((*list)[2].run_arguments, "two:S");
  auto none = s.DownloadFile("S", {"a.bin", std::nullopt, {0, updates::DotNetDateTime::Kind::Unspecified}}, 131072, 131072);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(s.CloseSession("S"));
  proxy->reset();
  service->finish();
  const char* expected[] = {"call_open_session_2", "call_ping", "call_check_for_updates_3", "call_download_file_4",
                            "call_close_session"};
  ASSERT_EQ(service->requests.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(hex(service->requests[i].body), hex(golden(expected[i]))) << expected[i];
    EXPECT_EQ(service->requests[i].request_uri, service->url());
    EXPECT_EQ(service->requests[i].content_type, "application/octet-stream");
  }
}

// The stock client's request frame for the first call, headers and all.
TEST(Messages, FramesMatchTheStockChannel) {
  Frame f;
  f.request_uri = "tcp://127.0.0.1:47111/AutoUpdate.rem";
  f.content_type = "application/octet-stream";
  f.body.assign(392, 0);
  Bytes b = encode_frame(f);
  b.resize(b.size() - 392);
  EXPECT_EQ(hex(b),
            "2e4e45540100000000008801000004000101240000007463703a2f2f3132372e302e302e313a34373131312f41"
            "75746f5570646174652e72656d06000101180000006170706c69636174696f6e2f6f637465742d73747265616d0000");
  Frame reply;
  reply.operation = operation::Reply;
  reply.body.assign(0x3c0, 0);
  b = encode_frame(reply);
  b.resize(b.size() - 0x3c0);
  EXPECT_EQ(hex(b), "2e4e4554010002000000c00300000000");
}

// Headers a peer may add are read or skipped: a custom header, a status phrase, the
// close-connection flag, and a request address in UTF-16.
TEST(Messages, FramesWithOtherHeaders) {
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  auto client = connect_tcp("127.0.0.1", (*listener)->port(), deadline);
  auto server = (*listener)->accept();
  ASSERT_TRUE(client && server && *server);
  Bytes frame = unhex(
      "2e4e4554" "0100" "0000" "0000" "03000000"
      "0100" "0104000000" "6e616d65" "0105000000" "76616c7565"   // custom: name = value
      "0300" "01" "0102000000" "4f4b"                             // status phrase "OK"
      "0500" "00"                                                 // close connection
      "0400" "01" "000c000000" "2f0041007500e900" "3dd800de"   // "/Au\u00e9\U0001F600" in UTF-16
      "0000"
      "616263");
  ASSERT_TRUE((*client)->write_all(frame, deadline));
  auto f = read_frame(**server, 1000, deadline);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->status_phrase, "OK");
  EXPECT_EQ(f->request_uri, "/Au\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(f->body, (Bytes{'a', 'b', 'c'}));
  // A header kind that does not exist cannot be skipped: the frame is refused.
  ASSERT_TRUE((*client)->write_all(unhex("2e4e4554010000000000000000000900000000"), deadline));
  EXPECT_FALSE(read_frame(**server, 1000, deadline));
}

// The service side answers as the stock service does: a string inline, objects in the call
// array, null and void as no value, and one null per parameter.
TEST(Messages, ReturnsMatchTheStockService) {
  Graph g;
  EXPECT_EQ(hex(encode_return_value(g, std::string("s1:tok"), 1)), hex(golden("return_string")));
  Graph b;
  Value bytes = add_bytes(b, Bytes{0, 1, 2, 255});
  EXPECT_EQ(hex(encode_return_value(b, bytes, 1)), hex(golden("return_bytes")));
  updates::UpdateInstructionCollection list;
  int i = 0;
  for (const auto& f : sample_files()) list.push_back({static_cast<updates::AutoUpdateCommands>(i++), f, "two:S"});
  list.push_back({updates::AutoUpdateCommands::Exit, std::nullopt, std::nullopt});
  Graph l;
  Value root = add_update_instruction_collection(l, list);
  EXPECT_EQ(hex(encode_return_value(l, root, 2)), hex(golden("return_instructions")));
  EXPECT_EQ(hex(encode_return_value(Graph{}, Null{}, 4)), hex(golden("return_null_4")));
  EXPECT_EQ(hex(encode_return_void(1)), hex(golden("return_void_1")));
}

// A byte[] return is read the same whether its bytes are copied out of the message or left
// where they are; left, they point into the message, and writing the graph again gives it back.
TEST(Messages, ByteArrayReturnReadsCopiedOrBorrowed) {
  const Bytes message = golden("return_bytes");
  for (bool borrow : {false, true}) {
    auto r = decode_return(message, borrow);
    ASSERT_TRUE(r) << r.error();
    auto view = view_bytes(r->stream.graph, r->value);
    ASSERT_TRUE(view && *view) << borrow;
    EXPECT_EQ(Bytes((*view)->begin(), (*view)->end()), (Bytes{0, 1, 2, 255})) << borrow;
    EXPECT_EQ((*view)->data() >= message.data() && (*view)->data() < message.data() + message.size(), borrow);
    auto copied = take_bytes(r->stream.graph, r->value);
    ASSERT_TRUE(copied && *copied);
    EXPECT_EQ(**copied, (Bytes{0, 1, 2, 255})) << borrow;
  }
  auto borrowed = decode_return(message, true);
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(hex(encode_return_value(borrowed->stream.graph, borrowed->value, 1)), hex(message));
}

// Our exception form (the stock service adds a stack trace; ours carries none), pinned, and
// read back as the client sees it.
TEST(Messages, ExceptionForm) {
  Bytes b = encode_exception({"System.UnauthorizedAccessException", "Access to the requested file is denied."});
  EXPECT_EQ(hex(b), hex(golden("return_exception")));
  auto r = decode_return(b);
  ASSERT_TRUE(r && r->exception);
  EXPECT_EQ(r->exception->class_name, "System.UnauthorizedAccessException");
  EXPECT_EQ(r->exception->message, "Access to the requested file is denied.");
}

}  // namespace
}  // namespace corvane::remoting
