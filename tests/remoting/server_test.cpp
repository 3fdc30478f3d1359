#include "remoting/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/text.h"
#include "fixture_service.h"
#include "mono_peer.h"
#include "remoting/connection.h"
#include "remoting/contract.h"
#include "remoting/frame.h"
#include "remoting/messages.h"
#include "remoting/remoting.h"
#include "support.h"
#include "support/tcp_listener.h"
#include "support/test_basics.h"

namespace corvane::remoting {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(m);
      lines.push_back(l);
    };
  }
  std::string all() {
    std::lock_guard lock(m);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
};

std::string url(const char* scheme, const char* host, int port) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/AutoUpdate.rem";
}

#ifdef CORVANE_MONO
// A stock .NET client prints the same lines against our server as it does against a stock
// server (those lines were taken from a run of MonoClient.exe against MonoServer.exe).
TEST(MonoInterop, StockClientAgainstOurServer) {
  FixtureService service;
  LogLines log;
  ServerOptions o;
  o.log = log.sink();
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server) << server.error();
  auto [lines, code] = run_mono_client({"call", url("tcp", "127.0.0.1", (*server)->port())});
  const std::vector<std::string> expected = {
      "open1 s1:tok",
      "open2 s2:tok:0a1b2c3d-0000-4000-8000-123456789abc",
      "open2null s2:tok:<null>",
      "openbad threw System.ApplicationException: Invalid installation token.",
      "ping 4:000102ff:1278",
      "pingempty 0::0",
      "check2 count 4",
      "  None|Corvane.exe|1.2.3.4|638400000000000000|Utc|two:S",
      "  Download|data\\caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.dic|<null>|630000000000000000|Utc|two:S",
      "  Delete|Local.config||1|Unspecified|two:S",
      "  Exit|<null>|<null>",
      "check3 count 4",
      "  None|Corvane.exe|1.2.3.4|638400000000000000|Utc|full:S",
      "  Download|data\\caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.dic|<null>|630000000000000000|Utc|full:S",
      "  Delete|Local.config||1|Unspecified|full:S",
      "  Exit|<null>|<null>",
      "checkempty count 1",
      "  Exit|<null>|<null>",
      "dl2 300000:0001020304050607:656159804",
      "dl4 131072:3233343536373839:295759896",
      "dl4end 37856:6465666768696a6b:955746840",
      "dlmissing <null>",
      "dldenied threw System.UnauthorizedAccessException: Access to the requested file is denied.",
      "close ok",
      "closebad threw System.InvalidOperationException: Unknown session.",
  };
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines, expected);
  (*server)->stop();
  // One line per request, naming the overload, never the token.
  std::string text = log.all();
  EXPECT_NE(text.find("OpenSession/2 ok"), std::string::npos) << text;
  EXPECT_NE(text.find("DownloadFile/4 ok"), std::string::npos) << text;
  EXPECT_NE(text.find("CloseSession failed: System.InvalidOperationException: Unknown session."), std::string::npos) << text;
  for (std::size_t at; (at = text.find("token")) != std::string::npos;) text.erase(at, 5);
  EXPECT_EQ(text.find("tok"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), service.calls.load());
}
#endif

// A CA and a server certificate for localhost and 127.0.0.1 signed by it; a second one in
// the same test is another CA.
class TestCa {
 public:
  TestCa() {
#ifdef CORVANE_MADE_TEST_CAS
    // Made by the build (this system has no shell to run the script with): copies of two.
    std::filesystem::copy(std::filesystem::path(CORVANE_MADE_TEST_CAS) / std::to_string(made_++ % 2),
                          dir_.path());
#else
    ChildOptions o;
    o.program = "/bin/sh";
    o.arguments = {std::string(CORVANE_SOURCE_DIR) + "/tests/support/make_test_ca.sh", dir_.path().string()};
    auto r = run_and_wait(o);
    EXPECT_TRUE(r && *r == 0);
#endif
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
#ifdef CORVANE_MADE_TEST_CAS
  static inline int made_ = 0;
#endif
  test::TempDir dir_;
};

TEST(Tls, VerifiesTheServiceCertificateAndHostName) {
  TestCa ca, other;
  FixtureService service;
  LogLines log;
  ServerOptions o;
  o.tls_port = 0;
  o.cert_file = ca.file("server.pem");
  o.key_file = ca.file("server.key");
  o.log = log.sink();
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server) << server.error();
  int port = *(*server)->tls_port();

  for (const char* host : {"localhost", "127.0.0.1"}) {
    RemotingOptions trusted;
    trusted.ca_file = ca.file("ca.pem");
    auto proxy = connect_update_service(url("gtcp", host, port), trusted);
    ASSERT_TRUE(proxy) << host << ": " << proxy.error();
    EXPECT_EQ((*proxy)->OpenSession("secret", std::nullopt).value_or("?"), "s2:secret:<null>");
  }

  // The system store stands in through SSL_CERT_FILE, as for the helper in the field.
  auto by_env = [&] {
    test::ScopedEnv trust("SSL_CERT_FILE", ca.file("ca.pem"));
    return connect_update_service(url("gtcp", "127.0.0.1", port), {});
  }();
  ASSERT_TRUE(by_env) << by_env.error();
  EXPECT_TRUE((*by_env)->OpenSession("secret"));

  RemotingOptions wrong_ca;
  wrong_ca.ca_file = other.file("ca.pem");
  auto refused = connect_update_service(url("gtcp", "127.0.0.1", port), wrong_ca);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();

  // A plain client on the TLS port gets no answer it could take for a reply.
  RemotingOptions quick;
  quick.reply_timeout = std::chrono::milliseconds(2000);
  auto plain = connect_update_service(url("tcp", "127.0.0.1", port), quick);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->OpenSession("secret"));
  (*server)->stop();
  EXPECT_EQ(log.all().find("secret"), std::string::npos);
}

TEST(Tls, RefusesACertificateForAnotherHost) {
  test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
#ifdef CORVANE_MADE_TEST_CAS
  std::filesystem::copy(std::filesystem::path(CORVANE_MADE_TEST_CAS) / "elsewhere", dir);
#else
  ChildOptions o;
  o.program = "openssl";
  o.arguments = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", (dir / "k.pem").string(), "-out", (dir / "c.pem").string(), "-days", "2",
                 "-subj", "/CN=elsewhere.invalid", "-addext", "subjectAltName=DNS:elsewhere.invalid"};
  o.discard_output = true;
  auto made = run_and_wait(o);
  ASSERT_TRUE(made && *made == 0);
#endif
  FixtureService service;
  ServerOptions so;
  so.tls_port = 0;
  so.cert_file = (dir / "c.pem").string();
  so.key_file = (dir / "k.pem").string();
  auto server = UpdateServiceServer::start(service, so);
  ASSERT_TRUE(server) << server.error();
  RemotingOptions ro;
  ro.ca_file = (dir / "c.pem").string();  // trusted, but named for another host
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto r = connect_update_service(url("gtcp", host, *(*server)->tls_port()), ro);
    ASSERT_FALSE(r) << host;
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  }
}

TEST(Client, ServiceUrls) {
  const std::tuple<const char*, bool, const char*, int, const char*> good[] = {
      {"tcp://127.0.0.1:4902/AutoUpdate.rem", false, "127.0.0.1", 4902, "AutoUpdate.rem"},
      {"GTCP://Update.Example:1/AutoUpdate.rem", true, "Update.Example", 1, "AutoUpdate.rem"},
      {"gtcp://[::1]:65535/AutoUpdate.rem", true, "::1", 65535, "AutoUpdate.rem"},
  };
  for (const auto& [text, tls, host, port, path] : good) {
    auto u = parse_service_url(text);
    ASSERT_TRUE(u) << text << ": " << u.error();
    EXPECT_EQ(u->tls, tls);
    EXPECT_EQ(u->host, host);
    EXPECT_EQ(u->port, port);
    EXPECT_EQ(u->path, path);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"http://localhost:80/AutoUpdate.rem", "\"http\""},
      {"ipc://x:1/AutoUpdate.rem", "\"ipc\""},
      {"tcp://localhost/AutoUpdate.rem", "port"},
      {"tcp://localhost:0/AutoUpdate.rem", "port"},
      {"tcp://localhost:70000/AutoUpdate.rem", "port"},
      {"tcp://:5/AutoUpdate.rem", "host"},
      {"localhost:4902", "address"},
  };
  for (const auto& [text, needle] : bad) {
    auto u = connect_update_service(text, {});
    ASSERT_FALSE(u) << text;
    EXPECT_NE(u.error().find(needle), std::string::npos) << text << ": " << u.error();
  }
}

// A service that accepts the connection and never answers: the call ends with the time-out
// message, and the next call connects afresh.
TEST(Client, GivesUpOnASilentServiceAndReconnects) {
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::vector<std::unique_ptr<Connection>> held;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*listener)->accept();
      if (!c || !*c) return;
      held.push_back(std::move(*c));
    }
  });
  RemotingOptions o;
  o.reply_timeout = std::chrono::milliseconds(300);
  auto proxy = connect_update_service(url("tcp", "127.0.0.1", (*listener)->port()), o);
  ASSERT_TRUE(proxy);
  for (int i = 0; i < 2; ++i) {
    auto r = (*proxy)->OpenSession("t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No reply from the update service within 0.3 seconds.");
  }
  (*listener)->close();
  acceptor.join();
  EXPECT_EQ(held.size(), 2u);

  auto refused = connect_update_service(url("tcp", "127.0.0.1", (*listener)->port()), o);
  listener->reset();
  const int port = test::unused_port();
  auto none = connect_update_service(url("tcp", "127.0.0.1", port), o);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos) << none.error();
}

// The TLS handshake is part of making the connection: a service that accepts and never
// answers it is given up on at the connection's time-out, whatever the reply time-out. And a
// service that did not answer is not waited for once more just to close the session.
TEST(Client, TheHandshakeCountsWithinTheConnectionTimeOut) {
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::vector<std::unique_ptr<Connection>> held;
  std::mutex held_mutex;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*listener)->accept();
      if (!c || !*c) return;
      std::lock_guard lock(held_mutex);
      held.push_back(std::move(*c));
    }
  });
  RemotingOptions o;
  o.connect_timeout = std::chrono::milliseconds(300);
  o.reply_timeout = std::chrono::minutes(10);
  auto tls = connect_update_service(url("gtcp", "127.0.0.1", (*listener)->port()), o);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), "No connection to 127.0.0.1:" + std::to_string((*listener)->port()) +
                             " within 0.3 seconds.");

  o.reply_timeout = std::chrono::milliseconds(300);
  auto plain = connect_update_service(url("tcp", "127.0.0.1", (*listener)->port()), o);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->OpenSession("t", std::nullopt));
  EXPECT_FALSE((*plain)->CloseSession("s"));
  (*listener)->close();
  acceptor.join();
  EXPECT_EQ(held.size(), 2u) << "one connection for the handshake, one for the session";
}

// Garbage, truncated frames and hostile lengths close the offending connection; the service
// keeps serving everyone else, and a bad body inside a good frame is answered as an exception.
TEST(Server, SurvivesMalformedRequests) {
  FixtureService service;
  LogLines log;
  ServerOptions o;
  o.log = log.sink();
  // Long beside the client's pauses below, so a busy machine's late wake-ups cannot look like
  // an idle client.
  o.request_timeout = std::chrono::seconds(1);  // a frame that stops short is dropped soon
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server) << server.error();
  int port = (*server)->port();
  auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };

  Frame good;
  good.request_uri = url("tcp", "127.0.0.1", port);
  good.content_type = "application/octet-stream";
  Bytes valid = encode_frame(good);
  std::vector<Bytes> raw = {
      Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'},
      Bytes{'.', 'N', 'E', 'T', 1, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 0, 0},      // 2 GiB body
      Bytes{'.', 'N', 'E', 'T', 1, 0, 0, 0, 1, 0},                                    // chunked
      Bytes{'.', 'N', 'E', 'T', 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 1, 1, 0xff, 0xff, 0xff, 0x7f},  // huge header
      Bytes{'.', 'N', 'E', 'T', 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x33, 0x33},            // unknown header
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 15; ++i) {
    Bytes b = valid;
    b.push_back(0);
    for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    raw.push_back(b);
    Bytes noise(rng() % 300);
    for (auto& x : noise) x = static_cast<std::uint8_t>(rng());
    raw.push_back(noise);
  }
  for (const Bytes& b : raw) {
    auto c = connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), deadline());
    ASSERT_TRUE(c);
    (void)(*c)->write_all(b, deadline());
    // The server either closes the connection or answers; it never hangs or dies.
    auto reply = read_frame(**c, 1 << 20, Clock::now() + std::chrono::seconds(4));
    (void)reply;
  }

  // A valid frame whose body is no method call, then a wrong object name and an unknown
  // method: each answered with an exception, on one connection that stays usable.
  auto c = connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), deadline());
  ASSERT_TRUE(c);
  auto exchange = [&](Frame f) -> Result<IncomingReturn> {
    if (auto w = write_frame(**c, f, deadline()); !w) return std::unexpected(w.error());
    auto r = read_frame(**c, 1 << 20, deadline());
    if (!r) return std::unexpected(r.error());
    return decode_return(r->body);
  };
  Frame junk = good;
  junk.body = {0, 1, 2, 3};
  auto r1 = exchange(junk);
  ASSERT_TRUE(r1 && r1->exception) << (r1 ? "" : r1.error());
  EXPECT_NE(r1->exception->message.find("could not be read"), std::string::npos);

  Graph g;
  OutgoingCall call{"OpenSession", "KESTA.Library.AutoUpdates.IUpdateService, KESTA.Library.AutoUpdates", {std::string("t")}, {}};
  Frame other = good;
  other.request_uri = "tcp://127.0.0.1:1/Other.rem";
  other.body = encode_call(g, call);
  auto r2 = exchange(other);
  ASSERT_TRUE(r2 && r2->exception);
  EXPECT_NE(r2->exception->message.find("Requested Service not found"), std::string::npos);

  call.method_name = "Shutdown";
  Frame unknown = good;
  unknown.body = encode_call(g, call);
  auto r3 = exchange(unknown);
  ASSERT_TRUE(r3 && r3->exception);
  EXPECT_EQ(r3->exception->class_name, "System.MissingMethodException");

  auto proxy = connect_update_service(url("tcp", "127.0.0.1", port), {});
  ASSERT_TRUE(proxy);
  EXPECT_EQ((*proxy)->OpenSession("t").value_or("?"), "s1:t");
  (*server)->stop();
}

// What a client sends reaches the log only escaped, one line per request, and comes back in
// a message of bounded length.
TEST(Server, EscapesClientBytesInItsLogAndBoundsItsMessages) {
  FixtureService service;
  LogLines log;
  ServerOptions o;
  o.log = log.sink();
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server) << server.error();
  auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };
  auto c = connect_tcp("127.0.0.1", (*server)->port(), deadline());
  ASSERT_TRUE(c) << c.error();
  Graph g;
  OutgoingCall call{"OpenSession",
                    "KESTA.Library.AutoUpdates.IUpdateService, KESTA.Library.AutoUpdates",
                    {std::string("t")},
                    {}};
  Frame request;
  request.request_uri =
      "tcp://127.0.0.1:1/x\n2026-12-22T00:00:00Z 127.0.0.1:9 forged\r\x1b[2K\xff\xc3(" +
      std::string(40000, 'a') + "\xe6\x97\xa5";
  request.content_type = "application/octet-stream";
  request.body = encode_call(g, call);
  ASSERT_TRUE(write_frame(**c, request, deadline()));
  auto reply = read_frame(**c, 1 << 20, deadline());
  ASSERT_TRUE(reply) << reply.error();
  auto answer = decode_return(reply->body);
  ASSERT_TRUE(answer && answer->exception);
  const std::string& message = answer->exception->message;
  EXPECT_TRUE(message.starts_with("Requested Service not found: tcp://")) << message.substr(0, 100);
  EXPECT_LE(message.size(), kShownTextMaxBytes);
  EXPECT_TRUE(message.ends_with("\xE2\x80\xA6")) << message.substr(message.size() - 20);
  (*server)->stop();

  std::lock_guard lock(log.m);
  ASSERT_EQ(log.lines.size(), 1u) << log.all();
  const std::string& line = log.lines[0];
  EXPECT_TRUE(is_valid_utf8(line));
  EXPECT_LE(line.size(), kShownTextMaxBytes);
  for (char ch : line)
    EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a control character in the log";
  EXPECT_NE(line.find("x\\n2026-12-22T00:00:00Z 127.0.0.1:9 forged\\r\\x1b[2K\\xff\\xc3("),
            std::string::npos)
      << line.substr(0, 200);
}

// A service that hands out its files as slices: over plain TCP the server sends those bytes
// from the file, and the reply must be the very bytes the same answer from memory gives.
class SlicingService : public FixtureService {
 public:
  explicit SlicingService(std::filesystem::path file) : file_(std::move(file)) {
    auto all = FixtureService::DownloadFile("s", {"a.bin", std::nullopt, {}}, 0, kFileSize);
    test::write_file(file_, std::string_view(reinterpret_cast<const char*>((*all)->data()), (*all)->size()));
  }
  std::optional<updates::Remote<std::optional<FileSlice>>> DownloadFileSlice(
      const std::string&, const updates::FileInformation&, std::int64_t start, std::int64_t length) override {
    if (start >= kFileSize) return updates::Remote<std::optional<FileSlice>>{std::nullopt};
    return updates::Remote<std::optional<FileSlice>>{FileSlice{file_, start, std::min(length, kFileSize - start), {}}};
  }

 private:
  std::filesystem::path file_;
};

TEST(Server, SendsAFileSliceAsTheSameBytesAsFromMemory) {
  test::TempDir dir;
  SlicingService service(dir / "a.bin");
  auto server = UpdateServiceServer::start(service, {});
  ASSERT_TRUE(server) << server.error();
  auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };
  // One connection for every case, so a length that disagrees with the bytes sent breaks
  // the cases after it.
  auto c = connect_tcp("127.0.0.1", (*server)->port(), deadline());
  ASSERT_TRUE(c) << c.error();
  struct Case {
    std::int64_t start, length;
  };
  for (Case k : {Case{0, 131072}, Case{131072, 131072}, Case{262144, 131072}, Case{7, 1},
                 Case{100, 0}, Case{300000, 131072}}) {
    SCOPED_TRACE(std::to_string(k.start) + "+" + std::to_string(k.length));
    Graph g;
    Value file = add_file_information(g, {"a.bin", std::nullopt, {}});
    OutgoingCall call{"DownloadFile", "KESTA.Library.AutoUpdates.IUpdateService, KESTA.Library.AutoUpdates",
                      {std::string("s"), file, make_int64(k.start), make_int64(k.length)}, {}};
    Frame request;
    request.request_uri = url("tcp", "127.0.0.1", (*server)->port());
    request.content_type = "application/octet-stream";
    request.body = encode_call(g, call);
    std::string summary;
    FixtureService memory;
    Bytes expected = dispatch_request(memory, request.request_uri, request.body, summary);
    ASSERT_TRUE(write_frame(**c, request, deadline()));
    auto reply = read_frame(**c, 1 << 20, deadline());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(hex(reply->body), hex(expected));
  }
#ifdef _WIN32
  // The Windows transport sends no file slices: every request is answered from memory.
  EXPECT_EQ(service.calls.load(), 7);
#else
  EXPECT_EQ(service.calls.load(), 1) << "answered from memory, not from the file";
#endif
  (*server)->stop();
}

// Many clients at once, each with its own connection; stop() ends idle connections too.
TEST(Server, ServesManyClientsAtOnceAndStops) {
  FixtureService service;
  ServerOptions o;
  o.max_connections_per_address = 32;  // the clients all come from 127.0.0.1
  // Far beyond the test's time: stopping must end the idle connection, not wait it out.
  o.request_timeout = std::chrono::hours(1);
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server);
  std::string address = url("tcp", "127.0.0.1", (*server)->port());
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 24; ++i)
    clients.emplace_back([&, i] {
      auto p = connect_update_service(address, {});
      if (!p) return;
      auto s = (*p)->OpenSession("t" + std::to_string(i));
      auto d = (*p)->DownloadFile("s", {"f", std::nullopt, {}}, 1000 * i, 131072);
      if (s && *s == "s1:t" + std::to_string(i) && d && *d && (**d)[0] == static_cast<std::uint8_t>((1000 * i) % 251)) ++good;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 24);
  auto idle = connect_update_service(address, {});
  ASSERT_TRUE(idle);
  EXPECT_TRUE((*idle)->Ping({1}));
  (*server)->stop();
  auto after = (*idle)->Ping({1});
  EXPECT_FALSE(after);
}

// Hundreds of connections come and go, each thread having sent and received large messages
// (whose buffers it keeps for its next one): what a thread leaves behind is freed once, by it,
// and the heap stays sound for the threads that go on.
TEST(Server, ConnectionThreadsComeAndGoByTheHundred) {
  FixtureService service;
  ServerOptions o;
  o.max_connections_per_address = 64;
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server);
  const std::string address = url("tcp", "127.0.0.1", (*server)->port());
  constexpr int kRounds = 40, kClients = 32;
  std::atomic<int> good{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        auto p = connect_update_service(address, {});
        if (!p) return;
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
          const int start = 1000 * i + k;
          auto d = (*p)->DownloadFile("s", {"f", std::nullopt, {}}, start, 131072);
          ok = d && *d && (**d).size() == 131072 && (**d)[0] == static_cast<std::uint8_t>(start % 251);
        }
        if (ok) ++good;
      });
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(good.load(), kRounds * kClients);
  (*server)->stop();
}

// Connections beyond the bound are closed at once and logged; a slot frees when a client leaves.
TEST(Server, BoundsItsConnections) {
  FixtureService service;
  LogLines log;
  ServerOptions o;
  o.max_connections = 2;
  o.log = log.sink();
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server);
  std::string address = url("tcp", "127.0.0.1", (*server)->port());
  auto a = connect_update_service(address, {});
  auto b = connect_update_service(address, {});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->Ping({1}) && (*b)->Ping({2}));
  auto c = connect_update_service(address, {});
  ASSERT_TRUE(c);
  auto refused = (*c)->Ping({3});
  ASSERT_FALSE(refused);
  EXPECT_NE(log.all().find("refused: too many connections"), std::string::npos) << log.all();
  a->reset();
  // The slot is free once the server has seen the close; the next call reconnects.
  updates::Remote<updates::Bytes> again = std::unexpected(updates::RemoteError{});
  for (int i = 0; i < 100 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = (*c)->Ping({4});
  }
  EXPECT_TRUE(again) << again.error().message;
}

// The first bytes a balancer sends on a connection: a PROXY protocol v2 header for a TCP client
// at the address (4 or 16 bytes) and port, or for a connection of its own (LOCAL).
Bytes proxy_header(const Bytes& client, std::uint16_t port, bool local = false) {
  Bytes h = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  h.push_back(local ? 0x20 : 0x21);
  h.push_back(client.size() == 4 ? 0x11 : 0x21);
  Bytes rest = client;
  rest.insert(rest.end(), client.size(), 1);  // the balancer's own address
  rest.insert(rest.end(), {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0x12, 0x34});
  rest.insert(rest.end(), {0x04, 0x00, 0x01, 0x00});  // an extension (NOOP) to skip
  h.push_back(static_cast<std::uint8_t>(rest.size() >> 8));
  h.push_back(static_cast<std::uint8_t>(rest.size()));
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

Bytes ping_request(int port) {
  Graph g;
  Value v = add_bytes(g, Bytes{7});
  Frame f;
  f.request_uri = url("tcp", "127.0.0.1", port);
  f.content_type = "application/octet-stream";
  f.body = encode_call(g, OutgoingCall{"Ping", std::string(kServiceInterface), {v}, {}});
  return encode_frame(f);
}

// Behind a balancer the service counts connections per client that the balancer's header
// names; a connection without the header, or with one cut short, is closed unanswered (the
// helpers' tests through HAProxy show TLS after the header). A service not told of a balancer takes no address from a
// client that sends such a header.
TEST(Server, TakesTheClientAddressFromTheBalancersHeader) {
  FixtureService service;
  LogLines log;
  ServerOptions o;
  o.proxy_protocol = true;
  o.max_connections_per_address = 2;
  o.request_timeout = std::chrono::seconds(2);  // for the header cut short
  o.log = log.sink();
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server) << server.error();
  const int port = (*server)->port();
  auto deadline = [] { return Clock::now() + std::chrono::seconds(20); };
  std::vector<std::unique_ptr<Connection>> open;
  // Sends the bytes on a new connection and gives the answer: "pong", the exception's message,
  // or "closed".
  auto call = [&](const Bytes& first, bool keep = true, bool request_too = true) -> std::string {
    auto c = connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), deadline());
    if (!c) return "no connection: " + c.error();
    Bytes bytes = first;
    Bytes request = ping_request(port);
    if (request_too) bytes.insert(bytes.end(), request.begin(), request.end());
    if (!(*c)->write_all(bytes, deadline())) return "closed";
    auto reply = read_frame(**c, 1 << 20, deadline());
    if (!reply) return "closed";
    auto r = decode_return(reply->body);
    if (!r) return "unreadable";
    std::string answer = r->exception ? r->exception->message : "pong";
    if (keep) open.push_back(std::move(*c));
    return answer;
  };
  const Bytes a = {192, 0, 2, 1}, b = {192, 0, 2, 2};
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
  EXPECT_EQ(call(proxy_header(a, 1000)), "pong");
  EXPECT_EQ(call(proxy_header(a, 1001)), "pong");
  EXPECT_EQ(call(proxy_header(b, 1002)), "pong");
  EXPECT_EQ(call(proxy_header(v6, 1003)), "pong");
  EXPECT_THAT(call(proxy_header(a, 1004)), StartsWith("The update service is busy: 2 connections from 192.0.2.1"));
  // Health checks and the like name no client: they count as the balancer's.
  EXPECT_EQ(call(proxy_header(a, 1005, true), false), "pong");
  EXPECT_EQ(call({}, false), "closed");
  Bytes cut = proxy_header(b, 1006);
  cut.resize(20);
  EXPECT_EQ(call(cut, false, false), "closed");
  std::string lines = log.all();
  EXPECT_THAT(lines, HasSubstr("192.0.2.1:1000 via 127.0.0.1:"));
  EXPECT_THAT(lines, HasSubstr("2001:db8::5:1003 via 127.0.0.1:"));
  EXPECT_THAT(lines, HasSubstr("bad request: no PROXY protocol"));

  ServerOptions plain;
  plain.log = log.sink();
  auto unaware = UpdateServiceServer::start(service, plain);
  ASSERT_TRUE(unaware);
  auto c = connect_tcp("127.0.0.1", (*unaware)->port(), deadline());
  ASSERT_TRUE(c);
  Bytes claimed = proxy_header(a, 1008);
  Bytes request = ping_request((*unaware)->port());
  claimed.insert(claimed.end(), request.begin(), request.end());
  ASSERT_TRUE((*c)->write_all(claimed, deadline()));
  EXPECT_FALSE(read_frame(**c, 1 << 20, deadline()));
  EXPECT_THAT(log.all(), Not(HasSubstr("192.0.2.1:1008")));
}

// True once the peer has closed the connection (it never sends anything here).
bool closed_by_peer(Connection& c) {
  auto end = c.at_end(Clock::now() + std::chrono::seconds(60));
  return end && *end;
}

// A connection that does not deliver a whole request soon is closed, whether it sends nothing,
// a TLS handshake that never ends, or a request a byte at a time.
TEST(Server, ClosesConnectionsWithoutACompleteRequestInTime) {
  TestCa ca;
  FixtureService service;
  ServerOptions o;
  o.request_timeout = std::chrono::milliseconds(300);
  o.tls_port = 0;
  o.cert_file = ca.file("server.pem");
  o.key_file = ca.file("server.key");
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server) << server.error();
  auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };
  for (std::uint16_t port : {(*server)->port(), *(*server)->tls_port()}) {
    auto idle = connect_tcp("127.0.0.1", port, deadline());
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_TRUE(closed_by_peer(**idle)) << port;
  }
  Frame request;
  request.request_uri = url("tcp", "127.0.0.1", (*server)->port());
  Graph g;
  OutgoingCall call{"OpenSession",
                    "KESTA.Library.AutoUpdates.IUpdateService, KESTA.Library.AutoUpdates",
                    {std::string("t")},
                    {}};
  request.body = encode_call(g, call);
  Bytes bytes = encode_frame(request);
  // Sent a byte at a time, the request takes well beyond the time it is given.
  ASSERT_GT(bytes.size() * std::chrono::milliseconds(20), 2 * o.request_timeout);
  auto slow = connect_tcp("127.0.0.1", (*server)->port(), deadline());
  ASSERT_TRUE(slow);
  bool written = true;
  for (std::size_t i = 0; i < bytes.size() && written; ++i) {
    written = bool((*slow)->write_all(std::span(&bytes[i], 1), deadline()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(written && read_frame(**slow, 1 << 20, deadline()))
      << "a request of " << bytes.size() << " bytes at 20 ms each was answered";
  // A client that keeps asking is served past that time.
  auto p = connect_update_service(url("tcp", "127.0.0.1", (*server)->port()), {});
  ASSERT_TRUE(p);
  const auto asking_since = Clock::now();
  while (Clock::now() - asking_since < std::chrono::milliseconds(1500)) {
    ASSERT_TRUE((*p)->Ping({1}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Request bodies being received hold memory: beyond their bound the service answers busy at
// the head and reads no further, while small requests go on being served.
TEST(Server, BoundsTheMemoryOfRequestsBeingReceived) {
  FixtureService service;
  ServerOptions o;
  o.max_request_bytes = 768 << 10;
  o.max_pending_request_bytes = 1 << 20;
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server) << server.error();
  auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };
  auto head_of = [](std::uint32_t length) {
    Bytes head = {'.', 'N', 'E', 'T', 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    head.insert(head.end(), {0, 0});
    return head;
  };
  // One connection sends the head of a large request and part of its body, and holds.
  Bytes start = head_of(700 << 10);
  start.resize(start.size() + 1000, 0);
  std::unique_ptr<Connection> holding;
  auto hold = [&] {
    auto c = connect_tcp("127.0.0.1", (*server)->port(), deadline());
    if (c && (*c)->write_all(start, deadline())) holding = std::move(*c);
  };
  hold();
  ASSERT_TRUE(holding);
  std::string answer;
  ASSERT_TRUE(test::wait_until([&] {
    auto second = connect_tcp("127.0.0.1", (*server)->port(), deadline());
    if (!second || !(*second)->write_all(head_of(700 << 10), deadline())) return false;
    auto reply = read_frame(**second, 1 << 20, Clock::now() + std::chrono::seconds(1));
    if (!reply) {
      // This one came first and waits for its body; if the holding one was answered busy for
      // that, it holds again.
      answer = reply.error();
      if (holding->input_pending()) hold();
      return false;
    }
    auto r = decode_return(reply->body);
    answer = r && r->exception ? r->exception->message : "?";
    return true;
  })) << answer;
  EXPECT_TRUE(answer.starts_with("The update service is busy")) << answer;
  auto p = connect_update_service(url("tcp", "127.0.0.1", (*server)->port()), {});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->OpenSession("t").value_or("?"), "s1:t");
}

// The service drops a connection left idle; the client's next call opens a new one instead of
// failing on the old.
TEST(Client, ReplacesAConnectionTheServiceClosed) {
  FixtureService service;
  ServerOptions o;
  o.request_timeout = std::chrono::milliseconds(50);
  auto server = UpdateServiceServer::start(service, o);
  ASSERT_TRUE(server);
  auto p = connect_update_service(url("tcp", "127.0.0.1", (*server)->port()), {});
  ASSERT_TRUE(p);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto r = (*p)->OpenSession("t");
    EXPECT_TRUE(r) << r.error().message;
  }
}

// Between the service and the client: on the first connection it passes one call on and
// then, as a service closing an idle connection just as the next request arrives, closes
// it with that request unread; later connections it passes on whole.
class ClosingOnTheSecondRequest {
 public:
  explicit ClosingOnTheSecondRequest(int service_port)
      : listener_(std::move(*Listener::bind("127.0.0.1", 0))) {
    relay_ = std::thread([this, service_port] {
      for (int n = 0;; ++n) {
        auto c = listener_->accept();
        if (!c || !*c) return;
        auto deadline = [] { return Clock::now() + std::chrono::seconds(30); };
        auto up = connect_tcp("127.0.0.1", static_cast<std::uint16_t>(service_port), deadline());
        if (!up) return;
        for (int call = 0;; ++call) {
          auto request = read_frame(**c, 1 << 24, deadline());
          if (!request || (n == 0 && call == 1)) break;  // the second request goes unread
          ++passed;
          auto reply = write_frame(**up, *request, deadline()) ? read_frame(**up, 1 << 24, deadline())
                                                               : Result<Frame>(fail("not sent"));
          if (!reply || !write_frame(**c, *reply, deadline())) break;
        }
        ++connections;
      }
    });
  }
  ~ClosingOnTheSecondRequest() {
    listener_->close();
    relay_.join();
  }
  int port() const { return listener_->port(); }
  std::atomic<int> passed{0}, connections{0};

 private:
  std::unique_ptr<Listener> listener_;
  std::thread relay_;
};

// A request on a kept connection that the service closes unread goes once more on a new
// connection, and reaches the service once.
TEST(Client, SendsARequestTheServiceClosedUnreadOnceMoreOnANewConnection) {
  FixtureService service;
  auto server = UpdateServiceServer::start(service, {});
  ASSERT_TRUE(server);
  ClosingOnTheSecondRequest relay((*server)->port());
  auto p = connect_update_service(url("tcp", "127.0.0.1", relay.port()), {});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->OpenSession("t").value_or("?"), "s1:t");
  auto again = (*p)->OpenSession("u");
  EXPECT_EQ(again.value_or("?"), "s1:u") << (again ? "" : again.error().message);
  EXPECT_EQ(relay.passed.load(), 2);
  EXPECT_EQ(service.calls.load(), 2) << "each call reached the service once";
}

// A reply longer than the client allows is refused before its body is read.
TEST(Client, RefusesAnOversizedReply) {
  FixtureService service;
  auto server = UpdateServiceServer::start(service, {});
  ASSERT_TRUE(server);
  RemotingOptions o;
  o.max_reply_bytes = 100000;
  auto p = connect_update_service(url("tcp", "127.0.0.1", (*server)->port()), o);
  ASSERT_TRUE(p);
  auto r = (*p)->DownloadFile("s", {"f", std::nullopt, {}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("too large"), std::string::npos) << r.error().message;
  EXPECT_TRUE((*p)->DownloadFile("s", {"f", std::nullopt, {}}, 0, 1000));
}

// A service of the test's own that answers every request with a reply head announcing
// `announce` bytes and sends nothing more: a client that would take the reply waits for a
// body that never comes.
class AnnouncingService {
 public:
  AnnouncingService() : listener_(std::move(*Listener::bind("127.0.0.1", 0))) {
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c || !*c) return;
        std::shared_ptr<Connection> connection(std::move(*c));
        connections_.push_back(connection);
        readers_.emplace_back([this, connection] {
          while (read_frame(*connection, 1 << 24, Clock::now() + std::chrono::seconds(30))) {
            std::uint32_t n = announce;
            Bytes head = {'.', 'N', 'E', 'T', 1, 0, 2, 0, 0, 0};
            for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
            head.insert(head.end(), {0, 0});
            if (!connection->write_all(head, Clock::now() + std::chrono::seconds(5))) return;
          }
        });
      }
    });
  }
  ~AnnouncingService() {
    listener_->close();
    acceptor_.join();
    for (auto& c : connections_) c->shutdown();
    for (auto& t : readers_) t.join();
  }
  int port() const { return listener_->port(); }
  std::atomic<std::uint32_t> announce{0};

 private:
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> readers_;
};

// Each call takes a reply only as large as its answer can be: a chunk and its message, or a
// small answer. A larger one is refused from its head, before any of its body is read.
TEST(Client, RefusesRepliesLargerThanTheCallCanHold) {
  AnnouncingService hostile;
  RemotingOptions o;
  o.reply_timeout = std::chrono::milliseconds(1500);
  auto proxy = connect_update_service(url("tcp", "127.0.0.1", hostile.port()), o);
  ASSERT_TRUE(proxy) << proxy.error();
  auto too_large = [](const updates::RemoteError& e) {
    return e.message.find("too large") != std::string::npos;
  };
  const updates::FileInformation file{"data.eas", std::nullopt, {}};

  hostile.announce = 1 << 20;
  auto opened = (*proxy)->OpenSession("t", std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(too_large(opened.error())) << opened.error().message;
  auto pinged = (*proxy)->Ping({1, 2, 3});
  ASSERT_FALSE(pinged);
  EXPECT_TRUE(too_large(pinged.error())) << pinged.error().message;

  hostile.announce = 64 << 20;
  auto checked = (*proxy)->CheckForUpdates("s", {}, false);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(too_large(checked.error())) << checked.error().message;

  hostile.announce = 131072 + 4096;
  auto chunk = (*proxy)->DownloadFile("s", file, 0, 131072);
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(too_large(chunk.error())) << chunk.error().message;
  struct Sink : updates::IUpdateService::ByteSink {
    std::size_t got = 0;
    void append(std::span<const std::uint8_t> b) override { got += b.size(); }
  } sink;
  auto into = (*proxy)->DownloadFileInto("s", file, 0, 131072, sink);
  ASSERT_FALSE(into);
  EXPECT_TRUE(too_large(into.error())) << into.error().message;
  EXPECT_EQ(sink.got, 0u);
}

}  // namespace
}  // namespace corvane::remoting
