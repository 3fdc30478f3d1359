// win32 backend: flushing files and directories to the disk. May use Windows headers.
#include "platform/durable.h"

#include "platform/win32/win32_util.h"

namespace corvane {

std::error_code flush_to_disk(const std::filesystem::path& path) {
  // Flushing needs write access; a directory opens only with backup semantics.
  win32::Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    const DWORD error = ::GetLastError();
    // A directory that may not be opened for writing: its entries are the file system's to
    // keep, as on every file system that journals them.
    if (error == ERROR_ACCESS_DENIED && std::filesystem::is_directory(path)) return {};
    return {static_cast<int>(error), std::system_category()};
  }
  if (!::FlushFileBuffers(h.get())) {
    const DWORD error = ::GetLastError();
    // Directories and some file systems have nothing to flush and say so.
    if (error != ERROR_INVALID_FUNCTION && error != ERROR_ACCESS_DENIED)
      return {static_cast<int>(error), std::system_category()};
  }
  return {};
}

}  // namespace corvane
