#include "support/logs/zip_writer.h"

#include <zip.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/files.h"
#include "platform/system.h"

namespace corvane {

namespace {

constexpr zip_uint16_t dos_date_1980_01_01 = 0x0021;
constexpr zip_uint16_t dos_time_midnight = 0;
constexpr zip_uint32_t regular_file_0644 = 0x81A40000u;
// libzip writes its own format version (6.3) into "version made by" and has no
// setting for it; the archive is patched to 4.5 after libzip has finished it.
constexpr std::uint8_t made_by_version = 45;
constexpr std::uint8_t made_by_unix = 3;

// Bytes already compressed with raw DEFLATE; libzip copies them as they are because the
// stat says so, and writes the CRC and sizes given here.
struct Precompressed {
  std::vector<unsigned char> data;
  std::size_t position = 0;
  zip_uint64_t raw_size = 0;
  zip_uint32_t crc = 0;
  zip_error_t error{};
};

zip_int64_t precompressed_source(void* user, void* data, zip_uint64_t length,
                                 zip_source_cmd_t command) {
  auto* self = static_cast<Precompressed*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      self->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      std::size_t n = std::min<std::size_t>(self->data.size() - self->position, length);
      std::memcpy(data, self->data.data() + self->position, n);
      self->position += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = self->raw_size;
      st->comp_size = self->data.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = self->crc;
      st->encryption_method = ZIP_EM_NONE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&self->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&self->error);
      delete self;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            -1);
    default:
      zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

Result<Precompressed*> deflate_level_6(const std::string& bytes) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return fail("file too large");
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("compressor unavailable");
  auto* out = new Precompressed;
  zip_error_init(&out->error);
  out->data.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out->data.data();
  stream.avail_out = static_cast<uInt>(out->data.size());
  int rc = deflate(&stream, Z_FINISH);
  out->data.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    zip_error_fini(&out->error);
    delete out;
    return fail("compression failed");
  }
  out->raw_size = bytes.size();
  out->crc = static_cast<zip_uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  return out;
}

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Rewrites "version made by" of every central directory record. libzip writes no
// archive comment, so the end record is the last 22 bytes.
Result<void> patch_made_by(const std::filesystem::path& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return fail("cannot reopen the archive");
  file.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(file.tellg());
  if (size < 22) return fail("archive too short");
  std::array<unsigned char, 22> end{};
  file.seekg(static_cast<std::streamoff>(size - 22));
  file.read(reinterpret_cast<char*>(end.data()), end.size());
  if (!file || le32(end.data()) != 0x06054b50) return fail("end of central directory not found");
  std::uint16_t entries = le16(end.data() + 10);
  std::uint32_t directory_size = le32(end.data() + 12);
  std::uint32_t directory_offset = le32(end.data() + 16);
  if (std::uint64_t(directory_offset) + directory_size > size - 22)
    return fail("central directory out of range");
  std::vector<unsigned char> directory(directory_size);
  file.seekg(directory_offset);
  file.read(reinterpret_cast<char*>(directory.data()), directory_size);
  if (!file) return fail("cannot read the central directory");
  std::size_t at = 0;
  for (std::uint16_t i = 0; i < entries; ++i) {
    if (at + 46 > directory.size() || le32(&directory[at]) != 0x02014b50)
      return fail("damaged central directory");
    directory[at + 4] = made_by_version;
    directory[at + 5] = made_by_unix;
    at += 46 + le16(&directory[at + 28]) + le16(&directory[at + 30]) + le16(&directory[at + 32]);
  }
  file.seekp(directory_offset);
  file.write(reinterpret_cast<const char*>(directory.data()), directory_size);
  file.flush();
  if (!file) return fail("cannot write the central directory");
  return {};
}

}  // namespace

struct ZipWriter::Handle {
  zip_t* archive = nullptr;
};

namespace {
void discard_handle(ZipWriter::Handle* handle) {
  if (handle->archive) zip_discard(handle->archive);
  delete handle;
}
}  // namespace

Result<ZipWriter> zip_create(const std::filesystem::path& path) {
  // Create the file ourselves first: libzip only writes at the end, and the caller
  // must learn now, with the system's reason, when the place is not writable. It is made
  // new (never through a link or into someone else's file) and for its owner's eyes only:
  // archives hold logs and what the user wrote about them, often in a folder every local
  // user can list. libzip keeps the file's mode when it writes the archive in its place.
  errno = 0;
  std::FILE* created = create_new_file(path, FileAccess::OwnerOnly);
  if (!created) return fail(c_error_text(errno ? errno : EIO));
  std::fclose(created);

  int code = 0;
  // libzip takes file names as UTF-8 on Windows and as the system's bytes elsewhere.
  const std::u8string name = path.u8string();
  zip_t* archive = zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  ZipWriter writer;
  writer.handle = {new ZipWriter::Handle{archive}, discard_handle};
  writer.path = path;
  return writer;
}

Result<void> zip_add_entry(ZipWriter& writer, const std::string& name, std::string bytes) {
  zip_t* archive = writer.handle->archive;
  auto compressed = deflate_level_6(bytes);
  if (!compressed) return fail(compressed.error());
  bytes = {};
  zip_source_t* source = zip_source_function(archive, precompressed_source, *compressed);
  if (!source) {
    precompressed_source(*compressed, nullptr, 0, ZIP_SOURCE_FREE);
    return fail(zip_strerror(archive));
  }
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    std::string text = zip_strerror(archive);
    zip_source_free(source);
    return fail(text);
  }
  auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 6) < 0 ||
      zip_file_set_dostime(archive, entry, dos_time_midnight, dos_date_1980_01_01, 0) < 0 ||
      zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, regular_file_0644) <
          0) {
    std::string text = zip_strerror(archive);
    zip_delete(archive, entry);
    return fail(text);
  }
  return {};
}

Result<void> zip_finish(ZipWriter& writer) {
  zip_t* archive = writer.handle->archive;
  if (zip_close(archive) < 0) return fail(zip_strerror(archive));
  writer.handle->archive = nullptr;
  return patch_made_by(writer.path);
}

}  // namespace corvane
