// posix backend: top-level windows of the X11 desktop through Xlib. May use POSIX, Linux and
// X11 headers.
#include "platform/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "platform/posix/posix_util.h"

namespace corvane {

namespace {

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The process-wide Xlib error handler exits on any error, and the window toolkit resets it
// to that default after its own calls; so ours goes back in before every request that can
// fail (a window that vanished, a bad id).
void guard_errors() { XSetErrorHandler(ignore_x_error); }

struct DisplayCloser {
  void operator()(Display* d) const {
    guard_errors();
    XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection of our own for each call: Xlib connections must not be shared across
// threads without care, and these calls are rare.
DisplayPtr open_display() {
  if (!posix::have_display()) return nullptr;
  guard_errors();
  return DisplayPtr(XOpenDisplay(nullptr));
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// A property as 32-bit items (Xlib hands format-32 data back as longs).
std::vector<unsigned long> long_property(Display* d, Window w, Atom property, Atom type) {
  std::vector<unsigned long> items;
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  guard_errors();
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual_type, &actual_format,
                         &count, &remaining, &data) == Success &&
      data) {
    if (actual_type == type && actual_format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      items.assign(values, values + count);
    }
    XFree(data);
  }
  return items;
}

std::optional<std::string> utf8_property(Display* d, Window w, Atom property) {
  Atom utf8 = atom(d, "UTF8_STRING");
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  guard_errors();
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, utf8, &actual_type, &actual_format,
                         &count, &remaining, &data) == Success &&
      data) {
    if (actual_type == utf8 && actual_format == 8)
      text = utf8_lossy(std::string(reinterpret_cast<char*>(data), count));
    XFree(data);
  }
  return text;
}

std::string window_title(Display* d, Window w) {
  if (auto name = utf8_property(d, w, atom(d, "_NET_WM_NAME"))) return *name;
  XTextProperty prop{};
  std::string title;
  guard_errors();
  if (XGetWMName(d, w, &prop) && prop.value) {
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &n) >= Success && list) {
      if (n > 0 && list[0]) title = list[0];
      XFreeStringList(list);
    }
    XFree(prop.value);
  }
  return title;
}

// A window manager that follows the desktop conventions announces what it supports.
bool wm_supports(Display* d, const char* feature) {
  Window root = DefaultRootWindow(d);
  auto check = long_property(d, root, atom(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
  if (check.empty() || check[0] == 0) return false;
  auto supported = long_property(d, root, atom(d, "_NET_SUPPORTED"), XA_ATOM);
  Atom wanted = atom(d, feature);
  return std::find(supported.begin(), supported.end(), wanted) != supported.end();
}

void send_to_root(Display* d, Window w, Atom type, long a0, long a1, long a2, long a3) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = a0;
  ev.xclient.data.l[1] = a1;
  ev.xclient.data.l[2] = a2;
  ev.xclient.data.l[3] = a3;
  guard_errors();
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &ev);
}

bool is_viewable(Display* d, Window w) {
  XWindowAttributes attrs{};
  guard_errors();
  return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
}

}  // namespace

std::vector<WindowInfo> list_top_level_windows(std::optional<std::uint32_t> of_process) {
  std::vector<WindowInfo> list;
  auto display = open_display();
  if (!display) return list;
  Display* d = display.get();
  Window root = DefaultRootWindow(d);

  // With a window manager the root's children are its frames; the client lists name the
  // application windows themselves.
  std::vector<unsigned long> ids =
      long_property(d, root, atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  if (ids.empty()) ids = long_property(d, root, atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
  bool managed = !ids.empty();
  if (!managed) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    guard_errors();
    if (XQueryTree(d, root, &root_return, &parent, &children, &n) && children) {
      ids.assign(children, children + n);
      XFree(children);
    }
  }

  Atom pid_atom = atom(d, "_NET_WM_PID");
  for (unsigned long id : ids) {
    XWindowAttributes attrs{};
    guard_errors();
    if (!XGetWindowAttributes(d, id, &attrs)) continue;  // gone meanwhile
    WindowInfo info;
    info.id = id;
    auto pid = long_property(d, id, pid_atom, XA_CARDINAL);
    if (!pid.empty()) info.pid = static_cast<std::uint32_t>(pid[0]);
    if (of_process && info.pid != *of_process) continue;
    // A minimised (iconic) window still counts as shown, as it does on other desktops.
    Atom wm_state = atom(d, "WM_STATE");
    auto state = long_property(d, id, wm_state, wm_state);
    info.visible = attrs.map_state == IsViewable || (!state.empty() && state[0] == IconicState);
    info.has_caption = !attrs.override_redirect && attrs.c_class == InputOutput;
    info.title = window_title(d, id);
    info.width = attrs.width;
    info.height = attrs.height;
    list.push_back(std::move(info));
  }
  return list;
}

void activate_window(NativeWindow window) {
  auto display = open_display();
  if (!display || window == 0) return;
  Display* d = display.get();
  Window w = static_cast<Window>(window);
  if (wm_supports(d, "_NET_ACTIVE_WINDOW")) {
    // Source 2 (a pager): the request comes from the user's action, not from the window's
    // own program, so focus-stealing prevention lets it through.
    send_to_root(d, w, atom(d, "_NET_ACTIVE_WINDOW"), 2, CurrentTime, 0, 0);
  } else {
    guard_errors();
    XMapRaised(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  XSync(d, False);
}

void wait_for_input_idle(std::uint32_t, int) {
  // X11 has no notion of a process being ready for input; a mapped window takes input.
}

void set_skip_taskbar(NativeWindow window, bool skip) {
  auto display = open_display();
  if (!display || window == 0) return;
  Display* d = display.get();
  Window w = static_cast<Window>(window);
  Atom state = atom(d, "_NET_WM_STATE");
  Atom skip_atom = atom(d, "_NET_WM_STATE_SKIP_TASKBAR");
  if (is_viewable(d, w) && wm_supports(d, "_NET_WM_STATE")) {
    // A mapped window belongs to the window manager, which owns its state property.
    send_to_root(d, w, state, skip ? 1 : 0, static_cast<long>(skip_atom), 0, 1);
  } else {
    auto atoms = long_property(d, w, state, XA_ATOM);
    atoms.erase(std::remove(atoms.begin(), atoms.end(), skip_atom), atoms.end());
    if (skip) atoms.push_back(skip_atom);
    guard_errors();
    XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
  }
  XSync(d, False);
}

void set_process_identity(const std::string&) {}

void allow_other_process_foreground() {}

void set_window_identity(NativeWindow window, const WindowIdentity& identity) {
  auto display = open_display();
  if (!display || window == 0) return;
  Display* d = display.get();
  std::string name = identity.app_id;
  XClassHint hint{};
  hint.res_name = name.data();
  hint.res_class = name.data();
  guard_errors();
  XSetClassHint(d, static_cast<Window>(window), &hint);
  XSync(d, False);
}

}  // namespace corvane
