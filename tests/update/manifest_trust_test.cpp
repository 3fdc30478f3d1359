/*
 * Checks how update manifests are ordered by version, how an installation remembers the highest
 * version taken, and when a signed manifest is refused. The memory is a file in the installation
 * directory: remember_manifest_version writes it, accepted_manifest_version reads it back, and
 * signed_manifest_refusal holds a manifest against it. The tests that need this state keep it in a
 * TempDir of their own and pass the current time in, so no result hangs on the clock.
 */
#include "update/manifest_trust.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_basics.h"

namespace corvane {
namespace {

using namespace std::chrono;
using test::read_file;
using test::TempDir;
using test::utf8_path;
using test::write_file;

TEST(ManifestVersion, DottedNumbersComparePartByPartAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const auto less = std::strong_ordering::less, equal = std::strong_ordering::equal,
             greater = std::strong_ordering::greater;
  // Missing parts count as zero ("2" equals "2.0.0") and leading zeros carry no weight.
  // 18446744073709551616 is 2^64, one more than a 64-bit integer holds, so a part must compare
  // correctly at lengths no built-in integer takes.
  for (const Case& c :
       {Case{"2.0", "3.0", less}, Case{"2.10", "2.9", greater}, Case{"2", "2.0.0", equal},
        Case{"2.0.1", "2", greater}, Case{"02.010", "2.10", equal}, Case{"1.0", "0.99.99", greater},
        Case{"18446744073709551616.1", "18446744073709551615.9", greater},
        Case{"0", "0.0.0.1", less}}) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
    // With the arguments swapped the order must turn round: 0 <=> less is greater, and equal stays
    // equal.
    EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.order) << c.b << " " << c.a;
  }
  for (const char* bad : {"", "2.", ".2", "2..0", "v2", "2.0-beta", " 2", "2.0 ", "+1", "2,0"}) {
    EXPECT_FALSE(compare_versions(bad, "1")) << bad;
  }
}

// The memory sits in the installation directory, whatever its name; it only ever rises.
TEST(ManifestVersion, TheHighestVersionTakenIsRememberedInTheInstallation) {
  TempDir root;
  const auto install = root / utf8_path("Corvane Établi Установка 設置");
  std::filesystem::create_directories(install);
  EXPECT_FALSE(accepted_manifest_version(install));
  ASSERT_TRUE(remember_manifest_version(install, "2.9"));
  ASSERT_TRUE(remember_manifest_version(install, "2.10"));
  // A lower or equal version is reported as success but leaves the file alone. 2.9.5 is below
  // 2.10, and 2.10.0 equals it, so the first spelling "2.10" stays.
  ASSERT_TRUE(remember_manifest_version(install, "2.9.5"));
  ASSERT_TRUE(remember_manifest_version(install, "2.10.0"));
  EXPECT_EQ(accepted_manifest_version(install), "2.10");
  EXPECT_EQ(read_file(install / kManifestVersionFile), "2.10\n");
  EXPECT_FALSE(remember_manifest_version(install, "beta"));
  EXPECT_EQ(accepted_manifest_version(install), "2.10");
  // What is not a version is no memory, and the next manifest taken replaces it.
  write_file(install / kManifestVersionFile, "garbage");
  EXPECT_FALSE(accepted_manifest_version(install));
  ASSERT_TRUE(remember_manifest_version(install, "1.0"));
  EXPECT_EQ(accepted_manifest_version(install), "1.0");
}

TEST(ManifestVersion, ASignedManifestIsRefusedWhenExpiredOrOlderThanTheOneTaken) {
  TempDir install;
  ASSERT_TRUE(remember_manifest_version(install.path(), "3.0"));
  // Noon UTC; the expiry times below lie on this second or right beside it.
  const sys_seconds now = sys_days(2027y / 1 / 31) + hours(12);
  const std::string expired = "The update manifest has expired, so no file was downloaded.";
  const std::string bad_expiry =
      "The update manifest's expiry time is not valid, so no file was downloaded.";
  const std::string older =
      "The update manifest is older than the installed one, so no file was downloaded.";
  const std::string bad_version =
      "The update manifest's version is not a dotted number, so no file was downloaded.";
  struct Case {
    std::string version;
    std::optional<std::string> expires;
    std::string refusal;  // empty: taken
  };
  // Only a zero offset is accepted: 13:00:00+01:00 is the same moment as 12:00:00Z, yet it is
  // refused as not valid instead of expired. Half a second past noon still counts as expired, so a
  // fraction gains no time. A far expiry does not rescue an old version.
  const Case cases[] = {
      {"3.0", std::nullopt, ""},
      {"3", std::nullopt, ""},  // the same version, written shorter
      {"3.0.1", "2027-01-31T12:00:01Z", ""},
      {"3.1", "2027-01-31T12:00:01+00:00", ""},
      {"3.1", "2027-01-31T12:00:00Z", expired},  // the moment itself is past
      {"3.1", "2027-01-31T12:00:00.5+00:00", expired},
      {"3.1", "2027-01-31T13:00:00+01:00", bad_expiry},
      {"3.1", "", bad_expiry},
      {"2.99", std::nullopt, older},
      {"2.0", "2099-01-01T00:00:00Z", older},
      {"3.0-rc1", std::nullopt, bad_version},
      {"", std::nullopt, bad_version},
  };
  for (const Case& c : cases) {
    UpdateManifest manifest;
    manifest.version = c.version;
    manifest.expires = c.expires;
    const auto refusal = signed_manifest_refusal(manifest, install.path(), now);
    // No refusal compares as empty text, which is how the table writes a manifest that is taken.
    EXPECT_EQ(refusal.value_or(""), c.refusal) << c.version << " " << c.expires.value_or("-");
  }
}

}  // namespace
}  // namespace corvane
