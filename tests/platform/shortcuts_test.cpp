// Desktop entries for the shortcuts and the autostart, read back the way the desktop reads
// them and started through GLib's own launcher.
#include "platform/shortcuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "support/user_dirs.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Directory names with every character that the Exec quoting, the string escaping or the
// field codes treat specially. GLib looks for the program before it turns "%%" back into
// "%", so it cannot start a program whose path holds a "%"; that name is only read back.
const std::string kNastyName = "in st'a\"ll $HOME \\x\\ `id`;&(1)";
// Adds "%f", which looks like a field code, and "%%", which looks like an escaped percent sign.
// Both must come back unchanged.
const std::string kPercentName = kNastyName + " 100%f %%";

// The value of `key` in the entry's first group, with the escapes of the string type undone.
std::optional<std::string> entry_value(const std::string& text, const std::string& key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Including the "=" keeps a key from matching a longer one that begins the same way. The first
    // matching line wins.
    if (!line.starts_with(key + "=")) continue;
    std::string raw = line.substr(key.size() + 1), out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept as it is.
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        out += raw[i];
        continue;
      }
      const char c = raw[++i];
      out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
  }
  // Lets callers tell a missing key from one with an empty value.
  return std::nullopt;
}

// An Exec value split into arguments by the quoting rules, with "%%" made "%" and a field
// code kept as "%c".
std::vector<std::string> exec_arguments(const std::string& exec) {
  // Expects text that has been through entry_value, because Exec is escaped twice: a backslash in
  // a path is four in the file, two after entry_value, and one here.
  std::vector<std::string> args;
  std::string current;
  // Tracked apart from current so that an empty pair of quotes still counts as an argument.
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      // Inside quotes a backslash escapes only these four characters; before anything else it is
      // an ordinary character.
      if (c == '\\' && i + 1 < exec.size() &&
          std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
      continue;
    }
    // Reached only outside quotes. A run of spaces adds no empty arguments, since in_arg is
    // already false after the first.
    if (c == ' ') {
      if (in_arg) args.push_back(std::exchange(current, {}));
      in_arg = false;
      continue;
    }
    in_arg = true;
    if (c == '"') {
      quoted = true;
    } else {
      current += c;
    }
  }
  if (in_arg) args.push_back(current);
  for (auto& a : args) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      // Skips the second sign of a pair, so "50%%" gives "50%", while a single "%" as in "%f"
      // passes through.
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

// A user's directories plus a fake installed program. The member order counts: dir and record are
// both built from user.root.
struct Shortcuts {
  test::UserDirs user;
  fs::path dir;
  fs::path record = user.root / "record.txt";
  ShortcutSet set;

  // Only fills in the set. Tests call create_shortcuts themselves, so they can change the set
  // first.
  explicit Shortcuts(const std::string& name = kNastyName) : dir(user.root / name) {
    // Stands in for the launcher: writes its working directory and arguments.
    write_file(dir / "CorvaneLauncher.exe",
               "#!/usr/bin/python3\nimport os, sys\n"
               "open(os.environ['CORVANE_RECORD'], 'w').write('\\n'.join([os.getcwd()] + "
               "sys.argv) + '\\n')\n");
    // The script is started directly through its #! line, which needs the execute permission.
    fs::permissions(dir / "CorvaneLauncher.exe", fs::perms::owner_all);
    set.name = "Corvane";
    set.group = "KESTA";
    set.target = dir / "CorvaneLauncher.exe";
    set.working_dir = dir;
    set.app_id = "KESTA.Corvane.00000000000000ff";
    set.document_types = {"text/calendar", "message/rfc822", "text/vcard"};
    set.creation_script = "not run here";
  }

  // Starts the entry as the desktop would, with the given document.
  std::string launch(const fs::path& entry, const std::vector<std::string>& files) {
    // A record left from an earlier launch would otherwise be taken for this one's.
    fs::remove(record);
    std::vector<std::string> argv{"gio", "launch", entry.string()};
    argv.insert(argv.end(), files.begin(), files.end());
    const auto run = test::run_program(argv, {"CORVANE_RECORD=" + record.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (run.exit_code != 0) return "(not started)";
    // The launcher may return before the program has written its record. The script puts a newline
    // last, so waiting for it avoids reading a file that is still empty or half written.
    if (!test::wait_until([&] { return fs::exists(record) && read_file(record).ends_with("\n"); }))
      return "(not started)";
    // One item per line: the working directory, the program's path, then its arguments.
    return read_file(record);
  }
};

TEST(Shortcuts, EntriesStartTheTargetInItsDirectoryWhateverItsName) {
  for (const std::string& name : {kNastyName, kPercentName}) {
    Shortcuts s(name);
    create_shortcuts(s.set);
    const std::string target = s.set.target.string(), dir = s.dir.string();
    for (const fs::path& entry : {s.user.desktop_entry(), s.user.menu_entry()}) {
      ASSERT_TRUE(fs::exists(entry)) << entry;
      const std::string text = read_file(entry);
      EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
      EXPECT_EQ(entry_value(text, "Name"), "Corvane");
      EXPECT_EQ(entry_value(text, "Path"), dir);
      EXPECT_EQ(entry_value(text, "StartupWMClass"), "KESTA.Corvane.00000000000000ff");
      // Every type is followed by a semicolon, the last one included.
      EXPECT_EQ(entry_value(text, "MimeType"), "text/calendar;message/rfc822;text/vcard;");
      // The fixture sets no icon_png, so the key must be absent, not empty.
      EXPECT_EQ(entry_value(text, "Icon"), std::nullopt);
      ASSERT_TRUE(entry_value(text, "Exec"));
      EXPECT_EQ(exec_arguments(*entry_value(text, "Exec")),
                (std::vector<std::string>{target, "%f"}));
      if (name == kPercentName) continue;

      // The space in the name shows that the document arrives as one argument.
      const fs::path document = s.user.root / "invite 1.ics";
      write_file(document, "BEGIN:VCALENDAR\n");
      EXPECT_EQ(s.launch(entry, {document.string()}),
                dir + "\n" + target + "\n" + document.string() + "\n");
      // Without a document, %f must vanish and not turn into an empty argument.
      EXPECT_EQ(s.launch(entry, {}), dir + "\n" + target + "\n");
    }
    // The entry on the desktop must also be executable by its owner.
    EXPECT_NE(fs::status(s.user.desktop_entry()).permissions() & fs::perms::owner_exec,
              fs::perms::none);
  }
}

// The icon goes into the user's icon theme under the entry's name, every entry names it,
// and removing takes it out again, leaving other programs' icons.
TEST(Shortcuts, TheIconIsInstalledInTheIconThemeAndNamedByTheEntries) {
  Shortcuts s;
  const std::string png16 = std::string("\x89PNG\r\n\x1a\n", 8) + "sixteen";
  const std::string png32 = std::string("\x89PNG\r\n\x1a\n", 8) + "thirty-two";
  s.set.icons = {{16, png16}, {32, png32}};
  const fs::path other_icon = s.user.icon(32).parent_path() / "other.png";
  write_file(other_icon, "x");
  create_shortcuts(s.set);
  add_session_autostart(s.set, "CorvaneLauncher", {"-minimized"});
  EXPECT_EQ(read_file(s.user.icon(16)), png16);
  EXPECT_EQ(read_file(s.user.icon(32)), png32);
  for (const fs::path& entry :
       {s.user.desktop_entry(), s.user.menu_entry(), s.user.autostart_entry()})
    EXPECT_EQ(entry_value(read_file(entry), "Icon"), "KESTA-Corvane") << entry;
  EXPECT_FALSE(fs::exists(s.dir / "Corvane.png"));

  remove_shortcuts(s.set);
  EXPECT_FALSE(fs::exists(s.user.icon(16)));
  EXPECT_FALSE(fs::exists(s.user.icon(32)));
  EXPECT_TRUE(fs::exists(other_icon));
}

// GIO finds the programs for a type in the applications folder's cache; the entry is listed
// there from its creation to its removal, beside the entries of other programs, whether the
// desktop's own tool writes the cache or, where it is missing, the launcher.
TEST(Shortcuts, TheDesktopListsTheMenuEntryForItsTypes) {
  for (bool with_tool : {true, false}) {
    SCOPED_TRACE(with_tool ? "update-desktop-database" : "without it");
    Shortcuts s;
    write_file(s.user.applications() / "viewers" / "Viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nExec=/bin/true %f\n"
               "MimeType=text/calendar;image/png;\n");
    write_file(s.user.applications() / "Gone.desktop",
               "[Desktop Entry]\nType=Application\nName=Gone\nExec=/bin/true\nHidden=true\n"
               "MimeType=text/calendar;\n");
    test::TempDir empty_bin;
    std::optional<test::ScopedEnv> path;
    if (!with_tool) path.emplace("PATH", empty_bin.path().string());

    create_shortcuts(s.set);
    const std::vector<std::string> both = {"KESTA-Corvane.desktop", "viewers-Viewer.desktop"};
    for (const std::string& type : s.set.document_types) {
      const auto choices = test::gio_mime(type);
      EXPECT_THAT(choices.registered, ::testing::Contains("KESTA-Corvane.desktop")) << type;
    }
    EXPECT_THAT(test::gio_mime("text/calendar").registered, ::testing::IsSupersetOf(both));
    if (!with_tool) {
      // The same lines as the desktop's tool writes for the folder (which leaves hidden
      // entries out).
      const std::string ours = read_file(s.user.applications() / "mimeinfo.cache");
      const auto run = test::run_program(
          {"/usr/bin/update-desktop-database", "-q", s.user.applications().string()});
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(ours, read_file(s.user.applications() / "mimeinfo.cache"));
    }

    remove_shortcuts(s.set);
    const auto after = test::gio_mime("text/calendar");
    EXPECT_THAT(after.registered, ::testing::Not(::testing::Contains("KESTA-Corvane.desktop")));
    EXPECT_THAT(after.registered, ::testing::Contains("viewers-Viewer.desktop"));
  }
}

TEST(Shortcuts, RemovingTakesTheDesktopEntryAndTheWholeMenuFolder) {
  Shortcuts s;
  // This file and the next belong to other programs and must survive the removal.
  write_file(s.user.root / "home" / "Desktop" / "Other.desktop", "x");
  write_file(s.user.root / "data" / "applications" / "other.desktop", "x");
  create_shortcuts(s.set);
  // Added after create_shortcuts, so removal has to clear the folder itself and not just the entry
  // it wrote.
  write_file(s.user.menu_folder() / "Extra.desktop", "x");
  remove_shortcuts(s.set);
  EXPECT_FALSE(fs::exists(s.user.desktop_entry()));
  EXPECT_FALSE(fs::exists(s.user.menu_folder()));
  EXPECT_TRUE(fs::exists(s.user.root / "home" / "Desktop" / "Other.desktop"));
  EXPECT_TRUE(fs::exists(s.user.root / "data" / "applications" / "other.desktop"));
  remove_shortcuts(s.set);  // nothing left: nothing happens
}

TEST(Shortcuts, TheDesktopFolderIsTheOneTheUserNamed) {
  Shortcuts s;
  // $HOME has to be expanded to the test user's home. Creating and removing must both follow this
  // setting, or the entry would be left behind.
  write_file(s.user.root / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  create_shortcuts(s.set);
  EXPECT_TRUE(fs::exists(s.user.root / "home" / "Schreibtisch" / "Corvane.desktop"));
  EXPECT_FALSE(fs::exists(s.user.desktop_entry()));
  remove_shortcuts(s.set);
  EXPECT_FALSE(fs::exists(s.user.root / "home" / "Schreibtisch" / "Corvane.desktop"));
}

TEST(Shortcuts, AutostartStartsTheTargetWithItsArguments) {
  Shortcuts s;
  add_session_autostart(s.set, "CorvaneLauncher", {"-minimized", "50%"});
  const std::string text = read_file(s.user.autostart_entry());
  EXPECT_EQ(entry_value(text, "Name"), "CorvaneLauncher");
  ASSERT_TRUE(entry_value(text, "Exec"));
  EXPECT_EQ(exec_arguments(*entry_value(text, "Exec")),
            (std::vector<std::string>{s.set.target.string(), "-minimized", "50%"}));
  const std::string run = s.launch(s.user.autostart_entry(), {});
  EXPECT_TRUE(run.ends_with("\n" + s.set.target.string() + "\n-minimized\n50%\n")) << run;

  remove_session_autostart("CorvaneLauncher");
  EXPECT_FALSE(fs::exists(s.user.autostart_entry()));
}

}  // namespace
}  // namespace corvane
