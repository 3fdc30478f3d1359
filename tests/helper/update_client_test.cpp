// The update client against the service side in-process: real files in temporary
// directories on both sides, the service's real rules, and real child processes.
#include "autoupdate/update_client.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <fstream>
#include <future>

#include "autoupdate/file_information.h"
#include "autoupdate/path_rule.h"
#include "autoupdate/update_service_base.h"
#include "helper_fixtures.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The names become part of the event strings that the tests compare. A value outside the four
// enumerators falls through to "?".
const char* state_name(AutoUpdateState s) {
  switch (s) {
    case AutoUpdateState::Idle:
      return "Idle";
    case AutoUpdateState::Starting:
      return "Starting";
    case AutoUpdateState::Running:
      return "Running";
    case AutoUpdateState::Complete:
      return "Complete";
  }
  return "?";
}

// Moves the file's time into the past, so that a file without a version counts as older than the
// served one without the test having to wait.
void set_age(const fs::path& file, std::chrono::hours age) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

using test::instruction;
using test::ScriptedService;

// Holds both sides of an update in temporary directories. The clients it makes refer to its
// counters and to the service passed in, so both must outlive them. The events add up over several
// runs until a test clears them.
struct Fixture {
  TempDir install;
  TempDir served;
  test::DownloadCounters counters;
  std::vector<std::string> events;

  // The trailing slash belongs to the value: the batch file test builds its expected lines by
  // putting file names straight after this text.
  fs::path root() const { return fs::path(install.path().string() + "/"); }

  // The connector ignores the URL and wraps the given service in a new ForwardingService for each
  // connection. Calls thus reach the test's own service object, and what they count or fail is
  // governed by the shared counters.
  std::unique_ptr<UpdateClient> client(IUpdateService& service, std::string token = "t0ken") {
    auto c = std::make_unique<UpdateClient>(
        install / "Corvane.exe", std::move(token),
        std::vector<std::string>{"tcp://svc:1/AutoUpdate.rem"}, root(),
        [&](const std::string&) -> Remote<std::unique_ptr<IUpdateService>> {
          return std::make_unique<test::ForwardingService>(service, counters);
        });
    c->IsThinLauncher = true;
    c->probe_wait = std::chrono::milliseconds(0);
    return c;
  }

  // Writes each event as "State|message|completed/total", so that one comparison of strings covers
  // the order, the texts and the progress together.
  AutoUpdateResult run(UpdateClient& c) {
    return c.Run([&](const AutoUpdateEventArgs& e) {
      events.push_back(std::string(state_name(e.State)) + "|" + e.StatusMessage + "|" +
                       std::to_string(e.InstructionsCompleted) + "/" +
                       std::to_string(e.InstructionCount));
    });
  }
};

TEST(UpdateClient, BringsThreeChangedFilesAndThenFindsNothingToDo) {
  Fixture f;
  write_file(f.served / "Client.dll", test::versioned_image(2, 0, 0, 0));
  write_file(f.served / "words.dic", "new words");
  write_file(f.served / "maps.eas", test::pattern_bytes(300000, 1));
  write_file(f.served / "Same.dll", test::versioned_image(1, 0, 0, 0));
  write_file(f.install / "Client.dll", test::versioned_image(1, 0, 0, 0));
  write_file(f.install / "words.dic", "old words");
  write_file(f.install / "Same.dll", test::versioned_image(1, 0, 0, 0));
  write_file(f.install / "Corvane.exe.config", "<configuration/>");
  // Neither side has a version for the .dic file, so only the time can mark it as outdated. 48
  // hours puts it clearly behind the served copy written just before.
  set_age(f.install / "words.dic", std::chrono::hours(48));
  UpdateServiceBase service(f.served.path(), {"t0ken"});

  auto c = f.client(service);
  ASSERT_TRUE(c->Connect());
  // Three files differ: Client.dll by version, words.dic by time, and maps.eas because it is
  // missing. Same.dll is current, and the configuration file is not served but is spared from
  // deletion. The check also leaves the cache file behind.
  EXPECT_EQ(c->CheckForUpdatesOnly(), 3);
  EXPECT_TRUE(fs::exists(f.install / CACHE_FILE_NAME));
  EXPECT_EQ(f.run(*c), AutoUpdateResult::Completed);
  // A progress event follows each chunk. The 300000 bytes of maps.eas arrive as 131072, 131072 and
  // 37856, shown as 128, 256 and 292 KB since fractions are cut off. The completed count rises
  // when the next instruction begins, and the closing event resets both numbers.
  EXPECT_EQ(f.events, (std::vector<std::string>{
                          "Starting|Checking for updates.|0/0",
                          "Running|3 updates required.|0/3",
                          "Running|Downloading Client.dll|0/3",
                          "Running|Downloading Client.dll (0.0 KB)|0/3",
                          "Running|Downloading maps.eas|1/3",
                          "Running|Downloading maps.eas (128.0 KB)|1/3",
                          "Running|Downloading maps.eas (256.0 KB)|1/3",
                          "Running|Downloading maps.eas (292.0 KB)|1/3",
                          "Running|Downloading words.dic|2/3",
                          "Running|Downloading words.dic (0.0 KB)|2/3",
                          "Running|Done|3/3",
                          "Complete||0/0",
                      }));
  for (const char* name : {"Client.dll", "words.dic", "maps.eas"}) {
    EXPECT_EQ(read_file(f.install / name), read_file(f.served / name)) << name;
  }
  EXPECT_EQ(read_file(f.install / "Corvane.exe.config"), "<configuration/>");
  // No work was left for after the exit, so there is no batch file, and the file that probes for
  // write access has been removed again.
  EXPECT_FALSE(fs::exists(f.install / BATCH_FILE_NAME));
  EXPECT_FALSE(fs::exists(f.install / "Temp.dll"));
  // The run threw the cache away; the check scans afresh and finds everything current.
  EXPECT_FALSE(fs::exists(f.install / CACHE_FILE_NAME));
  EXPECT_EQ(c->CheckForUpdatesOnly(), 0);
  f.events.clear();
  EXPECT_EQ(f.run(*c), AutoUpdateResult::Completed);
  EXPECT_EQ(f.events,
            (std::vector<std::string>{"Starting|Checking for updates.|0/0",
                                      "Running|No updates required.|0/0", "Complete||0/0"}));
  c->Dispose();
  // Disposing the client must close its session on the service as well, or sessions would pile up
  // there.
  EXPECT_EQ(service.open_sessions(), 0u);
}

TEST(UpdateClient, ChunkCountFollowsTheFileSize) {
  // A size that is an exact multiple of the chunk takes one more request that returns nothing.
  const std::pair<std::size_t, int> cases[] = {{0, 1},      {100, 1},    {131071, 1},
                                               {131072, 2}, {262144, 3}, {262145, 3}};
  for (auto [size, requests] : cases) {
    // A new fixture for each size starts the request counter at zero and gives the client an empty
    // installation, so the file has to be fetched.
    Fixture f;
    write_file(f.served / "data.eas", test::pattern_bytes(size, 7));
    UpdateServiceBase service(f.served.path());
    auto c = f.client(service);
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(f.run(*c), AutoUpdateResult::Completed) << size;
    EXPECT_EQ(f.counters.ranged_downloads, requests) << size;
    EXPECT_EQ(read_file(f.install / "data.eas"), read_file(f.served / "data.eas")) << size;
  }
}

TEST(UpdateClient, RetriesAChunkTwiceThenFailsTheRun) {
  // A chunk gets three tries in all. With two failures the third try brings it and the run goes
  // on; with three the run ends with the last error.
  for (int failures : {2, 3}) {
    Fixture f;
    write_file(f.served / "data.eas", test::pattern_bytes(200000, 3));
    UpdateServiceBase service(f.served.path());
    auto c = f.client(service);
    ASSERT_TRUE(c->Connect());
    // The failures hit the second chunk; the retry count is per file.
    f.counters.fail_downloads = 0;
    auto result = c->Run([&](const AutoUpdateEventArgs& e) {
      // This event comes after the first chunk has been taken in. Arming the failures here lets
      // that chunk through and hits the second one, which holds the remaining 68928 bytes.
      if (e.StatusMessage == "Downloading data.eas (128.0 KB)")
        f.counters.fail_downloads = failures;
    });
    if (failures == 2) {
      EXPECT_EQ(result, AutoUpdateResult::Completed);
      EXPECT_EQ(read_file(f.install / "data.eas"), read_file(f.served / "data.eas"));
      EXPECT_FALSE(fs::exists(f.install / ERROR_LOG_NAME));
    } else {
      EXPECT_EQ(result, AutoUpdateResult::Failed);
      ASSERT_TRUE(c->LastError());
      EXPECT_EQ(c->LastError()->message, "link dropped");
      // The first chunk had already arrived, but a download that fails must not leave part of a
      // file under the final name.
      EXPECT_FALSE(fs::exists(f.install / "data.eas"));
      std::string log = read_file(f.install / ERROR_LOG_NAME);
      EXPECT_TRUE(log.starts_with("[")) << log;
      // The text in the brackets varies, so the search starts at the closing one. After it come
      // the last part of the service's URL with the message, an empty line, and the error's class
      // with the message again.
      EXPECT_NE(log.find("]\r\nAutoUpdate.rem :: link dropped \r\n\r\n"
                         "System.Net.WebException: link dropped\r\n\r\n"),
                std::string::npos)
          << log;
    }
  }
}

TEST(UpdateClient, FailuresInsideTheRunAreLoggedAndClosed) {
  struct Case {
    const char* name;
    bool endless;   // the service never ends the file
    bool throwing;  // the status callback throws
    std::string message;
  };
  // In the endless case each answer is a full chunk of 8 bytes, so the client sees no end and goes
  // on asking until the limit of 64 bytes stops it. In the throwing case the exception must not
  // leave Run but become the run's error.
  const Case cases[] = {
      {"endless", true, false, kTooLargeMessage},
      {"throwing", false, true, "callback gave up"},
  };
  for (const auto& k : cases) {
    Fixture f;
    ScriptedService service(f.served.path());
    service.script = {instruction(AutoUpdateCommands::Download, "a.dic")};
    service.payload = "12345678";
    service.endless = k.endless;
    auto c = f.client(service);
    c->ChunkSize = 8;
    c->max_download_bytes = 64;
    ASSERT_TRUE(c->Connect());
    std::vector<std::string> events;
    auto result = c->Run([&](const AutoUpdateEventArgs& e) {
      events.push_back(e.StatusMessage);
      // Throws for this one message only, so the callback can still take the closing event that
      // Run sends after the failure.
      if (k.throwing && e.StatusMessage == "Downloading a.dic") {
        throw std::runtime_error("callback gave up");
      }
    });
    EXPECT_EQ(result, AutoUpdateResult::Failed) << k.name;
    ASSERT_TRUE(c->LastError()) << k.name;
    EXPECT_EQ(c->LastError()->message, k.message) << k.name;
    EXPECT_NE(read_file(f.install / ERROR_LOG_NAME).find(" :: " + k.message + " \r\n"),
              std::string::npos)
        << k.name;
    EXPECT_EQ(events.back(), "") << k.name;  // the closing event
    EXPECT_FALSE(fs::exists(f.install / "a.dic")) << k.name;
  }
}

TEST(UpdateClient, AnswersOtherThreadsWhileTheServiceIsCalled) {
  Fixture f;
  write_file(f.served / "maps.eas", test::pattern_bytes(300000, 1));
  UpdateServiceBase service(f.served.path(), {"t0ken"});
  auto c = f.client(service);
  ASSERT_TRUE(c->Connect());
  // Another thread asks the client about its session while a download waits on the service
  // (and while the status callback runs); the run carries on once it has its answers.
  std::vector<std::string> seen;
  // Waits for the other thread's answer before it returns. If the client held its lock during a
  // service call or a callback, that thread could not get its answer, and the test would hang
  // here.
  auto ask = [&] {
    auto other =
        std::async(std::launch::async, [&] { return c->connected_url() + " " + c->session_id(); });
    seen.push_back(other.get());
  };
  // Asks from inside a download, before the service's answer is passed on; the callback given to
  // Run below covers the time in which events are reported.
  f.counters.before_answer = [&](IUpdateService::ByteSink&) { ask(); };
  EXPECT_EQ(c->Run([&](const AutoUpdateEventArgs&) { ask(); }), AutoUpdateResult::Completed);
  ASSERT_FALSE(seen.empty());
  for (const auto& answer : seen) {
    EXPECT_EQ(answer, "tcp://svc:1/AutoUpdate.rem " + c->session_id());
  }
  EXPECT_EQ(read_file(f.install / "maps.eas"), read_file(f.served / "maps.eas"));
}

// The tests between #ifndef _WIN32 need POSIX fixtures: a descriptor bent to a directory,
// shell scripts as the programs started, a stand-in pkexec, /bin/sleep as the busy program.
#ifndef _WIN32
TEST(UpdateClient, ADownloadWhoseFileCannotBeReadBackFailsAsAnIOError) {
  Fixture f;
  ScriptedService service(f.served.path());
  service.script = {instruction(AutoUpdateCommands::Download, "a.dic")};
  service.payload = "12345678";
  // The payload is as long as the chunk size and does not end, so a second request is certain to
  // come.
  service.endless = true;
  auto c = f.client(service);
  c->ChunkSize = 8;
  // From the second chunk on, the download's file is a directory: writing to it fails, and
  // so does reading back the chunk it holds.
  int calls = 0;
  bool broken = false;
  f.counters.before_answer = [&](IUpdateService::ByteSink& sink) {
    // The first chunk has to be stored normally, so that there is something to read back later.
    // Later calls leave the descriptor alone.
    if (++calls != 2) return;
    // Gives the handle of the file that holds the download so far. It is empty where the file
    // system has no unnamed files, and then nothing is bent.
    FileHandle file = sink.direct_file(0);
    if (!file) return;
    int dir = ::open(f.install.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // Puts the directory under the same descriptor number, so the client goes on using its handle
    // without noticing. The copy stays open when the first descriptor is closed.
    ASSERT_GE(::dup2(dir, static_cast<int>(file.value)), 0);
    ::close(dir);
    broken = true;
  };
  ASSERT_TRUE(c->Connect());
  auto result = f.run(*c);
  // Without an unnamed file the fault was not set up, so the result says nothing about this case
  // and must not be judged.
  if (!broken) GTEST_SKIP() << "the temporary directory's file system has no unnamed files";
  EXPECT_EQ(result, AutoUpdateResult::Failed);
  ASSERT_TRUE(c->LastError());
  EXPECT_EQ(c->LastError()->class_name, "System.IO.IOException");
  // Writing to a descriptor opened for reading fails with EBADF, while reading from a directory
  // fails with EISDIR. The expected text therefore shows that the error comes from reading back
  // the stored chunk.
  EXPECT_EQ(c->LastError()->message, system_error_text(EISDIR));
  std::string log = read_file(f.install / ERROR_LOG_NAME);
  EXPECT_NE(log.find(" :: " + system_error_text(EISDIR) + " \r\n"), std::string::npos) << log;
  EXPECT_EQ(f.events.back(), "Complete||0/0");
  EXPECT_FALSE(fs::exists(f.install / "a.dic"));
}

#endif

TEST(UpdateClient, RefusesServerPathsOutsideTheRoot) {
  for (const char* path : {"..\\evil.dll", "sub/../../evil.dll", "C:\\evil.dll", "c:evil.dll"}) {
    Fixture f;
    ScriptedService service(f.served.path());
    // The scripted service hands out this instruction as it stands, so the client alone has to
    // refuse the path.
    service.script = {instruction(AutoUpdateCommands::Download, path)};
    auto c = f.client(service);
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(f.run(*c), AutoUpdateResult::Failed) << path;
    ASSERT_TRUE(c->LastError());
    EXPECT_EQ(c->LastError()->message, kOutsideRootMessage);
    // Both paths with ".." would end up in the parent of the installation, so that is where a file
    // would show up. The error log is still written inside the root.
    EXPECT_FALSE(fs::exists(f.install.path().parent_path() / "evil.dll"));
    EXPECT_TRUE(fs::exists(f.install / ERROR_LOG_NAME));
  }
}

TEST(UpdateClient, DeletesButNeverItsOwnProgram) {
  Fixture f;
  write_file(f.install / "CorvaneUpdater.exe", "helper");
  write_file(f.install / "CorvaneLauncher.exe", "launcher");
  write_file(f.install / "sub" / "Old.dll", "old");
  ScriptedService service(f.served.path());
  // The kept programs are recognized by file name alone, without regard to case or directory.
  // There is no "x/CorvaneLauncher.exe", and a missing file would fail the run, so the instruction
  // has to be skipped before the file is looked for.
  service.script = {instruction(AutoUpdateCommands::Delete, "CORVANEUPDATER.EXE"),
                    instruction(AutoUpdateCommands::Delete, "x/CorvaneLauncher.exe"),
                    instruction(AutoUpdateCommands::Delete, "sub/Old.dll")};
  auto c = f.client(service);
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(f.run(*c), AutoUpdateResult::Completed);
  EXPECT_TRUE(fs::exists(f.install / "CorvaneUpdater.exe"));
  EXPECT_TRUE(fs::exists(f.install / "CorvaneLauncher.exe"));
  EXPECT_FALSE(fs::exists(f.install / "sub" / "Old.dll"));
  // The two skipped deletes report no event of their own but count as completed, so the first
  // delete shown already stands at 2/3.
  EXPECT_EQ(f.events[2], "Running|Deleting sub/Old.dll|2/3");
  EXPECT_EQ(f.events[3], "Running|Done|3/3");

  // Only files are deleted: a missing one, or a directory of that name, ends the run.
  write_file(f.install / "data.dic" / "inner.dic", "keep");
  for (const char* name : {"missing.dll", "data.dic"}) {
    // The client keeps its session and reads the new script at the next run, so one connection
    // serves the whole test.
    service.script = {instruction(AutoUpdateCommands::Delete, name)};
    EXPECT_EQ(f.run(*c), AutoUpdateResult::Failed) << name;
    EXPECT_EQ(c->LastError()->message,
              "Unable to locate file '" + (f.install / name).string() + "'");
  }
  EXPECT_EQ(read_file(f.install / "data.dic" / "inner.dic"), "keep");
}

#ifndef _WIN32
TEST(UpdateClient, RunStartsTheProgramInsideTheRootWithItsArguments) {
  Fixture f;
  // The script records its working directory and then one bracketed line per argument. The
  // relative name "ran.txt" lands in the installation only if the program is started there.
  write_file(f.install / "tool.exe",
             "#!/bin/sh\npwd > ran.txt\nfor a in \"$@\"; do echo \"[$a]\" >> ran.txt; done\n");
  fs::permissions(f.install / "tool.exe", fs::perms::owner_all);
  ScriptedService service(f.served.path());
  service.script = {
      instruction(AutoUpdateCommands::Run, "tool.exe", R"("two words"x one 3\"q ; rm -rf x)")};
  auto c = f.client(service);
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(f.run(*c), AutoUpdateResult::Completed);
  // Quotes join words, and text touching them stays in the same argument, so `"two words"x`
  // becomes `two wordsx`, while `\"` gives a plain quote. No shell reads the line: ";" and "rm"
  // arrive as ordinary arguments. The record is read right after Run, so Run has to wait for the
  // program.
  EXPECT_EQ(read_file(f.install / "ran.txt"),
            f.install.path().string() + "\n[two wordsx]\n[one]\n[3\"q]\n[;]\n[rm]\n[-rf]\n[x]\n");
  EXPECT_EQ(f.events[2], "Running|Running tool.exe|0/1");

  // A program the service has just sent can be run.
  service.payload = "#!/bin/sh\necho fresh > fresh.txt\n";
  service.script = {instruction(AutoUpdateCommands::Download, "fresh.exe"),
                    instruction(AutoUpdateCommands::Run, "fresh.exe")};
  EXPECT_EQ(f.run(*c), AutoUpdateResult::Completed);
  EXPECT_EQ(read_file(f.install / "fresh.txt"), "fresh\n");

  // The leading separator of "\bin\true" is dropped, so the path means "bin/true" below the
  // installation. No such file exists there, and the run fails instead of starting the system's
  // program.
  for (const char* outside : {"..\\tool.exe", "\\bin\\true"}) {
    service.script = {instruction(AutoUpdateCommands::Run, outside)};
    EXPECT_EQ(f.run(*c), AutoUpdateResult::Failed) << outside;
  }
}

#endif

#ifdef _WIN32
// Run opens the file through the shell, as a user's double click would: a file of a kind the
// system knows runs with the program registered for it, with the arguments as the service
// sent them; the run waits for it.
TEST(UpdateClient, RunOpensTheFileThroughTheShell) {
  // The process id keeps the registered file type apart from that of another test process running
  // at the same time.
  const std::string kind = "CorvaneTestRun" + std::to_string(current_process_id());
  // Among the machine's classes: Wine's shell does not look at the user's own.
  const std::string classes = "Software\\Classes\\";
  const std::string program = path_text(fs::absolute(CORVANE_RECORDING_PROGRAM));
  ASSERT_TRUE(reg_set_value(Hive::LocalMachine, classes + "." + kind, "", RegValue{kind}));
  // "%1" stands for the opened file and %* for the remaining arguments, so the recording program
  // gets both and can write them down.
  ASSERT_TRUE(reg_set_value(Hive::LocalMachine, classes + kind + "\\shell\\open\\command", "",
                            RegValue{"\"" + program + "\" \"%1\" %*"}));
  TempDir dir;
  const fs::path install = dir / test::utf8_path("Zoë Ünal Corvane");
  fs::create_directories(install);
  const std::string job = "Café." + kind;
  write_file(install / test::utf8_path(job), "a job");
  const fs::path record = dir / "record.txt";
  ::_wputenv_s(L"CORVANE_RECORD_FILE", record.c_str());
  ScriptedService service(dir.path());
  service.script = {instruction(AutoUpdateCommands::Run, job, R"("two words" x)")};
  test::DownloadCounters counters;
  UpdateClient c(install / "Corvane.exe", "t0ken", {"tcp://svc:1/AutoUpdate.rem"}, install,
                 [&](const std::string&) -> Remote<std::unique_ptr<IUpdateService>> {
                   return std::make_unique<test::ForwardingService>(service, counters);
                 });
  c.IsThinLauncher = true;
  c.probe_wait = std::chrono::milliseconds(0);
  ASSERT_TRUE(c.Connect());
  const AutoUpdateResult result = c.Run([](const AutoUpdateEventArgs&) {});
  ::_wputenv_s(L"CORVANE_RECORD_FILE", L"");
  (void)reg_delete_tree(Hive::LocalMachine, classes + kind);
  (void)reg_delete_tree(Hive::LocalMachine, classes + "." + kind);
  // The variable and the registry keys are already cleared at this point, because the assertions
  // that follow leave the test at once when they fail.
  EXPECT_EQ(result, AutoUpdateResult::Completed) << (c.LastError() ? c.LastError()->message : "");
  ASSERT_TRUE(fs::exists(record));
  const auto recorded = test::lines_of_text(read_file(record));
  ASSERT_EQ(recorded.size(), 5u) << read_file(record);
  EXPECT_TRUE(iequals(recorded[0], program)) << recorded[0];
  // After the program's own path come the opened file, the two arguments with their quotes
  // resolved, and an empty line that closes the record.
  EXPECT_EQ(std::vector<std::string>(recorded.begin() + 1, recorded.end()),
            (std::vector<std::string>{path_text(install / test::utf8_path(job)), "two words", "x", ""}));
}
#endif

#ifndef _WIN32
TEST(UpdateClient, WorkLeftForAfterExitGoesIntoTheBatchFile) {
  Fixture f;
  // A running program cannot be opened for writing, but a new file takes its name: the
  // program runs on from the old one.
  fs::copy_file("/bin/sleep", f.install / "Busy.exe");
  ChildOptions busy_options;
  busy_options.program = f.install / "Busy.exe";
  // The program has to be still running when its file is replaced; 30 seconds is ample, and the
  // test ends it after the run.
  busy_options.arguments = {"30"};
  auto busy = start_child(busy_options);
  ASSERT_TRUE(busy) << busy.error().message;
  ScriptedService service(f.served.path());
  // RunOnExit is what makes the run end in RequiresExit. The download replaces the file of the
  // running program, and the last two commands leave nothing in the batch file.
  service.script = {instruction(AutoUpdateCommands::RunOnExit, "setup.exe"),
                    instruction(AutoUpdateCommands::Download, "Busy.exe"),
                    instruction(AutoUpdateCommands::RunOnceRegistry, "x"),
                    instruction(AutoUpdateCommands::None, "y")};
  auto c = f.client(service);
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(f.run(*c), AutoUpdateResult::RequiresExit);
  end_process(busy->pid(), EndMode::Forced);
  (void)busy->wait();
  // The new content is in place although the old program was still running, and no renamed copy is
  // left beside it.
  EXPECT_EQ(read_file(f.install / "Busy.exe"), "payload");
  EXPECT_FALSE(fs::exists(f.install / "Busy.exe.old"));
  std::string root = f.root().string();
  // The program left for the exit comes first, then Corvane.exe, and last the batch file deletes
  // itself. The empty quotes after "start" are the window title: cmd takes the first quoted text
  // as the title and would otherwise open no program.
  EXPECT_EQ(read_file(f.install / BATCH_FILE_NAME),
            "@echo off\r\nsleep.exe\r\n\"" + root + "setup.exe\"\r\nstart \"\" \"" + root +
                "Corvane.exe\"\r\ndel \"" + root + BATCH_FILE_NAME + "\"\r\n");
  // The event before the closing one. All four instructions count as completed, including those
  // that did nothing visible.
  EXPECT_EQ(f.events.end()[-2], "Running|Done|4/4");
}

#endif

// The batch file of a run that leaves work for after the exit, in an installation named as
// given; the path of the root as its lines name it.
std::string batch_after_run(const fs::path& install, const std::string& program) {
  fs::create_directories(install);
  ScriptedService service(install.parent_path());
  // The program need not exist at this time: its path is resolved and written into the batch file,
  // and nothing is started during the run.
  service.script = {instruction(AutoUpdateCommands::RunOnExit, program)};
  test::DownloadCounters counters;
  UpdateClient c(install / "Corvane.exe", "t0ken", {"tcp://svc:1/AutoUpdate.rem"}, install,
                 [&](const std::string&) -> Remote<std::unique_ptr<IUpdateService>> {
                   return std::make_unique<test::ForwardingService>(service, counters);
                 });
  c.IsThinLauncher = true;
  c.probe_wait = std::chrono::milliseconds(0);
  EXPECT_TRUE(c.Connect());
  EXPECT_EQ(c.Run([](const AutoUpdateEventArgs&) {}), AutoUpdateResult::RequiresExit);
  return read_file(install / BATCH_FILE_NAME);
}

// cmd.exe reads a batch file in the OEM code page unless told otherwise: a name that page
// cannot hold (Latin and Cyrillic together fit none) is written in UTF-8, with cmd switched
// to it first.
TEST(UpdateClient, BatchFileBeyondTheOemCodePageSwitchesToUtf8) {
  TempDir dir;
  const fs::path install = dir / test::utf8_path("Zoë Ünal Сервис");
  const std::string root = path_text(install / "");
  // The chcp line stands before the first line that holds a name, since cmd reads the batch file
  // line by line and needs the code page by then. The rest is laid out as for a plain ASCII path.
  EXPECT_EQ(batch_after_run(install, "Сетап.exe"),
            "@echo off\r\nchcp 65001 >nul\r\nsleep.exe\r\n\"" + root + "Сетап.exe\"\r\nstart \"\" \"" +
                root + "Corvane.exe\"\r\ndel \"" + root + BATCH_FILE_NAME + "\"\r\n");
}

#ifdef _WIN32
// In an installation whose name the OEM code page holds, cmd.exe runs the batch file: the
// programs it names start (Corvane.exe without the batch waiting for it), and it deletes
// itself.
TEST(UpdateClient, BatchFileRunsInAnInstallationBeyondAscii) {
  TempDir dir;
  const fs::path install = dir / test::utf8_path("Zoë Ünal Corvane");
  const std::string root = path_text(install / "");
  // Only the batch file comes from the run. The two programs it names are copied in afterwards, so
  // they are started by cmd and not by the client.
  const std::string batch = batch_after_run(install, "Café.exe");
  EXPECT_EQ(batch.find("chcp"), std::string::npos) << batch;
  // Both programs write down the name they were started by, into one record.
  fs::copy_file(CORVANE_RECORDING_PROGRAM, install / test::utf8_path("Café.exe"));
  fs::copy_file(CORVANE_RECORDING_PROGRAM, install / "Corvane.exe");
  const fs::path record = dir / "record.txt";
  ::_wputenv_s(L"CORVANE_RECORD_FILE", record.c_str());
  ChildOptions cmd;
  cmd.program = "cmd.exe";
  cmd.arguments = {"/c", path_text(install / BATCH_FILE_NAME)};
  // With empty input, a batch command that asked for something would meet the end of its input
  // instead of waiting for a key.
  cmd.empty_stdin = true;
  cmd.discard_output = true;
  cmd.no_window = true;
  auto ran = run_and_wait(cmd);
  EXPECT_TRUE(ran) << ran.error();
  // Corvane.exe is started and not waited for: on a very busy machine a program under Wine
  // takes tens of seconds to come up.
  EXPECT_TRUE(test::wait_until(
      [&] { return fs::exists(record) && test::lines_of_text(read_file(record)).size() >= 4; },
      std::chrono::seconds(90)));
  ::_wputenv_s(L"CORVANE_RECORD_FILE", L"");
  ASSERT_TRUE(fs::exists(record));
  // Each program writes its path and an empty line, which makes the four lines waited for above.
  // Café.exe stands in the batch file without "start", so cmd waits for it and its lines come
  // before those of Corvane.exe.
  EXPECT_EQ(test::lines_of_text(read_file(record)),
            (std::vector<std::string>{root + "Café.exe", "", root + "Corvane.exe", ""}));
  EXPECT_FALSE(fs::exists(install / BATCH_FILE_NAME));
}
#endif

TEST(UpdateClient, ExitAndRestartStopAtOnce) {
  const std::pair<AutoUpdateCommands, AutoUpdateResult> cases[] = {
      {AutoUpdateCommands::Exit, AutoUpdateResult::RequiresExit},
      {AutoUpdateCommands::RestartMachine, AutoUpdateResult::RequiresMachineRestart}};
  for (auto [command, result] : cases) {
    Fixture f;
    ScriptedService service(f.served.path());
    // The command stands between two downloads: a.dll shows that earlier work is kept, b.dll that
    // nothing after the command is carried out.
    service.script = {instruction(AutoUpdateCommands::Download, "a.dll"), instruction(command, "x"),
                      instruction(AutoUpdateCommands::Download, "b.dll")};
    auto c = f.client(service);
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(f.run(*c), result);
    EXPECT_TRUE(fs::exists(f.install / "a.dll"));
    EXPECT_FALSE(fs::exists(f.install / "b.dll"));
    EXPECT_EQ(f.events.back(), "Complete||0/0");
    // The progress stays at 0/3 and no "Done" event follows, because the run breaks off at the
    // second instruction.
    EXPECT_EQ(f.events.end()[-2], "Running|Downloading a.dll (0.0 KB)|0/3");
  }
}

#ifndef _WIN32
TEST(UpdateClient, ElevationProbe) {
  // The elevated start stays until the test lets it go: the run must not wait for it.
  TempDir bin;
  write_file(bin / "pkexec", "#!/bin/sh\necho \"$@\" > '" + (bin / "args").string() +
                                 "'\nwhile [ ! -e '" + (bin / "go").string() +
                                 "' ]; do sleep 0.05; done\n");
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  for (bool have_pkexec : {true, false}) {
    Fixture f;
    // The probe file cannot be written where a directory of its name stands.
    fs::create_directory(f.install / "Temp.dll");
    // The client restarts its own program with more rights, so a file that can be executed has to
    // stand under that name.
    write_file(f.install / "Corvane.exe", "#!/bin/sh\n");
    fs::permissions(f.install / "Corvane.exe", fs::perms::owner_all);
    ScriptedService service(f.served.path());
    service.script = {instruction(AutoUpdateCommands::Download, "a.dll")};
    test::ScopedEnv path("PATH", have_pkexec ? bin.path().string() : std::string("/nonexistent"));
    auto c = f.client(service);
    ASSERT_TRUE(c->Connect());
    auto running = std::async(std::launch::async, [&] { return f.run(*c); });
    const bool returned = test::wait_until(
        [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    write_file(bin / "go", "");
    ASSERT_TRUE(returned);
    auto result = running.get();
    if (have_pkexec) {
      EXPECT_EQ(result, AutoUpdateResult::Canceled);
      // Run returns without waiting for the elevated program, so the record of its arguments may
      // appear a little later.
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(bin / "args"); }));
      EXPECT_EQ(read_file(bin / "args"),
                "--keep-cwd " + (f.install / "Corvane.exe").string() + " -admin\n");
      EXPECT_FALSE(fs::exists(f.install / "a.dll"));
    } else {
      // If the elevated start fails, the run reports it as an event and goes on with the rights it
      // has, so the download still takes place.
      EXPECT_EQ(result, AutoUpdateResult::Completed);
      EXPECT_TRUE(f.events[2].starts_with(
          "Running|CORVane auto update process failed to lauch. Error message:"))
          << f.events[2];
      EXPECT_TRUE(fs::exists(f.install / "a.dll"));
    }
    // The directory named Temp.dll still blocks the probe. That the run completes even with pkexec
    // at hand shows that this setting keeps the client from asking for elevation again.
    c->RunAsAdmin = true;
    f.events.clear();
    EXPECT_EQ(f.run(*c), AutoUpdateResult::Completed);
  }
}

#endif

TEST(UpdateClient, ConnectTriesTheUrlsInOrder) {
  Fixture f;
  UpdateServiceBase service(f.served.path(), {"right"});
  std::vector<std::string> tried;
  auto make = [&](std::string token) {
    return std::make_unique<UpdateClient>(
        f.install / "Corvane.exe", std::move(token),
        std::vector<std::string>{"", "tcp://down:1/AutoUpdate.rem", "tcp://up:2/AutoUpdate.rem"},
        f.root(), [&](const std::string& url) -> Remote<std::unique_ptr<IUpdateService>> {
          tried.push_back(url);
          if (url.find("down") != std::string::npos) {
            return std::unexpected(RemoteError{"System.Net.Sockets.SocketException", "refused"});
          }
          return std::make_unique<test::ForwardingService>(service, f.counters);
        });
  };
  auto good = make("right");
  EXPECT_TRUE(good->Connect());
  // The empty URL is passed over without a connection attempt. The refused one does not end the
  // search, and the first that answers is used.
  EXPECT_EQ(tried,
            (std::vector<std::string>{"tcp://down:1/AutoUpdate.rem", "tcp://up:2/AutoUpdate.rem"}));
  EXPECT_EQ(good->connected_url(), "tcp://up:2/AutoUpdate.rem");
  // The refusal by the first server leaves no error behind once a later one has accepted the
  // client.
  EXPECT_FALSE(good->LastError());
  EXPECT_EQ(good->client_id()->size(), 36u);
  EXPECT_EQ(fs::file_size(f.install / "Corvane.exe.guid"), 16u);

  auto wrong = make("wrong");
  EXPECT_FALSE(wrong->Connect());
  // The server is reached here but rejects the token, so the error is the service's own and not
  // one of the connection.
  EXPECT_EQ(wrong->LastError()->message, kInvalidTokenMessage);
  // Both clients read the id from the same file beside the program, so it stays the same from one
  // client to the next.
  EXPECT_EQ(wrong->client_id(), good->client_id());
  EXPECT_FALSE(make("")->Connect());
}

TEST(UpdateClient, TheCachedInventoryStandsInForTheDirectory) {
  Fixture f;
  write_file(f.served / "a.dll", test::versioned_image(1, 0, 0, 0));
  write_file(f.install / "a.dll", test::versioned_image(1, 0, 0, 0));
  UpdateServiceBase service(f.served.path());
  auto c = f.client(service);
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(c->CheckForUpdatesOnly(), 0);
  // The check trusts the cache, so a file gone since is not noticed...
  fs::remove(f.install / "a.dll");
  EXPECT_EQ(c->CheckForUpdatesOnly(), 0);
  // ...unless the cache is unreadable or a full refresh is asked for.
  write_file(f.install / CACHE_FILE_NAME, "not a serialized collection");
  // The broken cache is dropped in favor of a scan, which finds a.dll missing. The scan's result
  // becomes the new cache.
  EXPECT_EQ(c->CheckForUpdatesOnly(), 1);
  write_file(f.install / "a.dll", test::versioned_image(1, 0, 0, 0));
  // The file is back, but the cache from the check before still lacks it, so one update is
  // reported.
  EXPECT_EQ(c->CheckForUpdatesOnly(), 1);
  c->FullRefresh = true;
  // A full refresh asks for the served file even though it is current. It also renews the cache
  // from the directory, which is why the normal check after it finds nothing to do.
  EXPECT_EQ(c->CheckForUpdatesOnly(), 1);
  c->FullRefresh = false;
  EXPECT_EQ(c->CheckForUpdatesOnly(), 0);
}

TEST(UpdateServiceBase, DownloadRefusals) {
  TempDir served;
  write_file(served / "ok.dll", "0123456789");
  write_file(served / "secret.txt", "no");
  write_file(served / "sub" / "deep.dll", "no");
  UpdateServiceBase service(served.path(), {"t"});
  EXPECT_FALSE(service.OpenSession("nope"));
  auto session = service.OpenSession("t", std::nullopt);
  ASSERT_TRUE(session);
  auto get = [&](const std::string& path, std::int64_t start, std::int64_t length) {
    return service.DownloadFile(*session, FileInformation{path, std::nullopt, {}}, start, length);
  };
  EXPECT_EQ(**get("ok.dll", 3, 4), (Bytes{'3', '4', '5', '6'}));
  // A range that runs past the end is cut to the bytes that exist: from 8 in a file of 10 there
  // are two.
  EXPECT_EQ(**get("ok.dll", 8, 100), (Bytes{'8', '9'}));
  // Starting right at the end is no error but gives an empty optional. This is how a client learns
  // that a file ended exactly on a chunk boundary.
  EXPECT_FALSE(*get("ok.dll", 10, 100));
  EXPECT_EQ(
      service.DownloadFile(*session, FileInformation{"ok.dll", std::nullopt, {}})->value().size(),
      10u);
  // The service sends just what its inventory would list: a .txt file and a file in a subdirectory
  // are refused although both exist below the root.
  EXPECT_EQ(get("secret.txt", 0, 10).error().message, kAccessDeniedMessage);
  EXPECT_EQ(get("sub\\deep.dll", 0, 10).error().message, kAccessDeniedMessage);
  EXPECT_EQ(get("..\\ok.dll", 0, 10).error().message, kOutsideRootMessage);
  EXPECT_EQ(get("C:\\ok.dll", 0, 10).error().message, kOutsideRootMessage);
  EXPECT_TRUE(get("gone.dll", 0, 10).error().message.starts_with("Unable to locate file '"));
  EXPECT_FALSE(get("ok.dll", -1, 10));
  // A sparse file just over the limit costs no disk space.
  {
    std::ofstream big(served / "huge.eas", std::ios::binary);
    // Seeking past the end and writing one byte at offset 2147483647 makes the file 2147483648
    // bytes long, while the space before that byte stays unallocated.
    big.seekp(2147483648LL - 1);
    big.put('x');
  }
  // Ten bytes would be a small answer, but the limit applies to the whole file and not to the
  // requested range.
  EXPECT_EQ(get("huge.eas", 0, 10).error().message, kTooLargeMessage);
  EXPECT_EQ(service.DownloadFile("no-session", FileInformation{"ok.dll", std::nullopt, {}})
                .error()
                .message,
            kInvalidSessionMessage);
  EXPECT_FALSE(service.CheckForUpdates("no-session", {}));
  // Deletes spare the installation's configuration and the programs the client keeps.
  FileInformationCollection client_files;
  for (const char* name :
       {"Corvane.exe.config", "CorvaneUpdater.exe", "corvanelauncher.EXE", "Other.dll", "ok.dll"}) {
    client_files.push_back(FileInformation{name, std::nullopt, {}});
  }
  auto instructions = service.CheckForUpdates(*session, client_files, false);
  ASSERT_TRUE(instructions);
  // Only Other.dll is deleted: the configuration and both programs are spared, the launcher in
  // spite of its different case. huge.eas is new to the client, and ok.dll has no version and a
  // zero time there, so the served copy counts as newer.
  ASSERT_EQ(instructions->size(), 3u);
  EXPECT_EQ((*instructions)[0].command, AutoUpdateCommands::Delete);
  EXPECT_EQ((*instructions)[0].file_info->relative_path, "Other.dll");
  EXPECT_EQ((*instructions)[1].file_info->relative_path, "huge.eas");
  EXPECT_EQ((*instructions)[2].file_info->relative_path, "ok.dll");
  EXPECT_TRUE(service.CloseSession(*session));
  EXPECT_FALSE(get("ok.dll", 0, 10));
}

// The service keeps what it found out about its files between checks; a file changed since,
// one added and one removed are all seen at the next check, also when the size stays the same.
TEST(UpdateServiceBase, EveryCheckSeesTheFilesAsTheyAreNow) {
  TempDir served;
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Sets each file's time explicitly, so the outcome does not depend on how fast the test runs or
  // how finely the file system keeps time.
  const auto put = [&](const char* name, const std::string& bytes, fs::file_time_type when) {
    write_file(served / name, bytes);
    fs::last_write_time(served / name, when);
  };
  put("Lib.dll", test::versioned_image(1, 0, 0, 0), an_hour_ago);
  put("data.eas", "d", an_hour_ago);
  UpdateServiceBase service(served.path());
  auto session = service.OpenSession("t", std::nullopt);
  ASSERT_TRUE(session);
  // The client's list describes exactly what is served at the start, so anything reported later
  // comes from a change on the service's side.
  FileInformationCollection client = {
      {"Lib.dll", "1.0.0.0", {}}, {"data.eas", std::nullopt, to_dotnet_utc(an_hour_ago)}};
  const auto check = [&] {
    std::vector<std::string> out;
    const auto instructions = service.CheckForUpdates(*session, client, false);
    for (const auto& i : instructions.value()) {
      out.push_back((i.command == AutoUpdateCommands::Delete ? "del " : "get ") +
                    i.file_info->relative_path);
    }
    return out;
  };
  EXPECT_EQ(check(), std::vector<std::string>{});
  // The second check can use what the first one found out and has to come to the same result.
  EXPECT_EQ(check(), std::vector<std::string>{});
  // Only the last version number changes, so the size stays the same and the time moves on by a
  // minute. A check that went by size alone would still report the old version.
  put("Lib.dll", test::versioned_image(1, 0, 0, 1), an_hour_ago + std::chrono::minutes(1));
  fs::remove(served / "data.eas");
  put("new.dic", "n", an_hour_ago);
  EXPECT_EQ(check(), (std::vector<std::string>{"del data.eas", "get Lib.dll", "get new.dic"}));
}

TEST(UpdateServiceBase, SessionsNeverClosedMakeRoomForNewOnes) {
  TempDir served;
  UpdateServiceBase service(served.path());
  service.max_sessions = 2;
  auto open = [&] { return *service.OpenSession("t", std::nullopt); };
  // Declarators are initialized from left to right, so a is the older of the two sessions, which
  // matters when the oldest has to give way.
  std::string a = open(), b = open();
  EXPECT_TRUE(service.CloseSession(b));
  std::string c = open(), d = open();  // room for c; d drops the oldest, a
  EXPECT_EQ(service.open_sessions(), 2u);
  EXPECT_FALSE(service.CheckForUpdates(a, {}));
  EXPECT_TRUE(service.CheckForUpdates(c, {}));
  EXPECT_TRUE(service.CheckForUpdates(d, {}));
}

// Instances that share a session key accept each other's sessions, without any memory of
// them; an instance with another key, without the key, or no longer accepting the token that
// opened the session refuses it, and so does every instance for an expired or altered id.
TEST(UpdateServiceBase, SignedSessionsHoldOnEveryInstanceWithTheKey) {
  TempDir served;
  write_file(served / "ok.dll", "0123456789");
  const std::string key_text(40, 'k');
  // Builds a service over the same directory with its own tokens and key, so that the instances
  // below differ in just these two points.
  const auto keyed = [&](std::vector<std::string> tokens, std::string key) {
    auto service = std::make_unique<UpdateServiceBase>(served.path(), std::move(tokens));
    service->session_key = SessionKey::from_text(key).value();
    return service;
  };
  auto a = keyed({"t", "u"}, key_text), b = keyed({"t", "u"}, key_text);
  auto other_key = keyed({"t", "u"}, std::string(40, 'x'));
  auto token_withdrawn = keyed({"u"}, key_text);
  UpdateServiceBase unkeyed(served.path(), {"t", "u"});

  auto id = a->OpenSession("t", std::string("0a1b2c3d-0000-4000-8000-123456789abc"));
  ASSERT_TRUE(id);
  EXPECT_FALSE(a->OpenSession("nope", std::nullopt));
  // With a session key the id itself carries what is needed, and the instance that issued it keeps
  // no entry.
  EXPECT_EQ(a->open_sessions(), 0u);
  const FileInformation ok{"ok.dll", std::nullopt, {}};
  auto downloaded = b->DownloadFile(*id, ok, 2, 3);
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(**downloaded, (Bytes{'2', '3', '4'}));
  EXPECT_TRUE(b->CheckForUpdates(*id, {}, false));
  // Two sessions opened with the same token and no client id still get different ids.
  EXPECT_NE(*a->OpenSession("t", std::nullopt), *a->OpenSession("t", std::nullopt));

  std::string altered = *id;
  // Flips one bit in the part after the first dot and leaves the MAC as it was, so the two no
  // longer belong together.
  altered[altered.find('.') + 1] ^= 1;  // a later expiry
  // Issued with the right key and an accepted token, so its MAC is good and the expiry is the one
  // reason left to refuse it.
  std::string expired = SessionKey::from_text(key_text)->issue("t", std::nullopt, 1);
  // Each case pairs an instance with an id. Instance b has already accepted the unchanged id
  // above, so where b refuses, the cause lies in the id; in the first three cases it lies in the
  // instance.
  struct Case {
    const char* what;
    UpdateServiceBase& service;
    std::string id;
  } refused[] = {
      {"another key", *other_key, *id},
      {"the token withdrawn", *token_withdrawn, *id},
      {"sessions in memory", unkeyed, *id},
      {"expired", *b, expired},
      {"altered", *b, altered},
      {"without its MAC", *b, id->substr(0, id->rfind('.'))},
      {"an id from memory", *b, *unkeyed.OpenSession("t", std::nullopt)},
      {"empty", *b, ""},
  };
  for (auto& c : refused) {
    auto r = c.service.DownloadFile(c.id, ok, 0, 3);
    ASSERT_FALSE(r) << c.what;
    // The message is the same for each cause, so a caller learns that the session is invalid but
    // not why.
    EXPECT_EQ(r.error().message, kInvalidSessionMessage) << c.what;
  }
  // A session opened with the token still accepted passes on this instance. The earlier refusal
  // was therefore due to the withdrawn token and not to the key.
  EXPECT_TRUE(token_withdrawn->CheckForUpdates(*a->OpenSession("u", std::nullopt), {}, false));
  // A text this short yields no key, whereas the 40 characters used above are enough.
  EXPECT_FALSE(SessionKey::from_text("  too short  \n"));
}

}  // namespace
}  // namespace corvane::updates
