// Times the backup updater's comparison step (hash every local file named by a manifest and
// compare it with the manifest's digest) and prints the seconds it took and how many files
// it found outdated.
//   corvane-bench-backup-hash INSTALL_DIR MANIFEST_JSON
#include <chrono>
#include <cstdio>

#include "platform/files.h"
#include "update/backup_updater.h"
#include "update/update_manifest.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INSTALL_DIR MANIFEST_JSON\n", argv[0]);
    return 2;
  }
  auto text = corvane::read_whole_file(argv[2]);
  if (!text) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[2], text.error().c_str());
    return 2;
  }
  auto manifest = corvane::parse_update_manifest(*text);
  if (!manifest) {
    std::fprintf(stderr, "invalid manifest: %s\n", manifest.error().c_str());
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto outdated = corvane::find_outdated_files(argv[1], *manifest);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f %zu\n", took.count(), outdated.size());
  return 0;
}
