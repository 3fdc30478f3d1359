/*
 * Checks the operating system helpers: path and error text, file times, names and folders from the
 * environment, the program's own path, and giving memory pages back. Most tests set up a real
 * file, environment or mapping and then read the result back through the system's own interfaces.
 * The own-path test also starts a copy of this test program as a child, and the two take turns
 * through a marker file and the child's standard output.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/child_modes.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The number of replacement characters depends on how much of a sequence was valid. E2 82 is a
// good start cut short and gives one; in ED A0 80 the second byte already breaks the rule, so each
// of the three bytes gives its own.
TEST(System, PathTextReplacesInvalidBytes) {
  // The literal with FF is split before the b because a hex escape takes in every hex digit that
  // follows it.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"/caf\xC3\xA9/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xF0\x9F\x98\x80"},
      {"/a\xFF"
       "b",
       "/a\xEF\xBF\xBD"
       "b"},
      {"/trunc\xE2\x82", "/trunc\xEF\xBF\xBD"},  // cut-off sequence: one U+FFFD
      {"/sur\xED\xA0\x80", "/sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"/over\xC0\xAF", "/over\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
      {"/big\xF4\x90\x80\x80", "/big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/e\xE2\x82"
       "x",
       "/e\xEF\xBF\xBD"
       "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(fs::path(c.bytes)), c.text) << c.bytes;
}

TEST(System, ErrorTextCarriesTheCode) {
  EXPECT_EQ(system_error_text(2), "No such file or directory (os error 2)");
  errno = 13;
  EXPECT_EQ(last_system_error_text(), "Permission denied (os error 13)");
}

TEST(System, SetsLastWriteTime) {
  TempDir dir;
  test::write_file(dir / "f", "x");
  using namespace std::chrono;
  // Nanoseconds must lie between 0 and 999,999,999 even before 1970, so seconds round down: -1500
  // ms is -2 s plus 500,000,000 ns, not -1 s with a negative rest.
  struct Case {
    system_clock::time_point when;
    long long sec, nsec;
  } cases[] = {
      {system_clock::time_point{}, 0, 0},
      {system_clock::time_point{seconds(1767225600) + milliseconds(250)}, 1767225600, 250'000'000},
      {system_clock::time_point{-milliseconds(1500)}, -2, 500'000'000}};
  for (const auto& c : cases) {
    ASSERT_TRUE(set_last_write_time(dir / "f", c.when));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec);
  }
  auto missing = set_last_write_time(dir / "missing", system_clock::time_point{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(System, NamesAndFoldersFromTheEnvironment) {
  ScopedEnv home("HOME", "/home/tester");
  {
    // These three variables come first. The rest of the test removes them and walks down the
    // fallbacks: the host name; USER, then the password entry; XDG_CONFIG_HOME, then .config under
    // HOME.
    ScopedEnv a("COMPUTERNAME", "DESK-1"), b("USERNAME", "winuser"), c("APPDATA", "/roam");
    EXPECT_EQ(computer_name(), "DESK-1");
    EXPECT_EQ(user_name(), "winuser");
    EXPECT_EQ(app_data_directory(), fs::path("/roam"));
  }
  ScopedEnv a("COMPUTERNAME", std::nullopt), b("USERNAME", std::nullopt),
      c("APPDATA", std::nullopt);
  EXPECT_EQ(computer_name(), dns_host_name());
  EXPECT_FALSE(computer_name().empty());
  {
    ScopedEnv user("USER", "loginuser");
    EXPECT_EQ(user_name(), "loginuser");
  }
  {
    ScopedEnv user("USER", std::nullopt);
    EXPECT_FALSE(user_name().empty());  // the password entry
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(app_data_directory(), fs::path("/xdg/config"));
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(app_data_directory(), fs::path("/home/tester/.config"));
  EXPECT_EQ(default_install_dir(), fs::path("/home/tester/Corvane"));
  EXPECT_EQ(environment_variable("HOME"), "/home/tester");
  EXPECT_EQ(environment_variable("CORVANE_SURELY_UNSET"), std::nullopt);
}

// Waits for the marker file, then prints its own executable's path.
const test::RegisterChildMode own_exe_mode("own-exe", [](const std::vector<std::string>& args) {
  // The parent writes the marker only after replacing the executable, so the path is looked up
  // once the running file has lost its name. A timeout prints no line, which fails the parent's
  // read.
  if (!test::wait_until([&] { return fs::exists(args.at(0)); })) return 1;
  auto path = own_executable_path();
  std::printf("%s\n", path ? path->c_str() : "(none)");
  return 0;
});

TEST(System, OwnExecutableKeepsItsPathWhenTheFileIsReplaced) {
  TempDir dir;
  fs::path exe = dir / "corvane-launcher";
  // A copy is used so that the test program itself is not the file being replaced.
  fs::copy_file(test::self_executable(), exe);
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  ChildOptions options;
  options.program = exe;
  options.arguments = {"own-exe", (dir / "go").string()};
  options.capture_stdout = true;
  auto child = start_child(options);
  ASSERT_TRUE(child) << child.error().message;
  // As an update does it: a new file renamed over the running one.
  test::write_file(dir / "new", "");
  // The rename puts a different file under the path while the child keeps running from the old
  // one. It must come before the marker, or the child could answer too early.
  fs::rename(dir / "new", exe);
  test::write_file(dir / "go", "");
  std::string line;
  ASSERT_TRUE(child->read_line(line));
  // For a replaced program Linux adds " (deleted)" to the target of /proc/self/exe; the reported
  // path must be the plain one.
  EXPECT_EQ(line, exe.string());
  EXPECT_EQ(child->wait(), 0u);
}

TEST(System, ArgumentsAndOwnExecutable) {
  char a0[] = "prog", a1[] = "-minimized", a2[] = "C:\\doc.eml";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(program_arguments(3, argv), (std::vector<std::string>{"-minimized", "C:\\doc.eml"}));
  EXPECT_EQ(own_executable_path(), test::self_executable());
}

// The resident size (Rss) of the mapping that holds `address`, from /proc/self/smaps.
long resident_kib(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    // A mapping's header, such as "7f00-7f10 r--p 00000000 08:01", has a space before its first
    // colon, while a field such as "Rss: 4 kB" has the colon first. Only headers are parsed as a
    // hex range.
    if (line.find(':') > line.find(' ') && fields >> std::hex >> begin >> dash >> end && dash == '-') {
      // The end address is exclusive. The flag holds for the field lines that follow, until the
      // next header sets it again.
      inside = begin <= at && at < end;
    } else if (inside && line.starts_with("Rss:")) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

TEST(System, ReleasedPagesLeaveMemoryAndKeepTheirContents) {
  constexpr std::size_t kSize = 4 << 20;
  std::string pattern(kSize, '\0');
  // i * 131 alone repeats every 256 bytes and would make all 4096-byte pages equal. Adding the
  // page number shifts each page by one, so a page swapped with its neighbour shows.
  for (std::size_t i = 0; i < kSize; ++i) pattern[i] = static_cast<char>(i * 131 + i / 4096);

  // Read-only data backed by a file, like the program's own built-in data, on disk already
  // as a program's file is (pages not yet written back cannot be taken away).
  TempDir dir;
  test::write_file(dir / "data", pattern);
  const int fd = ::open((dir / "data").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  // The mapping keeps its own hold on the file, so the descriptor can be closed straight away.
  void* mapped = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const char* file_data = static_cast<const char*>(mapped);
  ASSERT_EQ(std::string_view(file_data, kSize), pattern);  // every page read in
  const long before = resident_kib(file_data);
  // 4 MiB is 4096 kB; the bound leaves a little room.
  EXPECT_GE(before, 4000);
  // A range that starts inside a page: that page stays, the ones wholly inside go.
  release_resident_pages(file_data + 100, kSize - 100);
  // The range starts 100 bytes into the first page, so that page's 4 kB may stay; the other 4 is a
  // margin.
  EXPECT_LE(resident_kib(file_data), 4 + 4);
  // Reading the released pages brings them back from the file.
  EXPECT_EQ(std::string_view(file_data, kSize), pattern);
  ::munmap(mapped, kSize);

  // Memory the program wrote keeps what was written.
  std::string written = pattern;
  // This memory has no file behind it, so pages thrown away here would come back as zeroes.
  release_resident_pages(written.data(), written.size());
  EXPECT_EQ(written, pattern);
}

}  // namespace
}  // namespace corvane
