#include "support/logs/file_bytes.h"

#include <cerrno>
#include <cstdio>

#include "platform/files.h"

namespace corvane {

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  errno = 0;
  std::FILE* file = open_file_shared(path);
  if (!file) return std::unexpected(errno ? errno : EIO);
  std::string bytes;
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  int code = std::ferror(file) ? (errno ? errno : EIO) : 0;
  std::fclose(file);
  if (code) return std::unexpected(code);
  return bytes;
}

}  // namespace corvane
