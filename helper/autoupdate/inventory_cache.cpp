/*
 * Keeps the result of a file scan on disk as one serialized collection, which the update client
 * reads back instead of scanning again unless a full refresh is asked for.
 */
#include "autoupdate/inventory_cache.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "remoting/remoting.h"

namespace corvane::updates {

std::optional<FileInformationCollection> read_inventory_cache(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto files = remoting::deserialize_file_information_collection(bytes);
  if (!files) return std::nullopt;
  return std::move(*files);
}

bool write_inventory_cache(const std::filesystem::path& file,
                           const FileInformationCollection& files) {
  auto bytes = remoting::serialize_file_information_collection(files);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a full disk shows in the state returned below, as
  // does a failed open.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace corvane::updates
