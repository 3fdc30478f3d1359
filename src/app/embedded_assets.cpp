// The files are taken in whole by the assembler (.incbin): the build names their locations
// (CORVANE_ASSETS_DIR, CORVANE_PROPORTIONAL_FONT) and rebuilds this file when one changes.
#include "app/embedded_assets.h"

// PE/COFF has no section stack: there the block ends by going back to the code section.
#if defined(_WIN32)
#define CORVANE_RODATA ".section .rdata,\"dr\"\n"
#define CORVANE_PREVIOUS ".text\n"
#else
#define CORVANE_RODATA ".section .rodata\n"
#define CORVANE_PREVIOUS ".previous\n"
#endif

#define CORVANE_EMBED(name, file)                                                           \
  __asm__(CORVANE_RODATA ".balign 16\n.globl corvane_asset_" #name "\ncorvane_asset_" #name \
                         ":\n.incbin \"" file "\"\n.globl corvane_asset_" #name             \
                         "_end\ncorvane_asset_" #name "_end:\n.byte 0\n" CORVANE_PREVIOUS);     \
  extern "C" const std::uint8_t corvane_asset_##name[];                                     \
  extern "C" const std::uint8_t corvane_asset_##name##_end[];                               \
  namespace corvane::embedded {                                                             \
  Bytes name() {                                                                            \
    return {corvane_asset_##name,                                                           \
            static_cast<std::size_t>(corvane_asset_##name##_end - corvane_asset_##name)};   \
  }                                                                                         \
  }

CORVANE_EMBED(window_icon, CORVANE_ASSETS_DIR "/corvane.ico")
CORVANE_EMBED(splash_banner, CORVANE_ASSETS_DIR "/splash_banner.bmp")
CORVANE_EMBED(icon_web, CORVANE_ASSETS_DIR "/icon_web.ico")
CORVANE_EMBED(icon_mail, CORVANE_ASSETS_DIR "/icon_mail.ico")
CORVANE_EMBED(icon_guide, CORVANE_ASSETS_DIR "/icon_guide.ico")
CORVANE_EMBED(icon_tester, CORVANE_ASSETS_DIR "/icon_tester.ico")
CORVANE_EMBED(icon_start, CORVANE_ASSETS_DIR "/icon_start.ico")
CORVANE_EMBED(proportional_font, CORVANE_PROPORTIONAL_FONT)
