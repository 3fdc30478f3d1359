// CorvaneUpdater.exe as the launcher runs it: a copy in an installation directory, talking to
// the reference service program (or a service served from this test) on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "autoupdate/file_information.h"
#include "autoupdate/update_client.h"
#include "base/text.h"
#include "file_size_limit.h"
#include "helper_fixtures.h"
#include "platform/process.h"
#include "remoting/server.h"
#include "support/test_support.h"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The reference service on a port of its choosing; ended politely with the test.
class ServiceProcess {
 public:
  // Starts the service and returns once its ports are known. They are read from the lines it
  // prints, so a test can pass "--port 0", let the system pick a free port and run beside others.
  // Throws when the program cannot be started or its output ends without a tcp line.
  explicit ServiceProcess(std::vector<std::string> arguments) {
    ChildOptions options;
    options.program = CORVANE_SERVICE_EXE;
    options.arguments = std::move(arguments);
    options.capture_stdout = true;
    auto child = start_child(options);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    // The search looks in options.arguments because the parameter was moved from above and no
    // longer holds the arguments.
    bool want_tls = std::find(options.arguments.begin(), options.arguments.end(), "--tls-port") !=
                    options.arguments.end();
    std::string line;
    while ((!tcp_port_ || (want_tls && !tls_port_)) && child_->read_line(line)) {
      auto colon = line.rfind(':');
      if (line.starts_with("listening tcp ")) tcp_port_ = std::stoi(line.substr(colon + 1));
      if (line.starts_with("listening tls ")) tls_port_ = std::stoi(line.substr(colon + 1));
    }
    if (!tcp_port_) throw std::runtime_error("the service did not start");
  }
  ~ServiceProcess() { stop(); }
  // Asks the service to end, waits for it and gives its exit code. Resetting child_ makes a second
  // call a no-op that returns nullopt, so a test may stop the service itself to check the code and
  // the destructor can still call this afterwards. A failed wait gives nullopt as well.
  std::optional<std::uint32_t> stop() {
    if (!child_) return std::nullopt;
    end_process(child_->pid(), EndMode::Polite);
    auto code = child_->wait();
    child_.reset();
    return code ? std::optional(*code) : std::nullopt;
  }
  int tcp_port() const { return tcp_port_; }
  int tls_port() const { return tls_port_; }

 private:
  std::optional<ChildProcess> child_;
  // Zero means "not announced yet", which the constructor's loop relies on; a listening socket
  // never has port 0.
  int tcp_port_ = 0;
  int tls_port_ = 0;
};

// Both parameters are spliced in as they are, without escaping, so callers pass complete XML
// elements: `settings` goes into appSettings and `hosts` into the service directory's host list.
std::string config_with(const std::string& settings, const std::string& hosts = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<configuration>\r\n<appSettings>" +
         settings + "</appSettings>\r\n<kesta.corvane.servicedirectory><hosts>" + hosts +
         "</hosts></kesta.corvane.servicedirectory>\r\n</configuration>\r\n";
}

// A configuration with one token and one plain tcp address on the loopback interface. Tests that
// need several addresses, or a host entry, call config_with themselves.
std::string tcp_config(int port, const std::string& token = "vexa") {
  return config_with("<add key=\"AutoUpdateToken\" value=\"" + token +
                     "\"/><add key=\"AutoUpdateURL\" value=\"tcp://127.0.0.1:" +
                     std::to_string(port) + "/AutoUpdate.rem\"/>");
}

// An installation of its own in a temporary directory, holding at first nothing but a copy of the
// helper. The copy matters: the helper works on the directory it lies in, so running the built
// program in place would act on the build directory.
struct Installation {
  TempDir dir;
  Installation() { fs::copy_file(CORVANE_UPDATER_EXE, dir / "CorvaneUpdater.exe"); }
  // Runs the copy to its end and returns its output and exit code. The program's path goes in
  // front, so callers pass just the options; `env` takes NAME=value strings.
  test::RunOutput run(std::vector<std::string> arguments, std::vector<std::string> env = {}) {
    arguments.insert(arguments.begin(), (dir / "CorvaneUpdater.exe").string());
    return test::run_program(arguments, env);
  }
};

// Ends each item with CR LF, the last one too: lines({"a", "b"}) gives "a\r\nb\r\n". A comparison
// with it therefore also checks the final line end.
std::string lines(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& item : items) out += item + "\r\n";
  return out;
}

// A run that failed: one error line and exit code 1, whatever the error says.
void expect_one_error_line(const test::RunOutput& result) {
  // The prefix at the very start together with a single line feed also rules out status lines
  // before the error; a "CORVANE_STATUS:" line ahead of it would fail both checks.
  EXPECT_TRUE(result.out.starts_with("CORVANE_ERROR:")) << result.out;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
  EXPECT_EQ(result.exit_code, 1);
}

TEST(HelperProgram, ConfigurationProblemsEndWithOneErrorLine) {
  // Pairs of a configuration and the exact line expected for it; nullopt means that no file is
  // written at all. An address without a token and a token without an address give the same
  // message.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "CORVANE_ERROR:Corvane.exe.config was not found."},
      {config_with("<add key=\"AutoUpdateURL\" value=\"tcp://127.0.0.1:1/AutoUpdate.rem\"/>"),
       "CORVANE_ERROR:AutoUpdateURL or AutoUpdateToken is missing in Corvane.exe.config."},
      {config_with("<add key=\"AutoUpdateToken\" value=\"vexa\"/>"),
       "CORVANE_ERROR:AutoUpdateURL or AutoUpdateToken is missing in Corvane.exe.config."},
      {config_with("<add key=\"AutoUpdateToken\" value=\"\"/>",
                   "<host address=\"127.0.0.1\" port=\"1\"/>"),
       "CORVANE_ERROR:AutoUpdateURL or AutoUpdateToken is missing in Corvane.exe.config."},
  };
  // A new installation for each case, so no configuration or other file of an earlier case can
  // decide the result. Both modes must stop with the same line.
  for (const auto& [config, expected] : cases) {
    Installation install;
    if (config) write_file(install.dir / "Corvane.exe.config", *config);
    for (const char* mode : {"-check", "-update"}) {
      auto result = install.run({mode});
      EXPECT_EQ(result.out, expected + "\r\n") << mode;
      EXPECT_EQ(result.exit_code, 1);
    }
  }
  // An out-file that cannot be created leaves standard output alone; a missing path is ignored.
  Installation install;
  // The same installation serves both argument lists, since it has no configuration in either run.
  // The expected error shows that the run went on past the unusable option to the configuration
  // step.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-check", "-outfile", "/nonexistent/dir/out.log"},
        std::vector<std::string>{"-check", "/outfile"}}) {
    auto result = install.run(args);
    EXPECT_EQ(result.out, "CORVANE_ERROR:Corvane.exe.config was not found.\r\n");
    EXPECT_EQ(result.exit_code, 1);
  }

  // Only a file counts: a directory of that name is no configuration.
  Installation directory;
  fs::create_directory(directory.dir / "Corvane.exe.config");
  EXPECT_EQ(directory.run({"-check"}).out, "CORVANE_ERROR:Corvane.exe.config was not found.\r\n");

  Installation broken;
  // Well begun but cut off before the closing tags. The wording for malformed XML is left open
  // here, so just the shape of the output is checked.
  write_file(broken.dir / "Corvane.exe.config", "<configuration><appSettings>");
  expect_one_error_line(broken.run({"-check"}));
}

// Follows one installation through check, offer, update and check again against the real service.
// Three files differ for different reasons: Client.dll has a lower version, maps.eas is absent and
// words.dic is older. Same.dll has the same version on both sides and must not be counted.
TEST(HelperProgram, UpdatesThreeChangedFilesThenChecksClean) {
  TempDir served;
  write_file(served / "Client.dll", test::versioned_image(2, 0, 0, 0));
  write_file(served / "maps.eas", test::pattern_bytes(300000, 1));
  write_file(served / "words.dic", "new words");
  write_file(served / "Same.dll", test::versioned_image(1, 0, 0, 0));
  ServiceProcess service({"--root", served.path().string(), "--port", "0", "--token", "vexa"});

  Installation install;
  write_file(install.dir / "Client.dll", test::versioned_image(1, 0, 0, 0));
  write_file(install.dir / "Same.dll", test::versioned_image(1, 0, 0, 0));
  write_file(install.dir / "words.dic", "old words");
  // The installation's copy was written after the served one, so without this it would carry the
  // later time. The two texts also have the same length, nine bytes, so their size does not tell
  // them apart, and a .dic text has no version block.
  fs::last_write_time(install.dir / "words.dic",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  write_file(install.dir / "Corvane.exe.config", tcp_config(service.tcp_port()));

  // Options are accepted with a slash and in capitals as well as in the "-check" form used
  // elsewhere.
  auto check = install.run({"/CHECK"});
  EXPECT_EQ(check.out, "CORVANE_COUNT:3\r\n");
  EXPECT_EQ(check.exit_code, 0);

  // What an update would change, named without changing anything, the same when asked again.
  auto offer = install.run({"-check", "-offer"});
  EXPECT_EQ(offer.exit_code, 0) << offer.err;
  std::vector<std::vector<std::string>> offered;
  // Splits the output into lines and each line into tab-separated fields. The views point into
  // offer.out, a named object that outlives the loop, while the fields are copied into strings.
  for (std::string_view rest = offer.out; !rest.empty();) {
    const std::size_t end = rest.find("\r\n");
    // Every line must end with CR LF. The check has to stop the test here, because going on with
    // npos would make end + 2 wrap round to 1 and the loop would creep through the text.
    ASSERT_NE(end, std::string_view::npos) << offer.out;
    std::vector<std::string> fields;
    std::string_view line = rest.substr(0, end);
    // Each pass takes the text before the next tab, then drops it together with the tab. What
    // remains after the last tab is added below the loop, so a line with four tabs gives five
    // fields, empty ones included, and a line with no tab gives one.
    for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos; line.remove_prefix(tab + 1))
      fields.emplace_back(line.substr(0, tab));
    fields.emplace_back(line);
    offered.push_back(std::move(fields));
    rest.remove_prefix(end + 2);
  }
  // Three offers and the closing count line. It is an ASSERT because the checks below index into
  // the list.
  ASSERT_EQ(offered.size(), 4u) << offer.out;
  const char* paths[] = {"Client.dll", "maps.eas", "words.dic"};
  // The offers are expected in the order of `paths`. The third field is the version, filled for
  // Client.dll alone since the other two files carry no version block.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(offered[i].size(), 5u) << offer.out;
    EXPECT_EQ(offered[i][0], "CORVANE_OFFER:Download");
    EXPECT_EQ(offered[i][1], paths[i]);
    EXPECT_EQ(offered[i][2], i == 0 ? "2.0.0.0" : "");
    EXPECT_FALSE(offered[i][3].empty());
    EXPECT_EQ(offered[i][4], "");
  }
  EXPECT_EQ(offered[3], std::vector<std::string>{"CORVANE_COUNT:3"});
  // The offer option works without -check too and gives byte for byte the same text, so the first
  // offer left nothing behind that changes the second.
  EXPECT_EQ(install.run({"/OFFER"}).out, offer.out);
  EXPECT_EQ(read_file(install.dir / "Client.dll"), test::versioned_image(1, 0, 0, 0));
  EXPECT_EQ(read_file(install.dir / "words.dic"), "old words");

  fs::path out_file = install.dir / "out.log";
  // An option the helper does not know is passed over rather than ending the run.
  auto update = install.run({"-update", "-OutFile", out_file.string(), "-unknown"});
  // The whole transcript in order. The progress number counts finished files, so it stays at 1/3
  // while maps.eas arrives. Its 300000 bytes come in pieces of 128 KB: 131072 bytes show as 128.0,
  // 262144 as 256.0, and 300000 / 1024 = 292.97 as 292.0, because the fraction is dropped.
  // Client.dll has 300 + 16 + 44 = 360 bytes and so shows 0.0 KB.
  EXPECT_EQ(update.out, lines({"CORVANE_STATUS:Checking for updates.",
                               "CORVANE_STATUS:3 updates required.",
                               "CORVANE_PROGRESS:0/3",
                               "CORVANE_STATUS:Downloading Client.dll",
                               "CORVANE_PROGRESS:0/3",
                               "CORVANE_STATUS:Downloading Client.dll (0.0 KB)",
                               "CORVANE_PROGRESS:0/3",
                               "CORVANE_STATUS:Downloading maps.eas",
                               "CORVANE_PROGRESS:1/3",
                               "CORVANE_STATUS:Downloading maps.eas (128.0 KB)",
                               "CORVANE_PROGRESS:1/3",
                               "CORVANE_STATUS:Downloading maps.eas (256.0 KB)",
                               "CORVANE_PROGRESS:1/3",
                               "CORVANE_STATUS:Downloading maps.eas (292.0 KB)",
                               "CORVANE_PROGRESS:1/3",
                               "CORVANE_STATUS:Downloading words.dic",
                               "CORVANE_PROGRESS:2/3",
                               "CORVANE_STATUS:Downloading words.dic (0.0 KB)",
                               "CORVANE_PROGRESS:2/3",
                               "CORVANE_STATUS:Done",
                               "CORVANE_PROGRESS:3/3",
                               "CORVANE_COUNT:3"}));
  EXPECT_EQ(update.exit_code, 0) << update.err;
  // The out-file receives the same bytes as standard output; it does not replace it.
  EXPECT_EQ(read_file(out_file), update.out);
  for (const char* name : {"Client.dll", "maps.eas", "words.dic", "Same.dll"}) {
    EXPECT_EQ(read_file(install.dir / name), read_file(served / name)) << name;
  }
  // The helper is not among the service's files, and it stays.
  EXPECT_TRUE(fs::exists(install.dir / "CorvaneUpdater.exe"));
  // The test did not put this file there and the service does not serve it: the helper's own runs
  // created it.
  EXPECT_EQ(fs::file_size(install.dir / "Corvane.exe.guid"), 16u);

  // After the update nothing is left to do, so the downloaded files must now compare as equal to
  // the service's.
  auto again = install.run({"-check"});
  EXPECT_EQ(again.out, "CORVANE_COUNT:0\r\n");
  EXPECT_EQ(again.exit_code, 0);
  // A full refresh counts files that are up to date as well: the three updated ones and Same.dll
  // make four.
  auto full = install.run({"-check", "/FullRefresh"});
  EXPECT_EQ(full.out, "CORVANE_COUNT:4\r\n");
  // Stopped by hand to see the exit code. The comparison also fails on nullopt, that is when
  // waiting for the service failed.
  EXPECT_EQ(service.stop(), 0u);
}

TEST(HelperProgram, GtcpSpeaksTlsAndTrustsOnlyTheConfiguredAuthority) {
  TempDir ca;
  // The script writes an authority and a server certificate signed by it into the given directory;
  // the names ca.pem, server.pem and server.key used below come from there.
  auto made = test::run_program({"/bin/sh",
                                 std::string(CORVANE_SOURCE_DIR) + "/tests/support/make_test_ca.sh",
                                 ca.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  TempDir served;
  write_file(served / "words.dic", "words");
  // Naming --tls-port makes ServiceProcess wait for the tls line too, so tls_port() is set when
  // the constructor returns.
  ServiceProcess service({"--root", served.path().string(), "--port", "0", "--tls-port", "0",
                          "--cert", (ca / "server.pem").string(), "--key",
                          (ca / "server.key").string(), "--token", "vexa"});
  Installation install;
  // A host without a protocol is reached over gtcp.
  write_file(install.dir / "Corvane.exe.config",
             config_with("<add key=\"AutoUpdateToken\" value=\"vexa\"/>",
                         "<host address=\"localhost\" port=\"" +
                             std::to_string(service.tls_port()) + "\"/>"));
  auto trusted = install.run({"-check"}, {"SSL_CERT_FILE=" + (ca / "ca.pem").string()});
  EXPECT_EQ(trusted.out, "CORVANE_COUNT:1\r\n") << trusted.err;
  EXPECT_EQ(trusted.exit_code, 0);
  // A second authority from the same script. The service and its address stay as they were, so the
  // refusal below can come only from the changed SSL_CERT_FILE.
  TempDir other;
  test::run_program({"/bin/sh", std::string(CORVANE_SOURCE_DIR) + "/tests/support/make_test_ca.sh",
                     other.path().string()});
  auto untrusted = install.run({"-check"}, {"SSL_CERT_FILE=" + (other / "ca.pem").string()});
  EXPECT_TRUE(untrusted.out.starts_with("CORVANE_ERROR:")) << untrusted.out;
  EXPECT_EQ(untrusted.exit_code, 1);
}

TEST(HelperProgram, ConnectErrorsAndTokens) {
  TempDir served;
  // The service takes its settings from a file as well; the command line comes after it.
  write_file(served / "service.conf",
             "# test service\nroot = " + served.path().string() + "\nport = 1\ntoken = vexa\n");
  // The file alone gives the root, while its port 1 and token "vexa" are overridden. Both
  // overrides are put to use: the port is read back from the service's output, and the helper gets
  // in below with "other".
  ServiceProcess service(
      {"--config", (served / "service.conf").string(), "--token", "other", "--port", "0"});
  // A wrong command line ends the service with code 2 and a reason on standard error, before it
  // listens.
  auto usage = test::run_program({CORVANE_SERVICE_EXE, "--port", "0"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("--root is required"), std::string::npos) << usage.err;
  int closed = test::unused_port();
  Installation install;
  // The first address refuses connections; the second one answers.
  write_file(install.dir / "Corvane.exe.config",
             config_with("<add key=\"AutoUpdateToken\" value=\"other\"/>"
                         "<add key=\"AutoUpdateURL\" value=\"tcp://127.0.0.1:" +
                         std::to_string(closed) +
                         "/AutoUpdate.rem\"/>"
                         "<add key=\"AutoUpdateURL\" value=\"tcp://127.0.0.1:" +
                         std::to_string(service.tcp_port()) + "/AutoUpdate.rem\"/>"));
  // The count of 0 shows two things: the helper went on to the second address after the first
  // refused, and service.conf, which lies in the served root, is not offered as an update.
  EXPECT_EQ(install.run({"-check"}).out, "CORVANE_COUNT:0\r\n");

  // A token the service rejects is an answer, not a failed connection, so the exact message can be
  // compared.
  write_file(install.dir / "Corvane.exe.config", tcp_config(service.tcp_port(), "stolen"));
  auto refused = install.run({"-check"});
  EXPECT_EQ(refused.out, std::string("CORVANE_ERROR:") + kInvalidTokenMessage + "\r\n");
  EXPECT_EQ(refused.exit_code, 1);

  // Now the closed port is the sole address. Even with -update no status line may come before the
  // error.
  write_file(install.dir / "Corvane.exe.config", tcp_config(closed));
  expect_one_error_line(install.run({"-update"}));
}

TEST(HelperProgram, TheServiceTakesItsTokensFromAFileOrTheEnvironment) {
  // A token on the command line can be read by every user of the machine; these cannot.
  TempDir served;
  // Covers the forms a hand-edited file may have: a CR LF line end, an empty line, and spaces
  // round a token. The result must be exactly the two tokens "first" and "second".
  write_file(served / "tokens", "first\r\n\n  second  \n");
  ServiceProcess from_file({"--root", served.path().string(), "--port", "0", "--token-file",
                            (served / "tokens").string()});
  Installation install;
  for (const char* token : {"first", "second"}) {
    write_file(install.dir / "Corvane.exe.config", tcp_config(from_file.tcp_port(), token));
    EXPECT_EQ(install.run({"-check"}).out, "CORVANE_COUNT:0\r\n") << token;
  }
  // Makes the two successes above meaningful: the service does check tokens and does not simply
  // let everyone in.
  write_file(install.dir / "Corvane.exe.config", tcp_config(from_file.tcp_port(), "stolen"));
  EXPECT_EQ(install.run({"-check"}).out,
            std::string("CORVANE_ERROR:") + kInvalidTokenMessage + "\r\n");

  // Held in an optional so that the service can be started inside the block below and still live
  // after it.
  std::optional<ServiceProcess> from_environment;
  {
    // The child gets its copy of the environment when it starts, so the variable has to be set
    // just for that moment. Restoring it at the end of the block does not affect the running
    // service, and keeps the token away from programs started later.
    test::ScopedEnv tokens("CORVANE_SERVICE_TOKENS", "env-token");
    from_environment.emplace(
        std::vector<std::string>{"--root", served.path().string(), "--port", "0"});
  }
  write_file(install.dir / "Corvane.exe.config",
             tcp_config(from_environment->tcp_port(), "env-token"));
  EXPECT_EQ(install.run({"-check"}).out, "CORVANE_COUNT:0\r\n");
  // "first" is good for the other service, which is still running; this one knows the token from
  // its environment and nothing else.
  write_file(install.dir / "Corvane.exe.config", tcp_config(from_environment->tcp_port(), "first"));
  EXPECT_EQ(install.run({"-check"}).out,
            std::string("CORVANE_ERROR:") + kInvalidTokenMessage + "\r\n");

  // A source without tokens would let every token in: the service does not start.
  write_file(served / "empty", "\n  \n");
  auto empty = test::run_program({CORVANE_SERVICE_EXE, "--root", served.path().string(), "--port",
                                  "0", "--token-file", (served / "empty").string()});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_NE(empty.err.find("holds no token"), std::string::npos) << empty.err;
  auto blank =
      test::run_program({CORVANE_SERVICE_EXE, "--root", served.path().string(), "--port", "0"},
                        {"CORVANE_SERVICE_TOKENS="});
  EXPECT_EQ(blank.exit_code, 2) << blank.err;
  // A token file that cannot be read stops the start as well, rather than leaving the service
  // without tokens.
  auto missing = test::run_program({CORVANE_SERVICE_EXE, "--root", served.path().string(), "--port",
                                    "0", "--token-file", (served / "none").string()});
  EXPECT_EQ(missing.exit_code, 2) << missing.err;
}

TEST(HelperProgram, RefusesPathsOutsideItsDirectoryAndKeepsItself) {
  TempDir served;
  // Declared before the server, which is given a reference to it, so that it is destroyed after
  // the server.
  test::ScriptedService scripted(served.path());
  remoting::ServerOptions options;
  auto server = remoting::UpdateServiceServer::start(scripted, options);
  ASSERT_TRUE(server) << server.error();
  Installation install;
  write_file(install.dir / "Corvane.exe.config", tcp_config((*server)->port()));

  // The order to delete the helper is passed over without a "Deleting" line, yet it counts as a
  // finished step: the run ends with 2/2 and a count of 2, and the instruction after it is still
  // carried out.
  scripted.script = {test::instruction(AutoUpdateCommands::Delete, "CorvaneUpdater.exe"),
                     test::instruction(AutoUpdateCommands::Download, "ok.dic")};
  // Without any option the helper updates, as the downloaded file shows.
  auto kept = install.run({});
  EXPECT_EQ(kept.exit_code, 0) << kept.out;
  EXPECT_TRUE(
      kept.out.ends_with("CORVANE_STATUS:Done\r\nCORVANE_PROGRESS:2/2\r\nCORVANE_COUNT:2\r\n"))
      << kept.out;
  EXPECT_EQ(kept.out.find("Deleting"), std::string::npos);
  EXPECT_TRUE(fs::exists(install.dir / "CorvaneUpdater.exe"));
  // ScriptedService answers the payload for start 0 and no data for any later start, which is how
  // the helper learns that the file ends after these seven bytes.
  EXPECT_EQ(read_file(install.dir / "ok.dic"), "payload");

  // On Linux a backslash and a colon are ordinary characters in a file name, so the helper has to
  // apply Windows path rules itself. The script is exchanged between runs, when no helper is
  // connected.
  for (const char* path : {"..\\escape.dic", "D:\\escape.dic"}) {
    scripted.script = {test::instruction(AutoUpdateCommands::Download, path)};
    auto refused = install.run({"-update"});
    EXPECT_TRUE(refused.out.ends_with(
        "CORVANE_ERROR:Attempted to specify a file from outside of the root directory!\r\n"))
        << refused.out;
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_FALSE(fs::exists(install.dir.path().parent_path() / "escape.dic"));
    // The refusal is recorded in the log in the installation directory as well as on standard
    // output.
    EXPECT_NE(read_file(install.dir / ERROR_LOG_NAME).find("outside of the root"),
              std::string::npos);
  }
  // Texts from the service stay within their own line, and in UTF-8.
  scripted.script = {
      test::instruction(AutoUpdateCommands::Download, "x\r\nCORVANE_COUNT:99\r\n.dic")};
  // CR and LF each become one space, hence the two spaces on either side of the inner text.
  // Without that, the name could add a count line of its own to what the launcher reads.
  auto injected = install.run({});
  EXPECT_EQ(injected.out.find("\nCORVANE_COUNT:99"), std::string::npos) << injected.out;
  EXPECT_NE(injected.out.find("CORVANE_STATUS:Downloading x  CORVANE_COUNT:99  .dic\r\n"),
            std::string::npos)
      << injected.out;
  EXPECT_EQ(injected.exit_code, 1);  // the colon breaks the path rule
  // 0xE9 is é in Latin-1 but not valid UTF-8 when followed by a dot. It is shown as U+FFFD, the
  // bytes EF BF BD, and the update itself still goes through with a count of 1.
  scripted.script = {test::instruction(AutoUpdateCommands::Download, "caf\xE9.dic")};
  auto latin1 = install.run({});
  EXPECT_NE(latin1.out.find("CORVANE_STATUS:Downloading caf\xEF\xBF\xBD.dic\r\n"),
            std::string::npos)
      << latin1.out;
  EXPECT_TRUE(latin1.out.ends_with("CORVANE_COUNT:1\r\n"));
  (*server)->stop();
}

TEST(HelperProgram, LongTextsFromTheServiceComeOutAsBoundedLines) {
  // The launcher shows these lines; a name of 40,000 bytes passes the path rule.
  TempDir served;
  test::ScriptedService scripted(served.path());
  auto server = remoting::UpdateServiceServer::start(scripted, {});
  ASSERT_TRUE(server) << server.error();
  Installation install;
  write_file(install.dir / "Corvane.exe.config", tcp_config((*server)->port()));
  std::string name;
  // Two bytes for each of the 20,000 characters, so a cut made by byte count alone can fall in the
  // middle of one.
  for (int i = 0; i < 20000; ++i) name += "\xC3\xA9";  // é
  // No such file exists in the installation, so the deletion fails, and the long name appears
  // twice: in the status line and in the error line.
  scripted.script = {test::instruction(AutoUpdateCommands::Delete, name + ".dic")};
  auto result = install.run({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("CORVANE_STATUS:Deleting \xC3\xA9\xC3\xA9"), std::string::npos);
  EXPECT_NE(result.out.find("CORVANE_ERROR:Unable to locate file '"), std::string::npos);
  int long_lines = 0;
  // Walks through the output line by line; `at` is the start of a line and moves past its CR LF.
  // The length limit is checked without those two bytes.
  for (std::size_t at = 0; at < result.out.size();) {
    std::size_t end = result.out.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string line = result.out.substr(at, end - at);
    EXPECT_LE(line.size(), kShownTextMaxBytes);
    EXPECT_TRUE(is_valid_utf8(line));
    // The ordinary lines of this run are far shorter than 1000 bytes, so this picks out the ones
    // with the long name. They must end in a whole é followed by an ellipsis (E2 80 A6), which
    // shows that the cut fell between characters.
    if (line.size() > 1000) {
      ++long_lines;
      EXPECT_TRUE(line.ends_with("\xC3\xA9\xE2\x80\xA6")) << line.substr(line.size() - 10);
    }
    at = end + 2;
  }
  EXPECT_EQ(long_lines, 2) << "the status line and the error line";
  (*server)->stop();
}

// A service whose one file is newer than the installation's copy of it.
struct ReplacedFile {
  TempDir served;
  std::string name = "maps.eas";
  std::string old_bytes, new_bytes;
  // The two seeds give different contents even when the sizes are equal, so a comparison of the
  // bytes tells the old file from the new one. The same seed and size give the same bytes in every
  // run.
  ReplacedFile(std::size_t old_size, std::size_t new_size, const Installation& install)
      : old_bytes(test::pattern_bytes(old_size, 1)), new_bytes(test::pattern_bytes(new_size, 2)) {
    write_file(served / name, new_bytes);
    write_file(install.dir / name, old_bytes);
    // The installation's copy was written last, so it has to be dated back for the service's file
    // to be the newer one.
    fs::last_write_time(install.dir / name,
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
};

// Names in the installation other than the helper's own files and the ones given.
std::vector<std::string> stray_names(const Installation& install,
                                     std::initializer_list<std::string> expected) {
  // Returns the names themselves, not just a flag, so that a failed comparison prints what was
  // left behind. Subdirectories are not entered: .previous is accepted as a name and its contents
  // are not looked at.
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(install.dir.path())) {
    std::string name = entry.path().filename().string();
    bool known = name == "CorvaneUpdater.exe" || name == "Corvane.exe.config" ||
                 name == "Corvane.exe.guid" || name == CACHE_FILE_NAME || name == ERROR_LOG_NAME ||
                 name == ".previous" ||
                 std::find(expected.begin(), expected.end(), name) != expected.end();
    if (!known) stray.push_back(name);
  }
  return stray;
}

TEST(HelperProgram, AFullDiskFailsClearlyAndLosesNothing) {
  Installation install;
  // An old file of 2 MiB and a new one of 3 MiB. Both are larger than the limit set below, so the
  // new file cannot be written in full.
  ReplacedFile file(2 << 20, 3 << 20, install);
  // Started before the limit is set, because children inherit it; the service itself is to run
  // without one. With no token given, it accepts the one in tcp_config.
  ServiceProcess service({"--root", file.served.path().string(), "--port", "0"});
  write_file(install.dir / "Corvane.exe.config", tcp_config(service.tcp_port()));
  test::RunOutput full;
  {
    // The limit and the ignored SIGXFSZ both pass to the helper, whose write then fails with an
    // error instead of ending the process. The block lifts the limit before the second run; `full`
    // is declared outside so that its result can still be read.
    test::FileSizeLimit limit(1 << 20);  // every file the helper writes ends at 1 MiB
    full = install.run({"-update"});
  }
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.out.find("CORVANE_ERROR:Not enough disk space to update maps.eas: "),
            std::string::npos)
      << full.out;
  EXPECT_EQ(read_file(install.dir / file.name), file.old_bytes) << "the old file, byte for byte";
  // The part of the new file that did fit must be gone too, whatever temporary name it had.
  EXPECT_EQ(stray_names(install, {file.name}), std::vector<std::string>{});

  // Room again: the file is not taken for up to date.
  auto again = install.run({"-update"});
  EXPECT_TRUE(again.out.ends_with("CORVANE_COUNT:1\r\n")) << again.out;
  EXPECT_EQ(read_file(install.dir / file.name), file.new_bytes);
  EXPECT_EQ(stray_names(install, {file.name}), std::vector<std::string>{});
}

// Kills the helper as soon as the installation's file of that name is written to, renamed
// onto or removed: the moment when a helper that writes into the file has just cut it short.
void kill_when_touched(ChildProcess& helper, const fs::path& dir, const std::string& name) {
  // Non-blocking, so that the read below cannot hang if there is nothing to fetch.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The directory is watched, not the file: a watch on the file would stay with the old inode and
  // miss a new file renamed onto the name. Writing in place shows as IN_MODIFY or IN_CLOSE_WRITE,
  // a replacement as IN_MOVED_TO.
  ASSERT_GE(
      ::inotify_add_watch(watch, dir.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE),
      0);
  bool killed = false;
  // Ends with the kill or when the helper has finished by itself. The 50 ms limit on poll brings
  // the loop back to try_wait; without it, a helper that leaves the file alone would hang the
  // test.
  while (!killed && !helper.try_wait()) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // Aligned because the bytes are read in place as inotify_event records. One read can return
    // several of them.
    alignas(inotify_event) char buffer[4096];
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    // Records differ in length: a fixed header plus `len` bytes of name, padded with zeros. A
    // failed read gives -1 and skips the loop.
    for (ssize_t at = 0; at < n;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      // Events for the directory itself carry no name and have len 0, so the name may be looked at
      // only after that check.
      if (event->len > 0 && name == event->name && !killed) {
        ::kill(static_cast<pid_t>(helper.pid()), SIGKILL);
        killed = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  (void)helper.wait();
}

TEST(HelperProgram, KilledWhileReplacingAFileItLeavesTheOldOrTheNewOne) {
  Installation install;
  // Equal sizes, so a complete file cannot be told by its length and the bytes have to be
  // compared. At 32 MiB, writing into the file directly would take long enough to be caught
  // halfway.
  ReplacedFile file(32 << 20, 32 << 20, install);
  ServiceProcess service({"--root", file.served.path().string(), "--port", "0"});
  write_file(install.dir / "Corvane.exe.config", tcp_config(service.tcp_port()));
  ChildOptions options;
  options.program = install.dir / "CorvaneUpdater.exe";
  options.arguments = {"-update"};
  // Started directly, since run() returns only after the helper has ended and the kill needs its
  // pid. Nobody reads the output here, so it is discarded rather than sent to a pipe that could
  // fill up.
  options.discard_output = true;
  auto helper = start_child(options);
  ASSERT_TRUE(helper) << helper.error().message;
  kill_when_touched(*helper, install.dir.path(), file.name);
  std::string left = read_file(install.dir / file.name);
  // Either file is right, depending on which side of the replacement the kill fell. A shortened
  // file or a mixture of both is what must not occur.
  EXPECT_TRUE(left == file.old_bytes || left == file.new_bytes)
      << "a file of " << left.size() << " bytes";

  // The next run ends with the service's file, whichever was left.
  auto next = install.run({"-update"});
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_EQ(read_file(install.dir / file.name), file.new_bytes);
  EXPECT_EQ(stray_names(install, {file.name}), std::vector<std::string>{});
}

TEST(HelperProgram, WhatAKilledHelperLeftIsNeitherOfferedNorInTheWay) {
  TempDir served;
  write_file(served / "words.dic", "new words");
  ServiceProcess service({"--root", served.path().string(), "--port", "0"});
  Installation install;
  write_file(install.dir / "Corvane.exe.config", tcp_config(service.tcp_port()));
  write_file(install.dir / "Temp.dll", "Testing");  // killed during the probe's wait
  // Killed before a new file's rename; the young one may be another writer's still.
  write_file(install.dir / ".maps.eas.1234-0.tmp", "part of a file");
  // Five minutes is old enough for the helper to treat the file as abandoned and remove it; the
  // one written below has the present time and must survive the update.
  fs::last_write_time(install.dir / ".maps.eas.1234-0.tmp",
                      fs::file_time_type::clock::now() - std::chrono::minutes(5));
  write_file(install.dir / ".words.dic.1234-1.tmp", "another writer's");
  // Just words.dic is counted; the three leftovers add nothing.
  EXPECT_EQ(install.run({"-check"}).out, "CORVANE_COUNT:1\r\n");
  auto update = install.run({"-update"});
  EXPECT_EQ(update.exit_code, 0) << update.out;
  EXPECT_TRUE(update.out.ends_with("CORVANE_COUNT:1\r\n")) << update.out;
  EXPECT_EQ(read_file(install.dir / "words.dic"), "new words");
  EXPECT_FALSE(fs::exists(install.dir / "Temp.dll"));
  EXPECT_FALSE(fs::exists(install.dir / ".maps.eas.1234-0.tmp"));
  EXPECT_TRUE(fs::exists(install.dir / ".words.dic.1234-1.tmp"));
}

// A TCP connection from the given local address that sends `bytes` and then nothing.
int idle_connection(const char* from, int port, std::string_view bytes) {
  // Returns the open socket, which the caller has to close, or -1 when a step fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // bind has to come before connect: it sets the address that the service sees as the client's.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HelperProgram, IdleConnectionsOfOneClientLockNoHelperOut) {
  TempDir served;
  write_file(served / "words.dic", "new words");
  ServiceProcess service({"--root", served.path().string(), "--port", "0"});
  // Another client opens 200 connections, half of them with the start of a request head, and
  // sends nothing more.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = idle_connection("127.0.0.2", service.tcp_port(),
                             i % 2 ? std::string_view(".NET\x01\x00\x00") : "");
    if (fd >= 0) idle.push_back(fd);
  }
  // Shows that the load was really applied. connect succeeds as soon as the system has taken the
  // connection, so this does not say that the service keeps all 200 open.
  EXPECT_EQ(idle.size(), 200u);
  Installation install;
  write_file(install.dir / "Corvane.exe.config", tcp_config(service.tcp_port()));
  auto update = install.run({"-update"});
  EXPECT_EQ(update.exit_code, 0) << update.out;
  EXPECT_EQ(read_file(install.dir / "words.dic"), "new words");
  for (int fd : idle) ::close(fd);

  // A helper turned away is told why, over TLS too (not a closed connection mid-handshake).
  // A service in-process, which waits for requests long enough that the idle connections are
  // still there when the helper comes.
  TempDir ca;
  auto made = test::run_program({"/bin/sh",
                                 std::string(CORVANE_SOURCE_DIR) + "/tests/support/make_test_ca.sh",
                                 ca.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  test::ScriptedService scripted(served.path());
  remoting::ServerOptions options;
  options.request_timeout = std::chrono::minutes(10);
  options.tls_port = 0;
  options.cert_file = (ca / "server.pem").string();
  options.key_file = (ca / "server.key").string();
  auto busy = remoting::UpdateServiceServer::start(scripted, options);
  ASSERT_TRUE(busy) << busy.error();
  std::vector<int> same_address;
  // Uses up the allowance of the helper's own address. The text expected below names 16, so it has
  // to change along with the default of max_connections_per_address.
  for (std::size_t i = 0; i < options.max_connections_per_address; ++i)
    same_address.push_back(idle_connection("127.0.0.1", (*busy)->port(), ""));
  const std::string config_tls = config_with(
      "<add key=\"AutoUpdateToken\" value=\"vexa\"/>",
      "<host address=\"localhost\" port=\"" + std::to_string(*(*busy)->tls_port()) + "\"/>");
  // All the idle connections are on the plain port, yet the helper is refused on the TLS port too:
  // the two ports share one count for each address. To read the reason there, the helper must
  // complete the handshake, which is why the authority is passed in.
  for (const std::string& config : {tcp_config((*busy)->port()), config_tls}) {
    write_file(install.dir / "Corvane.exe.config", config);
    auto refused = install.run({"-check"}, {"SSL_CERT_FILE=" + (ca / "ca.pem").string()});
    EXPECT_EQ(refused.out,
              "CORVANE_ERROR:The update service is busy: 16 connections from 127.0.0.1 are open "
              "already. Try again later.\r\n");
    EXPECT_EQ(refused.exit_code, 1);
  }
  for (int fd : same_address) ::close(fd);
  (*busy)->stop();
}

TEST(HelperProgram, CarriesItsVersionWhereTheLauncherLooks) {
  // Read from the program file without running it. The optional is checked with ASSERT because it
  // is dereferenced next.
  auto version = read_file_version(CORVANE_UPDATER_EXE);
  ASSERT_TRUE(version);
  // The fourth part is fixed at 0, so version 3.1.4 would read as {3, 1, 4, 0}. The outer
  // parentheses keep the macro from taking the commas in the braces as separators between its
  // arguments.
  EXPECT_EQ(*version, (std::array<std::uint16_t, 4>{CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR,
                                                    CORVANE_VERSION_PATCH, 0}));
}

}  // namespace
}  // namespace corvane::updates
