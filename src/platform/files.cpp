/*
 * Reads files whole, up to a limit or block by block, and replaces files by way of a temporary
 * neighbour. The whole-file read is the limited read with the largest limit a string allows. A
 * replacement takes its temporary name from the same helper that callers can use, writes and
 * closes that file, and only then renames it. Failures come back as the text of an errno value,
 * with a fallback code where errno stayed 0.
 */
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include "platform/system.h"

namespace corvane {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_file_head(path, std::string().max_size());
}

Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
  errno = 0;
  std::FILE* f = open_file(path, "rb");
  if (!f) return fail(c_error_text(errno ? errno : ENOENT));
  std::string bytes;
  char buffer[32768];
  std::size_t n = 0;
  // The last read is cut to what is left: with max_bytes 40000, the first asks for 32768 bytes and
  // the second for 7232.
  while (bytes.size() < max_bytes &&
         (n = std::fread(buffer, 1, std::min(sizeof buffer, max_bytes - bytes.size()), f)) > 0) {
    bytes.append(buffer, n);
  }
  // Taken before fclose, which may change errno and ends the use of f.
  const int error = std::ferror(f) ? (errno ? errno : EIO) : 0;
  std::fclose(f);
  if (error) return fail(c_error_text(error));
  return bytes;
}

Result<void> read_file_in_blocks(const std::filesystem::path& path, std::size_t block_size,
                                 const std::function<bool(std::span<const std::uint8_t>)>& take) {
  errno = 0;
  std::FILE* f = open_file(path, "rb");
  if (!f) return fail(c_error_text(errno ? errno : ENOENT));
  std::vector<std::uint8_t> block(block_size);
  std::size_t n = 0;
  bool more = true;
  while (more && (n = std::fread(block.data(), 1, block.size(), f)) > 0) {
    more = take(std::span<const std::uint8_t>(block.data(), n));
  }
  // When take stopped the reading, the result is success whatever the stream's state.
  const int error = more && std::ferror(f) ? (errno ? errno : EIO) : 0;
  std::fclose(f);
  if (error) return fail(c_error_text(error));
  return {};
}

std::filesystem::path temp_path_beside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  // Random across processes, counted within one: a random device opened per file would cost
  // more than the file's own writing when files are small.
  static const unsigned process_random = std::random_device{}();
  const std::string suffix = std::to_string(process_random) + "-" + std::to_string(counter++);
  // For "a.json" this gives ".a.json.<random>-0.tmp" on the first call; the shared directory lets
  // the rename stay within one file system.
  return target.parent_path() / path_from_text("." + path_text(target.filename()) + "." + suffix + ".tmp");
}

Result<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                                  FileAccess access) {
  const std::filesystem::path temp = temp_path_beside(target);
  errno = 0;
  std::FILE* f = create_new_file(temp, access);
  if (!f) return fail(c_error_text(errno ? errno : EIO));
  errno = 0;
  int error =
      std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() ? 0 : (errno ? errno : EIO);
  // fclose writes out what stdio still buffers, so a full disk may show only here; an earlier
  // fwrite error is kept.
  if (std::fclose(f) != 0 && error == 0) error = errno ? errno : EIO;
  std::error_code ec;
  if (error == 0) {
    std::filesystem::rename(temp, target, ec);
    if (!ec) return {};
    error = ec.value();
  }
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  return fail(c_error_text(error));
}

}  // namespace corvane
