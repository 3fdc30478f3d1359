#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/child_modes.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const test::RegisterChildMode report_mode("report", [](const std::vector<std::string>& args) {
  std::printf("cwd=%s\n", fs::current_path().c_str());
  for (std::size_t i = 1; i < args.size(); ++i) std::printf("arg=%s\n", args[i].c_str());
  std::printf("crlf\r\n");
  std::printf("tail");
  return std::stoi(args.at(0));
});

const test::RegisterChildMode fds_mode("fds", [](const std::vector<std::string>&) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    std::printf("%s\n", entry.path().filename().c_str());
  return 0;
});

// A child that outlives SIGTERM says so on its output, so a test knows it got the signal.
void report_term(int) {
  const char line[] = "term\n";
  (void)!::write(STDOUT_FILENO, line, sizeof line - 1);
}

const test::RegisterChildMode sleep_mode("sleep", [](const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "survive-term") ::signal(SIGTERM, report_term);
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
});

// Writes a line, waits until the parent has stopped reading, writes 2 MB more and then
// leaves a marker file.
const test::RegisterChildMode chatty_mode("chatty", [](const std::vector<std::string>& args) {
  std::printf("first\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string block(64 * 1024, 'x');
  for (int i = 0; i < 32; ++i)
    if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size()) return 3;
  if (std::fflush(stdout) != 0) return 4;
  test::write_file(args.at(0), "done");
  return 0;
});

const test::RegisterChildMode streams_mode("streams", [](const std::vector<std::string>&) {
  std::string in;
  char buf[256];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;)
    in.append(buf, static_cast<std::size_t>(n));
  std::printf("stdin=%s\n", in.c_str());
  std::fprintf(stderr, "to stderr\n");
  return 0;
});

// Writes the given number of bytes to stderr (more than a pipe holds, so a reader that
// waits on stdout first would stall it), then a line to stdout.
const test::RegisterChildMode bulk_mode("bulk-stderr", [](const std::vector<std::string>& args) {
  std::string block(std::stoul(args.at(0)), 'e');
  if (std::fwrite(block.data(), 1, block.size(), stderr) != block.size()) return 3;
  std::printf("done\n");
  return 0;
});

// A 2.5 MB line of two-byte characters after an "x", so that a cut at an even byte count
// would split a character.
std::string endless_line() {
  std::string text = "x";
  while (text.size() < 40 * 64 * 1024) text += "\xC3\xA9";
  return text;
}

// Output that never ends its line, then a last line.
const test::RegisterChildMode endless_line_mode("endless-line",
                                                [](const std::vector<std::string>&) {
                                                  std::string text = endless_line();
                                                  std::fwrite(text.data(), 1, text.size(), stdout);
                                                  std::printf("\nlast\n");
                                                  return 0;
                                                });

ChildOptions self_child(std::vector<std::string> args, bool capture = true) {
  ChildOptions options;
  options.program = test::self_executable();
  options.arguments = std::move(args);
  options.capture_stdout = capture;
  return options;
}

std::vector<std::string> all_lines(ChildProcess& child) {
  std::vector<std::string> lines;
  std::string line;
  while (child.read_line(line)) lines.push_back(line);
  return lines;
}

TEST(Process, StartsInWorkingDirWithArgumentsAndCapturedOutput) {
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  TempDir dir;
  auto options = self_child({"report", "7", "two words", "", "quote\"d", "\xC3\xA9t\xC3\xA9"});
  options.working_dir = dir.path();
  auto child = start_child(options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(
      all_lines(*child),
      (std::vector<std::string>{"cwd=" + fs::canonical(dir.path()).string(), "arg=two words",
                                "arg=", "arg=quote\"d", "arg=\xC3\xA9t\xC3\xA9", "crlf", "tail"}));
  EXPECT_EQ(child->wait(), 7u);
  EXPECT_EQ(child->try_wait(), 7u);
}

TEST(Process, AnEndlessLineComesInBoundedPieces) {
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  auto child = start_child(self_child({"endless-line"}));
  ASSERT_TRUE(child) << child.error().message;
  std::string joined, line;
  int pieces = 0;
  while (child->read_line(line)) {
    EXPECT_LE(line.size(), ChildProcess::kMaxLineBytes);
    if (line == "last") break;
    EXPECT_NE(static_cast<unsigned char>(line.front()) & 0xC0, 0x80) << "a character was split";
    joined += line;
    ++pieces;
  }
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(joined == endless_line());  // nothing lost or doubled between the pieces
  EXPECT_EQ(line, "last");
  EXPECT_EQ(child->wait(), 0u);
}

// The launcher stops reading a client's output once it is up; the client must neither
// die of a broken pipe nor block on a full one.
TEST(Process, ChildOutlivesTheEndOfReading) {
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  TempDir dir;
  for (bool drop : {false, true}) {
    fs::path marker = dir / (drop ? "dropped" : "closed");
    auto child = start_child(self_child({"chatty", marker.string()}));
    ASSERT_TRUE(child) << child.error().message;
    std::string line;
    ASSERT_TRUE(child->read_line(line));
    EXPECT_EQ(line, "first");
    if (drop) {
      ChildProcess dropped = std::move(*child);  // and gone at the end of this block
    } else {
      child->close_output();
      EXPECT_EQ(child->wait(), 0u);
    }
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(marker); })) << drop;
  }
}

// What the child reads and where its error output goes; the test's own standard input and
// error are pipes here so that what is inherited shows.
TEST(Process, StandardInputAndErrorOfTheChild) {
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  struct Case {
    bool empty_stdin, discard_output;
    const char* out;
    const char* err;
  } cases[] = {{false, false, "stdin=typed\n", "to stderr\n"},
               {true, false, "stdin=\n", "to stderr\n"},
               {true, true, "stdin=\n", ""}};
  for (const auto& c : cases) {
    int in_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    ASSERT_EQ(::pipe(err_pipe), 0);
    ASSERT_EQ(::write(in_pipe[1], "typed", 5), 5);
    ::close(in_pipe[1]);
    int saved_in = ::dup(0), saved_err = ::dup(2);
    ::dup2(in_pipe[0], 0);
    ::dup2(err_pipe[1], 2);
    auto options = self_child({"streams"});
    options.empty_stdin = c.empty_stdin;
    options.discard_output = c.discard_output;
    auto child = start_child(options);
    ::dup2(saved_in, 0);
    ::dup2(saved_err, 2);
    for (int fd : {saved_in, saved_err, in_pipe[0], err_pipe[1]}) ::close(fd);
    ASSERT_TRUE(child) << child.error().message;
    std::string out, err;
    char buf[256];
    for (long n; (n = child->read_some(buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(child->wait(), 0u);
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;)
      err.append(buf, static_cast<std::size_t>(n));
    ::close(err_pipe[0]);
    EXPECT_EQ(out, c.out) << c.empty_stdin << c.discard_output;
    EXPECT_EQ(err, c.err) << c.empty_stdin << c.discard_output;
  }
}

TEST(Process, CapturesStderrApartFromStdout) {
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  auto options = self_child({"bulk-stderr", std::to_string(256 * 1024)});
  options.capture_stderr = true;
  options.empty_stdin = true;
  auto child = start_child(options);
  ASSERT_TRUE(child) << child.error().message;
  std::string out, err;
  EXPECT_TRUE(child->read_all(out, err));
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(err, std::string(256 * 1024, 'e'));
  EXPECT_EQ(child->wait(), 0u);
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::uint32_t code;
  } cases[] = {{"exit 0", 0},
               {"exit 3", 3},
               {"exit 255", 255},
               {"kill -TERM $$", 128 + SIGTERM},
               {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    ChildOptions options;
    options.program = "sh";
    options.arguments = {"-c", c.script};
    EXPECT_EQ(run_and_wait(options), c.code) << c.script;
  }
}

TEST(Process, StartFailuresReadAsSystemErrors) {
  TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  const struct {
    const char* name;
    std::filesystem::path program, working_dir;
    const char* message;  // null: any
  } cases[] = {
      {"missing program", dir / "no-such-program", {}, "No such file or directory (os error 2)"},
      {"not on PATH", "corvane-no-such-program", {}, nullptr},
      {"missing working directory", "true", dir / "gone", "No such file or directory (os error 2)"},
      // Refused rights are not a request for elevation: only Windows asks for that.
      {"not executable", dir / "not-executable", {}, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.program = c.program;
    options.working_dir = c.working_dir;
    auto r = start_child(options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, StartError::Kind::Other) << c.name;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

TEST(Process, ChildInheritsNoStrayDescriptors) {
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  // As a library might open it: without O_CLOEXEC. Above the low numbers, which the child
  // reuses for the directory it lists its descriptors with.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int stray = ::fcntl(opened, F_DUPFD, 64);
  ::close(opened);
  ASSERT_GE(stray, 64);
  auto child = start_child(self_child({"fds"}));
  ::close(stray);
  ASSERT_TRUE(child) << child.error().message;
  auto lines = all_lines(*child);
  EXPECT_EQ(child->wait(), 0u);
  // 0, 1, 2 and the directory the child lists them with.
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_NE(l, std::to_string(stray));
}

TEST(Process, ListsChildWithImagePathAndEndsItPolitely) {
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  TempDir dir;
  fs::path exe = dir / "CorvaneClient.exe";
  fs::copy_file(test::self_executable(), exe);
  ChildOptions options = self_child({"sleep"});
  options.program = exe;
  auto child = start_child(options);
  ASSERT_TRUE(child) << child.error().message;
  std::string line;
  ASSERT_TRUE(child->read_line(line));
  ASSERT_EQ(line, "ready");

  auto find = [&](std::uint32_t pid) -> std::optional<ProcessEntry> {
    for (auto& e : list_processes())
      if (e.pid == pid) return e;
    return std::nullopt;
  };
  auto entry = find(child->pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->image_name, "CorvaneClient.exe");
  EXPECT_EQ(entry->image_path, exe);

  // A file replaced or removed while it runs still names the process's image.
  fs::remove(exe);
  entry = find(child->pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->image_path, exe);

  auto self = find(current_process_id());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->image_path, test::self_executable());

  EXPECT_TRUE(process_exists(child->pid()));
  end_process(child->pid(), EndMode::Polite);
  EXPECT_EQ(child->wait(), 128u + SIGTERM);
  EXPECT_FALSE(process_exists(child->pid()));
  EXPECT_FALSE(find(child->pid()));
}

TEST(Process, ForcedEndKillsAChildThatOutlivesTerm) {
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  auto child = start_child(self_child({"sleep", "survive-term"}));
  ASSERT_TRUE(child) << child.error().message;
  std::string line;
  ASSERT_TRUE(child->read_line(line));
  end_process(child->pid(), EndMode::Polite);
  ASSERT_TRUE(child->read_line(line));
  EXPECT_EQ(line, "term");  // it got the polite request and lives on
  end_process(child->pid(), EndMode::Forced);
  EXPECT_EQ(child->wait(), 128u + SIGKILL);
}

// A stand-in for pkexec first on PATH: records its directory and arguments, then runs
// the program it was given the way pkexec does once the user agreed.
struct FakePkexec {
  TempDir bin;
  fs::path log = bin / "pkexec.log";
  std::optional<ScopedEnv> path;
  FakePkexec() {
    test::write_file(bin / "pkexec",
                     "#!/bin/sh\n"
                     "{ echo \"cwd=$PWD\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > '" +
                         log.string() +
                         "'\n"
                         "[ \"$1\" = --keep-cwd ] && shift\n"
                         "exec \"$@\"\n");
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    path.emplace("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  }
};

TEST(Process, RunsElevatedThroughPkexecInTheWorkingDir) {
  FakePkexec pkexec;
  TempDir work;
  ChildOptions options;
  options.program = "sh";
  options.arguments = {"-c", "pwd > out.txt; exit 5"};
  options.working_dir = work.path();
  EXPECT_EQ(run_elevated_and_wait(options, {}), 5u);
  EXPECT_EQ(test::read_file(work / "out.txt"), fs::canonical(work.path()).string() + "\n");
  auto log = test::read_file(pkexec.log);
  EXPECT_NE(log.find("cwd=" + fs::canonical(work.path()).string() + "\narg=--keep-cwd\narg=/"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("/sh\narg=-c\narg=pwd > out.txt; exit 5\n"), std::string::npos) << log;
}

TEST(Process, ElevatedRunFailsWithoutPkexec) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  ChildOptions options;
  options.program = "/bin/true";
  EXPECT_FALSE(run_elevated_and_wait(options, {}));
}

TEST(Process, ForcedElevatedEndRunsKillThroughPkexec) {
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  FakePkexec pkexec;
  auto child = start_child(self_child({"sleep", "survive-term"}));
  ASSERT_TRUE(child) << child.error().message;
  std::string line;
  ASSERT_TRUE(child->read_line(line));
  end_process(child->pid(), EndMode::ForcedElevated);
  EXPECT_EQ(child->wait(), 128u + SIGKILL);
  auto log = test::read_file(pkexec.log);
  EXPECT_NE(log.find("/kill\narg=-KILL\narg=" + std::to_string(child->pid()) + "\n"),
            std::string::npos)
      << log;
}

TEST(Process, DroppedChildIsReapedInTheBackground) {
  ChildOptions options;
  options.program = "true";
  std::uint32_t pid = 0;
  {
    auto child = start_child(options);
    ASSERT_TRUE(child) << child.error().message;
    pid = child->pid();
  }
  // A zombie keeps its /proc entry until someone reaps it.
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace corvane
