#pragma once

#include <functional>
#include <string>

namespace corvane {

// What a worker or the frame step may ask of the window, from any thread.
struct WindowCommand {
  enum class Kind { Title, Visible, Minimized, Focus, Close, CancelClose };
  Kind kind = Kind::Focus;
  std::string text;   // Title
  bool flag = false;  // Visible, Minimized
};

// The window as the logic sees it: a copyable record of callables. The GLFW window
// implements it; tests pass a recording one.
struct Ui {
  std::function<void()> request_repaint;
  std::function<void(WindowCommand)> send;

  void repaint() const {
    if (request_repaint) request_repaint();
  }
  void command(WindowCommand c) const {
    if (send) send(std::move(c));
  }
};

}  // namespace corvane
