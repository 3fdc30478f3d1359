// win32 backend: files opened and made with the system's own calls (paths opened as streams,
// new files with an access mode, staging files). Windows has no files without a name, so a
// staging file has its hidden staging name from the start. May use Windows headers.
#include "platform/staging_file.h"

#include "platform/win32/win32_util.h"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <string>

#include "platform/files.h"
#include "platform/system.h"

namespace corvane {
namespace {

std::filesystem::path staging_name(const std::filesystem::path& dir, std::string_view stem) {
  return dir / win32::widen(new_staging_name(stem));
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    default: return EIO;
  }
}

// "D:P(A;;FA;;;S-1-5-21-...)": a protected list that grants the user this process runs as
// everything and nobody else anything. The user by name, not the OWNER RIGHTS entry: a
// file's owner may be a group (the administrators, for an elevated program), and where that
// entry is not understood the owner could not even delete the file again.
std::wstring owner_only_descriptor() {
  std::wstring sddl;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sddl;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  wchar_t* sid_text = nullptr;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text)) {
    sddl = std::wstring(L"D:P(A;;FA;;;") + sid_text + L")";
    ::LocalFree(sid_text);
  }
  ::CloseHandle(token);
  return sddl;
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

std::FILE* open_file_shared(const std::filesystem::path& path) {
  // _wfopen lets others read and write, not rename or delete.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(::GetLastError());
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDONLY | _O_BINARY);
  std::FILE* file = fd >= 0 ? ::_fdopen(fd, "rb") : nullptr;
  if (!file) {
    if (fd >= 0) ::_close(fd);
    else ::CloseHandle(h);
    errno = EIO;
  }
  return file;
}

std::FILE* create_new_file(const std::filesystem::path& path, FileAccess access) {
  // Owner only: the list of owner_only_descriptor in place of the rights the directory would
  // pass on. Otherwise the file takes what the directory passes on.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (access == FileAccess::OwnerOnly) {
    const std::wstring sddl = owner_only_descriptor();
    if (sddl.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      errno = EIO;
      return nullptr;
    }
    attributes.lpSecurityDescriptor = descriptor;
  }
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = ::GetLastError();
  if (descriptor) ::LocalFree(descriptor);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(error);
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_BINARY);
  std::FILE* file = fd >= 0 ? ::_fdopen(fd, "wb") : nullptr;
  if (!file) {
    if (fd >= 0) ::_close(fd);
    else ::CloseHandle(h);
    ::DeleteFileW(path.c_str());
    errno = EIO;
  }
  return file;
}

Result<std::filesystem::path> create_private_directory(const std::filesystem::path& parent,
                                                       std::string_view stem) {
  // The rights come from the user's own temporary folder, which also lets the system and the
  // administrators in: the elevated installer service has to read what is put here.
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 16 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    std::filesystem::path dir =
        parent / win32::widen(std::string(stem) + std::to_string(std::random_device{}()));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    error = ::GetLastError();
  }
  return fail(system_error_text(static_cast<int>(error)));
}

Result<StagingFile> StagingFile::create(const std::filesystem::path& dir) {
  StagingFile file;
  for (int attempt = 0; attempt < 8 && file.fd_ < 0; ++attempt) {
    file.named_ = staging_name(dir, "download");
    file.fd_ = ::_wopen(file.named_.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
    if (file.fd_ < 0 && errno != EEXIST) {
      const unsigned long os_error = _doserrno;
      file.named_.clear();
      return fail(system_error_text(static_cast<int>(os_error)));
    }
  }
  if (file.fd_ < 0) {
    file.named_.clear();
    return fail(system_error_text(ERROR_FILE_EXISTS));
  }
  return file;
}

void StagingFile::discard() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
  if (!named_.empty()) ::DeleteFileW(named_.c_str());
  named_.clear();
}

// Reads and writes name their offset, so neither depends on the handle's one file pointer:
// a read from another thread does not move where the writing goes on.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

Result<void> StagingFile::write(std::span<const char> data) {
  if (fd_ < 0) return fail(system_error_text(ERROR_INVALID_HANDLE));
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    OVERLAPPED o = at_offset(written_);
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, &o)) return fail(last_system_error_text());
    if (n == 0) return fail(system_error_text(ERROR_WRITE_FAULT));
    data = data.subspan(n);
    written_ += n;
  }
  return {};
}

Result<std::size_t> StagingFile::read_at(std::span<char> out, std::uint64_t offset) const {
  if (fd_ < 0) return fail(system_error_text(ERROR_INVALID_HANDLE));
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  OVERLAPPED o = at_offset(offset);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  if (!::ReadFile(h, out.data(), want, &n, &o)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(system_error_text(static_cast<int>(error)));
  }
  return static_cast<std::size_t>(n);
}

Result<std::filesystem::path> StagingFile::name_beside(const std::filesystem::path& target) {
  if (fd_ < 0) return fail(system_error_text(ERROR_INVALID_HANDLE));
  // An open file cannot be renamed here: it is closed first, and then moved.
  if (::_close(fd_) != 0) {
    fd_ = -1;
    return fail(system_error_text(ERROR_WRITE_FAULT));
  }
  fd_ = -1;
  const std::filesystem::path name =
      staging_name(target.parent_path(), path_text(target.filename()));
  if (!::MoveFileExW(named_.c_str(), name.c_str(), MOVEFILE_COPY_ALLOWED))
    return fail(last_system_error_text());
  named_.clear();
  return name;
}

Result<bool> StagingFile::name_as_new(const std::filesystem::path& target) {
  if (fd_ < 0) return fail(system_error_text(ERROR_INVALID_HANDLE));
  std::error_code ec;
  if (std::filesystem::exists(target, ec) || ec) return false;
  // An open file cannot be renamed here: it is closed first, and then moved (never over a
  // file that appeared meanwhile).
  if (::_close(fd_) != 0) {
    fd_ = -1;
    return fail(system_error_text(ERROR_WRITE_FAULT));
  }
  fd_ = -1;
  if (!::MoveFileExW(named_.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED))
    return fail(last_system_error_text());
  named_.clear();
  return true;
}

}  // namespace corvane
