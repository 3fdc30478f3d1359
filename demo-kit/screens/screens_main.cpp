// Writes one screenshot per screen of the launcher's window into a folder, drawn by the
// window's own drawing code from prepared states. Usage: corvane-screens <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "ui/screen_harness.h"

int main(int argc, char** argv) {
  using namespace corvane;
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  std::error_code ec;
  fs::create_directories(out, ec);
  // An installation with a client file, so the screens offer "Uninstall".
  const fs::path install = out / "installation";
  fs::create_directories(install, ec);
  std::ofstream(install / "CorvaneClient.exe") << "client";

  Result<std::unique_ptr<ScreenHarness>> opened = ScreenHarness::open(install);
  if (!opened) {
    std::fprintf(stderr, "Error: %s\n", opened.error().c_str());
    return 1;
  }
  ScreenHarness& harness = **opened;
  const auto news = sample_news();
  for (std::size_t i = 0; i < news.size(); ++i)
    if (!news[i].image_url.empty())
      harness.add_thumbnail(news[i].image_url, sample_picture(static_cast<int>(i)));

  int n = 0;
  for (const PreparedScreen& screen : prepared_screens()) {
    LauncherApp& app = harness.app();
    app.submit_dialog.open = false;
    app.uninstall_dialog.open = false;
    app.keys_dialog.open = false;
    if (screen.prepare) screen.prepare(app);
    ScreenShot shot = harness.draw(screen.snapshot);
    char name[64];
    std::snprintf(name, sizeof name, "%02d-%s.png", ++n, screen.name.c_str());
    if (!shot.write_png(out / name)) {
      std::fprintf(stderr, "Error: cannot write %s\n", (out / name).string().c_str());
      return 1;
    }
    std::printf("%s\n", (out / name).string().c_str());
  }
  return 0;
}
