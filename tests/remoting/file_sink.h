/*
 * Bytes arrive by two routes that share one descriptor and its file position: append writes them
 * here, or the transport writes through direct_file's handle and reports the count to
 * appended_directly. Either way size_ marks the end of the kept bytes, which content reads back.
 */
#pragma once

// A download sink over a plain temporary file, which lets the transport write into it.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "contract/update_service.h"

namespace corvane::remoting::testing {

class FileSink : public updates::IUpdateService::ByteSink {
 public:
  FileSink() {
    char name[] = "/tmp/corvane-sink-XXXXXX";
    // Unlinked at once, the file lives only as long as this descriptor.
    fd_ = ::mkstemp(name);
    ::unlink(name);
  }
  ~FileSink() override { ::close(fd_); }
  std::size_t direct = 0;  // bytes the transport wrote itself

  void append(std::span<const std::uint8_t> bytes) override {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "write";
    size_ += bytes.size();
  }
  FileHandle direct_file(std::size_t) override { return FileHandle{fd_}; }
  void appended_directly(std::size_t n) override {
    direct += n;
    size_ += n;
  }
  void take_back(std::size_t n) override {
    // The position must move back too: with 40 of 100 bytes taken back, the next write has to
    // start at 60, not leave zeros up to 100.
    size_ -= n;
    ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) ADD_FAILURE() << "ftruncate";
  }
  std::vector<std::uint8_t> content() const {
    std::vector<std::uint8_t> b(size_);
    if (::pread(fd_, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) ADD_FAILURE() << "pread";
    return b;
  }

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace corvane::remoting::testing
