// Tells whether a Wine prefix is ready for the tests: the system's random numbers (which
// OpenSSL draws its entropy from), OpenSSL's own generator on top of them, the shell's COM
// classes (shortcuts) registered, and with --tray the notification area taking an icon. Exit
// code 0 when all of them work; otherwise the first that does not is named on stderr. A prefix
// that is still starting its services under load fails here, and scripts/wine-prefix-ready
// asks again.
#include <windows.h>

#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// Adds an icon of a hidden window of ours to the notification area and takes it away again.
bool notification_area_takes_an_icon() {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"prefix probe", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  if (!window) return false;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_ICON | NIF_TIP;
  data.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  std::wcscpy(data.szTip, L"prefix probe");
  const bool added = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (added) ::Shell_NotifyIconW(NIM_DELETE, &data);
  ::DestroyWindow(window);
  return added;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned char bytes[32] = {};
  const NTSTATUS drawn =
      ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (drawn != 0) {
    std::fprintf(stderr, "BCryptGenRandom failed: 0x%08lx\n", static_cast<unsigned long>(drawn));
    return 1;
  }
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fprintf(stderr, "OpenSSL has no entropy (RAND_bytes failed)\n");
    return 1;
  }
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) {
    std::fprintf(stderr, "CoInitializeEx failed: 0x%08lx\n", static_cast<unsigned long>(com));
    return 1;
  }
  IShellLinkW* link = nullptr;
  const HRESULT made = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IShellLinkW, reinterpret_cast<void**>(&link));
  if (FAILED(made) || link == nullptr) {
    std::fprintf(stderr, "CoCreateInstance(CLSID_ShellLink) failed: 0x%08lx\n",
                 static_cast<unsigned long>(made));
    ::CoUninitialize();
    return 1;
  }
  link->Release();
  ::CoUninitialize();
  if (argc > 1 && std::strcmp(argv[1], "--tray") == 0 && !notification_area_takes_an_icon()) {
    std::fprintf(stderr, "the notification area takes no icon\n");
    return 1;
  }
  return 0;
}
