// A download held back until it is complete: in an unnamed file where the directory's file
// system allows one, in memory elsewhere; either way the finished file gets every byte in order
// (and no more: the file takes room ahead, which the finished file must not show).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "autoupdate/download_buffer.h"
#include "helper_fixtures.h"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Windows has no files without a name: there the chunks stay in memory.
#ifdef _WIN32
constexpr bool kUnnamedFiles = false;
#else
constexpr bool kUnnamedFiles = true;
#endif

TEST(DownloadBuffer, GivesTheWholeDownloadToANewOrAnExistingFile) {
  TempDir dir;
  // A directory that does not exist leaves only memory to hold the chunks.
  for (const fs::path& spool : {dir.path(), dir.path() / "missing"}) {
    SCOPED_TRACE(spool.string());
    DownloadBuffer data(spool);
    const bool spooled = kUnnamedFiles && spool == dir.path();
    std::vector<std::uint8_t> expected;
    for (std::size_t n : {131072u, 131072u, 5u, 0u, 70000u}) {
      auto chunk = pattern(n, static_cast<std::uint8_t>(expected.size()));
      ASSERT_TRUE(data.append(chunk));
      expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    // Bytes another writer puts into the file, and bytes taken back and replaced.
    FileHandle file = data.spool_for(3000);
    EXPECT_EQ(static_cast<bool>(file), spooled);
    if (file) {
      auto direct = pattern(3000, 99);
      ASSERT_EQ(write_file_some(file, direct), 3000u);
      data.spooled(3000);
      expected.insert(expected.end(), direct.begin(), direct.end());
    }
    ASSERT_TRUE(data.take_back(70010));
    expected.resize(expected.size() - 70010);
    auto last = pattern(20, 42);
    ASSERT_TRUE(data.append(last));
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(data.size(), expected.size());

    fs::path existing = dir.path() / "existing.bin";
    std::ofstream(existing, std::ios::binary) << "an older and longer content than nothing";
    std::FILE* out = std::fopen(existing.string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(data.write_to(out));
    std::fclose(out);
    EXPECT_EQ(read_all(existing), expected);

    fs::path fresh = dir.path() / "fresh.bin";
    fs::remove(fresh);
    EXPECT_FALSE(data.link_as(existing)) << "a name in use is never replaced";
    if (spooled) {
      ASSERT_TRUE(data.link_as(fresh));
      EXPECT_EQ(read_all(fresh), expected);
    } else {
      EXPECT_FALSE(data.link_as(fresh));
      EXPECT_FALSE(fs::exists(fresh));
    }
  }
}

}  // namespace
}  // namespace corvane::updates
