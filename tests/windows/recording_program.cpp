// A program that writes down how it was started, for the tests that check what the Windows
// build starts: placed as powershell.exe beside the elevation tests (where CreateProcessW
// looks for "powershell" before the system's folders), and copied into installations as the
// programs a batch file starts. It appends the arguments its command line splits into by
// Windows' rules (the program's name first), one per line in UTF-8, and an empty line, to the
// file CORVANE_RECORD_FILE names, and exits with CORVANE_RECORD_EXIT (0 when unset).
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
  const wchar_t* record = ::_wgetenv(L"CORVANE_RECORD_FILE");
  if (record && *record) {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::string text;
    for (int i = 0; args && i < count; ++i) text += utf8(args[i]) + "\n";
    text += "\n";
    if (args) ::LocalFree(args);
    // One write, so that runs appending to the same file do not interleave.
    if (std::FILE* out = ::_wfopen(record, L"ab")) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
  }
  const char* exit_code = std::getenv("CORVANE_RECORD_EXIT");
  return exit_code && *exit_code ? std::atoi(exit_code) : 0;
}
