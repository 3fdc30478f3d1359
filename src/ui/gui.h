#pragma once
// The window system, the window and its ImGui context with the launcher's fonts, theme and
// textures: what both the launcher and the programs that draw its screens need.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/launcher_app.h"
#include "base/result.h"
#include "ui/fonts.h"

struct GLFWwindow;
struct ImFontAtlas;

namespace corvane {

struct GuiOptions {
  int width = 760;  // logical pixels; the window is this times the content scale
  int height = 480;
  std::string title;   // also the window's application id text
  std::string app_id;  // the window's class (taskbar grouping)
  bool visible = true;
};

class Gui {
 public:
  // Starts the window system and opens the window with its renderer, fonts and theme.
  static Result<std::unique_ptr<Gui>> open(const GuiOptions& options);
  ~Gui();
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  GLFWwindow* window() const { return window_; }
  // The display's content scale: 2 on a screen set up for 192 dpi. Sizes are multiplied by it.
  float scale() const { return scale_; }
  const FontSet& fonts() const { return fonts_; }

  // A texture with linear filtering from straight-alpha RGBA pixels.
  TextureId make_texture(const RgbaImage& image);
  // The embedded pictures as textures; a picture that does not decode stays absent.
  LauncherTextures make_launcher_textures();

  void begin_frame();
  // Renders the frame. With `capture`, the frame's pixels are read back first (RGBA, rows
  // top first, framebuffer size).
  void end_frame(std::vector<std::uint8_t>* capture = nullptr);
  void framebuffer_size(int& width, int& height) const;
  // Once the first frame has uploaded the font texture: keeps only its coverage where the
  // renderer allows, and frees the font atlas's pixels and the font files it was built
  // from, which nothing needs afterwards.
  void release_font_build_data();
  // Between frames: when the frames drawn since the last call asked for characters the fonts
  // were not built with, builds the atlas again with every character asked for so far and
  // uploads it. True when it did; a frame drawn after it shows those characters.
  bool update_fonts();

  // True when input (not just a repaint request) arrived since the last call.
  bool take_input_seen();

 private:
  Gui() = default;
  bool glfw_started_ = false;
  bool imgui_started_ = false;
  bool renderer_started_ = false;
  GLFWwindow* window_ = nullptr;
  float scale_ = 1.0f;
  FontSet fonts_;
  ImFontAtlas* atlas_ = nullptr;  // shared with the ImGui context, which does not own it
  std::vector<unsigned> textures_;
  bool input_seen_ = false;
};

// The last error GLFW reported, for messages.
std::string last_window_system_error();

}  // namespace corvane
