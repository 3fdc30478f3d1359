#include <gtest/gtest.h>

#include <random>

#include "remoting/remoting.h"
#include "support.h"

namespace corvane::remoting {
namespace {

using testing::hex;
using testing::sample_files;
using testing::unhex;
using updates::FileInformationCollection;

// What the .NET runtime's BinaryFormatter writes for sample_files(): the cache file's form.
const std::string kSampleCollection =
    "0001000000ffffffff01000000000000000c02000000504b455354412e4c6962726172792e4175746f55706461746573"
    "2c2056657273696f6e3d312e302e302e302c2043756c747572653d6e65757472616c2c205075626c69634b6579546f6b"
    "656e3d6e756c6c0501000000334b455354412e4c6962726172792e4175746f557064617465732e46696c65496e666f72"
    "6d6174696f6e436f6c6c656374696f6e0100000014436f6c6c656374696f6e426173652b5f6c697374031c5379737465"
    "6d2e436f6c6c656374696f6e732e41727261794c69737402000000090300000004030000001c53797374656d2e436f6c"
    "6c656374696f6e732e41727261794c69737403000000065f6974656d73055f73697a65085f76657273696f6e05000008"
    "08090400000003000000030000001004000000040000000905000000090600000009070000000a0505000000294b4553"
    "54412e4c6962726172792e4175746f557064617465732e46696c65496e666f726d6174696f6e030000000d5f72656c61"
    "7469766550617468085f76657273696f6e105f6c6173744d6f6469666965645554430101000d0200000006080000000b"
    "436f7276616e652e657865060900000007312e322e332e3400009ce86a0ddc48010600000005000000060a0000001564"
    "6174615c636166c3a920e697a5e69cac2e6469630a00007f80a935be48010700000005000000060b0000000c4c6f6361"
    "6c2e636f6e666967060c0000000001000000000000000b";

bool same(const FileInformationCollection& a, const FileInformationCollection& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].relative_path != b[i].relative_path || a[i].version != b[i].version ||
        !(a[i].last_modified_utc == b[i].last_modified_utc))
      return false;
  return true;
}

TEST(CacheFile, MatchesTheRuntimesBytesAndReadsBack) {
  Bytes b = serialize_file_information_collection(sample_files());
  EXPECT_EQ(hex(b), kSampleCollection);
  auto back = deserialize_file_information_collection(unhex(kSampleCollection));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(same(*back, sample_files()));
}

// Sizes around the ArrayList's capacity steps; 600 items leave 424 trailing nulls, which
// take the long null-run record, 5 items the short one.
TEST(CacheFile, RoundTripsEverySize) {
  for (std::size_t n : {0u, 1u, 4u, 5u, 600u}) {
    FileInformationCollection c;
    for (std::size_t i = 0; i < n; ++i)
      c.push_back({"f" + std::to_string(i) + ".dll", i % 2 ? std::optional<std::string>("1.0." + std::to_string(i) + ".0") : std::nullopt,
                   {static_cast<std::int64_t>(i) * 10000000, i % 3 ? updates::DotNetDateTime::Kind::Utc : updates::DotNetDateTime::Kind::Local}});
    auto back = deserialize_file_information_collection(serialize_file_information_collection(c));
    ASSERT_TRUE(back) << n << ": " << back.error();
    EXPECT_TRUE(same(*back, c)) << n;
  }
}

// The peer binds by simple names and drops unknown members without a word, so only our reader
// can notice a misspelt name; each of these edits of the golden must be refused.
TEST(CacheFile, RefusesMisnamedTypesAndMembers) {
  const std::pair<std::string, std::string> edits[] = {
      {"_relativePath", "_relativepath"},
      {"_lastModifiedUTC", "_lastModifiedUtc"},
      {"CollectionBase+_list", "CollectionBase+list_"},
      {"FileInformationCollection", "FileInformationKollection"},
      {"_items", "_itemz"},
      {"KESTA.Library.AutoUpdates, Version", "KESTA.Library.AutoUpdate_, Version"},
  };
  std::string text(reinterpret_cast<const char*>(unhex(kSampleCollection).data()), unhex(kSampleCollection).size());
  for (const auto& [from, to] : edits) {
    std::string edited = text;
    std::size_t at = edited.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    edited.replace(at, from.size(), to);
    auto r = deserialize_file_information_collection(std::span(reinterpret_cast<const std::uint8_t*>(edited.data()), edited.size()));
    EXPECT_FALSE(r) << from << " -> " << to;
  }
}

TEST(Reader, RefusesHostileLengthsWithoutAllocating) {
  const char* cases[] = {
      // string length claims 2 GiB
      "0001000000ffffffff0100000000000000" "0601000000ffffffff07" "0b",
      // primitive array of 2^31-1 bytes
      "0001000000ffffffff0100000000000000" "0f01000000ffffff7f02" "0b",
      // object array of 2^31-1 elements, then nulls claiming all of them
      "0001000000ffffffff0100000000000000" "1001000000ffffff7f" "0effffff7f" "0b",
      // more nulls than the array has
      "0001000000ffffffff0100000000000000" "10010000000200000d03" "0b",
      // a class claiming 2^31-1 members
      "0001000000ffffffff0100000000000000" "04010000000141ffffff7f" "0b",
      // negative count
      "0001000000ffffffff0100000000000000" "1001000000feffffff" "0b",
      // the same id twice
      "0001000000ffffffff0100000000000000" "060100000001410601000000014" "2" "0b",
      // a reference to library 7 that was never declared
      "0001000000ffffffff0100000000000000" "05010000000141000000000700000000" "0b",
      // bytes after MessageEnd
      "0001000000ffffffff0100000000000000" "0601000000014" "1" "0b00",
      // string length with a sixth byte
      "0001000000ffffffff0100000000000000" "0601000000ffffffffff01" "0b",
      // wrong version
      "0001000000ffffffff0200000000000000" "0b",
      // no MessageEnd
      "0001000000ffffffff0100000000000000",
  };
  for (const char* c : cases) {
    auto r = read_stream(unhex(c));
    EXPECT_FALSE(r) << c;
  }
  // Objects nested inline a thousand deep.
  std::string deep = "0001000000ffffffff0100000000000000";
  for (int i = 1; i <= 1000; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%02x%02x0000", i & 255, i >> 8);
    deep += std::string("04") + id + "0141" "01000000" "0141" "02";
  }
  deep += "0b";
  EXPECT_FALSE(read_stream(unhex(deep)));
}

// Truncations at every length and random byte edits of real streams end in a value or an
// error, never a crash (the sanitizer build checks the memory side).
TEST(Reader, SurvivesTruncatedAndMutatedInput) {
  Graph g;
  updates::UpdateInstructionCollection ins = {
      {updates::AutoUpdateCommands::Download, sample_files()[0], "a b"},
      {updates::AutoUpdateCommands::Delete, std::nullopt, std::nullopt}};
  Value root = add_update_instruction_collection(g, ins);
  std::vector<Bytes> seeds = {unhex(kSampleCollection), write_stream(g, root)};
  std::mt19937 rng(12345);
  for (const Bytes& seed : seeds) {
    for (std::size_t n = 0; n < seed.size(); ++n) {
      auto r = deserialize_file_information_collection(std::span(seed.data(), n));
      EXPECT_FALSE(r) << n;
    }
    for (int round = 0; round < 20000; ++round) {
      Bytes m = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        std::size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0: m[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: m[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          default: m[at] = (rng() % 2) ? 0xff : 0x7f; break;
        }
      }
      auto s = read_stream(m);
      if (s) {
        (void)read_file_information_collection(s->graph, s->root());
        (void)read_update_instruction_collection(s->graph, s->root());
      }
    }
  }
}

}  // namespace
}  // namespace corvane::remoting
