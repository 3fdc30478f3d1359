#pragma once

#include "platform/window.h"

struct GLFWwindow;

namespace corvane {

// The native window behind a GLFW window (X11 window id, HWND on Windows); 0 when none.
NativeWindow native_window_of(GLFWwindow* window);

}  // namespace corvane
