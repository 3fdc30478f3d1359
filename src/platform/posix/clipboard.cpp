// posix backend: the X clipboard (the CLIPBOARD selection) read through Xlib. May use POSIX,
// Linux and X11 headers.
#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <memory>

#include "base/text.h"
#include "platform/posix/posix_util.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// The owner must hand the text over within this time, all of it.
constexpr auto kTransferTime = std::chrono::seconds(3);

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct DisplayCloser {
  void operator()(Display* d) const {
    XSetErrorHandler(ignore_x_error);
    XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The next event of `type` for `window`, or false once the deadline has passed. Other
// events of this private connection are of no interest and are dropped.
bool wait_for_event(Display* d, Window window, int type, XEvent& event,
                    Clock::time_point deadline) {
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, &event);
      if (event.type == type && event.xany.window == window) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

struct Property {
  Atom type = None;
  std::string bytes;
};

// Reads and deletes the property (format 8 data as bytes); absent when it is missing.
std::optional<Property> take_property(Display* d, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  XSetErrorHandler(ignore_x_error);
  if (XGetWindowProperty(d, window, property, 0, 0x1fffffff, True, AnyPropertyType, &type, &format,
                         &count, &remaining, &data) != Success)
    return std::nullopt;
  Property p;
  p.type = type;
  if (data) {
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    p.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
    XFree(data);
  }
  if (type == None) return std::nullopt;
  return p;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Asks the owner for the selection as `target`; the bytes, or absent when it refuses or
// does not answer in time.
std::optional<std::string> convert(Display* d, Window window, Atom selection, Atom target,
                                   Atom property, Clock::time_point deadline) {
  const Atom incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, selection, target, property, window, CurrentTime);
  XFlush(d);
  XEvent event;
  if (!wait_for_event(d, window, SelectionNotify, event, deadline)) return std::nullopt;
  if (event.xselection.property == None) return std::nullopt;
  std::optional<Property> first = take_property(d, window, property);
  if (!first) return std::nullopt;
  if (first->type != incr) return std::move(first->bytes);
  // Large texts come in pieces: each deletion of the property asks for the next one, and
  // an empty piece ends the transfer. Deleting the INCR property above started it.
  XFlush(d);
  std::string text;
  for (;;) {
    do {
      if (!wait_for_event(d, window, PropertyNotify, event, deadline)) return std::nullopt;
    } while (event.xproperty.atom != property || event.xproperty.state != PropertyNewValue);
    std::optional<Property> piece = take_property(d, window, property);
    XFlush(d);
    if (!piece) return std::nullopt;
    if (piece->bytes.empty()) return text;
    text += piece->bytes;
  }
}

}  // namespace

std::optional<std::string> read_clipboard_text() {
  if (!posix::have_display()) return std::nullopt;
  XSetErrorHandler(ignore_x_error);
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  Display* d = display.get();
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  if (XGetSelectionOwner(d, clipboard) == None) return std::nullopt;

  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  const Window window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent,
                                      InputOnly, CopyFromParent, CWEventMask, &attributes);
  const Atom property = XInternAtom(d, "CORVANE_CLIPBOARD", False);
  const auto deadline = Clock::now() + kTransferTime;

  std::optional<std::string> text =
      convert(d, window, clipboard, XInternAtom(d, "UTF8_STRING", False), property, deadline);
  if (text) {
    text = utf8_lossy(*text);
  } else if (auto latin1 = convert(d, window, clipboard, XA_STRING, property, deadline)) {
    text = latin1_to_utf8(*latin1);
  }
  XDestroyWindow(d, window);
  return text;
}

}  // namespace corvane
