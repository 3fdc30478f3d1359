#pragma once
// win32 backend internals: what the tray icon's hidden window is known by, for the tray
// backend and for the tests that play the notification area's part; nothing else includes it.

#include <windows.h>

namespace corvane::win32 {

// The window class of the hidden window that owns a tray icon.
inline constexpr wchar_t kTrayWindowClass[] = L"CorvaneTrayIconWindow";
// The message the notification area sends that window for mouse events on the icon: the
// mouse message in lParam, the icon's number in wParam.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;

}  // namespace corvane::win32
