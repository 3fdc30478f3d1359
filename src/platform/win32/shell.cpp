// win32 backend: handing URLs to the desktop with ShellExecuteExW. May use Windows headers.
#include "platform/shell.h"

#include "platform/win32/win32_util.h"

#include <objbase.h>
#include <shellapi.h>

#include "platform/system.h"

namespace corvane {

Result<void> open_url(std::string_view url) {
  // The shell may hand the work to COM objects; they need COM on this thread.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring target = win32::widen(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Returns only once the shell has started the handler, and shows no error box of its own.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ::ShellExecuteExW(&info) != 0;
  const DWORD error = opened ? 0 : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!opened) return fail(system_error_text(static_cast<int>(error)));
  return {};
}

}  // namespace corvane
