// The fixed file-version block of the program image, as a Windows version resource carries
// it: the launcher finds it by its signature and reads the file version that follows.
#include "version_info.h"

#include <cstdint>

namespace {

constexpr std::uint32_t kFileVersionMs = (CORVANE_VERSION_MAJOR << 16) | CORVANE_VERSION_MINOR;
constexpr std::uint32_t kFileVersionLs = (CORVANE_VERSION_PATCH << 16) | CORVANE_VERSION_TWEAK;

#define CORVANE_LE32(v)                                                              \
  static_cast<std::uint8_t>((v)&0xFF), static_cast<std::uint8_t>(((v) >> 8) & 0xFF), \
      static_cast<std::uint8_t>(((v) >> 16) & 0xFF), static_cast<std::uint8_t>(((v) >> 24) & 0xFF)

// VS_FIXEDFILEINFO: signature, structure version, file and product versions, flags,
// VOS_NT_WINDOWS32, VFT_APP, no subtype, no date.
[[gnu::used]] const std::uint8_t kFixedFileInfo[52] = {CORVANE_LE32(0xFEEF04BDu),
                                                       CORVANE_LE32(0x00010000u),
                                                       CORVANE_LE32(kFileVersionMs),
                                                       CORVANE_LE32(kFileVersionLs),
                                                       CORVANE_LE32(kFileVersionMs),
                                                       CORVANE_LE32(kFileVersionLs),
                                                       CORVANE_LE32(0x3Fu),
                                                       CORVANE_LE32(0u),
                                                       CORVANE_LE32(0x00040004u),
                                                       CORVANE_LE32(1u),
                                                       CORVANE_LE32(0u),
                                                       CORVANE_LE32(0u),
                                                       CORVANE_LE32(0u)};

}  // namespace

namespace corvane::updates {

std::uint32_t helper_file_version_word(int index) {
  // A read through volatile keeps the block in the image whatever the optimiser decides.
  const volatile std::uint8_t* p = kFixedFileInfo + 8 + 4 * index;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace corvane::updates
