/*
 * Runs the window functions against a private X server and checks their effect over a second
 * connection. The fixture creates windows and sets properties as an application would, calls the
 * function under test, then reads back properties, focus or messages. As two connections are
 * involved, the fixture syncs its changes to the server before the function looks at them. Some
 * tests leave the server without a window manager, where the functions act on the window directly;
 * one poses as the manager and expects requests instead.
 */
#include "platform/window.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <unistd.h>

#include "support/test_support.h"

// Last: Xlib defines macros (None, Bool) that clash with names in gtest.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace corvane {
namespace {

using test::ScopedEnv;

// One private X server for the suite; each test opens its own connection to act as the
// window's program (and, where a test says so, as a window manager).
class Window : public testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new test::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    d_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(d_, nullptr);
    root_ = DefaultRootWindow(d_);
  }
  // Root window properties are not tied to the connection that set them. Left behind, they could
  // make a later test see a window manager or a client list that is gone. Deleting one that was
  // never set does nothing.
  void TearDown() override {
    for (const char* name : {"_NET_CLIENT_LIST", "_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED"})
      XDeleteProperty(d_, root_, atom(name));
    // Closing the connection also destroys the windows the test created through it.
    XCloseDisplay(d_);
  }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  ::Window make_window(bool map, bool override_redirect = false) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = override_redirect;
    ::Window w = XCreateWindow(d_, root_, 10, 10, 300, 200, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &attrs);
    // Xlib takes 32-bit property data as an array of long, even where long has 64 bits, so the
    // process id is widened before its address is passed.
    long pid = ::getpid();
    XChangeProperty(d_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (map) XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }

  void set_utf8_name(::Window w, const std::string& name) {
    XChangeProperty(d_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()),
                    static_cast<int>(name.size()));
    XSync(d_, False);
  }

  // Announces a window manager on the root window and takes the manager's place in
  // receiving requests to it.
  void pose_as_window_manager(std::vector<const char*> features) {
    ::Window check = XCreateSimpleWindow(d_, root_, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(d_, root_, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    std::vector<Atom> atoms;
    for (auto* f : features) atoms.push_back(atom(f));
    XChangeProperty(d_, root_, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    // Requests to a manager are sent to the root window and reach the clients that selected these
    // masks there. The server lets only one client at a time hold SubstructureRedirectMask.
    XSelectInput(d_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d_, False);
  }

  std::optional<XClientMessageEvent> next_client_message(Atom type) {
    // Polls until a message of the wanted type arrives. Other events read on the way are thrown
    // away, so a test must wait for its messages in the order they are sent.
    bool found = test::wait_until([&] {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == type) {
          message_ = ev.xclient;
          return true;
        }
      }
      return false;
    });
    if (!found) return std::nullopt;
    return message_;
  }

  static std::optional<WindowInfo> find(::Window w) {
    for (auto& info : list_top_level_windows())
      if (info.id == w) return info;
    return std::nullopt;
  }

  // Static because the suite's set-up runs before any fixture object exists.
  static test::Xvfb* xvfb_;
  Display* d_ = nullptr;
  ::Window root_ = 0;
  XClientMessageEvent message_{};
};
test::Xvfb* Window::xvfb_ = nullptr;

TEST_F(Window, ListsWindowsWithPidTitleSizeAndState) {
  ::Window shown = make_window(true);
  set_utf8_name(shown, "Corvane \xE2\x80\x94 T\xC3\xABst");
  ::Window hidden = make_window(false);
  XStoreName(d_, hidden, "Caf\xE9");  // WM_NAME as Latin-1 STRING
  ::Window popup = make_window(true, true);
  ::Window iconic = make_window(false);
  // Marks an unmapped window as minimised, the way a window manager does. The listing must count
  // it as visible, unlike the other unmapped window, which has no such state.
  long wm_state[2] = {IconicState, 0};
  XChangeProperty(d_, iconic, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(wm_state), 2);
  XSync(d_, False);

  auto a = find(shown), b = find(hidden), c = find(popup), m = find(iconic);
  ASSERT_TRUE(a && b && c && m);
  EXPECT_TRUE(m->visible);
  EXPECT_EQ(a->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(a->visible);
  EXPECT_TRUE(a->has_caption);
  EXPECT_EQ(a->title, "Corvane \xE2\x80\x94 T\xC3\xABst");
  EXPECT_EQ(a->width, 300);
  EXPECT_EQ(a->height, 200);
  EXPECT_FALSE(b->visible);
  // The Latin-1 byte E9 comes back as the UTF-8 pair C3 A9, so titles are UTF-8 whichever property
  // they came from.
  EXPECT_EQ(b->title, "Caf\xC3\xA9");
  // The popup was created with override_redirect, which keeps window managers from decorating it.
  EXPECT_FALSE(c->has_caption);
  // Asked for one process's windows, the listing gives only those.
  auto own = list_top_level_windows(static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const WindowInfo& w) { return w.id == shown; }));
  EXPECT_TRUE(list_top_level_windows(static_cast<std::uint32_t>(::getpid()) + 1).empty());

  // A window manager's client list names the application windows; it is preferred.
  XChangeProperty(d_, root_, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&hidden), 1);
  XSync(d_, False);
  auto listed = list_top_level_windows();
  ASSERT_EQ(listed.size(), 1u);
  // The one listed window is unmapped, and the mapped ones are left out: the client list replaces
  // the search instead of adding to it.
  EXPECT_EQ(listed[0].id, hidden);
}

TEST_F(Window, ActivatesWithoutAWindowManagerByMappingAndFocusing) {
  ::Window w = make_window(false);
  activate_window(w);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d_, w, &attrs);
  // The state is read once, without polling, so the mapping must have reached the server by the
  // time activate_window returns.
  EXPECT_EQ(attrs.map_state, IsViewable);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d_, &focus, &revert);
  EXPECT_EQ(focus, w);
}

TEST_F(Window, AsksTheWindowManagerToActivate) {
  ::Window w = make_window(true);
  pose_as_window_manager({"_NET_ACTIVE_WINDOW", "_NET_WM_STATE"});
  activate_window(w);
  auto msg = next_client_message(atom("_NET_ACTIVE_WINDOW"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->window, w);
  // The first field tells who asks; 2 stands for a pager or similar tool acting for the user.
  EXPECT_EQ(msg->data.l[0], 2);

  // A mapped window's state belongs to the manager: it gets a request, not a property.
  set_skip_taskbar(w, true);
  msg = next_client_message(atom("_NET_WM_STATE"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->window, w);
  // In this message 1 adds the state named in the next field and 0, expected further down, removes
  // it.
  EXPECT_EQ(msg->data.l[0], 1);
  EXPECT_EQ(static_cast<Atom>(msg->data.l[1]), atom("_NET_WM_STATE_SKIP_TASKBAR"));
  set_skip_taskbar(w, false);
  msg = next_client_message(atom("_NET_WM_STATE"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data.l[0], 0);
}

TEST_F(Window, SkipTaskbarPropertyAndClassOfAnUnmanagedWindow) {
  ::Window w = make_window(false);
  // The window starts with an unrelated state, which must survive both adding and removing the
  // taskbar one.
  Atom above = atom("_NET_WM_STATE_ABOVE"), skip = atom("_NET_WM_STATE_SKIP_TASKBAR");
  XChangeProperty(d_, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&above), 1);
  XSync(d_, False);
  auto state = [&] {
    std::vector<Atom> atoms;
    Atom type;
    int format;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format, &n,
                       &rest, &data);
    if (data) {
      // Items of a 32-bit property come back as longs, so they are read as unsigned long and not
      // as 32-bit integers.
      auto* items = reinterpret_cast<unsigned long*>(data);
      atoms.assign(items, items + n);
      XFree(data);
    }
    return atoms;
  };
  set_skip_taskbar(w, true);
  // The repeated call must not add the atom a second time.
  set_skip_taskbar(w, true);
  EXPECT_EQ(state(), (std::vector<Atom>{above, skip}));
  set_skip_taskbar(w, false);
  EXPECT_EQ(state(), (std::vector<Atom>{above}));

  set_window_identity(w, WindowIdentity{"KESTA.Corvane.0123456789abcdef", std::nullopt});
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(d_, w, &hint));
  EXPECT_STREQ(hint.res_name, "KESTA.Corvane.0123456789abcdef");
  EXPECT_STREQ(hint.res_class, "KESTA.Corvane.0123456789abcdef");
  // XGetClassHint allocates both strings, and the caller frees each one.
  XFree(hint.res_name);
  XFree(hint.res_class);
}

TEST_F(Window, BadWindowsAndNoDisplayAreHarmless) {
  // Each of these makes the server answer with an error, which by Xlib's default ends the
  // process.
  const NativeWindow bogus = 0x7fff0001;
  activate_window(bogus);
  set_skip_taskbar(bogus, true);
  set_window_identity(bogus, WindowIdentity{"KESTA.Corvane.0000000000000000", std::nullopt});
  wait_for_input_idle(1, 10);
  // From here new connections find no display. The fixture's own was opened earlier and stays
  // usable for TearDown.
  ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_TRUE(list_top_level_windows().empty());
  activate_window(1);
  set_skip_taskbar(1, true);
}

}  // namespace
}  // namespace corvane
