// The win32 backend against the real system (Wine here): child processes with hard arguments,
// the process list, the single instance across two processes, the registry, files and texts.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "base/text.h"
#include "platform/child_modes.h"
#include "platform/file_handles.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/staging_file.h"
#include "platform/system.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Runs the win32 backend against the real system and checks what comes back. Tests that need a
// second process build options with child(), which starts this same executable again; main takes
// the first argument as a mode name and runs the function registered under it, and the parent
// checks its output or exit code. The "wait" and "hold" modes print a line and then sleep, so a
// parent reads that line before relying on the child's state and ends the child itself. Files live
// in a fresh temporary directory, while registry keys and instance names carry the process id,
// which keeps parallel runs apart.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = temp_directory() / ("corvane-test-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing, since an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Binary mode stops LF from growing into CR LF, so file sizes match the string. The temporary
// stream closes at the end of the statement, so the bytes can be read back on return.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The first argument must be a registered mode name. The child runs it only because main put
// CORVANE_PLATFORM_CHILD into the environment before the tests began.
ChildOptions child(std::vector<std::string> arguments) {
  ChildOptions options;
  options.program = *own_executable_path();
  options.arguments = std::move(arguments);
  return options;
}

// Takes the exit code first and echoes the remaining arguments. The brackets make an empty
// argument or a leading space visible in the output.
const test::RegisterChildMode report_mode("report", [](const std::vector<std::string>& args) {
  std::printf("cwd=%s\n", path_text(fs::current_path()).c_str());
  for (std::size_t i = 1; i < args.size(); ++i) std::printf("arg=[%s]\n", args[i].c_str());
  std::printf("crlf\n");  // standard output in text mode: CR LF
  // No newline here, so the parent also proves that read_line hands over an unterminated last
  // line.
  std::printf("tail");
  // Base 0 accepts the 0x prefix: "0x2a" becomes 42. A value such as 0xC0000005 needs unsigned
  // parsing, as it does not fit a positive int.
  return static_cast<int>(std::stoul(args.at(0), nullptr, 0));
});

const test::RegisterChildMode streams_mode("streams", [](const std::vector<std::string>&) {
  std::fprintf(stderr, "to stderr\n");
  int c = std::getchar();
  std::printf("stdin=%s\n", c == EOF ? "eof" : "data");
  return 0;
});

const test::RegisterChildMode wait_mode("wait", [](const std::vector<std::string>&) {
  std::printf("ready\n");
  // Standard output to a pipe is buffered, so without the flush the parent would sit in read_line
  // until the sleep ends.
  std::fflush(stdout);
  // The sleep only has to outlast the parent's checks; its limit lets a child vanish by itself if
  // the parent dies first.
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
});

const test::RegisterChildMode hold_mode("hold", [](const std::vector<std::string>& args) {
  // The lock stays in scope through the sleep, so the claim is held until this process is ended.
  auto lock = claim_single_instance(args.at(0));
  std::printf("%s\n", lock ? "first" : "second");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
});

const test::RegisterChildMode signal_mode("signal", [](const std::vector<std::string>& args) {
  return signal_activation_event(args.at(0)) ? 0 : 1;
});

TEST(Win32Process, HardArgumentsWorkingDirAndOutputComeBackUnchanged) {
  TempDir dir;
  fs::path work = dir.path / fs::path(u8"work dir ü");
  fs::create_directories(work);
  // Each entry strains command-line quoting or shell expansion. For example, the fifth contains
  // spaces and ends in two backslashes, so inside quotes they must be doubled to four, or the
  // closing quote would be taken as text.
  const std::vector<std::string> hard = {
      "",          "two words",  "quote\"inside", "trailing\\",   "ends in \\\\",
      "\\\"x\\\"", "a\\\\b",      "tab\there",     "\"quoted\"",   "ünïcödé 中文 😀",
      "%PATH%",    "&|<>^()",    "-minimized",    "\\\\server\\share\\", " leading",
  };
  auto options = child({"report", "0x2a"});
  options.arguments.insert(options.arguments.end(), hard.begin(), hard.end());
  options.working_dir = work;
  options.capture_stdout = true;
  options.no_window = true;
  auto started = start_child(options);
  ASSERT_TRUE(started) << started.error().message;
  std::vector<std::string> lines;
  // Reads to the end of the output before waiting for the exit; a child blocked on a full pipe
  // would never finish.
  for (std::string line; started->read_line(line);) lines.push_back(line);
  std::vector<std::string> expected = {"cwd=" + path_text(work)};
  for (const auto& a : hard) expected.push_back("arg=[" + a + "]");
  // Expected without a CR, so read_line must strip the whole CR LF pair.
  expected.push_back("crlf");
  expected.push_back("tail");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(started->wait(), 42u);
}

TEST(Win32Process, ExitCodesWithTheTopBitAndStartFailures) {
  auto options = child({"report", "0xC0000005"});
  options.discard_output = true;
  auto crashed = run_and_wait(options);
  ASSERT_TRUE(crashed) << crashed.error();
  // The code is above the int maximum, so it must come back as the unsigned value and not as a
  // negative number or a failure.
  EXPECT_EQ(*crashed, 0xC0000005u);

  ChildOptions missing;
  missing.program = "C:\\no\\such\\program.exe";
  auto failed = start_child(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StartError::Kind::Other);
  // Error 3 is a missing path and 2 a missing file; either is a fair answer when the directory
  // itself does not exist.
  EXPECT_TRUE(failed.error().message.ends_with(" (os error 3)") ||
              failed.error().message.ends_with(" (os error 2)"))
      << failed.error().message;
}

TEST(Win32Process, StandardErrorApartAndStandardInputAtItsEnd) {
  auto options = child({"streams"});
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.empty_stdin = true;
  auto started = start_child(options);
  ASSERT_TRUE(started) << started.error().message;
  std::string out, err;
  ASSERT_TRUE(started->read_all(out, err));
  // Unlike read_line, read_all keeps the line ends as the child's text mode wrote them.
  EXPECT_EQ(out, "stdin=eof\r\n");
  EXPECT_EQ(err, "to stderr\r\n");
  EXPECT_EQ(started->wait(), 0u);
}

TEST(Win32Process, ListsTheChildWithItsImagePathAndEndsItForcibly) {
  auto options = child({"wait"});
  options.capture_stdout = true;
  auto started = start_child(options);
  ASSERT_TRUE(started) << started.error().message;
  std::string line;
  ASSERT_TRUE(started->read_line(line));
  EXPECT_EQ(line, "ready");
  EXPECT_TRUE(process_exists(started->pid()));
  EXPECT_FALSE(started->try_wait());

  bool listed = false;
  for (const auto& entry : list_processes()) {
    // Matched by pid, because the test program itself runs under the same image name.
    if (entry.pid != started->pid()) continue;
    listed = true;
    EXPECT_TRUE(iequals(entry.image_name, path_text(own_executable_path()->filename()))) << entry.image_name;
    ASSERT_TRUE(entry.image_path);
    // Compares the files rather than the spelling, so a path in another form still passes.
    EXPECT_TRUE(fs::equivalent(*entry.image_path, *own_executable_path()));
  }
  EXPECT_TRUE(listed);

  end_process(started->pid(), EndMode::Forced);
  // The exit code is taskkill's choice (Wine's gives 0).
  auto code = started->wait();
  ASSERT_TRUE(code) << code.error();
  EXPECT_FALSE(process_exists(started->pid()));
}

TEST(Win32Instance, OneClaimAcrossProcessesAndActivationFromAnother) {
  const std::string app_id = "KESTA.Corvane.test" + std::to_string(current_process_id());
  auto options = child({"hold", app_id});
  options.capture_stdout = true;
  auto holder = start_child(options);
  ASSERT_TRUE(holder) << holder.error().message;
  std::string line;
  // Waiting for this line makes sure the child has claimed first; otherwise the two processes
  // would race.
  ASSERT_TRUE(holder->read_line(line));
  EXPECT_EQ(line, "first");
  EXPECT_FALSE(claim_single_instance(app_id));
  // The holder gets no chance to release its claim, so this shows that the claim ends with its
  // process. The wait keeps the next claim from coming too early.
  end_process(holder->pid(), EndMode::Forced);
  (void)holder->wait();
  auto mine = claim_single_instance(app_id);
  EXPECT_TRUE(mine);

  // Nobody to signal yet.
  EXPECT_EQ(run_and_wait(child({"signal", app_id})), 1u);
  auto event = create_activation_event(app_id);
  ASSERT_TRUE(event);
  // Two signals before anyone waits collapse into one wake-up.
  EXPECT_EQ(run_and_wait(child({"signal", app_id})), 0u);
  EXPECT_EQ(run_and_wait(child({"signal", app_id})), 0u);
  EXPECT_TRUE(event->wait());
  EXPECT_FALSE(event->take_pending());
  EXPECT_EQ(run_and_wait(child({"signal", app_id})), 0u);
  // take_pending clears what it finds: the first call sees the signal, the second sees none.
  EXPECT_TRUE(event->take_pending());
  EXPECT_FALSE(event->take_pending());
  // Either order passes: a signal sent before the wait stays pending, a later one wakes it. The
  // join must come before app_id goes out of scope, as the thread uses it by reference.
  std::thread later([&] { (void)run_and_wait(child({"signal", app_id})); });
  EXPECT_TRUE(event->wait());
  later.join();
}

TEST(Win32Registry, ValuesKeysAndTrees) {
  const std::string key = "Software\\CorvaneTest" + std::to_string(current_process_id());
  // None of the parent keys exist yet, so setting a value must create the whole path.
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, key + "\\Sub\\Deeper", "Text", RegValue{"ünï \"x\" 中"}));
  // An empty name addresses the key's default value.
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, key, "", RegValue{"default"}));
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, key, "Number", RegValue{std::uint32_t{0xFFFFFFFF}}));
  ASSERT_TRUE(reg_create_key(Hive::CurrentUser, key + "\\Other"));

  // Key and value names are looked up in another case than they were written, as the registry
  // ignores case.
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, key + "\\sub\\DEEPER", "text"), RegValue{"ünï \"x\" 中"});
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, key, ""), RegValue{"default"});
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, key, "Number"), RegValue{std::uint32_t{0xFFFFFFFF}});
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, key, "Missing"), std::nullopt);
  auto subkeys = reg_subkeys(Hive::CurrentUser, key);
  // Sorted because the order of enumeration is not part of what is tested.
  std::sort(subkeys.begin(), subkeys.end());
  // Only direct children are listed, so "Deeper" must not appear.
  EXPECT_EQ(subkeys, (std::vector<std::string>{"Other", "Sub"}));

  ASSERT_TRUE(reg_delete_value(Hive::CurrentUser, key, "Number"));
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, key, "Number"), std::nullopt);
  EXPECT_FALSE(reg_delete_value(Hive::CurrentUser, key, "Number"));
  ASSERT_TRUE(reg_delete_tree(Hive::CurrentUser, key + "\\Sub"));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, key + "\\Sub"));
  EXPECT_TRUE(reg_key_exists(Hive::CurrentUser, key + "\\Other"));
  ASSERT_TRUE(reg_delete_tree(Hive::CurrentUser, key));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, key));
  auto missing = reg_delete_tree(Hive::CurrentUser, key);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().ends_with(" (os error 2)")) << missing.error();
}

std::string narrow_ascii(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

// Numbers as other programs store them: big-endian ones count with their bytes in order; other
// types, and numbers of another size, read as none.
TEST(Win32Registry, NumbersOfEveryStoredForm) {
  const std::wstring key = L"Software\\CorvaneTestNumbers" + std::to_wstring(current_process_id());
  HKEY handle = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &handle, nullptr),
            ERROR_SUCCESS);
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> bytes;
    std::optional<RegValue> expected;
  };
  const std::vector<Case> cases = {
      {L"Little", REG_DWORD, {0x02, 0x01, 0x00, 0x00}, RegValue{std::uint32_t{0x102}}},
      {L"Big", REG_DWORD_BIG_ENDIAN, {0x00, 0x00, 0x01, 0x02}, RegValue{std::uint32_t{0x102}}},
      {L"BigHigh", REG_DWORD_BIG_ENDIAN, {0xFF, 0x00, 0x00, 0x01}, RegValue{std::uint32_t{0xFF000001}}},
      {L"Short", REG_DWORD, {0x01, 0x00}, std::nullopt},
      {L"ShortBig", REG_DWORD_BIG_ENDIAN, {0x00, 0x01}, std::nullopt},
      {L"Quad", REG_QWORD, {0x01, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {L"Binary", REG_BINARY, {0x01, 0x00, 0x00, 0x00}, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::RegSetValueExW(handle, c.name, 0, c.type, c.bytes.data(),
                               static_cast<DWORD>(c.bytes.size())),
              ERROR_SUCCESS);
  }
  ::RegCloseKey(handle);
  const std::string key_text = narrow_ascii(key);
  for (const Case& c : cases)
    EXPECT_EQ(reg_query_value(Hive::CurrentUser, key_text, narrow_ascii(c.name)), c.expected)
        << narrow_ascii(c.name);
  ASSERT_TRUE(reg_delete_tree(Hive::CurrentUser, key_text));
}

TEST(Win32Files, PositionalReadsStatusAndTimes) {
  TempDir dir;
  fs::path file = dir.path / "data ü.bin";
  write_file(file, "0123456789");
  auto opened = open_for_reading(file);
  ASSERT_TRUE(opened) << opened.error();
  // Moves the position away from the start so the check below can tell that read_file_at leaves it
  // alone.
  ASSERT_TRUE(set_file_position(*opened, 2));
  std::uint8_t buffer[4];
  // Four bytes from offset 6 of ten reach exactly the end: "6789".
  auto got = read_file_at(*opened, buffer, 6);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, buffer + *got), "6789");
  EXPECT_EQ(file_position(*opened), 2);
  // Offset 10 is the end of the file, which counts as a successful read of zero bytes.
  EXPECT_EQ(read_file_at(*opened, buffer, 10), 0u);
  auto by_handle = file_status(*opened);
  auto by_path = file_status(file);
  ASSERT_TRUE(by_handle && by_path);
  EXPECT_EQ(by_handle->stamp, by_path->stamp);
  EXPECT_TRUE(by_path->regular);
  EXPECT_EQ(by_path->stamp.size, 10);
  close_file(*opened);
  // This backend has no unnamed files, so the call yields nothing even for a directory that can be
  // written.
  EXPECT_FALSE(open_unnamed_file(dir.path));

  auto when = std::chrono::system_clock::from_time_t(1'000'000'000) + std::chrono::microseconds(1);
  ASSERT_TRUE(set_last_write_time(file, when));
  auto changed = file_status(file);
  ASSERT_TRUE(changed);
  // The size is still 10, so the stamp differs through its time alone.
  EXPECT_NE(changed->stamp, by_path->stamp);
  // One microsecond past the second must survive as 1000 ns, which shows that the time is not
  // rounded to whole seconds.
  EXPECT_EQ(changed->stamp.modified_ns, 1'000'000'000LL * 1'000'000'000LL + 1000);
  EXPECT_TRUE(file_status(dir.path)->directory);
  auto missing = file_status(dir.path / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().ends_with(" (os error 2)")) << missing.error();
}

// A log its program holds open to rotate it (with delete access) can be read, and the program
// can go on renaming and deleting it while the reader has it open.
TEST(Win32Files, SharedReadsLetTheWriterRotateItsLog) {
  TempDir dir;
  const fs::path log = dir.path / "client.log";
  HANDLE writer = ::CreateFileW(log.c_str(), GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer, "line 1\r\n", 8, &written, nullptr));
  std::FILE* reader = open_file_shared(log);
  ASSERT_NE(reader, nullptr) << errno;
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, reader), 8u);
  EXPECT_EQ(std::string(buffer, 8), "line 1\r\n");
  // The program's rotation, while the log is open here and there.
  const fs::path rotated = dir.path / "client.1.log";
  EXPECT_TRUE(::MoveFileExW(log.c_str(), rotated.c_str(), 0)) << ::GetLastError();
  EXPECT_TRUE(::DeleteFileW(rotated.c_str())) << ::GetLastError();
  std::fclose(reader);
  ::CloseHandle(writer);
  EXPECT_FALSE(fs::exists(rotated));
  errno = 0;
  EXPECT_EQ(open_file_shared(log), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Win32Files, StagingFilesAndNewFiles) {
  TempDir dir;
  fs::path target = dir.path / fs::path(u8"Client ü.dll");
  {
    auto dropped = StagingFile::create(dir.path);
    ASSERT_TRUE(dropped) << dropped.error();
    ASSERT_TRUE(dropped->write(std::string_view("lost")));
  }
  EXPECT_TRUE(fs::is_empty(dir.path));  // a file never named is gone with its writer

  auto staging = StagingFile::create(dir.path);
  ASSERT_TRUE(staging) << staging.error();
  ASSERT_TRUE(staging->write(std::string_view("new ")));
  // Reading back moves nothing: the next write still goes at the end.
  char out[16] = {};
  auto got = staging->read_at(std::span(out, 2), 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string_view(out, *got), "ew");
  ASSERT_TRUE(staging->write(std::string_view("bytes")));
  got = staging->read_at(std::span(out, sizeof out), 4);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string_view(out, *got), "bytes");
  EXPECT_EQ(staging->read_at(std::span(out, sizeof out), 9).value_or(99), 0u);
  auto named = staging->name_beside(target);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->parent_path(), target.parent_path());
  EXPECT_TRUE(is_staging_name(path_text(named->filename())));
  EXPECT_EQ(read_whole_file(*named), "new bytes");
  remove_stale_staging_files(dir.path, std::chrono::seconds(3600));
  EXPECT_TRUE(fs::exists(*named));  // too young to be a leftover
  remove_stale_staging_files(dir.path, std::chrono::seconds(0));
  EXPECT_FALSE(fs::exists(*named));

  for (auto access : {FileAccess::Default, FileAccess::OwnerOnly}) {
    fs::path fresh = dir.path / (access == FileAccess::Default ? "default.txt" : "secret.txt");
    std::FILE* made = create_new_file(fresh, access);
    ASSERT_NE(made, nullptr);
    std::fputs("line\n", made);
    std::fclose(made);
    EXPECT_EQ(fs::file_size(fresh), 5u);  // written as bytes, not as text
    errno = 0;
    EXPECT_EQ(create_new_file(fresh, access), nullptr);
    EXPECT_EQ(errno, EEXIST);
  }
}

// Files at fixed names in the temporary folder: a directory of the run's own for what is
// written there, and only the user's own plain file for what is read from there.
TEST(Win32Files, PrivateDirectoriesAndOwnFiles) {
  TempDir dir;
  auto first = create_private_directory(dir.path, "netfx \xD0\x96\xE6\x97\xA5_");
  auto second = create_private_directory(dir.path, "netfx \xD0\x96\xE6\x97\xA5_");
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_TRUE(path_text(first->filename()).starts_with("netfx \xD0\x96\xE6\x97\xA5_"));
  EXPECT_FALSE(create_private_directory(dir.path / "missing", "x"));

  const fs::path own = dir.path / fs::path(u8"Crash é.log");
  write_file(own, "crash");
  auto opened = open_own_file_for_reading(own);
  ASSERT_TRUE(opened) << opened.error();
  std::uint8_t buffer[8];
  auto got = read_file_at(*opened, buffer, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, buffer + *got), "crash");
  close_file(*opened);

  // A directory, a file with a second name, and nothing at all are refused.
  EXPECT_FALSE(open_own_file_for_reading(*first));
  ASSERT_TRUE(::CreateHardLinkW((dir.path / "second name").c_str(), own.c_str(), nullptr));
  EXPECT_FALSE(open_own_file_for_reading(own));
  EXPECT_FALSE(open_own_file_for_reading(dir.path / "missing.log"));
}

TEST(Win32System, ErrorTextsNamesAndFolders) {
  const std::string text = system_error_text(5);
  EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
  // Windows message texts normally end in CR LF, which must be gone for the error number to follow
  // on the same line.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_FALSE(text.starts_with("Unknown"));
  EXPECT_EQ(default_install_dir(), fs::path(L"C:\\Corvane"));
  EXPECT_FALSE(computer_name().empty());
  EXPECT_FALSE(user_name().empty());
  EXPECT_TRUE(fs::is_directory(temp_directory()));
  ::_putenv_s("APPDATA", "C:\\Somewhere Else");
  EXPECT_EQ(app_data_directory(), fs::path(L"C:\\Somewhere Else"));
  EXPECT_EQ(environment_variable("APPDATA"), "C:\\Somewhere Else");
  EXPECT_EQ(environment_variable("CORVANE_NOT_SET"), std::nullopt);
}

TEST(Win32Net, ConnectsToAListenerAndReportsARefusal) {
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so the system picks a free one, and getsockname reads it back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = ntohs(address.sin_port);

  auto resolved = resolve_tcp("127.0.0.1", port);
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ(resolved->front().text, "127.0.0.1:" + std::to_string(port));
  // No accept is needed: the system completes connections for a listening socket by itself.
  EXPECT_TRUE(tcp_connect_once(resolved->front(), std::chrono::seconds(30)));

  ::closesocket(listener);
  // With the listener closed, the same port refuses the connection, which Winsock reports as
  // 10061.
  auto refused = tcp_connect_once(resolved->front(), std::chrono::seconds(30));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with(" (os error 10061)")) << refused.error();
  // The .invalid domain is reserved and never resolves.
  EXPECT_FALSE(resolve_tcp("no-such-host.invalid", 80));
}

}  // namespace
}  // namespace corvane
