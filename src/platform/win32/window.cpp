// win32 backend: top-level windows of the desktop (EnumWindows), raising another program's
// window, the launcher window's taskbar entry (ITaskbarList) and identity (the explicit
// AppUserModelID and the window's property store), and handing on the foreground. May use
// Windows headers.
#include "platform/window.h"

#include "platform/win32/win32_util.h"

#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>

#include "platform/win32/com_util.h"
#include "platform/win32/identity_calls.h"

namespace corvane {

namespace {

HWND to_hwnd(NativeWindow window) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}

BOOL CALLBACK collect_window(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

// The caption the system holds for the window. GetWindowTextLengthW and GetWindowTextW send
// the window's thread a message and wait for its answer: a window of our own process whose
// thread waits for events without taking sent messages (as the launcher's window thread does
// between frames), or a client that is busy or hung, held the search for the client's window
// up for tens of seconds. This asks no thread anything.
std::string window_text(HWND window) {
  std::wstring text(256, L'\0');
  while (true) {
    const int copied = ::InternalGetWindowText(window, text.data(), static_cast<int>(text.size()));
    if (copied <= 0) return {};
    if (static_cast<std::size_t>(copied) + 1 < text.size() || text.size() >= 65536) {
      text.resize(static_cast<std::size_t>(copied));
      return win32::narrow(text);
    }
    text.resize(text.size() * 2);  // it may have been cut: again with room to spare
  }
}

}  // namespace

std::vector<WindowInfo> list_top_level_windows(std::optional<std::uint32_t> of_process) {
  std::vector<HWND> windows;
  ::EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows));
  // EnumWindows goes from the top of the stacking order down.
  std::reverse(windows.begin(), windows.end());
  std::vector<WindowInfo> list;
  list.reserve(windows.size());
  for (HWND window : windows) {
    WindowInfo info;
    info.id = static_cast<NativeWindow>(reinterpret_cast<std::uintptr_t>(window));
    DWORD pid = 0;
    if (!::GetWindowThreadProcessId(window, &pid)) continue;  // gone meanwhile
    if (of_process && pid != *of_process) continue;
    info.pid = pid;
    // A minimised window keeps WS_VISIBLE, so it counts as shown here too.
    info.visible = ::IsWindowVisible(window) != FALSE;
    const LONG style = ::GetWindowLongW(window, GWL_STYLE);
    info.has_caption = (style & WS_CAPTION) == WS_CAPTION;
    info.title = window_text(window);
    RECT rect{};
    if (::GetWindowRect(window, &rect)) {
      info.width = rect.right - rect.left;
      info.height = rect.bottom - rect.top;
    }
    list.push_back(std::move(info));
  }
  return list;
}

void activate_window(NativeWindow native) {
  HWND window = to_hwnd(native);
  if (!window || !::IsWindow(window)) return;
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  ::AllowSetForegroundWindow(pid);
  // Windows hands the foreground only to the thread that has the input; joining the input
  // of the current foreground thread for the call lets a background launcher raise the
  // client's window instead of only making its taskbar button flash.
  const DWORD own_thread = ::GetCurrentThreadId();
  HWND foreground = ::GetForegroundWindow();
  const DWORD foreground_thread = foreground ? ::GetWindowThreadProcessId(foreground, nullptr) : 0;
  const bool attached = foreground_thread && foreground_thread != own_thread &&
                        ::AttachThreadInput(own_thread, foreground_thread, TRUE);
  ::BringWindowToTop(window);
  ::SetForegroundWindow(window);
  if (attached) ::AttachThreadInput(own_thread, foreground_thread, FALSE);
}

void wait_for_input_idle(std::uint32_t pid, int timeout_ms) {
  win32::Handle process(
      ::OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return;
  ::WaitForInputIdle(process.get(), timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms));
}

void set_skip_taskbar(NativeWindow native, bool skip) {
  HWND window = to_hwnd(native);
  if (!window) return;
  win32::ComScope com;
  if (!com.usable()) return;
  win32::ComPtr<ITaskbarList> taskbar;
  if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList,
                                taskbar.out())) ||
      FAILED(taskbar->HrInit()))
    return;
  if (skip)
    taskbar->DeleteTab(window);
  else
    taskbar->AddTab(window);
}

namespace win32 {

IdentityCalls& identity_calls() {
  static IdentityCalls calls{::SetCurrentProcessExplicitAppUserModelID,
                             ::SHGetPropertyStoreForWindow, ::AllowSetForegroundWindow};
  return calls;
}

}  // namespace win32

void set_process_identity(const std::string& app_id) {
  const std::wstring id = win32::widen(app_id);
  (void)win32::identity_calls().set_process_app_id(id.c_str());
}

void set_window_identity(NativeWindow native, const WindowIdentity& identity) {
  HWND window = to_hwnd(native);
  if (!window || !identity.relaunch) return;
  win32::ComScope com;
  if (!com.usable()) return;
  win32::ComPtr<IPropertyStore> store;
  if (FAILED(win32::identity_calls().property_store_for_window(window, IID_IPropertyStore,
                                                                store.out())))
    return;
  // In this order, then committed; a failure of one does not keep the others.
  (void)win32::set_text_property(store.get(), win32::kAppUserModelIdKey, identity.app_id);
  (void)win32::set_text_property(store.get(), win32::kRelaunchCommandKey,
                                 identity.relaunch->command);
  (void)win32::set_text_property(store.get(), win32::kRelaunchDisplayNameResourceKey,
                                 identity.relaunch->display_name);
  (void)win32::set_text_property(store.get(), win32::kRelaunchIconResourceKey,
                                 identity.relaunch->icon);
  (void)store->Commit();
}

void allow_other_process_foreground() {
  (void)win32::identity_calls().allow_set_foreground(ASFW_ANY);
}

}  // namespace corvane
