#pragma once
// The hold on updating after a restore, and what ends it early: the update source offering
// something other than the update that was undone (a fixed release). What that update offered
// is remembered in the installation (".corvane_held_offer"), for the restore it belongs to.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

inline constexpr const char* kHeldOfferFile = ".corvane_held_offer";
// How long after a restore the launches start the restored client without updating.
inline constexpr auto kRestoreHold = std::chrono::hours(24);

// When the installation was restored, while that restore still holds updating back.
std::optional<std::chrono::system_clock::time_point> restore_holding(
    const std::filesystem::path& install_dir);

enum class OfferSource { Helper, Backup };

// What a source offered: the fingerprint of the instructions or manifest entries it would
// carry out (update/update_offer.h).
struct UpdateOffer {
  OfferSource source = OfferSource::Helper;
  std::string fingerprint;
  bool operator==(const UpdateOffer&) const = default;
};

// The offer of the update undone by the restore recorded now; none when there is no such
// record or it belongs to another restore.
std::optional<UpdateOffer> read_held_offer(const std::filesystem::path& install_dir);
// Remembers the offer for the restore made at `restored_at`, while that is the restore
// recorded (a later one has offers of its own). The record is written anew and renamed into
// place, so a kill leaves the old record or the new one.
void write_held_offer(const std::filesystem::path& install_dir, const UpdateOffer& offer,
                      std::chrono::system_clock::time_point restored_at);
void clear_held_offer(const std::filesystem::path& install_dir);

enum class HoldDecision {
  Hold,             // the same offer, or the source cannot tell: the restored client starts
  HoldAndRemember,  // nothing remembered yet: this offer is taken for the undone one
  EndHold,          // the source offers something else: it is tried at once
};
// `undone`: what the undone update offered, when remembered; `now`: what the source offers
// now, when it could tell.
HoldDecision decide_hold(const std::optional<UpdateOffer>& undone,
                         const std::optional<UpdateOffer>& now);

}  // namespace corvane
