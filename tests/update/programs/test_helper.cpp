// A stand-in for the update helper. It follows the script in the file next to it named
// like itself plus ".script", one directive a line:
//   out TEXT     writes TEXT and a line feed (\n \r \\ \xHH escapes) to stdout, and to
//                the -outfile file when one was given
//   err TEXT     writes TEXT and a line feed to stderr
//   input        copies its standard input, up to its end, to stdout
//   sleep MS     pauses
//   exit CODE    exits with that code (0 at the end of the script)
// It carries a file version of 999.0.0.0, so the real helper embedded in a test program
// does not replace it in a directory with a client.
// It writes its working directory and arguments, one a line, to the file named like
// itself plus ".args".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "scripted_text.h"

// The fixed file-information block: signature, structure version, then the version words.
extern "C" __attribute__((used)) const unsigned char corvane_test_helper_version[] = {
    0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE7, 0x03, 0x00, 0x00, 0x00, 0x00};

namespace {

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::string outfile;
  {
    std::ofstream record(self.string() + ".args");
    record << std::filesystem::current_path().string() << "\n";
    for (int i = 1; i < argc; ++i) {
      record << argv[i] << "\n";
      if (std::string_view(argv[i]) == "-outfile" && i + 1 < argc) outfile = argv[i + 1];
    }
  }
  std::ofstream out_copy;
  if (!outfile.empty()) out_copy.open(outfile, std::ios::binary);

  std::ifstream script(self.string() + ".script");
  std::string line;
  while (std::getline(script, line)) {
    std::string_view directive = line;
    if (directive.starts_with("out ")) {
      std::string text = unescape(directive.substr(4)) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      if (out_copy.is_open()) out_copy << text << std::flush;
    } else if (directive.starts_with("err ")) {
      std::string text = unescape(directive.substr(4)) + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
    } else if (directive == "input") {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;)
        std::fwrite(buf, 1, n, stdout);
      std::fflush(stdout);
    } else if (directive.starts_with("sleep ")) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::stol(std::string(directive.substr(6)))));
    } else if (directive.starts_with("exit ")) {
      return std::stoi(std::string(directive.substr(5)));
    }
  }
  return 0;
}
