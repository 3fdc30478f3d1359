/*
 * Checks two linked pieces: pe_file_version, which finds a version block inside raw bytes, and
 * extract_helper_files, which uses such versions to decide whether a helper file already in a
 * directory is replaced. The images are built in memory by image_with_version, so a case can
 * choose its version and filler freely. The later tests work on real files and processes: a helper
 * that is running while it is replaced, and the embedded program, which is extracted and then
 * started.
 */
#include "update/helper_files.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "support/test_basics.h"
#include "update/helper_runner.h"
#include "update/launch_test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Lowest byte first: 0x00010000 becomes 00 00 01 00. The braces build the string from single
// characters, so zero bytes stay in it.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

// A small program image stand-in: some bytes, then a fixed file-information block.
std::string image_with_version(FileVersion v, std::string_view filler = "MZ\x90\x00 image") {
  std::string bytes(filler);
  // The block's signature, 0xFEEF04BD as stored in little-endian order.
  bytes += "\xBD\x04\xEF\xFE";
  bytes += le32(0x00010000);
  // Two parts share a word, the first in the upper half: 1, 2 gives 0x00010002. Widening before
  // the shift keeps 65535 in unsigned arithmetic.
  bytes += le32((std::uint32_t{v[0]} << 16) | v[1]);
  bytes += le32((std::uint32_t{v[2]} << 16) | v[3]);
  bytes += "trailer";
  return bytes;
}

TEST(HelperFiles, VersionComesFromTheFirstMatchingBlock) {
  const std::string sig = "\xBD\x04\xEF\xFE" + le32(0x00010000);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<FileVersion> expected;
  };
  const Case cases[] = {
      {"plain", image_with_version({1, 2, 3, 4}), FileVersion{1, 2, 3, 4}},
      {"no block", "MZ just bytes", std::nullopt},
      {"block cut short", "MZ" + sig + le32(0x00020001) + "abc", std::nullopt},
      {"exactly sixteen bytes", "MZ" + sig + le32(0x00020001) + le32(0x00040003),
       FileVersion{2, 1, 4, 3}},
      {"first block wins", image_with_version({1, 0, 0, 0}) + image_with_version({9, 0, 0, 0}),
       FileVersion{1, 0, 0, 0}},
      {"other structure version skipped",
       "\xBD\x04\xEF\xFE" + le32(0x00020000) + le32(0x00090000) + le32(0) +
           image_with_version({3, 0, 0, 7}),
       FileVersion{3, 0, 0, 7}},
      {"largest parts", image_with_version({65535, 65535, 65535, 65535}),
       FileVersion{65535, 65535, 65535, 65535}},
  };
  for (const Case& c : cases) EXPECT_EQ(pe_file_version(c.bytes), c.expected) << c.name;
}

TEST(HelperFiles, ExtractionFollowsTheVersionRule) {
  struct Case {
    std::string name;
    const char* client;                   // client executable in the directory, or none
    std::optional<std::string> existing;  // the helper file already there
    std::string embedded;
    bool written;
  };
  // The fillers differ so that a comparison of contents also tells images of equal version apart.
  const std::string v1 = image_with_version({1, 0, 0, 0}, "one");
  const std::string v1_2 = image_with_version({1, 2, 0, 0}, "one-two");
  const std::string v1_10 = image_with_version({1, 10, 0, 0}, "one-ten");
  const std::string v9 = image_with_version({9, 0, 0, 0}, "nine");
  // A null client means a fresh install, where the versions don't matter. As text 1.10 would sort
  // before 1.2, so that case fails unless the parts are compared as numbers.
  const Case cases[] = {
      {"fresh install overwrites a newer file", nullptr, v9, v1, true},
      {"newer file kept", "CorvaneClient.exe", v9, v1, false},
      {"older legacy-client install, newer file kept", "Corvane.exe", v9, v1, false},
      {"parts compare as numbers", "CorvaneClient.exe", v1_2, v1_10, true},
      {"same version kept", "CorvaneClient.exe", v1, image_with_version({1, 0, 0, 0}, "other"),
       false},
      {"file without version replaced", "CorvaneClient.exe", std::string("no block here"), v1,
       true},
      {"embedded without version leaves a file alone", "CorvaneClient.exe", v1, "unversioned",
       false},
      {"missing file written", "CorvaneClient.exe", std::nullopt, "unversioned", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.client) write_file(dir / c.client, "client");
    if (c.existing) write_file(dir / "CorvaneUpdater.exe", *c.existing);
    const HelperFile files[] = {{"CorvaneUpdater.exe", c.embedded}, {"Second.dll", "second"}};
    extract_helper_files(dir.path(), files);
    // A case with written false must have an existing file, since it is dereferenced here.
    EXPECT_EQ(read_file(dir / "CorvaneUpdater.exe"), c.written ? c.embedded : *c.existing)
        << c.name;
    // Never there beforehand, so it must be written even when the file listed before it is kept.
    EXPECT_EQ(read_file(dir / "Second.dll"), "second") << c.name;
    EXPECT_FALSE(fs::exists(dir / "CorvaneUpdater.exe.old")) << c.name;
  }
}

TEST(HelperFiles, ExtractionCreatesTheDirectory) {
  TempDir dir;
  const HelperFile files[] = {{"CorvaneUpdater.exe", "bytes"}};
  extract_helper_files(dir / "a" / "b", files);
  EXPECT_EQ(read_file(dir / "a" / "b" / "CorvaneUpdater.exe"), "bytes");
}

TEST(HelperFiles, AFileInUseIsMovedAsideAndWrittenAnew) {
  TempDir dir;  // no client yet: the helper file is always written
  auto helper = test::place_helper(dir.path(), "sleep 20000\n");
  const std::string original = read_file(helper);
  ChildOptions options;
  options.program = helper;
  auto running = start_child(options);
  ASSERT_TRUE(running) << running.error().message;
  // The helper has started once it recorded its arguments.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(helper.string() + ".args"); }));
  // An occupied .old name must not block the move; the running helper's bytes have to replace this
  // leftover.
  write_file(dir / "CorvaneUpdater.exe.old", "older leftover");

  const std::string embedded = image_with_version({2, 0, 0, 0});
  const HelperFile files[] = {{"CorvaneUpdater.exe", embedded}};
  extract_helper_files(dir.path(), files);

  EXPECT_EQ(read_file(helper), embedded);
  EXPECT_EQ(read_file(dir / "CorvaneUpdater.exe.old"), original);
  end_process(running->pid(), EndMode::Forced);
  (void)running->wait();
}

TEST(HelperFiles, TheBuildEmbedsTheHelperProgram) {
  auto files = embedded_helper_files();
  if (!CORVANE_EMBEDS_HELPER) {
    EXPECT_TRUE(files.empty());
    GTEST_SKIP() << "this build has no helper program to embed";
  }
  // Must stop the test on failure, because files[0] is read next.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "CorvaneUpdater.exe");
  // The literal is split because E is a hex digit and would otherwise join the \x7f escape.
  EXPECT_TRUE(
      files[0].bytes.starts_with("\x7f"
                                 "ELF"));
  // Without a version, the embedded helper would never replace an existing one in an installation
  // that has a client.
  EXPECT_TRUE(pe_file_version(files[0].bytes).has_value());

  // Written into a fresh installation, it is a program that starts.
  TempDir dir;
  extract_helper_files(dir.path());
  EXPECT_EQ(read_file(dir / "CorvaneUpdater.exe"), files[0].bytes);
  ChildOptions options;
  options.program = dir / "CorvaneUpdater.exe";
  options.arguments = {"-check"};
  options.working_dir = dir.path();
  options.discard_output = true;
  auto started = start_child(options);
  ASSERT_TRUE(started) << started.error().message;
  // Shows only that the program ran and could be waited for; its exit code is not compared.
  EXPECT_TRUE(started->wait().has_value());
}

}  // namespace
}  // namespace corvane
