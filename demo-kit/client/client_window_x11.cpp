// The demo client's window on X11: the version and the arguments, until the window is closed
// or the process is sent SIGTERM.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

#include "client_window.h"

namespace {

// The flag is what both wait loops test; the byte in the pipe only serves to end a poll that is
// already sleeping.
std::atomic<bool> stop_requested{false};
int wake_pipe[2] = {-1, -1};

// Runs inside a signal handler, so it keeps to an atomic store and write(), which may be called
// there. The flag is set first, so a loop woken by the byte finds it set.
void on_terminate(int) {
  stop_requested = true;
  char byte = 0;
  [[maybe_unused]] auto n = write(wake_pipe[1], &byte, 1);
}

// A signal that lands between the test and poll is not lost: its byte stays in the pipe, so poll
// returns at once.
void wait_for_signal() {
  pollfd fd{wake_pipe[0], POLLIN, 0};
  while (!stop_requested) poll(&fd, 1, -1);
}

void draw(Display* display, Window window, XftDraw* xft, XftFont* big, XftFont* small,
          const std::string& args) {
  XClearWindow(display, window);
  // XRenderColor has 16 bits per channel, so the 8-bit value 0x1a is given as 0x1a00.
  XRenderColor ink{0x1a00, 0x3c00, 0x6e00, 0xffff};
  XRenderColor grey{0x5500, 0x5500, 0x5500, 0xffff};
  XftColor ink_colour, grey_colour;
  Visual* visual = DefaultVisual(display, DefaultScreen(display));
  Colormap map = DefaultColormap(display, DefaultScreen(display));
  XftColorAllocValue(display, visual, map, &ink, &ink_colour);
  XftColorAllocValue(display, visual, map, &grey, &grey_colour);
  const std::string heading = "Corvane desktop client";
  const std::string version = "Version " DEMO_VERSION_TEXT;
  auto text = [&](XftFont* font, XftColor* colour, int y, const std::string& s) {
    XftDrawStringUtf8(xft, colour, font, 24, y, reinterpret_cast<const FcChar8*>(s.data()),
                      static_cast<int>(s.size()));
  };
  text(big, &ink_colour, 60, heading);
  text(big, &ink_colour, 110, version);
  text(small, &grey_colour, 160, "Mail, calendar and contacts are ready.");
  text(small, &grey_colour, 190, "Started with: " + args);
  XftColorFree(display, visual, map, &ink_colour);
  XftColorFree(display, visual, map, &grey_colour);
  XFlush(display);
}

}  // namespace

// The pipe has to exist before the handlers that write to it. If it cannot be made, SIGTERM and
// SIGINT keep their previous handling.
void prepare_window_stop() {
  if (pipe(wake_pipe) != 0) return;
  std::signal(SIGTERM, on_terminate);
  std::signal(SIGINT, on_terminate);
  std::signal(SIGPIPE, SIG_IGN);
}

void show_window(const std::string& args) {
  Display* display = XOpenDisplay(nullptr);
  // Without an X server the process still stays alive until it is told to stop.
  if (!display) {
    wait_for_signal();
    return;
  }
  int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 100, 100, 560, 240, 0,
                                      0, 0xF4F7FB);
  const std::string title = "Corvane " DEMO_VERSION_TEXT;
  XStoreName(display, window, title.c_str());
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, net_wm_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  // Xlib takes 32-bit property data as an array of long, even where long has 64 bits, so the pid
  // is not passed as a pid_t.
  long pid = getpid();
  XChangeProperty(display, window, wm_pid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  // Having asked for this protocol, the window gets a ClientMessage when the user closes it, and
  // the loop below can end in order.
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  XMapRaised(display, window);

  XftFont* big = XftFontOpenName(display, screen, "DejaVu Sans:bold:pixelsize=28");
  XftFont* small = XftFontOpenName(display, screen, "DejaVu Sans:pixelsize=16");
  XftDraw* xft = XftDrawCreate(display, window, DefaultVisual(display, screen),
                               DefaultColormap(display, screen));

  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
  bool open = true;
  while (open && !stop_requested) {
    // Xlib's queue is emptied before poll: events it has already read no longer make the
    // connection readable, so poll could sleep while they wait.
    while (open && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      // count tells how many Expose events are still to follow; as draw repaints the whole window,
      // only the last one needs it.
      if (event.type == Expose && event.xexpose.count == 0) draw(display, window, xft, big, small, args);
      if (event.type == ClientMessage &&
          static_cast<Atom>(event.xclient.data.l[0]) == delete_window)
        open = false;
    }
    if (open) poll(fds, 2, -1);
  }
  XftDrawDestroy(xft);
  XftFontClose(display, big);
  XftFontClose(display, small);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

