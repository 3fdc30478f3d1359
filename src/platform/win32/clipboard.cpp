// win32 backend: the clipboard's Unicode text (CF_UNICODETEXT). May use Windows headers.
#include "platform/clipboard.h"

#include <chrono>
#include <cwchar>
#include <thread>

#include "platform/win32/win32_util.h"

namespace corvane {

namespace {

// Another program may hold the clipboard open for a moment; it is tried this often.
constexpr int kOpenAttempts = 10;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(50);

bool open_clipboard() {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (::OpenClipboard(nullptr)) return true;
    std::this_thread::sleep_for(kOpenRetryPause);
  }
  return false;
}

}  // namespace

std::optional<std::string> read_clipboard_text() {
  if (!::IsClipboardFormatAvailable(CF_UNICODETEXT) || !open_clipboard()) return std::nullopt;
  std::optional<std::string> text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
      // The text ends at its terminator, or at the end of the block when it lacks one.
      const std::size_t capacity = ::GlobalSize(data) / sizeof(wchar_t);
      text = win32::narrow(std::wstring_view(chars, ::wcsnlen(chars, capacity)));
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

}  // namespace corvane
