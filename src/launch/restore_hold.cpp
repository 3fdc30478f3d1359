#include "launch/restore_hold.h"

#include <chrono>
#include <system_error>

#include "platform/files.h"
#include "platform/kept_files.h"
#include "text/lines.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecordMaxBytes = 1024;

// A restore's time in seconds, as ".corvane_restored" holds it: what the record pairs with.
std::string stamp_of(std::chrono::system_clock::time_point restored_at) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(restored_at.time_since_epoch()).count());
}

std::optional<std::string> restore_stamp(const fs::path& install_dir) {
  auto restored = read_restore_time(install_dir);
  if (!restored) return std::nullopt;
  return stamp_of(*restored);
}

const char* source_name(OfferSource source) {
  return source == OfferSource::Helper ? "helper" : "backup";
}

}  // namespace

std::optional<UpdateOffer> read_held_offer(const fs::path& install_dir) {
  auto stamp = restore_stamp(install_dir);
  if (!stamp) return std::nullopt;
  auto text = read_file_head(install_dir / kHeldOfferFile, kRecordMaxBytes);
  if (!text) return std::nullopt;
  const std::vector<std::string> lines = split_lines(*text);
  if (lines.size() != 3 || lines[0] != *stamp || lines[2].size() != 64) return std::nullopt;
  UpdateOffer offer;
  if (lines[1] == "helper") {
    offer.source = OfferSource::Helper;
  } else if (lines[1] == "backup") {
    offer.source = OfferSource::Backup;
  } else {
    return std::nullopt;
  }
  offer.fingerprint = lines[2];
  return offer;
}

std::optional<std::chrono::system_clock::time_point> restore_holding(const fs::path& install_dir) {
  auto restored = read_restore_time(install_dir);
  if (!restored) return std::nullopt;
  const auto since = std::chrono::system_clock::now() - *restored;
  if (since < std::chrono::seconds(0) || since >= kRestoreHold) return std::nullopt;
  return restored;
}

void write_held_offer(const fs::path& install_dir, const UpdateOffer& offer,
                      std::chrono::system_clock::time_point restored_at) {
  auto stamp = restore_stamp(install_dir);
  if (!stamp || *stamp != stamp_of(restored_at)) return;
  (void)write_file_replacing(
      install_dir / kHeldOfferFile,
      *stamp + "\n" + source_name(offer.source) + "\n" + offer.fingerprint + "\n");
}

void clear_held_offer(const fs::path& install_dir) {
  std::error_code ec;
  fs::remove(install_dir / kHeldOfferFile, ec);
}

HoldDecision decide_hold(const std::optional<UpdateOffer>& undone,
                         const std::optional<UpdateOffer>& now) {
  if (!now) return HoldDecision::Hold;
  if (!undone) return HoldDecision::HoldAndRemember;
  // Offers of two sources say nothing about each other.
  if (undone->source != now->source) return HoldDecision::Hold;
  return undone->fingerprint == now->fingerprint ? HoldDecision::Hold : HoldDecision::EndHold;
}

}  // namespace corvane
