#include "ui/window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ui/native_window.h"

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

std::string last_glfw_error() {
  std::lock_guard lock(glfw_error_mutex);
  return glfw_error_text;
}

// Commands from any thread wait here for the UI thread; every arrival wakes its event wait.
struct CommandChannel {
  std::mutex mutex;
  std::deque<WindowCommand> queue;
  bool alive = true;  // false once the window system is gone
  std::thread::id ui_thread = std::this_thread::get_id();

  std::deque<WindowCommand> take() {
    std::lock_guard lock(mutex);
    return std::exchange(queue, {});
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
    if (channel->alive) glfwPostEmptyEvent();
  };
  ui.send = [channel](WindowCommand command) {
    std::lock_guard lock(channel->mutex);
    if (!channel->alive) return;
    channel->queue.push_back(std::move(command));
    // The UI thread drains the queue itself after the frame step and after drawing.
    if (std::this_thread::get_id() != channel->ui_thread) glfwPostEmptyEvent();
  };
  return ui;
}

struct WindowState {
  bool close_requested = false;
  // The window came back from being minimized (by the user or by a command).
  bool restored = false;
  // A focus asked for before the window manager had mapped the window: given once it has.
  bool focus_pending = false;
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
      if (glfwGetWindowAttrib(window, GLFW_VISIBLE))
        focus(window, native);
      else
        state.focus_pending = true;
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

void centred_text(const std::string& text, ImU32 colour, float wrap_width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImVec2 size = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap_width);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - size.x) * 0.5f);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Until the screens exist the window shows what the launcher is doing: the status title
// and detail, and the message of a failure.
void draw_status(const StatusSnapshot& s) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(255, 255, 255, 255));
  ImGui::Begin("central_area", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  const float wrap = viewport->WorkSize.x * 0.8f;
  ImGui::SetCursorPosY(viewport->WorkSize.y * 0.38f);
  ImGui::SetWindowFontScale(2.0f);
  centred_text(s.title, IM_COL32(15, 23, 42, 255), wrap);
  ImGui::SetWindowFontScale(1.0f);
  ImGui::Dummy(ImVec2(0, 8));
  centred_text(s.detail, IM_COL32(71, 85, 105, 255), wrap);
  if (s.phase == LaunchPhase::Failed) {
    ImGui::Dummy(ImVec2(0, 8));
    centred_text(s.failure, IM_COL32(153, 27, 27, 255), wrap);
  }
  ImGui::End();
  ImGui::PopStyleColor();
}

class GlfwSession {
 public:
  GlfwSession() : ok_(glfwInit() == GLFW_TRUE) {}
  ~GlfwSession() {
    if (ok_) glfwTerminate();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace

Result<void> run_launcher_window(const WindowOptions& options, LauncherStart start,
                                 WorkerBodies workers) {
  glfwSetErrorCallback(on_glfw_error);
  GlfwSession session;
  if (!session.ok()) return fail("The window system could not start: " + last_glfw_error());

  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // A launcher started for the tray never flashes its window: it is created hidden, and
  // the first frame's hide finds it so.
  glfwWindowHint(GLFW_VISIBLE, start.start_minimized ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
  GLFWwindow* window =
      glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!window) return fail("The window could not be created: " + last_glfw_error());

  WindowState state;
  glfwSetWindowUserPointer(window, &state);
  glfwSetWindowCloseCallback(window, on_close);
  glfwSetWindowIconifyCallback(window, on_iconify);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  ImGui::StyleColorsLight();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    return fail("The window's renderer could not start (OpenGL 3 is needed).");
  }

  auto channel = std::make_shared<CommandChannel>();
  const Ui ui = make_ui(channel);
  const NativeWindow native = native_window_of(window);

  // Fonts and textures are made here once the window's renderer can hold them.
  LauncherApp app = create_launcher_app(std::move(start), native, ui, std::move(workers));

  // Input and repaint requests are the only sources of frames. After each wake two more
  // frames follow, so a click is seen in the frame it happens rather than the next event.
  int extra_frames = 2;
  while (true) {
    if (extra_frames > 0) {
      glfwPollEvents();
      --extra_frames;
    } else {
      glfwWaitEvents();
      extra_frames = 2;
    }

    if (std::exchange(state.restored, false)) window_restored(app, ui);
    const bool close_requested = std::exchange(state.close_requested, false);
    FrameResult frame = frame_step(app, ui, close_requested);
    apply_pending(window, native, state, *channel);
    if (glfwWindowShouldClose(window)) break;

    if (!frame.draw || !glfwGetWindowAttrib(window, GLFW_VISIBLE) ||
        glfwGetWindowAttrib(window, GLFW_ICONIFIED))
      continue;

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw_status(frame.snapshot);
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);

    apply_pending(window, native, state, *channel);
    if (glfwWindowShouldClose(window)) break;
  }

  on_exit(app);
  channel->close();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  return {};
}

}  // namespace corvane
