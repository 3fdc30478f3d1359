// win32 backend: the tray icon with Shell_NotifyIconW, owned by a hidden window on a thread
// of its own, and its popup menu (TrackPopupMenu). May use Windows headers.
#include "platform/tray.h"

#include "platform/win32/win32_util.h"

#include <shellapi.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/system.h"
#include "platform/win32/tray_window.h"

namespace corvane {

namespace {

enum class Presence { Pending, Shown, Absent };

// Asks the tray's thread to remove the icon and end.
constexpr UINT kStopMessage = WM_APP + 2;
constexpr UINT_PTR kLeftClickTimer = 1;
constexpr UINT kIconNumber = 1;

LRESULT CALLBACK tray_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// One class for every tray icon of the process.
bool register_window_class() {
  static const bool registered = [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = tray_window_procedure;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = win32::kTrayWindowClass;
    return ::RegisterClassExW(&cls) != 0;
  }();
  return registered;
}

// A 32-bit image with its alpha channel, the form icons of the notification area take.
HICON icon_from_rgba(int width, int height, const std::vector<std::uint8_t>& rgba) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows top first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP color = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!color) return nullptr;
  auto* bgra = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    bgra[i] = rgba[i + 2];
    bgra[i + 1] = rgba[i + 1];
    bgra[i + 2] = rgba[i];
    bgra[i + 3] = rgba[i + 3];
  }
  // With alpha in the colour image the mask is not used, but an icon must have one.
  const std::size_t mask_row = (static_cast<std::size_t>(width) + 15) / 16 * 2;
  std::vector<std::uint8_t> mask_bits(mask_row * static_cast<std::size_t>(height), 0);
  HBITMAP mask = ::CreateBitmap(width, height, 1, 1, mask_bits.data());
  HICON icon = nullptr;
  if (mask) {
    ICONINFO icon_info{};
    icon_info.fIcon = TRUE;
    icon_info.hbmColor = color;
    icon_info.hbmMask = mask;
    icon = ::CreateIconIndirect(&icon_info);
    ::DeleteObject(mask);
  }
  ::DeleteObject(color);
  return icon;
}

// The tooltip as the notification area holds it: at most 127 UTF-16 units, never half a pair.
void copy_tooltip(const std::string& tooltip, wchar_t (&target)[128]) {
  std::wstring text = win32::widen(tooltip);
  if (text.size() > 127) {
    text.resize(127);
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  }
  text.copy(target, text.size());
  target[text.size()] = L'\0';
}

// Menu labels are shown as written: "&" would otherwise mark the next letter as a shortcut.
std::wstring menu_label(const std::string& label) {
  std::wstring out;
  for (wchar_t c : win32::widen(label)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

}  // namespace

struct TrayIcon::Backend {
  TrayIconOptions options;
  TrayMenuQueue menu_events;
  TrayIconQueue icon_events;
  HICON icon = nullptr;
  UINT taskbar_created = 0;
  std::atomic<HWND> window{nullptr};
  std::atomic<Presence> presence{Presence::Pending};
  std::thread thread;

  // The tray thread's own.
  bool stopping = false;
  bool after_double_click = false;

  ~Backend() {
    if (HWND w = window.load()) ::PostMessageW(w, kStopMessage, 0, 0);
    if (thread.joinable()) thread.join();
    if (icon) ::DestroyIcon(icon);
    menu_events.close();
    icon_events.close();
  }

  void set_presence(Presence p) {
    if (presence.exchange(p) != p && options.on_presence_change) options.on_presence_change();
  }

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window.load();
    data.uID = kIconNumber;
    return data;
  }

  void add_icon() {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = win32::kTrayCallbackMessage;
    data.hIcon = icon;
    copy_tooltip(options.tooltip, data.szTip);
    // A notification area that restarted may still know the icon from before.
    const bool added =
        ::Shell_NotifyIconW(NIM_ADD, &data) || ::Shell_NotifyIconW(NIM_MODIFY, &data);
    set_presence(added ? Presence::Shown : Presence::Absent);
  }

  void remove_icon() {
    NOTIFYICONDATAW data = icon_data();
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }

  // Opens the menu at the cursor, above it, and waits for the user's choice.
  void show_menu() {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    const auto& entries = options.menu.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Commands are positions from 1: the identifiers need not fit a menu's command numbers.
      if (entries[i].separator)
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      else
        ::AppendMenuW(menu, MF_STRING, i + 1, menu_label(entries[i].label).c_str());
    }
    POINT at{};
    ::GetCursorPos(&at);
    HWND w = window.load();
    // Without the foreground the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(w);
    const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const int chosen = static_cast<int>(::TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x, at.y,
        0, w, nullptr));
    ::PostMessageW(w, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (chosen <= 0 || stopping || static_cast<std::size_t>(chosen) > entries.size()) return;
    const TrayMenu::Entry& entry = entries[static_cast<std::size_t>(chosen) - 1];
    if (!entry.separator) menu_events.push({entry.id});
  }

  void icon_event(TrayIconEvent::Kind kind, TrayIconEvent::Button button) {
    icon_events.push({kind, button});
  }

  // A mouse message of the icon, as the notification area reports it.
  void mouse_event(UINT message) {
    using Kind = TrayIconEvent::Kind;
    using Button = TrayIconEvent::Button;
    HWND w = window.load();
    switch (message) {
      case WM_MOUSEMOVE:
        icon_event(Kind::Move, Button::None);
        break;
      case WM_LBUTTONUP:
        // The release that ends a double-click is part of it.
        if (after_double_click) {
          after_double_click = false;
          break;
        }
        icon_event(Kind::Click, Button::Left);
        // The menu waits for the double-click time, so that a double-click can still happen.
        if (options.menu_on_left_click)
          ::SetTimer(w, kLeftClickTimer, ::GetDoubleClickTime(), nullptr);
        break;
      case WM_LBUTTONDBLCLK:
        ::KillTimer(w, kLeftClickTimer);
        after_double_click = true;
        icon_event(Kind::DoubleClick, Button::Left);
        break;
      case WM_RBUTTONUP:
        icon_event(Kind::Click, Button::Right);
        show_menu();
        break;
      case WM_RBUTTONDBLCLK:
        icon_event(Kind::DoubleClick, Button::Right);
        break;
      case WM_MBUTTONUP:
        icon_event(Kind::Click, Button::Middle);
        break;
      case WM_MBUTTONDBLCLK:
        icon_event(Kind::DoubleClick, Button::Middle);
        break;
      default:
        break;
    }
  }

  LRESULT handle(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == win32::kTrayCallbackMessage) {
      if (wparam == kIconNumber) mouse_event(static_cast<UINT>(lparam));
      return 0;
    }
    if (message == taskbar_created && taskbar_created != 0) {
      // The notification area (re)started and knows no icons.
      add_icon();
      return 0;
    }
    switch (message) {
      case WM_TIMER:
        if (wparam == kLeftClickTimer) {
          ::KillTimer(w, kLeftClickTimer);
          show_menu();
        }
        return 0;
      case kStopMessage:
        stopping = true;
        ::EndMenu();
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(w, message, wparam, lparam);
    }
  }

  // The tray's thread: makes the window, reports whether that worked, then serves it.
  void run(std::promise<std::string> made) {
    // A top-level window, never shown: message-only windows do not get the notification
    // area's broadcast when it restarts.
    HWND w = ::CreateWindowExW(WS_EX_TOOLWINDOW, win32::kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0,
                               nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (!w) {
      made.set_value("The tray icon's window could not be made: " + last_system_error_text());
      return;
    }
    window = w;
    made.set_value({});
    add_icon();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    remove_icon();
    ::DestroyWindow(w);
  }
};

namespace {

LRESULT CALLBACK tray_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* backend = reinterpret_cast<TrayIcon::Backend*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!backend) return ::DefWindowProcW(window, message, wparam, lparam);
  return backend->handle(window, message, wparam, lparam);
}

}  // namespace

TrayIcon::TrayIcon(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
TrayIcon::~TrayIcon() = default;

bool TrayIcon::shown() const { return backend_ && backend_->presence.load() != Presence::Absent; }

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options,
                                                   TrayMenuQueue menu_events,
                                                   TrayIconQueue icon_events) {
  if (auto image = check_tray_icon_image(options); !image) return fail(image.error());
  if (!register_window_class())
    return fail("The tray icon's window class could not be registered: " +
                last_system_error_text());

  auto b = std::make_unique<TrayIcon::Backend>();
  b->icon = icon_from_rgba(options.width, options.height, options.rgba);
  if (!b->icon) return fail("The tray icon's image could not be made: " + last_system_error_text());
  b->options = std::move(options);
  b->menu_events = std::move(menu_events);
  b->icon_events = std::move(icon_events);
  b->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");

  std::promise<std::string> made;
  std::future<std::string> outcome = made.get_future();
  TrayIcon::Backend* self = b.get();
  try {
    b->thread =
        std::thread([self, made = std::move(made)]() mutable { self->run(std::move(made)); });
  } catch (const std::system_error&) {
    return fail("The tray icon's thread could not start.");
  }
  // Only the window is waited for; adding the icon is the thread's own business.
  if (std::string error = outcome.get(); !error.empty()) return fail(error);
  return std::make_unique<TrayIcon>(std::move(b));
}

}  // namespace corvane
