// win32 backend: the common file dialogs and the error box (MessageBoxW). May use Windows
// headers.
#include "platform/dialogs.h"

#include "platform/win32/win32_util.h"

#include <commdlg.h>

#include <vector>

namespace corvane {

namespace {

// "ZIP Archive (*.zip)" and its pattern, as the double-NUL-terminated list the dialogs take.
std::wstring filter_list(const FileFilter& filter) {
  std::wstring list = win32::widen(filter.name + " (" + filter.pattern + ")");
  list += L'\0';
  list += win32::widen(filter.pattern);
  list += L'\0';
  list += L'\0';
  return list;
}

// The extension a typed name without one gets: "zip" for "*.zip".
std::wstring default_extension(const FileFilter& filter) {
  const auto dot = filter.pattern.rfind('.');
  if (dot == std::string::npos || filter.pattern.find_first_of("*?", dot) != std::string::npos)
    return {};
  return win32::widen(filter.pattern.substr(dot + 1));
}

// Long paths fit; the dialog reports a buffer too small as a failure, not a cut name.
constexpr DWORD kPathBuffer = 32768;

std::optional<std::filesystem::path> run_dialog(bool save, const std::string& title,
                                                const std::string& default_name,
                                                const FileFilter& filter) {
  std::vector<wchar_t> file(kPathBuffer, L'\0');
  const std::wstring name = win32::widen(default_name);
  if (name.size() < file.size()) name.copy(file.data(), name.size());
  const std::wstring filters = filter_list(filter);
  const std::wstring caption = win32::widen(title);
  const std::wstring extension = default_extension(filter);

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  // Owned by the foreground window when this thread's (the launcher's window asking), so the
  // dialog stays in front of it and the window waits for it.
  HWND foreground = ::GetForegroundWindow();
  const bool own =
      foreground && ::GetWindowThreadProcessId(foreground, nullptr) == ::GetCurrentThreadId();
  dialog.hwndOwner = own ? foreground : nullptr;
  dialog.lpstrFilter = filters.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = kPathBuffer;
  dialog.lpstrTitle = caption.c_str();
  dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
  if (save)
    dialog.Flags |= OFN_OVERWRITEPROMPT | OFN_NOREADONLYRETURN;
  else
    dialog.Flags |= OFN_FILEMUSTEXIST;
  const BOOL chosen = save ? ::GetSaveFileNameW(&dialog) : ::GetOpenFileNameW(&dialog);
  if (!chosen || file[0] == L'\0') return std::nullopt;
  return std::filesystem::path(std::wstring(file.data()));
}

}  // namespace

std::optional<std::filesystem::path> save_file_dialog(const std::string& title,
                                                      const std::string& default_name,
                                                      const FileFilter& filter) {
  return run_dialog(true, title, default_name, filter);
}

std::optional<std::filesystem::path> open_file_dialog(const std::string& title,
                                                      const FileFilter& filter) {
  return run_dialog(false, title, {}, filter);
}

void show_error_box(const std::string& caption, const std::string& text) {
  ::MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(caption).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace corvane
