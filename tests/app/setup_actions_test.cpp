// The setup form's, the keys dialog's and the uninstall confirmation's actions on a real
// installation directory, with real client processes and a home of the test's own.
#include "app/setup_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_id.h"
#include "app/window_icon.h"
#include "install/client_config.h"
#include "install/registration.h"
#include "launch/client_process.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "recording.h"
#include "text/xml.h"
#include "support/test_support.h"
#include "support/user_dirs.h"
#include "update/stand_in_programs.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Both paths are relative to the current user's hive, which is where value() and the
// reg_key_exists() calls below look. The doubled backslashes are C++ escapes for single ones.
const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane";
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// An absent value comes back as nullopt, so one EXPECT_EQ can check either the content or that
// nothing was registered.
std::optional<RegValue> value(const std::string& key, const std::string& name = "") {
  return reg_query_value(Hive::CurrentUser, key, name);
}

// Keeps only the title changes, in the order recorded, so a test can require exactly one new
// title, or none, whatever other window commands were issued.
std::vector<std::string> titles(const std::vector<WindowCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands)
    if (c.kind == WindowCommand::Kind::Title) out.push_back(c.text);
  return out;
}

// directory_iterator gives no guaranteed order, so the names are sorted before they are compared
// with a literal list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The application for an installation directory, with recording workers; the home is the
// caller's (test::UserDirs).
struct App {
  // Members are destroyed in reverse order, so the application goes before the recorder and the
  // log whose Ui and worker bodies it was given.
  fs::path dir;
  test::RecordingUi recorder;
  test::WorkerLog log;
  LauncherApp app;

  // Only the token varies between tests; the address is fixed. Without keys no configuration is
  // written and the directory need not exist, which gives the first-time setup case.
  explicit App(fs::path install_dir, std::optional<std::string> keys = std::nullopt)
      : dir(std::move(install_dir)) {
    // The configuration has to be on disk before create_launcher_app is called, because the
    // application looks at it while starting: with keys present, one launch_run is already logged
    // when this constructor returns.
    if (keys) {
      EXPECT_TRUE(write_client_config(dir, "gtcp://old.example:4902", *keys));
    }
    LauncherStart start;
    start.install_dir = dir;
    // Two recognisable arguments, so that tests can compare client_args with WorkerLog::last_run()
    // and see that the run received them unchanged.
    start.client_args = {"-minimized", "invite.ics"};
    app = create_launcher_app(std::move(start), 0, recorder.ui(), log.bodies(), {});
  }
};

fs::path fresh_dir(const test::UserDirs& user) { return user.root / "home" / "Corvane"; }

TEST(InstallAndLaunch, TheDemoKeysInstallRegisterAndStartARun) {
  // Each pass builds its own UserDirs and App, so the autostart entry of one pass cannot be
  // mistaken for a result of the other, and the run count starts from zero.
  for (bool start_with_windows : {false, true}) {
    SCOPED_TRACE(start_with_windows);
    test::UserDirs user;
    App a(fresh_dir(user));
    ASSERT_FALSE(fs::exists(a.dir));
    ASSERT_TRUE(demo_keys_offered(a.app.setup));
    use_demo_keys(a.app.setup);
    a.app.setup.start_with_windows = start_with_windows;
    // The recording starter runs the body on this thread, so whatever launch_run logs is complete
    // when this call returns and the checks below need no waiting.
    install_and_launch(a.app, a.recorder.ui());

    EXPECT_EQ(a.app.setup.error, std::nullopt);
    const ServiceKeys demo = demo_service_keys();
    EXPECT_EQ(read_file(a.dir / "Corvane.exe.config"), client_config_text(demo.url, demo.token));
    EXPECT_TRUE(a.app.is_demo);
    EXPECT_EQ(titles(a.recorder.take_commands()), std::vector<std::string>{"Corvane (KESTA)"});

    const fs::path launcher = a.dir / "CorvaneLauncher.exe";
    // The installed launcher is a byte-for-byte copy of the running program, which in this test is
    // the test executable itself.
    EXPECT_EQ(read_file(launcher), read_file(test::self_executable()));
    const std::string q = "\"" + launcher.string() + "\"";
    EXPECT_EQ(value("Software\\Classes\\KESTA.Corvane.Document\\shell\\open\\command"),
              RegValue(q + " \"%1\""));
    for (const char* ext : {".ics", ".eml", ".vcf"})
      EXPECT_EQ(value(std::string("Software\\Classes\\") + ext),
                RegValue("KESTA.Corvane.Document"));
    EXPECT_EQ(value(kUninstall, "DisplayName"), RegValue("Corvane Desktop"));
    EXPECT_EQ(value(kUninstall, "Publisher"), RegValue("KESTA, Inc."));
    EXPECT_EQ(value(kUninstall, "InstallLocation"), RegValue(a.dir.string()));
    EXPECT_EQ(value(kUninstall, "DisplayIcon"), RegValue(launcher.string()));
    EXPECT_EQ(value(kUninstall, "UninstallString"), RegValue(q + " -uninstall"));
    EXPECT_EQ(value(kUninstall, "NoModify"), RegValue(std::uint32_t{1}));
    EXPECT_EQ(value(kUninstall, "NoRepair"), RegValue(std::uint32_t{1}));
    // The expected value follows the check box: the quoted launcher path with -minimized when it
    // is ticked, and no value at all when it is not. The autostart file below has to agree with
    // it.
    EXPECT_EQ(value(kRun, "CorvaneLauncher"),
              start_with_windows ? std::optional<RegValue>(q + " -minimized") : std::nullopt);
    EXPECT_EQ(fs::exists(user.autostart_entry()), start_with_windows);

    // Both entries must hold exactly the same text. Its three MIME types are the counterparts of
    // the extensions checked above: .ics is text/calendar, .eml is message/rfc822 and .vcf is
    // text/vcard.
    for (const fs::path& entry : {user.desktop_entry(), user.menu_entry()}) {
      ASSERT_TRUE(fs::exists(entry)) << entry;
      EXPECT_EQ(read_file(entry),
                "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" + launcher.string() +
                    " %f\nPath=" + a.dir.string() +
                    "\nIcon=KESTA-Corvane\nStartupWMClass=" + app_user_model_id(a.dir) +
                    "\nMimeType=text/calendar;message/rfc822;text/vcard;\n");
    }

    // Exactly one run also shows that start-up began none, since the directory had no keys when
    // the application was created.
    ASSERT_EQ(a.log.count("launch_run"), 1);
    EXPECT_EQ(a.log.last_run(), std::make_pair(a.dir, a.app.client_args));
  }
}

// What the desktop's own tools make of a setup, in a directory whose name needs quoting in
// the entries, and of the uninstall after it.
TEST(InstallAndLaunch, TheDesktopOffersTheLauncherUntilItIsUninstalled) {
  test::UserDirs user;
  // The name has spaces as well as two-byte and three-byte UTF-8 characters. Each space also ends
  // the hex escape before it, which would otherwise take in any hex digits that followed.
  App a(user.root / "home" / "Corvane Zo\xC3\xAB \xD0\x96 \xE6\x9D\xB1");
  use_demo_keys(a.app.setup);
  a.app.setup.start_with_windows = true;
  install_and_launch(a.app, a.recorder.ui());
  ASSERT_EQ(a.app.setup.error, std::nullopt);

  for (const char* type : {"text/calendar", "message/rfc822", "text/vcard"}) {
    const test::GioChoices choices = test::gio_mime(type);
    EXPECT_EQ(choices.default_app, "KESTA-Corvane.desktop") << type;
    EXPECT_THAT(choices.registered, ::testing::Contains("KESTA-Corvane.desktop")) << type;
    EXPECT_THAT(choices.recommended, ::testing::Contains("KESTA-Corvane.desktop")) << type;
  }
  // xdg-mime names the entry by the same id as GIO.
  const auto xdg = test::run_program({"xdg-mime", "query", "default", "text/calendar"},
                                     {"XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION="});
  // XDG_CURRENT_DESKTOP and DESKTOP_SESSION are blanked for this query so that the desktop the
  // tests are run from does not steer the answer.
  EXPECT_EQ(xdg.out, "KESTA-Corvane.desktop\n") << xdg.err;

  // The array hides the entries() helper inside this test. It is used again after the uninstall,
  // so the files that were validated are the ones that must disappear. The autostart entry is
  // among them because start_with_windows is set.
  const fs::path entries[] = {user.desktop_entry(), user.menu_entry(), user.autostart_entry()};
  for (const fs::path& entry : entries) {
    const auto valid = test::run_program({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exit_code, 0) << entry;
    // desktop-file-validate can print warnings or hints and still exit with 0, so both output
    // streams must be empty too.
    EXPECT_EQ(valid.out + valid.err, "") << entry;
    EXPECT_THAT(test::lines_of_text(read_file(entry)), ::testing::Contains("Icon=KESTA-Corvane"))
        << entry;
  }
  for (int side : {16, 32}) {
    // ImageMagick reads every pixel (for the colour count), so libpng checks the whole file.
    const auto read = test::run_program({"identify", "-regard-warnings", "-format",
                                         "%w %h %[channels] %k", user.icon(side).string()});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    // For side 16 the output has to begin with "16 16 srgba ". The final space pins the whole
    // channel name, while the colour count after it is left open.
    EXPECT_THAT(read.out, ::testing::StartsWith(std::to_string(side) + " " + std::to_string(side) +
                                                " srgba "))
        << read.err;
  }

  confirm_uninstall(a.app, a.recorder.ui());
  for (const fs::path& entry : entries) EXPECT_FALSE(fs::exists(entry)) << entry;
  EXPECT_FALSE(fs::exists(user.icon(16)));
  EXPECT_FALSE(fs::exists(user.icon(32)));
  for (const char* type : {"text/calendar", "message/rfc822", "text/vcard"}) {
    const test::GioChoices choices = test::gio_mime(type);
    // Another program on the machine may handle the type, so the test only requires that the
    // default is no longer this launcher, not that there is none.
    EXPECT_NE(choices.default_app, "KESTA-Corvane.desktop") << type;
    EXPECT_THAT(choices.registered, ::testing::Not(::testing::Contains("KESTA-Corvane.desktop")));
    EXPECT_THAT(choices.recommended, ::testing::Not(::testing::Contains("KESTA-Corvane.desktop")));
  }
}

TEST(InstallAndLaunch, NothingHappensWithoutBothKeysOrWhenTheDirectoryCannotBeMade) {
  test::UserDirs user;
  // An empty address, an address of only white space and a token of only white space: the last two
  // show that blanks are not accepted as keys.
  const struct {
    const char *address, *token;
  } blanks[] = {{"", "t"}, {" \t", "t"}, {"gtcp://h:1", " "}};
  for (const auto& b : blanks) {
    App a(fresh_dir(user));
    a.app.setup.address = b.address;
    a.app.setup.token = b.token;
    install_and_launch(a.app, a.recorder.ui());
    EXPECT_EQ(a.app.setup.error, "Please enter both Internet Address and Token.");
    // The keys are checked before anything touches the disk, so a refused form leaves not even an
    // empty directory behind.
    EXPECT_FALSE(fs::exists(a.dir));
    EXPECT_EQ(a.log.count("launch_run"), 0);
  }

  // A regular file as the parent makes creating the directory fail for every user, including root,
  // which a permission bit would not.
  write_file(user.root / "file", "not a directory");
  App a(user.root / "file" / "Corvane");
  use_demo_keys(a.app.setup);
  install_and_launch(a.app, a.recorder.ui());
  ASSERT_TRUE(a.app.setup.error);
  // Only the beginning is compared, because the reason after the colon is not fixed by this test.
  EXPECT_TRUE(a.app.setup.error->starts_with("Failed to create directory " + a.dir.string() + ": "))
      << *a.app.setup.error;
  EXPECT_FALSE(fs::exists(user.desktop_entry()));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, kUninstall));
  EXPECT_TRUE(titles(a.recorder.take_commands()).empty());
  EXPECT_EQ(a.log.count("launch_run"), 0);

  // The directory is there but the file cannot be written: the directory stays, nothing is
  // registered.
  App b(user.root / "Other");
  // A directory stands where the file should go, so opening it for writing fails. It is made after
  // App b is constructed, so start-up did not see it.
  fs::create_directories(b.dir / "Corvane.exe.config");
  use_demo_keys(b.app.setup);
  install_and_launch(b.app, b.recorder.ui());
  ASSERT_TRUE(b.app.setup.error);
  EXPECT_TRUE(b.app.setup.error->starts_with("Failed writing " +
                                             (b.dir / "Corvane.exe.config").string() + ": "))
      << *b.app.setup.error;
  // The configuration is written before the launcher is copied and registered, so this failure
  // leaves no trace of the later steps.
  EXPECT_FALSE(fs::exists(b.dir / "CorvaneLauncher.exe"));
  EXPECT_FALSE(fs::exists(user.desktop_entry()));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, kUninstall));
  EXPECT_EQ(b.log.count("launch_run"), 0);
}

TEST(InstallAndLaunch, ControlCharactersNeverBreakAWorkingConfiguration) {
  using namespace std::string_literals;
  test::UserDirs user;
  // The s suffix matters for the null character: made from a plain char pointer, the string would
  // be empty and control[0] would not be the character under test.
  for (const std::string& control : {"\x01"s, "\x1b"s, "\0"s}) {
    SCOPED_TRACE(static_cast<int>(control[0]));
    // The directory is shared by all passes, but constructing App writes the old keys again, so
    // each pass starts from the same configuration.
    App a(user.root / "Corvane", "{old-token}");
    const std::string old = read_file(a.dir / "Corvane.exe.config");
    // Pasted: the control character ends the address, and what is written reads back.
    const std::string mail = "Address: gtcp://host:4902/Auto" + control +
                             "Update.rem Token: 3f2504e0-4f89-11d3-9a0c-0305e82c3301" + control;
    paste_keys_from_email(a.app, KeyForm::Setup, [&] { return std::optional<std::string>(mail); });
    EXPECT_EQ(a.app.setup.error, std::nullopt);
    install_and_launch(a.app, a.recorder.ui());
    EXPECT_EQ(a.app.setup.error, std::nullopt);
    EXPECT_EQ(read_update_keys(a.dir / "Corvane.exe.config"),
              (ServiceKeys{"gtcp://host:4902/Auto/AutoUpdate.rem",
                           "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"}));
    // XML 1.0 allows none of these three characters, not even as a character reference, so one of
    // them in the file would make it ill-formed.
    EXPECT_TRUE(walk_xml(read_file(a.dir / "Corvane.exe.config"), [](const XmlEvent&) { return true; }));
    // One run from start-up with the old keys and one from the installation. The count must still
    // be 2 after the refusal below.
    EXPECT_EQ(a.log.count("launch_run"), 2);

    // In the field itself (as a configuration file can bring it): refused, the file kept.
    write_file(a.dir / "Corvane.exe.config", old);
    // Typed text is not cut at the control character as pasted text is. The old file was put back
    // first, so the comparison below can tell a refused write from one that happened.
    a.app.setup.address = "gtcp://host:4902/Auto" + control + "Update.rem";
    install_and_launch(a.app, a.recorder.ui());
    ASSERT_TRUE(a.app.setup.error);
    EXPECT_TRUE(a.app.setup.error->starts_with("The Internet Address cannot be written"))
        << *a.app.setup.error;
    EXPECT_EQ(read_file(a.dir / "Corvane.exe.config"), old);
    EXPECT_EQ(a.log.count("launch_run"), 2);
  }
}

// An installation with keys and the stand-in client, and the keys dialog open.
struct KeysFixture {
  // The home must exist before the application is built in it and must outlive it, so user is
  // declared before a. The optional lets the constructor body build App in place.
  test::UserDirs user;
  std::optional<App> a;
  std::string old_config;

  KeysFixture() {
    a.emplace(fresh_dir(user), "{old-token}");
    old_config = read_file(a->dir / "Corvane.exe.config");
    // This is the baseline for the tests using the fixture: a count of 1 later means that no new
    // run began, and 2 means that exactly one did.
    EXPECT_EQ(a->log.count("launch_run"), 1);  // the start-up run
    test::place_client(a->dir);
    open_keys_dialog(a->app);
  }
  // Returns once the client has taken its options (its answer to SIGTERM among them).
  ChildProcess start_client(std::vector<std::string> args) {
    ChildOptions options;
    options.program = a->dir / "CorvaneClient.exe";
    // Appended after the caller's options, so that reading "up" from the client shows that the
    // options before it have been handled.
    args.push_back("--out=up");
    options.arguments = std::move(args);
    options.capture_stdout = true;
    auto child = start_child(options);
    EXPECT_TRUE(child);
    std::string line;
    EXPECT_TRUE(child->read_line(line) && line == "up");
    EXPECT_TRUE(is_client_running(a->dir));
    // The process handle moves to the caller, who can then wait for the client and check its exit
    // code.
    return std::move(*child);
  }
};

TEST(UpdateAndConnect, TheDialogOpensWithTheInstalledKeysEveryTime) {
  KeysFixture f;
  KeysDialog& d = f.a->app.keys_dialog;
  EXPECT_TRUE(d.open);
  EXPECT_EQ(d.address, "gtcp://old.example:4902/AutoUpdate.rem");
  EXPECT_EQ(d.token, "{old-token}");
  d.address = "abandoned";
  d.error = "an error";
  close_keys_dialog(d);
  EXPECT_FALSE(d.open);
  EXPECT_EQ(d.address, "abandoned");  // "Cancel" keeps the fields
  EXPECT_EQ(d.error, std::nullopt);
  open_keys_dialog(f.a->app);
  EXPECT_EQ(d.address, "gtcp://old.example:4902/AutoUpdate.rem");

  // With no configuration to read, opening the dialog must blank the fields rather than leave the
  // keys from the previous opening.
  fs::remove(f.a->dir / "Corvane.exe.config");
  open_keys_dialog(f.a->app);
  EXPECT_EQ(d.address, "");
  EXPECT_EQ(d.token, "");
}

TEST(UpdateAndConnect, BlankKeysAndAClientThatWillNotCloseChangeNothing) {
  KeysFixture f;
  KeysDialog& d = f.a->app.keys_dialog;
  // The address from the configuration is still in place, so the blank token alone has to stop the
  // update.
  d.token = "  ";
  update_and_connect(f.a->app, f.a->recorder.ui());
  EXPECT_EQ(d.error, "Please enter both Internet Address and Token.");
  EXPECT_TRUE(d.open);

  // Programs in CORVANE_FAKE_BIN are found before the system's own, and the rest of PATH stays
  // usable. The variable has to be set before the client is started and closed below.
  test::ScopedEnv path{"PATH", std::string(CORVANE_FAKE_BIN) + ":" + std::getenv("PATH")};
  d.address = "gtcp://new.example:4902";
  d.token = "{new-token}";
  {
    // Ignores the polite request, and comes back whenever it is ended.
    test::RespawningClient stubborn(f.a->dir / "CorvaneClient.exe");
    // Without this wait the update might run before the client is up, find nothing to close and go
    // through.
    ASSERT_TRUE(test::wait_until([&] { return is_client_running(f.a->dir); }));
    update_and_connect(f.a->app, f.a->recorder.ui());
  }
  EXPECT_EQ(d.error, "Unable to close running Corvane process in " + f.a->dir.string() +
                         ". Please close Corvane manually and click Retry.");
  EXPECT_TRUE(d.open);
  // Closing the client comes before any write, so a failure there leaves the old keys in force and
  // creates no configuration for the client.
  EXPECT_EQ(read_file(f.a->dir / "Corvane.exe.config"), f.old_config);
  EXPECT_FALSE(fs::exists(f.a->dir / "CorvaneClient.exe.config"));
  EXPECT_TRUE(titles(f.a->recorder.take_commands()).empty());
  EXPECT_EQ(f.a->log.count("launch_run"), 1);
}

TEST(UpdateAndConnect, AClosedClientGetsTheNewKeysAndARunStarts) {
  KeysFixture f;
  // Set to true so that the check at the end proves the flag is updated for the new keys, which
  // are not the demo ones.
  f.a->app.is_demo = true;
  KeysDialog& d = f.a->app.keys_dialog;
  d.address = " new.example:4902 ";
  d.token = " {new-token} ";
  d.error = "earlier failure";
  ChildProcess client = f.start_client({"--term=0", "--stay=60000"});
  update_and_connect(f.a->app, f.a->recorder.ui());

  // The client was started with --term=0, so exit code 0 means it answered SIGTERM itself. A
  // client ended by force would not report it.
  EXPECT_EQ(client.wait(), 0u);  // ended by the polite request
  EXPECT_EQ(d.error, std::nullopt);
  EXPECT_FALSE(d.open);
  const std::string config = read_file(f.a->dir / "Corvane.exe.config");
  EXPECT_EQ(config, client_config_text("gtcp://new.example:4902/AutoUpdate.rem", "{new-token}"));
  // The client's own configuration file must be an exact copy of the main one, so that launcher
  // and client use the same keys.
  EXPECT_EQ(read_file(f.a->dir / "CorvaneClient.exe.config"), config);
  EXPECT_FALSE(f.a->app.is_demo);
  EXPECT_EQ(titles(f.a->recorder.take_commands()), std::vector<std::string>{"Corvane (KESTA)"});
  ASSERT_EQ(f.a->log.count("launch_run"), 2);
  EXPECT_EQ(f.a->log.last_run(), std::make_pair(f.a->dir, f.a->app.client_args));
  // The keys dialog leaves the registration alone.
  EXPECT_FALSE(fs::exists(f.user.desktop_entry()));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, kUninstall));
}

TEST(ConfirmUninstall, AClientThatWillNotCloseKeepsEverything) {
  KeysFixture f;
  LauncherApp& app = f.a->app;
  // The fixture only writes keys and places a client. The installation is registered here so that
  // there is an entry and a registry key that must survive the failed uninstall.
  register_installation(f.a->dir, false, app_user_model_id(f.a->dir), {});
  open_uninstall_dialog(app.uninstall_dialog);
  test::ScopedEnv path{"PATH", std::string(CORVANE_FAKE_BIN) + ":" + std::getenv("PATH")};
  {
    test::RespawningClient stubborn(f.a->dir / "CorvaneClient.exe");
    ASSERT_TRUE(test::wait_until([&] { return is_client_running(f.a->dir); }));
    confirm_uninstall(app, f.a->recorder.ui());
  }
  EXPECT_EQ(app.uninstall_dialog.error, "Unable to close running Corvane process in " +
                                            f.a->dir.string() +
                                            ". Please close Corvane manually and click Retry.");
  EXPECT_TRUE(app.uninstall_dialog.open);
  // Nothing is removed until the client is closed, so configuration, desktop entry and registry
  // key are all still there for a retry.
  EXPECT_EQ(read_file(f.a->dir / "Corvane.exe.config"), f.old_config);
  EXPECT_TRUE(fs::exists(f.user.desktop_entry()));
  EXPECT_TRUE(reg_key_exists(Hive::CurrentUser, kUninstall));
  EXPECT_TRUE(titles(f.a->recorder.take_commands()).empty());
}

TEST(ConfirmUninstall, UninstallsAndShowsTheSetupFormAgain) {
  KeysFixture f;
  LauncherApp& app = f.a->app;
  register_installation(f.a->dir, true, app_user_model_id(f.a->dir), desktop_icons());
  // A file the uninstall is expected to leave alone; it appears in the directory listing at the
  // end.
  write_file(f.a->dir / "Corvane.exe", "old client");
  app.is_demo = true;
  // Every field gets a value that differs from a fresh form, so each check below distinguishes a
  // reset field from an untouched one.
  app.setup = SetupForm{"typed", "typed", true, "old error"};
  open_uninstall_dialog(app.uninstall_dialog);
  {
    // The lock is held only for this block, because confirm_uninstall changes the same status. The
    // values set here all differ from the ones expected afterwards.
    StatusLock lock(*app.status);
    lock->phase = LaunchPhase::ClientRunning;
    lock->progress = 1.0f;
    lock->updates_available = 3;
  }
  ChildProcess client = f.start_client({"--term=0", "--stay=60000"});
  confirm_uninstall(app, f.a->recorder.ui());

  EXPECT_EQ(client.wait(), 0u);
  EXPECT_FALSE(app.uninstall_dialog.open);
  EXPECT_EQ(app.uninstall_dialog.error, std::nullopt);
  EXPECT_FALSE(app.is_demo);
  EXPECT_EQ(app.setup.address, "");
  EXPECT_EQ(app.setup.token, "");
  EXPECT_EQ(app.setup.error, std::nullopt);
  EXPECT_TRUE(app.setup.start_with_windows);  // the check box is not a field the uninstall resets
  EXPECT_EQ(titles(f.a->recorder.take_commands()), std::vector<std::string>{"Corvane"});
  {
    StatusLock lock(*app.status);
    EXPECT_EQ(lock->phase, LaunchPhase::NeedsSetup);
    EXPECT_EQ(lock->title, "First-Time Setup");
    EXPECT_EQ(lock->detail, "Corvane Desktop has been uninstalled.");
    EXPECT_EQ(lock->progress, std::nullopt);
    EXPECT_EQ(lock->updates_available, 0u);
  }
  // The configuration and CorvaneClient.exe, which the fixture put there, are gone; the other two
  // files stay, and so does the directory.
  EXPECT_EQ(entries(f.a->dir), (std::vector<std::string>{"Corvane.exe", "CorvaneLauncher.exe"}));
  EXPECT_TRUE(existing_install(f.a->dir));  // so the form offers "Uninstall" again
  EXPECT_FALSE(fs::exists(f.user.desktop_entry()));
  // The menu folder itself has to go, not just the entry inside it.
  EXPECT_FALSE(fs::exists(f.user.menu_folder()));
  EXPECT_FALSE(fs::exists(f.user.autostart_entry()));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, kUninstall));
  // Starting with the session is recorded twice, as the autostart file and as this Run value, and
  // the uninstall has to clear both.
  EXPECT_EQ(value(kRun, "CorvaneLauncher"), std::nullopt);
}

}  // namespace
}  // namespace corvane
