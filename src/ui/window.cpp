#include "ui/window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/system.h"
#include "ui/draw_record.h"
#include "ui/gui.h"
#include "ui/native_window.h"
#include "ui/screens.h"

namespace corvane {

namespace {

// Commands from any thread wait here for the UI thread; every arrival wakes its event wait.
struct CommandChannel {
  std::mutex mutex;
  std::deque<WindowCommand> queue;
  bool alive = true;  // false once the window system is gone
  // A repaint or a command from another thread came since the UI thread last looked.
  bool woken = false;
  std::thread::id ui_thread = std::this_thread::get_id();

  std::deque<WindowCommand> take() {
    std::lock_guard lock(mutex);
    return std::exchange(queue, {});
  }
  bool take_woken() {
    std::lock_guard lock(mutex);
    return std::exchange(woken, false);
  }
  void close() {
    std::lock_guard lock(mutex);
    alive = false;
    queue.clear();
  }
};

Ui make_ui(const std::shared_ptr<CommandChannel>& channel) {
  Ui ui;
  ui.request_repaint = [channel] {
    std::lock_guard lock(channel->mutex);
    if (!channel->alive) return;
    channel->woken = true;
    glfwPostEmptyEvent();
  };
  ui.send = [channel](WindowCommand command) {
    std::lock_guard lock(channel->mutex);
    if (!channel->alive) return;
    channel->queue.push_back(std::move(command));
    // The UI thread drains the queue itself after the frame step and after drawing.
    if (std::this_thread::get_id() != channel->ui_thread) {
      channel->woken = true;
      glfwPostEmptyEvent();
    }
  };
  return ui;
}

struct WindowState {
  bool close_requested = false;
  // The window came back from being minimized (by the user or by a command).
  bool restored = false;
  // A focus asked for before the window manager had mapped the window: given once it has.
  bool focus_pending = false;
  // The loop looks for the map now and then only until this time, so a window that is never
  // mapped does not keep the launcher waking.
  std::chrono::steady_clock::time_point focus_looks_until;
};

void on_close(GLFWwindow* window) {
  static_cast<WindowState*>(glfwGetWindowUserPointer(window))->close_requested = true;
}

void on_iconify(GLFWwindow* window, int iconified) {
  if (!iconified) static_cast<WindowState*>(glfwGetWindowUserPointer(window))->restored = true;
}

void focus(GLFWwindow* window, NativeWindow native) {
  glfwFocusWindow(window);
  if (native != 0) activate_window(native);
}

void apply(GLFWwindow* window, NativeWindow native, WindowState& state,
           const WindowCommand& command) {
  using Kind = WindowCommand::Kind;
  switch (command.kind) {
    case Kind::Title:
      glfwSetWindowTitle(window, command.text.c_str());
      break;
    case Kind::Visible:
      if (command.flag) {
        glfwShowWindow(window);
      } else {
        glfwHideWindow(window);
        state.focus_pending = false;
      }
      break;
    case Kind::Minimized:
      if (command.flag)
        glfwIconifyWindow(window);
      else if (glfwGetWindowAttrib(window, GLFW_ICONIFIED))
        glfwRestoreWindow(window);
      break;
    case Kind::Focus:
      // Focusing an unmapped window is an X error. A window manager may map a window that
      // was just shown only a while later (showing waits for it a tenth of a second), so
      // the focus waits for the map.
      if (glfwGetWindowAttrib(window, GLFW_VISIBLE)) {
        focus(window, native);
      } else {
        state.focus_pending = true;
        state.focus_looks_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      }
      break;
    case Kind::Close:
      glfwSetWindowShouldClose(window, GLFW_TRUE);
      break;
    case Kind::CancelClose:
      glfwSetWindowShouldClose(window, GLFW_FALSE);
      break;
  }
}

void apply_pending(GLFWwindow* window, NativeWindow native, WindowState& state,
                   CommandChannel& channel) {
  for (const auto& command : channel.take()) apply(window, native, state, command);
  // The map arrives as an event, which wakes the loop and brings us here.
  if (state.focus_pending && glfwGetWindowAttrib(window, GLFW_VISIBLE)) {
    state.focus_pending = false;
    focus(window, native);
  }
}

// A text in the draw record: backslash, tab and line end are written \\, \t and \n.
std::string record_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '\t' || c == '\n') {
      out += '\\';
      out += c == '\t' ? 't' : c == '\n' ? 'n' : '\\';
    } else {
      out += c;
    }
  }
  return out;
}

// Tests that drive the launcher name a file in CORVANE_UI_RECORD: after every drawn frame it
// holds the frame's number and what the frame drew, one item per line, with its text last
// where it has one; then the count of characters drawn with the replacement glyph and each
// text drawn ("text", tab, the text).
void write_draw_record(const std::string& path, const DrawRecord& record, unsigned long frame) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << "frame\t" << frame << "\n";
    for (const DrawnItem& item : record.items) {
      out << item.id << "\t" << item.x << "\t" << item.y << "\t" << item.width << "\t"
          << item.height << "\t" << item.font_size;
      if (!item.text.empty()) out << "\t" << record_escaped(item.text);
      out << "\n";
    }
    out << "replacement_glyphs\t" << record.replacement_glyphs << "\n";
    for (const std::string& text : record.texts) out << "text\t" << record_escaped(text) << "\n";
  }
  // Replaces the last frame's file, also on Windows, where rename() keeps an existing one.
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
}

}  // namespace

Result<void> run_launcher_window(const WindowOptions& options, LauncherStart start,
                                 WorkerBodies workers) {
  GuiOptions gui_options;
  gui_options.width = options.width;
  gui_options.height = options.height;
  gui_options.title = options.title;
  gui_options.app_id = options.app_id;
  // A launcher started for the tray never flashes its window: it is created hidden, and
  // the first frame's hide finds it so.
  gui_options.visible = !start.start_minimized;
  Result<std::unique_ptr<Gui>> opened = Gui::open(gui_options);
  if (!opened) return fail(opened.error());
  Gui& gui = **opened;
  GLFWwindow* window = gui.window();

  WindowState state;
  glfwSetWindowUserPointer(window, &state);
  glfwSetWindowCloseCallback(window, on_close);
  glfwSetWindowIconifyCallback(window, on_iconify);

  auto channel = std::make_shared<CommandChannel>();
  const Ui ui = make_ui(channel);
  const NativeWindow native = native_window_of(window);

  LauncherTextures textures = gui.make_launcher_textures();
  LauncherApp app = create_launcher_app(std::move(start), native, ui, std::move(workers));
  app.textures = std::move(textures);

  // Input and repaint requests are the only sources of frames. A repaint request draws one
  // frame. After input two more follow, so a click is seen in the frame it happens rather
  // than at the next event. While the window is shown the wait also ends when the frame
  // step's next timer falls due; that wake runs the frame step and draws nothing (what the
  // client poll or the update check find comes with a repaint of its own).
  const char* record_path = std::getenv("CORVANE_UI_RECORD");
  unsigned long frames_drawn = 0;
  bool first_frame_drawn = false;
  int extra_frames = 2;  // the first frames lay the window out
  while (true) {
    bool timer_wake = false;
    if (extra_frames > 0) {
      glfwPollEvents();
      --extra_frames;
    } else if (state.focus_pending &&
               std::chrono::steady_clock::now() < state.focus_looks_until) {
      // The window manager's map of the window does not always come with an event that wakes
      // the wait: while a focus waits for it, the loop looks again now and then.
      glfwWaitEventsTimeout(0.05);
    } else if (const auto due = next_timer_due(app)) {
      // A millisecond over, so that the frame step finds the timer due, not just short of it.
      const double seconds =
          std::chrono::duration<double>(*due - Clock::now()).count() + 0.001;
      glfwWaitEventsTimeout(std::max(seconds, 0.001));
      timer_wake = Clock::now() >= *due;
    } else {
      glfwWaitEvents();
    }
    const bool input_seen = gui.take_input_seen();
    if (input_seen) extra_frames = 2;
    if (channel->take_woken() || input_seen) timer_wake = false;

    if (std::exchange(state.restored, false)) window_restored(app, ui);
    const bool close_requested = std::exchange(state.close_requested, false);
    FrameResult frame = frame_step(app, ui, close_requested);
    for (auto& [url, image] : frame.thumbnails)
      app.textures.news_thumbnails[url] = gui.make_texture(image);
    apply_pending(window, native, state, *channel);
    if (glfwWindowShouldClose(window)) break;

    if (timer_wake || !frame.draw || !glfwGetWindowAttrib(window, GLFW_VISIBLE) ||
        glfwGetWindowAttrib(window, GLFW_ICONIFIED))
      continue;

    DrawRecord record;
    if (record_path) attach_draw_record(&record);
    gui.begin_frame();
    ScreenContext context{app, frame.snapshot, ui, gui.fonts(), gui.scale()};
    draw_screens(context);
    gui.end_frame();
    if (!std::exchange(first_frame_drawn, true)) {
      gui.release_font_build_data();
      release_free_memory();  // and what building the window and its fonts left free
    }
    attach_draw_record(nullptr);
    // Text in characters the fonts lacked was drawn with the replacement glyph: the next
    // frame draws it again with the fonts built anew.
    if (gui.update_fonts()) extra_frames = std::max(extra_frames, 1);
    if (record_path) write_draw_record(record_path, record, ++frames_drawn);
    // A click acts when the button is released, and what it opens is laid out in the frames
    // after: they follow here, also when the release came in the wake's last frame.
    const ImGuiIO& io = ImGui::GetIO();
    for (int button = 0; button < ImGuiMouseButton_COUNT; ++button)
      if (io.MouseClicked[button] || io.MouseReleased[button]) extra_frames = 2;

    apply_pending(window, native, state, *channel);
    if (glfwWindowShouldClose(window)) break;
  }

  on_exit(app);
  channel->close();
  return {};
}

}  // namespace corvane
