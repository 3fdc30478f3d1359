#pragma once
// The real screens drawn from a prepared state, without the launcher's workers: for tests
// that check the layout and the pixels, and for the screenshots of `./demo --screens`.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/draw_record.h"
#include "ui/gui.h"

namespace corvane {

struct ScreenShot {
  DrawRecord record;                 // the last frame's items
  std::vector<std::uint8_t> pixels;  // RGBA, rows top first
  int width = 0, height = 0;

  // The pixel at (x, y) as 0xRRGGBB.
  std::uint32_t rgb_at(int x, int y) const;
  bool write_png(const std::filesystem::path& path) const;
};

class ScreenHarness {
 public:
  // Opens the window (shown) and an application for `install_dir` with no workers.
  static Result<std::unique_ptr<ScreenHarness>> open(const std::filesystem::path& install_dir);

  LauncherApp& app() { return app_; }
  Gui& gui() { return *gui_; }
  // A news thumbnail texture for an image address.
  void add_thumbnail(const std::string& url, const RgbaImage& image);

  // Draws `frames` frames of the snapshot and keeps the last one's record and pixels.
  ScreenShot draw(const StatusSnapshot& snapshot, int frames = 3);

 private:
  ScreenHarness() = default;
  std::unique_ptr<Gui> gui_;
  LauncherApp app_;
  Ui ui_;
};

// The screens `./demo --screens` shows, each a snapshot and the application fields it needs.
struct PreparedScreen {
  std::string name;
  StatusSnapshot snapshot;
  std::function<void(LauncherApp&)> prepare;  // dialogs, flags; may be empty
};
std::vector<PreparedScreen> prepared_screens();
// Five news items and colourful pictures for their thumbnails.
std::vector<NewsItem> sample_news();
RgbaImage sample_picture(int seed);

}  // namespace corvane
