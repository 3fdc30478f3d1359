// posix backend: handing URLs to the desktop. May use POSIX and Linux headers.
#include "platform/shell.h"

#include "platform/process.h"

namespace corvane {

Result<void> open_url(std::string_view url) {
  ChildOptions options;
  options.program = "xdg-open";
  options.arguments = {std::string(url)};
  // The browser it starts would write its own chatter into the launcher's output.
  options.discard_output = true;
  auto child = start_child(options);
  if (!child) return fail(child.error().message);
  // xdg-open may stay for as long as the browser runs; the dropped child is reaped in the
  // background.
  return {};
}

}  // namespace corvane
