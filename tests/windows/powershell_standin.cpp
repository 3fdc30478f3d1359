// A recording powershell.exe for the elevation tests, placed beside their program, where
// CreateProcessW looks for "powershell" before the system's folders. It writes the arguments
// its command line splits into by Windows' rules (the program's name first), one per line in
// UTF-8, to the file CORVANE_POWERSHELL_RECORD names, and exits with CORVANE_POWERSHELL_EXIT
// (0 when unset).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 0u, '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  if (!out.empty()) out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

int main() {
  const wchar_t* record = ::_wgetenv(L"CORVANE_POWERSHELL_RECORD");
  if (record) {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (std::FILE* out = ::_wfopen(record, L"wb")) {
      for (int i = 0; args && i < count; ++i) std::fprintf(out, "%s\n", utf8(args[i]).c_str());
      std::fclose(out);
    }
    if (args) ::LocalFree(args);
  }
  const char* exit_code = std::getenv("CORVANE_POWERSHELL_EXIT");
  return exit_code ? std::atoi(exit_code) : 0;
}
