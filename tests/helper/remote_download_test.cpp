// Downloads over the real transport: the update client and the remoting proxy against the
// reference server in-process on 127.0.0.1, serving real files. The proxy asks for the next
// chunk before it has read the current one and moves the bytes straight into the download's
// file; neither may change which requests the service sees or the bytes that arrive.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <mutex>

#include "autoupdate/download_buffer.h"
#include "autoupdate/update_client.h"
#include "autoupdate/update_service_base.h"
#include "file_size_limit.h"
#include "helper_fixtures.h"
#include "remoting/remoting.h"
#include "remoting/server.h"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The reference server in-process, counting the ranged downloads it answers.
struct Served {
  TempDir root;
  std::mutex mutex;
  std::vector<std::string> log;
  std::unique_ptr<remoting::UpdateServiceServer> server;

  void start(IUpdateService& service) {
    remoting::ServerOptions options;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      log.push_back(line);
    };
    auto s = remoting::UpdateServiceServer::start(service, options);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(server->port()) + "/AutoUpdate.rem"; }
  int ranged_downloads() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& line : log) n += line.find(" DownloadFile/4 ") != std::string::npos;
    return n;
  }
  void clear_log() {
    std::lock_guard lock(mutex);
    log.clear();
  }
};

// The reference service over a served directory, and a proxy to it with a session open.
struct ProxySession {
  Served served;
  UpdateServiceBase service{served.root.path()};
  std::unique_ptr<IUpdateService> proxy;
  std::string id;

  void open() {
    served.start(service);
    auto p = remoting::connect_update_service(served.url(), {});
    ASSERT_TRUE(p) << p.error();
    proxy = std::move(*p);
    auto s = proxy->OpenSession("t", std::nullopt);
    ASSERT_TRUE(s) << s.error().message;
    id = *s;
  }
};

std::unique_ptr<UpdateClient> remote_client(const TempDir& install, const std::string& url) {
  auto c = std::make_unique<UpdateClient>(
      install / "Corvane.exe", "t0ken", std::vector<std::string>{url},
      fs::path(install.path().string() + "/"),
      [](const std::string& u) -> Remote<std::unique_ptr<IUpdateService>> {
        auto proxy = remoting::connect_update_service(u, {});
        if (!proxy) return std::unexpected(RemoteError{"System.Net.WebException", proxy.error()});
        return std::move(*proxy);
      });
  c->IsThinLauncher = true;
  c->probe_wait = std::chrono::milliseconds(0);
  return c;
}

TEST(RemoteDownload, AsksForEveryChunkOnceAndOnceMoreAtAnExactMultiple) {
  Served served;
  UpdateServiceBase service(served.root.path());
  served.start(service);
  const std::pair<std::size_t, int> cases[] = {{0, 1},      {100, 1},    {131071, 1},
                                               {131072, 2}, {262145, 3}, {1048576, 9}};
  for (auto [size, requests] : cases) {
    SCOPED_TRACE(size);
    TempDir install;
    write_file(served.root / "data.eas", test::pattern_bytes(size, static_cast<unsigned>(size)));
    served.clear_log();
    auto c = remote_client(install, served.url());
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(c->Run({}), AutoUpdateResult::Completed);
    c->Dispose();
    EXPECT_EQ(served.ranged_downloads(), requests);
    EXPECT_EQ(read_file(install / "data.eas"), read_file(served.root / "data.eas"));
  }
}

// The next file's first chunk is asked for before the pause after a download: the service has
// the request while the client is still on its way to that file. Every request still goes out
// once, and every file arrives whole.
TEST(RemoteDownload, TheNextFileIsAskedForBeforeItsTurn) {
  Served served;
  UpdateServiceBase service(served.root.path());
  served.start(service);
  TempDir install;
  const std::pair<const char*, std::size_t> files[] = {
      {"a.eas", 300000}, {"b.eas", 1000}, {"c.eas", 131072}};  // 3, 1 and 2 requests
  for (auto [name, size] : files) write_file(served.root / name, test::pattern_bytes(size, 7));
  auto c = remote_client(install, served.url());
  ASSERT_TRUE(c->Connect());
  bool asked_before_its_turn = false;
  const auto result = c->Run([&](const AutoUpdateEventArgs& e) {
    if (e.StatusMessage == "Downloading b.eas") {
      asked_before_its_turn = test::wait_until([&] { return served.ranged_downloads() == 4; });
    }
  });
  EXPECT_EQ(result, AutoUpdateResult::Completed);
  c->Dispose();
  EXPECT_TRUE(asked_before_its_turn);
  EXPECT_EQ(served.ranged_downloads(), 6);
  for (auto [name, size] : files) {
    EXPECT_EQ(read_file(install / name), read_file(served.root / name)) << name;
  }
}

// Fails the ranged downloads from the given one on, as many as asked.
class FailingService : public UpdateServiceBase {
 public:
  using UpdateServiceBase::UpdateServiceBase;
  using UpdateServiceBase::DownloadFile;
  std::atomic<int> seen{0};
  int fail_from = 0, failures = 0;
  Remote<std::optional<Bytes>> DownloadFile(const std::string& session, const FileInformation& file,
                                            std::int64_t start, std::int64_t length) override {
    int n = ++seen;
    if (n >= fail_from && n < fail_from + failures)
      return std::unexpected(RemoteError{"System.IO.IOException", "disk trouble"});
    return UpdateServiceBase::DownloadFile(session, file, start, length);
  }
};

TEST(RemoteDownload, AChunkThatFailsAfterAFullOneIsAskedForAgain) {
  // The second request went out ahead, while the first answer was still coming in.
  for (int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    Served served;
    FailingService service(served.root.path());
    service.fail_from = 2;
    service.failures = failures;
    served.start(service);
    write_file(served.root / "data.eas", test::pattern_bytes(300000, 5));
    TempDir install;
    auto c = remote_client(install, served.url());
    ASSERT_TRUE(c->Connect());
    auto result = c->Run({});
    if (failures == 2) {
      EXPECT_EQ(result, AutoUpdateResult::Completed);
      EXPECT_EQ(service.seen.load(), 3 + 2);
      EXPECT_EQ(read_file(install / "data.eas"), read_file(served.root / "data.eas"));
    } else {
      EXPECT_EQ(result, AutoUpdateResult::Failed);
      ASSERT_TRUE(c->LastError());
      EXPECT_EQ(c->LastError()->message, "disk trouble");
      EXPECT_FALSE(fs::exists(install / "data.eas"));
    }
    c->Dispose();
  }
}

TEST(RemoteDownload, AFileReplacedBetweenChunksIsReadAnew) {
  // The server keeps the file it sends from open between the chunks of one connection.
  ProxySession p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  auto& served = p.served;
  auto chunk = [&](std::int64_t start) {
    auto r = p.proxy->DownloadFile(p.id, {"data.eas", std::nullopt, {}}, start, 131072);
    EXPECT_TRUE(r && *r) << (r ? "null" : r.error().message);
    return r && *r ? std::string((*r)->begin(), (*r)->end()) : std::string();
  };
  std::string first = test::pattern_bytes(400000, 1), second = test::pattern_bytes(400000, 2);
  write_file(served.root / "data.eas", first);
  EXPECT_EQ(chunk(0), first.substr(0, 131072));
  EXPECT_EQ(chunk(131072), first.substr(131072, 131072));
  // A new file put in its place, as an update of the service's files does it.
  write_file(served.root / "next.tmp", second);
  fs::rename(served.root / "next.tmp", served.root / "data.eas");
  EXPECT_EQ(chunk(262144), second.substr(262144, 131072));
  // The same file written over in place, shorter now.
  write_file(served.root / "data.eas", second.substr(0, 200000));
  EXPECT_EQ(chunk(131072), second.substr(131072, 200000 - 131072));
}

TEST(RemoteDownload, ACallOtherThanTheNextChunkGetsItsOwnAnswer) {
  ProxySession p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  std::string content = test::pattern_bytes(300000, 4);
  write_file(p.served.root / "data.eas", content);
  const FileInformation file{"data.eas", std::nullopt, {}};
  struct Sink : IUpdateService::ByteSink {
    std::string bytes;
    void append(std::span<const std::uint8_t> b) override { bytes.append(b.begin(), b.end()); }
  } sink;
  // A full chunk: the request for the next one is on its way when the caller turns elsewhere.
  auto got = p.proxy->DownloadFileInto(p.id, file, 0, 131072, sink);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(p.proxy->CloseSession(p.id));
  auto again = p.proxy->OpenSession("t", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, p.id);
  EXPECT_EQ(p.proxy->Ping({7, 8}).value_or(Bytes{}), (Bytes{7, 8}));
  got = p.proxy->DownloadFileInto(*again, file, 131072, 131072, sink);
  ASSERT_TRUE(got && *got) << (got ? "null" : got.error().message);
  EXPECT_EQ(sink.bytes, content.substr(0, 262144));
}

// A sink like the update client's, counting what the transport moved into the file itself.
class CountingSink : public IUpdateService::ByteSink {
 public:
  explicit CountingSink(DownloadBuffer& data) : data_(data) {}
  std::size_t direct = 0;
  void append(std::span<const std::uint8_t> bytes) override { EXPECT_TRUE(data_.append(bytes)); }
  FileHandle direct_file(std::size_t length) override { return data_.spool_for(length); }
  void appended_directly(std::size_t n) override {
    direct += n;
    data_.spooled(n);
  }
  void take_back(std::size_t n) override { EXPECT_TRUE(data_.take_back(n)); }

 private:
  DownloadBuffer& data_;
};

TEST(RemoteDownload, AFileThatTakesNoMoreLeavesTheBytesInMemory) {
  ProxySession p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  std::string content = test::pattern_bytes(1000000, 9);
  write_file(p.served.root / "data.eas", content);

  TempDir spool;
  DownloadBuffer data(spool.path());
  CountingSink sink(data);
  bool spools = static_cast<bool>(data.spool_for(0));  // the directory's file system has unnamed files
  {
    // The spool file fills up in the middle of the third chunk.
    test::FileSizeLimit limit(300000);
    for (std::int64_t offset = 0;;) {
      auto got = p.proxy->DownloadFileInto(p.id, {"data.eas", std::nullopt, {}}, offset, 131072, sink);
      ASSERT_TRUE(got) << got.error().message;
      if (!*got) break;
      offset += static_cast<std::int64_t>(**got);
      if (**got < 131072) break;
    }
  }
  if (spools) {
    EXPECT_GT(sink.direct, 0u) << "the first chunks went straight into the file";
  }
  EXPECT_EQ(data.size(), content.size());
  fs::path out = spool / "out.bin";
  std::FILE* f = std::fopen(out.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(data.write_to(f));
  std::fclose(f);
  EXPECT_EQ(read_file(out), content);
}

}  // namespace
}  // namespace corvane::updates
