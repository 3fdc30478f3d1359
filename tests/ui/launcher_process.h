/*
 * Starting a program here yields a process id, and that id is the thread through the rest: the X
 * side walks the root window's children, matches the id against their _NET_WM_PID and copies what
 * it finds into a plain snapshot. A snapshot does not follow the window, so callers poll for a new
 * one until it shows what they wait for. Closing takes the window id from such a snapshot, after
 * which the process side collects the exit code. A child can be reaped just once, so its code is
 * kept at the first sight of its end and reused from there.
 */
#pragma once
// What the window tests share: the launcher (or another program) started with a home of its
// own, a look at its top-level window through Xlib, and the window manager's close request.
// Include after gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvane::uitest {

namespace fs = std::filesystem;

// A launcher (or any program) with its own home, runtime and configuration directories.
class Process {
 public:
  // The home directory must exist already, because the child's stderr file is created in it. The
  // run and config directories are merely named here, not made.
  Process(const fs::path& exe, const std::vector<std::string>& args, const fs::path& home,
          std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Mesa is held to its software renderer so that drawing needs no graphics card, and GSettings
    // to memory so that no stored desktop settings are read or changed.
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "LIBGL_ALWAYS_SOFTWARE=1",
        "GALLIUM_DRIVER=llvmpipe",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
    };
    // The "=" belongs to the comparison: an extra "PATH=/x" overrides PATH but leaves a variable
    // such as PATHEXT alone.
    auto overridden = [&](const std::string& name) {
      for (const auto& e : extra_env)
        if (e.starts_with(name + "=")) return true;
      return false;
    };
    // The caller's HOME and XDG_ variables are dropped so that a test cannot reach the real user's
    // files. Overridden names are dropped too, otherwise the child would get two entries for one
    // name. With the extra "PATH=/x:/bin" the inherited PATH is skipped here and the new one is
    // appended below.
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (name == "HOME" || name.starts_with("XDG_") || overridden(name)) continue;
      env.push_back(entry);
    }
    for (auto& e : extra_env)
      if (!e.ends_with("=")) env.push_back(e);  // "NAME=" leaves the variable out
    // The arrays point into the strings of argv and env, so neither vector may change from here
    // until the spawn. Both need the closing null pointer.
    std::vector<char*> args_c, env_c;
    for (auto& s : argv) args_c.push_back(s.data());
    args_c.push_back(nullptr);
    for (auto& s : env) env_c.push_back(s.data());
    env_c.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The serial number keeps apart the output of several processes that share one home: stderr-1,
    // stderr-2 and so on.
    stderr_path_ = home / ("stderr-" + std::to_string(++serial_));
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The path is taken as it stands, without a search through PATH. The call returns its error
    // number rather than setting errno.
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args_c.data(), env_c.data());
    posix_spawn_file_actions_destroy(&actions);
    // Throwing from the constructor means the destructor does not run, so no kill is sent for a
    // child that was not started.
    if (rc != 0) throw std::runtime_error("cannot start " + exe.string());
  }
  ~Process() {
    // Once the child has been reaped its id may belong to another process, so the signal goes out
    // only while no exit code is known. Reaping afterwards leaves no zombie behind.
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      test::reap(pid_);
    }
  }
  // Two copies would both kill and reap the same child.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    poll_exit();
    return !exit_code_;
  }
  // The exit code once the process has ended; waits as long as that takes.
  int wait_exit() {
    if (!exit_code_) {
      const int status = test::reap(pid_);
      // A child ended by a signal is reported the way a shell does it: SIGKILL, number 9, gives
      // 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *exit_code_;
  }
  // The exit code once the process has ended within the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    // The condition stores the exit code as a side effect of running(), so after a time-out the
    // result is simply empty.
    test::wait_until([&] { return !running(); }, timeout);
    return exit_code_;
  }
  std::string stderr_text() const { return test::read_file(stderr_path_); }

 private:
  void poll_exit() {
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, which leaves the exit code
    // empty.
    if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static inline int serial_ = 0;
  pid_t pid_ = 0;
  std::optional<int> exit_code_;
  fs::path stderr_path_;
};

// A field keeps its default when the window lacks the property or the query fails.
struct WindowFacts {
  Window id = 0;
  std::string title;
  std::string res_name, res_class;
  int width = 0, height = 0;
  bool viewable = false;
  bool fixed_size = false;  // size hints with minimum = maximum = the window's size
  std::vector<std::pair<long, long>> icon_sizes;  // the images of _NET_WM_ICON
};

class XConnection {
 public:
  // The display comes from DISPLAY, so the X server must be up and the variable set before this
  // object is built.
  XConnection() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the display");
  }
  ~XConnection() { XCloseDisplay(display_); }
  Display* get() const { return display_; }

  // Looks at direct children of the root alone, so it finds a window as long as no window manager
  // puts a frame around it. The first match wins; no match gives an empty result.
  std::optional<WindowFacts> window_of(pid_t pid) const {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<WindowFacts> found;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i)
      if (pid_of(children[i]) == static_cast<unsigned long>(pid)) found = facts(children[i]);
    if (children) XFree(children);
    return found;
  }

  Window focus() const {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    return w;
  }
  bool shown_and_focused(pid_t pid) const {
    auto w = window_of(pid);
    return w && w->viewable && focus() == w->id;
  }

 private:
  // Returns 0 for a window without the property, which matches no started process. Xlib delivers
  // the 32-bit item as a long, hence the cast.
  unsigned long pid_of(Window w) const {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long pid = 0;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1)
      pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return pid;
  }

  WindowFacts facts(Window w) const {
    WindowFacts f;
    f.id = w;
    XWindowAttributes attrs;
    if (XGetWindowAttributes(display_, w, &attrs)) {
      f.width = attrs.width;
      f.height = attrs.height;
      f.viewable = attrs.map_state == IsViewable;
    }
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so up to 4096 bytes of title are read.
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(display_, "UTF8_STRING", False), &type, &format, &n,
                           &after, &data) == Success &&
        data)
      f.title.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    XClassHint hint;
    if (XGetClassHint(display_, w, &hint)) {
      f.res_name = hint.res_name;
      f.res_class = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1 << 20,
                           False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data) {
      // Width, height, then width x height pixels, for each image; Xlib hands 32-bit items
      // over as longs.
      const long* items = reinterpret_cast<const long*>(data);
      // Each step skips a header of two items and its pixels. For images of 16x16 and 32x32 the
      // headers are at 0 and 258, and the walk ends at 1284. The condition keeps a cut-off header
      // from being read.
      for (unsigned long i = 0; i + 2 <= n;) {
        f.icon_sizes.emplace_back(items[i], items[i + 1]);
        i += 2 + static_cast<unsigned long>(items[i] * items[i + 1]);
      }
    }
    if (data) XFree(data);
    data = nullptr;
    XSizeHints hints;
    long supplied = 0;
    // The limits mean something only when their flags are set, and they are compared with the size
    // read from the attributes above.
    if (XGetWMNormalHints(display_, w, &hints, &supplied))
      f.fixed_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
                     hints.min_width == hints.max_width && hints.min_height == hints.max_height &&
                     hints.min_width == f.width && hints.min_height == f.height;
    return f;
  }

  Display* display_;
};

// What a window manager sends when the title bar's close button is pressed.
inline void send_close(const XConnection& x, Window w) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = w;
  close.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(x.get(), w, False, NoEventMask, &close);
  // Waits until the server has handled the request, so the close is on its way when the function
  // returns.
  XSync(x.get(), False);
}

// A client configuration that names the customer (with blanks the title trims).
inline std::string config_naming(const std::string& customer) {
  // The name is inserted without escaping, so it must not contain characters such as & or a double
  // quote.
  return "<?xml version=\"1.0\"?>\n<configuration>\n  <appSettings>\n"
         "    <add key=\"CustomerIdentifier\" value=\"" +
         customer + "\" />\n  </appSettings>\n</configuration>\n";
}

}  // namespace corvane::uitest
