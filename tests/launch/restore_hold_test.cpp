// The hold on updating after a restore: what ends it early (the source offering other files
// than the undone update), the record of the undone offer, and the helper's answer read as an
// offer.
#include "launch/restore_hold.h"

#include <gtest/gtest.h>

#include "platform/kept_files.h"
#include "support/test_support.h"
#include "update/launch_test_support.h"
#include "update/update_offer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(RestoreHold, OnlyAnotherOfferOfTheSameSourceEndsTheHold) {
  const UpdateOffer undone{OfferSource::Helper, std::string(64, 'a')};
  const UpdateOffer fixed{OfferSource::Helper, std::string(64, 'b')};
  const UpdateOffer by_backup{OfferSource::Backup, std::string(64, 'b')};
  struct Case {
    const char* name;
    std::optional<UpdateOffer> undone, now;
    HoldDecision expected;
  };
  const Case cases[] = {
      {"the same offer", undone, undone, HoldDecision::Hold},
      {"a fixed release", undone, fixed, HoldDecision::EndHold},
      {"the source cannot be reached", undone, std::nullopt, HoldDecision::Hold},
      {"another source's offer", undone, by_backup, HoldDecision::Hold},
      {"nothing remembered", std::nullopt, fixed, HoldDecision::HoldAndRemember},
      {"nothing remembered, nothing told", std::nullopt, std::nullopt, HoldDecision::Hold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_hold(c.undone, c.now), c.expected);
  }
}

TEST(RestoreHold, TheRecordHoldsOnlyForTheRestoreItWasMadeFor) {
  TempDir dir;
  const fs::path install = dir / "Ünïcödé Корвейн 安装";
  fs::create_directories(install);
  const UpdateOffer offer{OfferSource::Backup, offer_fingerprint({"x"})};
  const auto restored_at = std::chrono::system_clock::now();

  // Without a restore nothing is remembered.
  write_held_offer(install, offer, restored_at);
  EXPECT_FALSE(fs::exists(install / kHeldOfferFile));

  write_restore_time(install, restored_at);
  write_held_offer(install, offer, restored_at);
  EXPECT_EQ(read_held_offer(install), offer);
  const std::string written = read_file(install / kHeldOfferFile);

  // A later restore: the record is another restore's, and an answer for the earlier one that
  // comes late does not take its place.
  const auto later = restored_at + std::chrono::seconds(5);
  write_restore_time(install, later);
  EXPECT_FALSE(read_held_offer(install));
  write_held_offer(install, {OfferSource::Helper, offer_fingerprint({"y"})}, restored_at);
  EXPECT_EQ(read_file(install / kHeldOfferFile), written);

  // A record that is not whole counts as none.
  write_restore_time(install, restored_at);
  for (const std::string& broken :
       {written.substr(0, written.size() / 2),
        written.substr(0, written.find('\n') + 1) + "service\n" + offer.fingerprint + "\n",
        std::string()}) {
    write_file(install / kHeldOfferFile, broken);
    EXPECT_FALSE(read_held_offer(install)) << broken;
  }
  clear_restore_time(install);
  write_file(install / kHeldOfferFile, written);
  EXPECT_FALSE(read_held_offer(install));
  clear_held_offer(install);
  EXPECT_FALSE(fs::exists(install / kHeldOfferFile));
}

TEST(HelperOffer, OnlyAWholeAnswerIsAnOffer) {
  const std::string two =
      offer_fingerprint({"Download\tClient.dll\t2.0.0.0\t1\t", "Delete\told.dic\t\t2\t"});
  struct Case {
    const char* name;
    std::string output;
    std::uint32_t exit_code;
    std::optional<std::string> fingerprint;  // none: the helper could not tell
  };
  const Case cases[] = {
      {"two instructions",
       "CORVANE_OFFER:Download\tClient.dll\t2.0.0.0\t1\t\r\nCORVANE_OFFER:Delete\told."
       "dic\t\t2\t\r\n"
       "CORVANE_COUNT:2\r\n",
       0, two},
      {"nothing on offer", "CORVANE_COUNT:0\r\n", 0, offer_fingerprint({})},
      {"a helper that only counts", "CORVANE_COUNT:2\r\n", 0, std::nullopt},
      {"an error", "CORVANE_ERROR:Unable to connect to Auto Update server.\r\n", 1, std::nullopt},
      {"no count", "CORVANE_OFFER:Download\tClient.dll\t2.0.0.0\t1\t\r\n", 0, std::nullopt},
      {"a failing exit", "CORVANE_COUNT:0\r\n", 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_helper_offer(c.output, c.exit_code);
    if (c.fingerprint) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.fingerprint);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
  EXPECT_NE(two,
            offer_fingerprint({"Download\tClient.dll\t2.0.0.1\t1\t", "Delete\told.dic\t\t2\t"}));
}

TEST(HelperOffer, TheHelperIsAskedToCheckAndNameAndEndedWhenItDoesNotAnswer) {
  TempDir dir;
  const fs::path install = dir / "Ünïcödé Корвейн 安装";
  const fs::path helper =
      test::place_helper(install,
                         "out CORVANE_OFFER:Download\\x09CorvaneClient.exe\\x09\\x097\\x09\n"
                         "out CORVANE_COUNT:1\n");
  auto offer = ask_helper_offer(install, helper, std::chrono::seconds(60));
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(*offer, offer_fingerprint({"Download\tCorvaneClient.exe\t\t7\t"}));
  EXPECT_EQ(read_file(helper.string() + ".args"), install.string() + "\n-check\n-offer\n");

  // A helper that never answers is ended at the limit: it has not told.
  write_file(helper.string() + ".script", "sleep 600000\nout CORVANE_COUNT:0\n");
  EXPECT_FALSE(ask_helper_offer(install, helper, std::chrono::milliseconds(500)));
  EXPECT_FALSE(ask_helper_offer(install, install / "missing.exe", std::chrono::seconds(60)));
}

}  // namespace
}  // namespace corvane
