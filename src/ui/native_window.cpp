// The one place that asks GLFW for its native window: the native header drags in the window
// system's own headers, so it stays out of every other file.
#include "ui/native_window.h"

#if defined(_WIN32)
#define GLFW_EXPOSE_NATIVE_WIN32
#else
#define GLFW_EXPOSE_NATIVE_X11
#endif
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace corvane {

NativeWindow native_window_of(GLFWwindow* window) {
#if defined(_WIN32)
  return reinterpret_cast<NativeWindow>(glfwGetWin32Window(window));
#else
  return static_cast<NativeWindow>(glfwGetX11Window(window));
#endif
}

}  // namespace corvane
