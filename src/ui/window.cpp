// The GLFW window (placeholder until the window lands).
