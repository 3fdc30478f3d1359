/*
 * Checks the client proxy and the cache file format against .NET programs running under Mono. The
 * first test makes calls over TCP to a MonoServer child process and compares the replies with the
 * fixture's known answers. The second exchanges cache files with the Mono client in both
 * directions. Without CORVANE_MONO just a skipped test is built, so the gap shows in the results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "file_sink.h"
#include "mono_peer.h"
#include "remoting/remoting.h"
#include "support.h"

namespace corvane::remoting {
namespace {

using namespace testing;
using updates::AutoUpdateCommands;

#ifndef CORVANE_MONO
TEST(MonoInterop, NeedsMono) { GTEST_SKIP() << "mono and mcs were not found when the build was configured (scripts/install-deps installs them)"; }
#endif

// Must use the same formula as FixtureService::content, since downloads are compared with it byte
// for byte.
Bytes pattern(std::int64_t start, std::int64_t n) {
  Bytes b;
  for (std::int64_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>((start + i) % 251));
  return b;
}

#ifdef CORVANE_MONO

TEST(MonoInterop, OurClientAgainstAStockTcpChannelServer) {
  MonoServer server;
  // The port stays 0 if the server did not start, and nothing below could work then.
  ASSERT_GT(server.port(), 0);
  auto proxy = connect_update_service("tcp://127.0.0.1:" + std::to_string(server.port()) + "/AutoUpdate.rem");
  ASSERT_TRUE(proxy) << proxy.error();
  updates::IUpdateService& s = **proxy;

  auto o1 = s.OpenSession("tok");
  ASSERT_TRUE(o1) << o1.error().message;
  EXPECT_EQ(*o1, "s1:tok");
  EXPECT_EQ(s.OpenSession("tok", std::string("0a1b-\xc3\xa9")).value_or("?"), "s2:tok:0a1b-\xc3\xa9");
  EXPECT_EQ(s.OpenSession("tok", std::nullopt).value_or("?"), "s2:tok:<null>");
  auto bad = s.OpenSession("bad", std::string("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().class_name, "System.ApplicationException");
  EXPECT_EQ(bad.error().message, "Invalid installation token.");

  // The fallback {9} is neither expected answer, so a failed call cannot pass for a reply, least
  // of all for the empty one below.
  EXPECT_EQ(s.Ping({0, 1, 2, 255}).value_or(Bytes{9}), (Bytes{0, 1, 2, 255}));
  EXPECT_EQ(s.Ping({}).value_or(Bytes{9}), Bytes{});

  // Expects three sample files plus the closing Exit, hence four entries. An ASSERT in here leaves
  // only the lambda, so the calls after a failed check still run.
  auto check = [&](auto r, const std::string& tag) {
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 4u);
    auto files = sample_files();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(static_cast<int>((*r)[i].command), static_cast<int>(i));
      ASSERT_TRUE((*r)[i].file_info);
      EXPECT_EQ((*r)[i].file_info->relative_path, files[i].relative_path);
      EXPECT_EQ((*r)[i].file_info->version, files[i].version);
      EXPECT_EQ((*r)[i].file_info->last_modified_utc, files[i].last_modified_utc);
      EXPECT_EQ((*r)[i].run_arguments, tag + ":S");
    }
    EXPECT_EQ((*r)[3].command, AutoUpdateCommands::Exit);
    EXPECT_FALSE((*r)[3].file_info);
    EXPECT_FALSE((*r)[3].run_arguments);
  };
  check(s.CheckForUpdates("S", sample_files()), "two");
  check(s.CheckForUpdates("S", sample_files(), true), "full");
  check(s.CheckForUpdates("S", sample_files(), false), "three");
  auto empty = s.CheckForUpdates("S", {}, false);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->size(), 1u);

  updates::FileInformation f{"a.bin", std::nullopt, {}};
  auto whole = s.DownloadFile("S", f);
  ASSERT_TRUE(whole && *whole) << (whole ? "null" : whole.error().message);
  EXPECT_EQ(**whole, pattern(0, 300000));
  // A full chunk from the middle, the short last one of 37856 bytes, and a start exactly at the
  // end, which must give null rather than an empty array.
  const std::tuple<std::int64_t, std::optional<Bytes>> chunks[] = {
      {131072, pattern(131072, 131072)}, {262144, pattern(262144, 300000 - 262144)}, {300000, std::nullopt}};
  for (const auto& [start, expected] : chunks) {
    auto part = s.DownloadFile("S", f, start, 131072);
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_EQ(*part, expected) << start;
  }
  // Chunk by chunk as the helper asks: each next chunk is asked for while the last one still
  // comes in, and the bytes go straight into the file.
  FileSink sink;
  // Asks at offsets 0, 131072 and 262144; the third reply holds 37856 bytes, less than a chunk,
  // and ends the loop. The null reply would end it for a file whose size is a multiple of the
  // chunk.
  for (std::int64_t offset = 0;;) {
    auto got = s.DownloadFileInto("S", f, offset, 131072, sink);
    ASSERT_TRUE(got) << got.error().message;
    if (!*got) break;
    offset += static_cast<std::int64_t>(**got);
    if (**got < 131072) break;
  }
  EXPECT_EQ(sink.content(), pattern(0, 300000));
  // The content alone would also match if everything had gone through append, so the direct route
  // is checked by its own count.
  EXPECT_GT(sink.direct, 0u) << "the stock server's replies are read into the file too";
  auto missing = s.DownloadFile("S", {"missing", std::nullopt, {}}, 0, 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto denied = s.DownloadFile("S", {"denied", std::nullopt, {}}, 0, 10);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "Access to the requested file is denied.");

  EXPECT_TRUE(s.CloseSession("S"));
  auto closed = s.CloseSession("bad");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Unknown session.");
}

TEST(MonoInterop, CacheFileIsReadAndWrittenAlike) {
  // The process id keeps test runs going on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("remoting-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto theirs = dir / "theirs.dat", ours = dir / "ours.dat";
  auto [wrote, code] = run_mono_client({"write", theirs.string()});
  ASSERT_EQ(code, 0);
  std::ifstream in(theirs, std::ios::binary);
  Bytes their_bytes((std::istreambuf_iterator<char>(in)), {});
  // Compares bytes, not parsed values, so a difference in layout that both readers accept is
  // caught too.
  EXPECT_EQ(hex(their_bytes), hex(serialize_file_information_collection(sample_files())));

  updates::FileInformationCollection many;
  for (int i = 0; i < 300; ++i) many.push_back({"file" + std::to_string(i) + ".dll", "1.0.0." + std::to_string(i), {i * 1000LL, updates::DotNetDateTime::Kind::Utc}});
  Bytes b = serialize_file_information_collection(many);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the Mono client opens it.
  std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  auto [lines, read_code] = run_mono_client({"read", ours.string()});
  ASSERT_EQ(read_code, 0);
  // One count line and 300 items, so item 299 is at lines[300], with 299 * 1000 = 299000 ticks.
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines[0], "count 300");
  EXPECT_EQ(lines[300], "  file299.dll|1.0.0.299|299000|Utc");
  std::filesystem::remove_all(dir);
}

#endif

}  // namespace
}  // namespace corvane::remoting
