// Times one run of the backup updater (manifest, then every outdated file) into an
// installation directory and prints the seconds it took and the number of files it
// downloaded. The manifest is taken unsigned; trust the server with SSL_CERT_FILE.
//   corvane-bench-backup-download INSTALL_DIR MANIFEST_URL
#include <chrono>
#include <cstdio>
#include <memory>

#include "state/launch_status.h"
#include "state/ui.h"
#include "update/backup_updater.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INSTALL_DIR MANIFEST_URL\n", argv[0]);
    return 2;
  }
  corvane::BackupSource source;
  source.manifest_url = argv[2];
  source.manifest_public_keys.clear();
  corvane::LaunchStatus status;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = corvane::run_backup_update(status, argv[1], corvane::Ui{}, source);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!outcome) {
    std::fprintf(stderr, "the backup update failed: %s\n", outcome.error().message.c_str());
    return 1;
  }
  std::printf("%.3f %u\n", took.count(), outcome->count);
  return 0;
}
