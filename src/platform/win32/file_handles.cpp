// win32 backend: open files as handles (HANDLEs), their status, positional reads. Windows has no
// unnamed files, so downloads take the named way. May use Windows headers.
#include "platform/file_handles.h"

#include "platform/win32/win32_util.h"

#include <aclapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system.h"

namespace corvane {

namespace {

// FileHandle carries the HANDLE as an integer; this undoes the casts made where files are opened,
// and ownership stays where it was.
HANDLE handle_of(FileHandle file) { return reinterpret_cast<HANDLE>(file.value); }

// Serves both file_status overloads, by path and by open file; the handle stays the caller's to
// close.
Result<FileStatus> status_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(last_system_error_text());
  FileStatus out;
  // FILETIME counts 100 ns from 1601; the stamp counts nanoseconds from 1970, as on posix (in
  // nanoseconds from 1601 today's dates would not fit).
  constexpr std::int64_t kEpochDifference = 116444736000000000LL;
  // FILETIME comes as two 32-bit halves: the high one is widened before the shift, as a 32-bit
  // value would lose its bits.
  const std::int64_t written =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  // Volume serial number and file index tell which file it is, size and write time whether its
  // contents may have changed. A file written one second after the start of 1970 has 10000000
  // ticks left after the subtraction, times 100 gives 1000000000 ns.
  out.stamp = {info.dwVolumeSerialNumber,
               (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
               static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                         info.nFileSizeLow),
               (written - kEpochDifference) * 100};
  out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  return out;
}

// Gives the resulting position counted from the file's start, so a distance of 0 from FILE_CURRENT
// asks for the position without moving it.
Result<std::int64_t> move_pointer(HANDLE h, std::int64_t distance, DWORD from) {
  LARGE_INTEGER to{};
  LARGE_INTEGER by{};
  by.QuadPart = distance;
  if (!::SetFilePointerEx(h, by, &to, from)) return fail(last_system_error_text());
  return static_cast<std::int64_t>(to.QuadPart);
}

}  // namespace

// Backup semantics let directories be opened too. Symbolic links are followed, so the status is
// that of the target.
Result<FileStatus> file_status(const std::filesystem::path& path) {
  // Opened for no access at all: that never conflicts with another program's sharing mode.
  win32::Handle h(::CreateFileW(path.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return fail(last_system_error_text());
  return status_of(h.get());
}

Result<FileStatus> file_status(FileHandle file) { return status_of(handle_of(file)); }

// The caller owns the handle and ends it with close_file. Without backup semantics a directory
// fails to open here, unlike in file_status.
Result<FileHandle> open_for_reading(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_system_error_text());
  return FileHandle{reinterpret_cast<std::intptr_t>(h)};
}

namespace {

// Whether the file's owner is the user this process runs as.
bool owned_by_us(HANDLE file) {
  // Points into the descriptor's memory, so it is not freed itself and the descriptor must outlive
  // the EqualSid call.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Reading the owner needs READ_CONTROL on the handle. An owner that can't be read counts as
  // someone else's.
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool same = false;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    // The first query has no buffer and only reports the size needed; if that stays 0, the answer
    // stays false.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
      same = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) != 0;
    ::CloseHandle(token);
  }
  ::LocalFree(descriptor);
  return same;
}

}  // namespace

// All checks look at the open handle, not at the path again, so the file that was checked is the
// very one handed out.
Result<FileHandle> open_own_file_for_reading(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself, which is then
  // refused below, instead of what it points to.
  win32::Handle h(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(last_system_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(last_system_error_text());
  constexpr DWORD kNotRegular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
  // A link count above 1 means the file has another name elsewhere through a hard link; such a
  // file is refused as well.
  if ((info.dwFileAttributes & kNotRegular) != 0 || info.nNumberOfLinks != 1)
    return fail(system_error_text(ERROR_INVALID_PARAMETER));
  if (!owned_by_us(h.get())) return fail(system_error_text(ERROR_ACCESS_DENIED));
  // Release passes the handle to the caller; on the error returns above, h still owns it.
  return FileHandle{reinterpret_cast<std::intptr_t>(h.release())};
}

void close_file(FileHandle file) {
  if (file) ::CloseHandle(handle_of(file));
}

// Writes at the file's current position and returns the bytes written; fewer than given means a
// failure, described in error unless that is null.
std::size_t write_file_some(FileHandle file, std::span<const std::uint8_t> bytes,
                            std::string* error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile counts in 32 bits, so large spans go in pieces of at most 1 GiB: 2.5 GiB takes at
    // least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    // A successful write of 0 bytes also stops the loop, which would otherwise never end.
    if (!::WriteFile(handle_of(file), bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      if (error) *error = last_system_error_text();
      break;
    }
    done += wrote;
  }
  return done;
}

// Makes a single read of at most 1 GiB, so the count may be less than out holds; callers that need
// more must loop, as copy_file_head_to does.
Result<std::size_t> read_file_at(FileHandle file, std::span<std::uint8_t> out,
                                 std::int64_t offset) {
  // A read at an offset moves a synchronous handle's position: it is put back afterwards.
  auto position = move_pointer(handle_of(file), 0, FILE_CURRENT);
  if (!position) return std::unexpected(position.error());
  OVERLAPPED at{};
  // The offset travels as two halves: 5 GiB (0x140000000) becomes OffsetHigh 1 and Offset
  // 0x40000000.
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  BOOL ok = ::ReadFile(handle_of(file), out.data(), chunk, &got, &at);
  // Taken before the position is restored, since that call can overwrite the thread's last error.
  DWORD error = ok ? 0 : ::GetLastError();
  (void)move_pointer(handle_of(file), *position, FILE_BEGIN);
  // Reading at or past the end with an OVERLAPPED fails with ERROR_HANDLE_EOF; callers get this as
  // 0 bytes, not as an error.
  if (!ok && error != ERROR_HANDLE_EOF) return fail(system_error_text(static_cast<int>(error)));
  return static_cast<std::size_t>(got);
}

Result<std::int64_t> file_position(FileHandle file) {
  return move_pointer(handle_of(file), 0, FILE_CURRENT);
}

Result<void> set_file_position(FileHandle file, std::int64_t position) {
  auto moved = move_pointer(handle_of(file), position, FILE_BEGIN);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

FileHandle open_unnamed_file(const std::filesystem::path&) { return FileHandle{}; }

bool link_unnamed_file(FileHandle, const std::filesystem::path&) { return false; }

// The allocation size counts from the file's start, hence the sum: offset 1000 and length 500 ask
// for 1500 bytes. Growing the allocation does not move the end of the file.
bool reserve_file_space(FileHandle file, std::int64_t offset, std::int64_t length) {
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = offset + length;
  return ::SetFileInformationByHandle(handle_of(file), FileAllocationInfo, &info, sizeof info) != 0;
}

// Returns 0 or the system's error code. A file system that has no flush counts as success.
int flush_file(FileHandle file) {
  if (::FlushFileBuffers(handle_of(file))) return 0;
  const DWORD error = ::GetLastError();
  return error == ERROR_INVALID_FUNCTION ? 0 : static_cast<int>(error);
}

// SetEndOfFile cuts at the current position, so the pointer goes to length first and back
// afterwards. With the position at 900 and length 500, the file ends at 500 and the position is
// 900 again, past the end.
bool truncate_file(FileHandle file, std::int64_t length) {
  auto position = move_pointer(handle_of(file), 0, FILE_CURRENT);
  if (!position || !move_pointer(handle_of(file), length, FILE_BEGIN)) return false;
  bool done = ::SetEndOfFile(handle_of(file)) != 0;
  (void)move_pointer(handle_of(file), *position, FILE_BEGIN);
  return done;
}

// Reads at explicit offsets from 0, so the source's own position is neither used nor changed. The
// stream out stays open.
Result<void> copy_file_head_to(FileHandle from, std::size_t length, std::FILE* out) {
  std::vector<std::uint8_t> buffer(std::min<std::size_t>(length, 1 << 20));
  std::int64_t at = 0;
  while (length > 0) {
    auto n = read_file_at(from, std::span(buffer.data(), std::min(buffer.size(), length)), at);
    if (!n) return std::unexpected(n.error());
    // A source that ends before length bytes is an error, not a shorter copy; this also keeps the
    // loop from spinning on empty reads.
    if (*n == 0) return fail(system_error_text(ERROR_HANDLE_EOF));
    if (std::fwrite(buffer.data(), 1, *n, out) != *n) return fail(system_error_text(ERROR_WRITE_FAULT));
    at += static_cast<std::int64_t>(*n);
    length -= *n;
  }
  // fwrite may only have filled the stream's buffer; flushing brings a failed write to light here.
  if (std::fflush(out) != 0) return fail(system_error_text(ERROR_WRITE_FAULT));
  return {};
}

}  // namespace corvane
