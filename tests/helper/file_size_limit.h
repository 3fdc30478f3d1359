#pragma once
// A limit on the size of the files the helper's tests write (Linux: a resource limit).

#include <signal.h>
#include <sys/resource.h>

namespace corvane::test {

// Keeps this process and the children it starts from writing files beyond a size.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);  // a write beyond fails with EFBIG instead
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  sighandler_t old_signal_;
};

}  // namespace corvane::test
