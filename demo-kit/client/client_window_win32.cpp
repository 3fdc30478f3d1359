// The demo client's window on Windows: the version and the arguments, until the window is
// closed (taskkill without /F asks for that with WM_CLOSE).
#include <windows.h>

#include <string>

#include "client_window.h"

namespace {

// The converter runs twice: the first call, with no output buffer, only counts the UTF-16 units,
// and the second fills a string of that size. The length is passed in, so no terminator is
// counted.
std::wstring widen(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Held here because the window procedure gets only the message's values; show_window fills it
// before creating the window, since painting reads it.
std::wstring started_with;

// BeginPaint marks the window's invalid area as drawn; without the BeginPaint and EndPaint pair
// Windows would keep sending WM_PAINT.
void paint(HWND window) {
  PAINTSTRUCT paint_info;
  HDC dc = BeginPaint(window, &paint_info);
  // A negative height asks for the height of the characters rather than of the line cell, so -28
  // means letters of 28 units.
  HFONT big = CreateFontW(-28, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                          CLEARTYPE_QUALITY, 0, L"Tahoma");
  HFONT small = CreateFontW(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                            CLEARTYPE_QUALITY, 0, L"Tahoma");
  SetBkMode(dc, TRANSPARENT);
  auto text = [&](HFONT font, COLORREF colour, int y, const std::wstring& line) {
    SelectObject(dc, font);
    SetTextColor(dc, colour);
    TextOutW(dc, 24, y, line.c_str(), static_cast<int>(line.size()));
  };
  text(big, RGB(0x1a, 0x3c, 0x6e), 32, L"Corvane desktop client");
  text(big, RGB(0x1a, 0x3c, 0x6e), 82, widen("Version " DEMO_VERSION_TEXT));
  text(small, RGB(0x55, 0x55, 0x55), 144, L"Mail, calendar and contacts are ready.");
  text(small, RGB(0x55, 0x55, 0x55), 174, L"Started with: " + started_with);
  DeleteObject(big);
  DeleteObject(small);
  EndPaint(window, &paint_info);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      paint(window);
      return 0;
    // The default handling of WM_CLOSE destroys the window, which leads here; the quit message
    // then makes GetMessageW return 0 and ends the loop in show_window.
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

void prepare_window_stop() {}

void show_window(const std::string& args) {
  started_with = widen(args);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = CreateSolidBrush(RGB(0xF4, 0xF7, 0xFB));
  window_class.lpszClassName = L"CorvaneDemoClient";
  RegisterClassW(&window_class);
  const std::wstring title = widen("Corvane " DEMO_VERSION_TEXT);
  HWND window = CreateWindowExW(0, window_class.lpszClassName, title.c_str(),
                                WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 100, 100,
                                560, 240, nullptr, nullptr, instance, nullptr);
  // With no window there would be no WM_DESTROY, and the loop below would wait forever.
  if (!window) return;
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  MSG message;
  // GetMessageW returns -1 on an error, so the test is for more than 0 and not just for non-zero.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}
