// A small stand-in for the desktop client: prints the launcher's start-up lines when asked,
// then shows a window with its version until it is closed or told to stop.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "client_window.h"

namespace {

// The file-version block the launcher and the update service read from .exe files.
struct FixedFileInfo {
  std::uint32_t signature = 0xFEEF04BD;
  std::uint32_t struct_version = 0x00010000;
  std::uint32_t file_version_ms = (DEMO_VERSION_MAJOR << 16) | DEMO_VERSION_MINOR;
  std::uint32_t file_version_ls = DEMO_VERSION_PATCH << 16;
  std::uint32_t product_version_ms = (DEMO_VERSION_MAJOR << 16) | DEMO_VERSION_MINOR;
  std::uint32_t product_version_ls = DEMO_VERSION_PATCH << 16;
  std::uint32_t file_flags_mask = 0x3F;
  std::uint32_t file_flags = 0;
  std::uint32_t file_os = 0x40004;
  std::uint32_t file_type = 1;
  std::uint32_t file_subtype = 0;
  std::uint32_t file_date_ms = 0;
  std::uint32_t file_date_ls = 0;
};
[[gnu::used]] const FixedFileInfo version_block{};

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  prepare_window_stop();

  bool ipc = false;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-launcherIpc") == 0) ipc = true;
    if (!args.empty()) args += ' ';
    args += argv[i];
  }
  if (args.empty()) args = "(no arguments)";

  if (ipc) {
    const char* lines[] = {"CORVANE_STATUS:Loading mail", "CORVANE_STATUS:Opening folders",
                           "CORVANE_STATUS:Syncing calendar"};
    for (const char* line : lines) {
      say(line);
      pause_ms(700);
    }
    say("CORVANE_READY");
  }
  show_window(args);
  return 0;
}
