#include "ui/gui.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

// Windows' own GL header stops at OpenGL 1.1; the values are the same in every version since.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif
#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_TEXTURE_SWIZZLE_RGBA
#define GL_TEXTURE_SWIZZLE_RGBA 0x8E46
#endif

#include <algorithm>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "app/artwork.h"
#include "app/embedded_assets.h"
#include "platform/system.h"
#include "ui/draw_record.h"
#include "ui/theme.h"

namespace corvane {

namespace {

// GLFW reports errors on the thread that made the call, which may be a worker's repaint.
std::mutex glfw_error_mutex;
std::string glfw_error_text;

void on_glfw_error(int code, const char* description) {
  std::lock_guard lock(glfw_error_mutex);
  glfw_error_text = std::string(description ? description : "unknown error") + " (GLFW error " +
                    std::to_string(code) + ")";
}

// Textures can hand out their channels in another order (swizzle) from OpenGL 3.3 on.
bool textures_swizzle(GLFWwindow* window) {
  const int major = glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MAJOR);
  const int minor = glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MINOR);
  return major > 3 || (major == 3 && minor >= 3);
}

// The renderer uploads the font atlas as RGBA: four bytes a texel, of which the colour is
// always white. Where textures swizzle, the same texture takes the coverage alone, one byte
// a texel, and hands it out as (1, 1, 1, coverage): the same picture in a quarter of the
// memory, kept as long as the window lives.
void store_font_texture_as_coverage(ImFontAtlas& atlas, GLFWwindow* window) {
  if (!textures_swizzle(window)) return;
  unsigned char* coverage = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&coverage, &width, &height);
  if (!coverage) return;
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas.TexID)));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, coverage);
  const GLint white_with_coverage[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_coverage);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

float display_content_scale() {
  float x = 1.0f, y = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
  if (!(x > 0.0f)) return 1.0f;
  return std::clamp(x, 0.5f, 4.0f);
}

// Input goes to ImGui through these, which hand on to the callbacks ImGui installed. They note
// that input came, and they keep the keyboard's events in an order a frame can see: this ImGui
// version keeps keys as a down state read once per frame, and a field takes typed characters
// at the frame. So every key release that arrives after a key was pressed since the last
// frame waits for that frame: a quick press and release between two frames (Tab from a fast
// typist or a test tool) would otherwise never be seen, nor a key pressed with a modifier let
// go before the next frame (Ctrl down, V down, Ctrl up: the frame would see V without Ctrl,
// and no paste). Characters keep their place among the keys, and after a key that types
// nothing (Tab, Enter, Ctrl) they wait for the frame that sees it: typed after a Tab, they
// belong to the next field. The held-back events follow after the next frame.
struct InputChain {
  GLFWmousebuttonfun mouse_button = nullptr;
  GLFWcursorposfun cursor_pos = nullptr;
  GLFWcursorenterfun cursor_enter = nullptr;
  GLFWscrollfun scroll = nullptr;
  GLFWkeyfun key = nullptr;
  GLFWcharfun character = nullptr;
  GLFWwindowfocusfun window_focus = nullptr;
  bool* input_seen = nullptr;

  struct KeyEvent {
    int key = 0, scancode = 0, action = 0, mods = 0;
    unsigned int character = 0;  // not 0: a typed character, not a key
  };
  std::vector<KeyEvent> held;         // in order, for after the next frame
  bool pressed_since_frame = false;   // a key was pressed since the last frame began
  bool command_since_frame = false;   // ... and one of them types nothing

  // Hands on the events until one has to wait for the next frame.
  void deliver(GLFWwindow* w, std::vector<KeyEvent> events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      const KeyEvent& e = events[i];
      const bool waits = e.character ? command_since_frame
                                     : e.action == GLFW_RELEASE && pressed_since_frame;
      if (waits) {
        held.insert(held.end(), events.begin() + static_cast<std::ptrdiff_t>(i), events.end());
        return;
      }
      if (e.character) {
        if (character) character(w, e.character);
        continue;
      }
      if (e.action == GLFW_PRESS) {
        pressed_since_frame = true;
        // GLFW numbers the keys that type nothing from Escape on.
        if (e.key >= GLFW_KEY_ESCAPE) command_since_frame = true;
      }
      if (key) key(w, e.key, e.scancode, e.action, e.mods);
    }
  }
  void take(GLFWwindow* w, KeyEvent e) {
    if (!held.empty()) {
      held.push_back(e);
      return;
    }
    deliver(w, {e});
  }
};
InputChain chain;  // the one window's

void saw_input() {
  if (chain.input_seen) *chain.input_seen = true;
}

void watch_input(GLFWwindow* window, bool* input_seen) {
  chain = InputChain{};
  chain.input_seen = input_seen;
  chain.mouse_button = glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int b, int a, int m) {
    saw_input();
    if (chain.mouse_button) chain.mouse_button(w, b, a, m);
  });
  chain.cursor_pos = glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
    saw_input();
    if (chain.cursor_pos) chain.cursor_pos(w, x, y);
  });
  chain.cursor_enter = glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
    saw_input();
    if (chain.cursor_enter) chain.cursor_enter(w, entered);
  });
  chain.scroll = glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
    saw_input();
    if (chain.scroll) chain.scroll(w, x, y);
  });
  chain.key = glfwSetKeyCallback(window, [](GLFWwindow* w, int k, int sc, int a, int m) {
    saw_input();
    chain.take(w, {k, sc, a, m, 0});
  });
  chain.character = glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
    saw_input();
    if (c != 0) chain.take(w, {0, 0, 0, 0, c});
  });
  chain.window_focus = glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
    saw_input();
    if (chain.window_focus) chain.window_focus(w, focused);
  });
}

// After a frame: the held-back key events go on, as far as the rule allows.
void release_held_keys(GLFWwindow* window) {
  chain.pressed_since_frame = false;
  chain.command_since_frame = false;
  if (chain.held.empty()) return;
  chain.deliver(window, std::exchange(chain.held, {}));
  saw_input();  // another frame takes them in
}

void set_window_icon(GLFWwindow* window) {
  std::vector<RgbaImage> images = window_icon_images(embedded::window_icon());
  std::vector<GLFWimage> glfw_images;
  for (RgbaImage& image : images)
    glfw_images.push_back(GLFWimage{image.width, image.height, image.pixels.data()});
  if (!glfw_images.empty())
    glfwSetWindowIcon(window, static_cast<int>(glfw_images.size()), glfw_images.data());
}

}  // namespace

std::string last_window_system_error() {
  std::lock_guard lock(glfw_error_mutex);
  return glfw_error_text;
}

Result<std::unique_ptr<Gui>> Gui::open(const GuiOptions& options) {
  std::unique_ptr<Gui> gui(new Gui());
  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() != GLFW_TRUE)
    return fail("The window system could not start: " + last_window_system_error());
  gui->glfw_started_ = true;

  gui->scale_ = display_content_scale();
  forget_glyph_demand();
  // The fonts are rasterised while the window and its OpenGL context come up.
  struct BuiltFonts {
    ImFontAtlas* atlas;
    FontSet fonts;
  };
  std::future<BuiltFonts> building = std::async(std::launch::async, [scale = gui->scale_] {
    auto* atlas = IM_NEW(ImFontAtlas)();
    FontSet fonts = build_fonts(*atlas, scale);
    return BuiltFonts{atlas, fonts};
  });
  BuiltFonts built{};
  auto take_fonts = [&] {
    if (!building.valid()) return;
    built = building.get();
    gui->atlas_ = built.atlas;
    gui->fonts_ = built.fonts;
  };
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // Made hidden and shown once its icon is set, so the window never appears without it.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
  const int width = static_cast<int>(static_cast<float>(options.width) * gui->scale_ + 0.5f);
  const int height = static_cast<int>(static_cast<float>(options.height) * gui->scale_ + 0.5f);
  gui->window_ = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
  if (!gui->window_) {
    take_fonts();
    return fail("The window could not be created: " + last_window_system_error());
  }
  set_window_icon(gui->window_);
  if (options.visible) glfwShowWindow(gui->window_);
  glfwMakeContextCurrent(gui->window_);
  glfwSwapInterval(1);

  take_fonts();
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(gui->atlas_);
  gui->imgui_started_ = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // A blinking caret would need frames while nothing happens.
  io.ConfigInputTextCursorBlink = false;
  io.FontDefault = gui->fonts_.body;
  apply_theme(gui->scale_);
  ImGui_ImplGlfw_InitForOpenGL(gui->window_, true);
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui_ImplGlfw_Shutdown();
    return fail("The window's renderer could not start (OpenGL 3 is needed).");
  }
  gui->renderer_started_ = true;
  watch_input(gui->window_, &gui->input_seen_);
  return gui;
}

Gui::~Gui() {
  if (renderer_started_) {
    if (!textures_.empty())
      glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
  }
  if (imgui_started_) ImGui::DestroyContext();
  if (atlas_) IM_DELETE(atlas_);
  if (window_) glfwDestroyWindow(window_);
  if (glfw_started_) glfwTerminate();
}

TextureId Gui::make_texture(const RgbaImage& image) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
  textures_.push_back(id);
  return id;
}

LauncherTextures Gui::make_launcher_textures() {
  LauncherTextures t;
  auto texture = [&](const std::optional<RgbaImage>& image) -> std::optional<TextureId> {
    if (!image) return std::nullopt;
    return make_texture(*image);
  };
  t.splash_banner = texture(decode_embedded_picture(embedded::splash_banner()));
  t.icon_web = texture(small_icon(embedded::icon_web()));
  t.icon_mail = texture(small_icon(embedded::icon_mail()));
  t.icon_guide = texture(small_icon(embedded::icon_guide()));
  t.icon_tester = texture(small_icon(embedded::icon_tester()));
  t.icon_start = texture(small_icon(embedded::icon_start()));
  if (std::optional<RgbaImage> icon = decode_embedded_picture(embedded::window_icon()))
    t.news_default_thumb = make_texture(default_news_thumbnail(*icon));
  return t;
}

void Gui::begin_frame() {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
}

void Gui::release_font_build_data() {
  if (!imgui_started_) return;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (!atlas->TexID) return;  // not uploaded yet
  store_font_texture_as_coverage(*atlas, window_);
  atlas->ClearTexData();
  atlas->ClearInputData();
  fonts_.files.reset();
}

bool Gui::update_fonts() {
  if (!renderer_started_) return false;
  std::optional<std::vector<char32_t>> wanted = take_new_glyph_demand();
  if (!wanted) return false;
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* atlas = io.Fonts;
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  atlas->Clear();
  fonts_ = build_fonts(*atlas, scale_, *wanted);
  io.FontDefault = fonts_.body;
  ImGui_ImplOpenGL3_CreateFontsTexture();
  store_font_texture_as_coverage(*atlas, window_);
  atlas->ClearTexData();
  atlas->ClearInputData();
  fonts_.files.reset();
  release_free_memory();  // the font files read for the build
  return true;
}

void Gui::framebuffer_size(int& width, int& height) const {
  glfwGetFramebufferSize(window_, &width, &height);
}

void Gui::end_frame(std::vector<std::uint8_t>* capture) {
  ImGui::Render();
  if (draw_record_attached())
    record_replacement_glyphs(replacement_glyphs_drawn(*ImGui::GetDrawData(), *ImGui::GetIO().Fonts));
  int width = 0, height = 0;
  framebuffer_size(width, height);
  glViewport(0, 0, width, height);
  glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (capture) {
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    // OpenGL's rows run bottom first.
    capture->resize(rows.size());
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
      std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(stride * (height - 1 - y)), stride,
                  capture->begin() + static_cast<std::ptrdiff_t>(stride * y));
  }
  glfwSwapBuffers(window_);
  release_held_keys(window_);
}

bool Gui::take_input_seen() { return std::exchange(input_seen_, false); }

}  // namespace corvane
