// A stand-in for the desktop client: does what its options say, in order.
//   --out=TEXT        writes TEXT and a line feed to stdout (\n \r \\ \xHH escapes)
//   --sleep=MS        pauses
//   --window=TITLE    opens a 320 x 200 X window with that title and _NET_WM_PID
//   --small-window    opens a 60 x 30 X window titled "small" (too small to be the main one)
//   --term=ignore     ignores SIGTERM;  --term=EXIT_CODE  exits with that code on SIGTERM
//   --record=FILE     writes its working directory and arguments, one a line, to FILE
//   --find=DIR        writes the client processes it sees for DIR ("pids: 1 2")
//   --exit=CODE       exits at once with that code
//   --stay=MS         keeps running that long after the last option (default 0)
// Every other argument (the launcher's own options among them) is ignored.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "launch/client_process.h"
#include "scripted_text.h"

namespace {

int g_term_exit_code = -1;

void on_term(int) { _exit(g_term_exit_code); }

Display* g_display = nullptr;

void open_window(const std::string& title, int width, int height) {
  if (!g_display) g_display = XOpenDisplay(nullptr);
  if (!g_display) {
    std::fprintf(stderr, "test client: no display\n");
    std::exit(3);
  }
  Window window =
      XCreateSimpleWindow(g_display, DefaultRootWindow(g_display), 10, 10,
                          static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0);
  XStoreName(g_display, window, title.c_str());
  long pid = static_cast<long>(getpid());
  XChangeProperty(g_display, window, XInternAtom(g_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(g_display, window);
  XSync(g_display, False);
}

}  // namespace

int main(int argc, char** argv) {
  long stay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view option) -> std::optional<std::string> {
      if (!arg.starts_with(option)) return std::nullopt;
      return std::string(arg.substr(option.size()));
    };
    if (auto v = value("--out=")) {
      std::string line = unescape(*v) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    } else if (auto v = value("--sleep=")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(*v)));
    } else if (auto v = value("--window=")) {
      open_window(*v, 320, 200);
    } else if (arg == "--small-window") {
      open_window("small", 60, 30);
    } else if (auto v = value("--term=")) {
      if (*v == "ignore") {
        signal(SIGTERM, SIG_IGN);
      } else {
        g_term_exit_code = std::stoi(*v);
        signal(SIGTERM, on_term);
      }
    } else if (auto v = value("--record=")) {
      std::ofstream out(*v);
      out << std::filesystem::current_path().string() << "\n";
      for (int j = 1; j < argc; ++j) out << argv[j] << "\n";
    } else if (auto v = value("--find=")) {
      std::string line = "pids:";
      for (auto pid : corvane::find_client_processes(*v)) line += " " + std::to_string(pid);
      line += "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    } else if (auto v = value("--exit=")) {
      return std::stoi(*v);
    } else if (auto v = value("--stay=")) {
      stay_ms = std::stol(*v);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(stay_ms));
  return 0;
}
