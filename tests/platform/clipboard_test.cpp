// Reading the X clipboard from owners that behave in the ways X clients do: UTF-8 text, only
// Latin-1 text, large text in pieces, a refusal, and no answer at all.
#include "platform/clipboard.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None) that gtest uses as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace corvane {
namespace {

enum class Owns { Utf8, Latin1Only, InPieces, Refuses, Silent };

// Owns the CLIPBOARD selection on a connection of its own and answers requests for it.
class ClipboardOwner {
 public:
  // Returns once the thread owns the selection, so a read that follows cannot find the clipboard
  // still unowned. Without a display run() ends early and the wait fails the test.
  ClipboardOwner(std::string text, Owns mode) : text_(std::move(text)), mode_(mode) {
    thread_ = std::thread([this] { run(); });
    EXPECT_TRUE(test::wait_until([this] { return ready_.load(); }));
  }
  // The loop sees stop_ after at most one 20 ms poll when idle. Closing its connection then gives
  // up the selection, which leaves the clipboard free for the next owner.
  ~ClipboardOwner() {
    stop_ = true;
    thread_.join();
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

 private:
  static constexpr std::size_t kPiece = 65536;

  void run() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    // Waits for the server to have handled the ownership request before ready_ is set.
    XSync(d, False);
    ready_ = true;
    // A transfer in pieces: where the next piece goes and how far it got.
    Window piece_window = None;
    Atom piece_property = None, piece_type = None;
    std::size_t sent = 0;
    bool done = false;
    while (!stop_) {
      // XNextEvent would block with no event queued and never look at stop_, hence the short poll.
      if (XPending(d) == 0) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(d, &ev);
      // The requestor deletes the property when it is ready for the next piece. The state check
      // skips the notices caused by our own writes, and done keeps the deletion of the final empty
      // piece from starting another.
      if (ev.type == PropertyNotify && ev.xproperty.window == piece_window &&
          ev.xproperty.atom == piece_property && ev.xproperty.state == PropertyDelete && !done) {
        // Just over 300000 bytes go out as four pieces of 65536 and a shorter fifth; then n is 0,
        // and that empty property tells the requestor the text is complete.
        const std::size_t n = std::min(kPiece, text_.size() - sent);
        XChangeProperty(d, piece_window, piece_property, piece_type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data() + sent),
                        static_cast<int>(n));
        sent += n;
        done = n == 0;
        XFlush(d);
        continue;
      }
      if (ev.type != SelectionRequest || mode_ == Owns::Silent) continue;
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.display = d;
      reply.requestor = req.requestor;
      reply.selection = req.selection;
      reply.target = req.target;
      reply.property = req.property;
      reply.time = req.time;
      // Latin1Only turns down UTF8_STRING and grants STRING, so the reader has to ask a second
      // time. Targets other than these two are refused in each mode.
      const bool give =
          mode_ != Owns::Refuses &&
          (req.target == XA_STRING || (req.target == utf8 && mode_ != Owns::Latin1Only));
      if (!give) {
        // A reply without a property is how a selection owner says no.
        reply.property = None;
      } else if (mode_ == Owns::InPieces) {
        // Must come before the reply: deleting the INCR property asks for the first piece, and
        // that notice would otherwise be missed.
        XSelectInput(d, req.requestor, PropertyChangeMask);
        // Xlib takes format 32 data as an array of long, even where long has 64 bits.
        long size = static_cast<long>(text_.size());
        XChangeProperty(d, req.requestor, req.property, incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        piece_window = req.requestor;
        piece_property = req.property;
        piece_type = req.target;
      } else {
        XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()),
                        static_cast<int>(text_.size()));
      }
      // Sent after the property is written, because the requestor reads it on this event.
      XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    }
    XCloseDisplay(d);
  }

  std::string text_;
  Owns mode_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::thread thread_;
};

TEST(Clipboard, ReadsTheTextTheOwnerHandsOver) {
  test::Xvfb xvfb;
  EXPECT_EQ(read_clipboard_text(), std::nullopt);  // nobody owns it

  const std::string mail = "Hallo J\xc3\xbcrgen,\r\n\tgtcp://host:4902 <{guid}>\n";
  {
    ClipboardOwner owner(mail, Owns::Utf8);
    EXPECT_EQ(read_clipboard_text(), mail);
  }
  {
    // The "e" is added separately, as it would otherwise be read as another digit of the \xdf
    // escape.
    ClipboardOwner owner(std::string("Gr\xfc\xdf") + "e", Owns::Latin1Only);
    EXPECT_EQ(read_clipboard_text(), std::string("Gr\xc3\xbc\xc3\x9f") + "e");
  }
  {
    std::string big;
    // Numbered lines make a lost, repeated or swapped piece show up in the comparison.
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\n";
    ClipboardOwner owner(big, Owns::InPieces);
    EXPECT_EQ(read_clipboard_text(), big);
  }
  {
    ClipboardOwner owner("x", Owns::Refuses);
    EXPECT_EQ(read_clipboard_text(), std::nullopt);
  }
  {
    ClipboardOwner owner("x", Owns::Silent);  // given up after a while
    EXPECT_EQ(read_clipboard_text(), std::nullopt);
  }
}

TEST(Clipboard, NoDisplayNoText) {
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(read_clipboard_text(), std::nullopt);
}

}  // namespace
}  // namespace corvane
