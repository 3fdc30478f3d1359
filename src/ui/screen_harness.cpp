/*
 * Draws the launcher's real screens without its workers, hands back the picture, and supplies
 * fixed snapshots, news and pictures to feed it. open() pairs a window with an application; draw()
 * runs whole frames through draw_screens and keeps the last one in a ScreenShot. The application
 * lives as long as the harness, so dialogs and form fields set for one draw are still set for the
 * next. A PreparedScreen's `prepare`, where it has one, has to run on that application before
 * draw().
 */
#include "ui/screen_harness.h"

#include <GLFW/glfw3.h>

#include <cmath>

#include "app/screen_decisions.h"
#include "ui/screens.h"

// Declared by hand with C linkage: the linker matches the name alone, so a parameter list that
// differs from the definition's would go unnoticed.
extern "C" int stbi_write_png(const char* filename, int w, int h, int comp, const void* data,
                              int stride_in_bytes);

namespace corvane {

// A point outside the picture gives 0, the same value as a black pixel.
std::uint32_t ScreenShot::rgb_at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  // Four bytes a pixel, rows without gaps: at width 100, (3, 2) starts at byte (2 * 100 + 3) * 4 =
  // 812.
  const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

bool ScreenShot::write_png(const std::filesystem::path& path) const {
  return stbi_write_png(path.string().c_str(), width, height, 4, pixels.data(), width * 4) != 0;
}

Result<std::unique_ptr<ScreenHarness>> ScreenHarness::open(
    const std::filesystem::path& install_dir) {
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<ScreenHarness> h(new ScreenHarness());
  GuiOptions options;
  options.title = "Corvane";
  options.app_id = "corvane-screens";
  Result<std::unique_ptr<Gui>> gui = Gui::open(options);
  if (!gui) return fail(gui.error());
  h->gui_ = std::move(*gui);
  LauncherTextures textures = h->gui_->make_launcher_textures();
  LauncherStart start;
  start.install_dir = install_dir;
  h->app_ = create_launcher_app(std::move(start), 0, h->ui_, WorkerBodies{});
  // Set only now, because the assignment above replaces the whole application and would drop
  // textures stored in it earlier.
  h->app_.textures = std::move(textures);
  return h;
}

void ScreenHarness::add_thumbnail(const std::string& url, const RgbaImage& image) {
  app_.textures.news_thumbnails[url] = gui_->make_texture(image);
}

// `frames` has to be at least 1: with 0 nothing is drawn, and the record and pixels stay empty
// although the size is still filled in.
ScreenShot ScreenHarness::draw(const StatusSnapshot& snapshot, int frames) {
  ScreenShot shot;
  // As the launcher does, the fonts are built anew after a frame that asked for characters
  // they lacked; the kept frame is one drawn with the fonts its text needs.
  constexpr int kMostFontBuilds = 3;
  for (int i = 0, builds = 0; i < frames; ++i) {
    glfwPollEvents();
    const bool last = i + 1 == frames;
    // New for each pass, so a last frame that is drawn again does not add its items to those of
    // the pass before.
    DrawRecord record;
    if (last) attach_draw_record(&record);
    gui_->begin_frame();
    ScreenContext context{app_, snapshot, ui_, gui_->fonts(), gui_->scale()};
    draw_screens(context);
    gui_->end_frame(last ? &shot.pixels : nullptr);
    // Detached before `record` is moved from and goes out of scope.
    attach_draw_record(nullptr);
    if (last) shot.record = std::move(record);
    // Stepping `i` back repeats the last frame. With 3 frames, new fonts after i = 2 make builds 1
    // and i = 2 runs again; the third build ends the loop, so the last frame is drawn at most
    // three times. Earlier frames need no repeat, since the next one uses the new fonts.
    if (gui_->update_fonts() && last && ++builds < kMostFontBuilds) --i;
  }
  gui_->framebuffer_size(shot.width, shot.height);
  return shot;
}

std::vector<NewsItem> sample_news() {
  return {
      {"Corvane 2026.12 brings faster start-up and a new news column",
       "https://localhost:8443/news/1", "Dec 17 2026", "https://localhost:8443/pictures/1.png"},
      {"Wartungsfenster am Samstag: Größere Änderungen für Übersee-Büros",
       "https://localhost:8443/news/2", "Dec 12 2026", "https://localhost:8443/pictures/2.png"},
      {"Łódź and Kraków offices join the shared calendar — what’s new",
       "https://localhost:8443/news/3", "Dec 5 2026", "https://localhost:8443/pictures/3.png"},
      {"Señales más claras: el probador de conexión explica cada paso",
       "https://localhost:8443/news/4", "Nov 28 2026", ""},
      {"Tips • Keyboard shortcuts for the desktop client…", "", "2026-11-20",
       "https://localhost:8443/pictures/5.png"},
  };
}

RgbaImage sample_picture(int seed) {
  RgbaImage image{56, 42, {}};
  const double hue = seed * 1.7;
  for (int y = 0; y < 42; ++y) {
    for (int x = 0; x < 56; ++x) {
      const double t = (x + y) / 98.0;
      const double ring = std::sin(std::hypot(x - 40.0, y - 14.0) * 0.45 + hue);
      // The value stays within 128 - 90 - 30 = 8 and 128 + 90 + 30 = 248. The phases 0, 2.1 and
      // 4.2 set the three colours about a third of a turn apart, and the same seed gives the same
      // picture.
      auto channel = [&](double phase) {
        return static_cast<std::uint8_t>(
            std::clamp(128 + 90 * std::sin(hue + phase + t * 2.5) + 30 * ring, 0.0, 255.0));
      };
      image.pixels.insert(image.pixels.end(), {channel(0), channel(2.1), channel(4.2), 255});
    }
  }
  return image;
}

namespace {

std::vector<ServerStatus> servers(std::optional<bool> first, std::optional<bool> second) {
  ServerStatus a{"Primary Server", "localhost", 4902, {}, first};
  ServerStatus b{"Secondary Server", "127.0.0.1", 4902, {}, second};
  // An empty optional does not equal true, so an unknown server gets no latency, like one that is
  // down.
  if (first == true) a.latency_ms = 3;
  if (second == true) b.latency_ms = 7;
  return {a, b};
}

StatusSnapshot base(LaunchPhase phase, std::string title, std::string detail) {
  StatusSnapshot s;
  s.phase = phase;
  s.title = std::move(title);
  s.detail = std::move(detail);
  s.servers = servers(true, true);
  s.news_items = sample_news();
  s.news_loading = false;
  return s;
}

}  // namespace

std::vector<PreparedScreen> prepared_screens() {
  std::vector<PreparedScreen> out;
  StatusSnapshot setup = base(LaunchPhase::NeedsSetup, "First-Time Setup",
                              "Enter your KESTA server address & installation token.");
  setup.servers = servers(true, std::nullopt);
  out.push_back({"first-time-setup", setup, {}});

  out.push_back(
      {"busy-no-progress",
       base(LaunchPhase::Busy, "Checking for updates...", "Contacting the update service"),
       {}});

  StatusSnapshot failed = base(LaunchPhase::Failed, "Updating Corvane...", "");
  failed.servers = servers(false, false);
  failed.client_present = true;
  failed.failure =
      "Update failed: connect failed to gtcp://updates.example.com:4902/AutoUpdate.rem\n";
  for (int i = 2; i <= 30; ++i)
    failed.failure += "line " + std::to_string(i) +
                      ": the update helper could not reach the service (os error 111)\n";
  out.push_back({"failed-long-message", failed, {}});

  StatusSnapshot running = base(LaunchPhase::ClientRunning, "Corvane is running",
                                "The launcher stays in the notification area while Corvane runs.");
  running.updates_available = 3;
  out.push_back({"client-running-3-updates", running, {}});

  out.push_back({"client-not-running",
                 base(LaunchPhase::ClientNotRunning, "Corvane is not running",
                      "Start Corvane with the button below or from the tray."),
                 {}});

  // The dialog screens reuse `running`, which is why it was copied into the list above and not
  // moved.
  out.push_back(
      {"dialog-submit-logs", running, [](LauncherApp& app) { app.submit_dialog.open = true; }});
  out.push_back(
      {"dialog-uninstall", running, [](LauncherApp& app) { app.uninstall_dialog.open = true; }});
  out.push_back({"dialog-keys", running, [](LauncherApp& app) {
                   app.keys_dialog.open = true;
                   app.keys_dialog.address = "gtcp://localhost:4902/AutoUpdate.rem";
                   app.keys_dialog.token = "vexa";
                 }});
  return out;
}

}  // namespace corvane
