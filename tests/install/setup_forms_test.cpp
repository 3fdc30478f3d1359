#include "install/setup_forms.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "install/client_config.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The one upper-case D among lower-case hex letters makes the comparisons show that a found token
// keeps its letter case.
constexpr const char* kGuid = "3f2504e0-4f89-11D3-9a0c-0305e82c3301";
const std::string kBraced = std::string("{") + kGuid + "}";

TEST(FindKeysInText, TakesTheFirstUrlAndTheFirstTokenShapedWord) {
  const std::string nbsp = "\xc2\xa0", ideographic_space = "\xe3\x80\x80";
  const struct {
    std::string text;
    std::optional<std::string> url, token;
  } cases[] = {
      {"Address: gtcp://host:4902 Token: " + std::string(kGuid), "gtcp://host:4902/AutoUpdate.rem",
       kBraced},
      // Angle brackets, double quotes and trailing punctuation are not part of the words.
      {"Server <gtcp://host:4902/AutoUpdate.rem>, token " + kBraced + ".",
       "gtcp://host:4902/AutoUpdate.rem", kBraced},
      {"\"tcp://host:7/\";\"" + std::string(kGuid) + "\"", "tcp://host:7/AutoUpdate.rem", kBraced},
      {"See https://host/path. Then use ,,;" + std::string(kGuid) + ";;..",
       "https://host/path/AutoUpdate.rem", kBraced},
      {"Address:<gtcp://h:1>Token:<" + std::string(kGuid) + ">", "gtcp://h:1/AutoUpdate.rem",
       kBraced},
      // A host-only URL gets the endpoint; scheme and host keep their letters.
      {"GTCP://Host.Example " + std::string(kGuid), "GTCP://Host.Example/AutoUpdate.rem", kBraced},
      {"http://host:80/x.REM " + std::string(kGuid), "http://host:80/x.REM", kBraced},
      // The first of two URLs and of two tokens.
      {"gtcp://first:1 gtcp://second:2 {aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee} " + kBraced,
       "gtcp://first:1/AutoUpdate.rem", "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"},
      // The token may come first; any Unicode white space separates words.
      {kBraced + nbsp + "gtcp://h:2" + ideographic_space + "x", "gtcp://h:2/AutoUpdate.rem",
       kBraced},
      {"\tgtcp://h:3\r\n" + std::string(kGuid) + "\n", "gtcp://h:3/AutoUpdate.rem", kBraced},
      // One pair of braces, whatever the word had.
      {"gtcp://h:1 {{" + std::string(kGuid) + "}}", "gtcp://h:1/AutoUpdate.rem", kBraced},
      {"gtcp://h:1 {" + std::string(kGuid), "gtcp://h:1/AutoUpdate.rem", kBraced},
      {"gtcp://h:1 " + std::string(kGuid) + "}", "gtcp://h:1/AutoUpdate.rem", kBraced},
      // A URL without a token-shaped word, and the reverse.
      {"gtcp://host:4902 3f2504e0-4f89-11d3-9a0c-0305e82c330", "gtcp://host:4902/AutoUpdate.rem",
       std::nullopt},
      {"gtcp://host:4902 3g2504e0-4f89-11d3-9a0c-0305e82c3301", "gtcp://host:4902/AutoUpdate.rem",
       std::nullopt},
      {"gtcp://h:1 3f2504e0-4f89-11d3-9a0c-0305-e82c3301", "gtcp://h:1/AutoUpdate.rem",
       std::nullopt},
      {"gtcp://h:1 3f2504e04f89-11d3-9a0c-0305e82c3301", "gtcp://h:1/AutoUpdate.rem", std::nullopt},
      {"gtcp://h:1 {}", "gtcp://h:1/AutoUpdate.rem", std::nullopt},
      {"ftp://host " + std::string(kGuid), std::nullopt, kBraced},
      {"mailto:gtcp://host " + std::string(kGuid), std::nullopt, kBraced},
      {"", std::nullopt, std::nullopt},
      {" ,.; ", std::nullopt, std::nullopt},
      // Control characters end a word as blanks do.
      {"gtcp://host:4902/Auto\x01Update.rem " + std::string(kGuid),
       "gtcp://host:4902/Auto/AutoUpdate.rem", kBraced},
      {"Server:\x1bgtcp://host:4902\x1b[0m\x7f" + std::string(kGuid) + "\x1b[0m",
       "gtcp://host:4902/AutoUpdate.rem", kBraced},
      {std::string("gtcp://h:1/x.rem\0", 17) + kBraced + std::string("\0", 1),
       "gtcp://h:1/x.rem", kBraced},
      {"gtcp://h:1\xC2\x9B" + std::string(kGuid), "gtcp://h:1/AutoUpdate.rem", kBraced},
  };
  for (const auto& c : cases) {
    const FoundKeys found = find_keys_in_text(c.text);
    EXPECT_EQ(found.url, c.url) << c.text;
    EXPECT_EQ(found.token, c.token) << c.text;
  }
}

// Starts with recognisable text in each field, so that an untouched value can be told from one
// that was cleared or rewritten.
struct Fields {
  std::string address = "typed address";
  std::string token = "typed token";
  std::optional<std::string> error = "old error";
};

TEST(PasteKeysFromEmail, FillsBothFieldsOrNeither) {
  Fields f;
  // The lambda returns std::nullopt_t, so the parameter must accept a callable whose result merely
  // converts to an optional string.
  paste_keys_from_email(f.address, f.token, f.error, [] { return std::nullopt; });
  EXPECT_EQ(f.address, "typed address");  // unreadable: nothing changes, no message
  EXPECT_EQ(f.error, "old error");

  // A URL alone, a token alone, and neither. The empty string differs from nullopt: the clipboard
  // was readable but held no keys, so the message is due.
  for (const char* text : {"gtcp://host:4902 only", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", ""}) {
    Fields g;
    paste_keys_from_email(g.address, g.token, g.error,
                          [&] { return std::optional<std::string>(text); });
    EXPECT_EQ(g.address, "typed address") << text;
    EXPECT_EQ(g.token, "typed token") << text;
    EXPECT_EQ(g.error, "Could not find server URL & token in clipboard.") << text;
  }

  // `f` still carries "old error" from the first call, so the nullopt expected below proves that
  // success clears it. The comma and full stop next to the keys must be dropped.
  paste_keys_from_email(f.address, f.token, f.error, [] {
    return std::optional<std::string>(
        "Your address is gtcp://corp.example:4902, your token "
        "3F2504E0-4F89-11D3-9A0C-0305E82C3301.");
  });
  EXPECT_EQ(f.address, "gtcp://corp.example:4902/AutoUpdate.rem");
  EXPECT_EQ(f.token, "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}");
  EXPECT_EQ(f.error, std::nullopt);
}

// Unlike the clipboard path, this one does not demand a token of GUID shape or add braces: "tok"
// and "t" come through as written.
TEST(ReadKeysFromConfigFile, TakesTheKeysAsTheFileHasThem) {
  TempDir dir;
  write_file(dir / "host_only.config",
             "<configuration><appSettings><add key=\"AutoUpdateToken\" value=\"tok\"/>"
             "</appSettings><hosts><host protocol=\"tcp\" address=\"srv\" port=\"4902\"/>"
             "</hosts></configuration>");
  write_file(dir / "no_token.config",
             "<configuration><add key=\"AutoUpdateURL\" value=\"gtcp://h:1\"/></configuration>");
  write_file(dir / "plain.config",
             "<configuration><add key=\"AutoUpdateURL\" value=\" host:4902 \"/>"
             "<add key=\"AutoUpdateToken\" value=\"t\"/></configuration>");
  // The inner lambda captures the path by value because it outlives the parameter `p`; a reference
  // would dangle.
  auto pick = [](fs::path p) { return [p] { return std::optional<fs::path>(p); }; };

  Fields f;
  read_keys_from_config_file(f.address, f.token, f.error, [] { return std::nullopt; });
  EXPECT_EQ(f.address, "typed address");  // cancelled
  EXPECT_EQ(f.error, "old error");

  // A file without a token, a path that does not exist and a directory in place of a file all end
  // in the same message, with the typed values kept.
  for (const fs::path& bad : {dir / "no_token.config", dir / "missing.config", dir.path()}) {
    Fields g;
    read_keys_from_config_file(g.address, g.token, g.error, pick(bad));
    EXPECT_EQ(g.address, "typed address") << bad;
    EXPECT_EQ(g.token, "typed token") << bad;
    EXPECT_EQ(g.error, "Invalid Corvane config file.") << bad;
  }

  read_keys_from_config_file(f.address, f.token, f.error, pick(dir / "host_only.config"));
  EXPECT_EQ(f.address, "tcp://srv:4902/AutoUpdate.rem");
  EXPECT_EQ(f.token, "tok");
  EXPECT_EQ(f.error, std::nullopt);

  read_keys_from_config_file(f.address, f.token, f.error, pick(dir / "plain.config"));
  EXPECT_EQ(f.address, "host:4902");  // trimmed, not normalised
}

// One blank field is enough for the message, but the demo keys are offered only when both are
// blank. With "" and "t", for example, the message appears and the offer does not. White space
// counts as blank, including the Unicode space in the "a" row.
TEST(SetupForms, BlankFieldsAndTheDemoKeys) {
  const struct {
    const char *address, *token;
    bool missing;
  } cases[] = {
      {"gtcp://h:1", "t", false},  {"", "t", true}, {"gtcp://h:1", "", true}, {" \t ", "t", true},
      {"a", "\xe2\x80\x83", true}, {"", "", true},
  };
  for (const auto& c : cases) {
    const auto message = missing_keys_message(c.address, c.token);
    EXPECT_EQ(message.has_value(), c.missing) << c.address << "|" << c.token;
    if (message) {
      EXPECT_EQ(*message, "Please enter both Internet Address and Token.");
    }
    SetupForm form{c.address, c.token, false, {}};
    EXPECT_EQ(demo_keys_offered(form), is_blank(c.address) && is_blank(c.token));
  }

  // The error and the start-up choice are both set beforehand, to show that use_demo_keys clears
  // the first and leaves the second alone.
  SetupForm form{" ", "", true, "Please enter both Internet Address and Token."};
  ASSERT_TRUE(demo_keys_offered(form));
  use_demo_keys(form);
  EXPECT_EQ(form.address, demo_service_keys().url);
  // Comparing with demo_service_keys() alone would still pass if the demo address changed; the
  // literal pins it.
  EXPECT_EQ(form.address, "gtcp://localhost:4902/AutoUpdate.rem");
  EXPECT_EQ(form.token, "vexa");
  EXPECT_EQ(form.error, std::nullopt);
  EXPECT_TRUE(form.start_with_windows);
  EXPECT_FALSE(demo_keys_offered(form));
}

// Each name must be sufficient by itself, so each gets a fresh directory. The content "x" shows
// that presence decides, not a valid program or configuration. The launcher alone does not count,
// and a missing directory gives false.
TEST(SetupForms, AnExistingInstallHasAConfigurationOrAClient) {
  for (const char* name : {"Corvane.exe.config", "CorvaneClient.exe", "Corvane.exe"}) {
    TempDir dir;
    EXPECT_FALSE(existing_install(dir.path()));
    write_file(dir / name, "x");
    EXPECT_TRUE(existing_install(dir.path())) << name;
  }
  TempDir dir;
  write_file(dir / "CorvaneLauncher.exe", "x");
  EXPECT_FALSE(existing_install(dir.path()));
  EXPECT_FALSE(existing_install(dir / "missing"));
}

// The flag selects the wording for someone moving from the demo installation; the uninstall
// question must contain the path unchanged.
TEST(SetupForms, DialogTexts) {
  EXPECT_EQ(keys_dialog_intro(true),
            "Enter your company or community Address and Token to switch from the Demo "
            "installation to your own service.");
  EXPECT_EQ(keys_dialog_intro(false),
            "Enter your Internet Address and Installation Token to connect to your Corvane "
            "service.");
  EXPECT_EQ(uninstall_question("/home/anna/Corvane"),
            "Remove Corvane Desktop from /home/anna/Corvane, including Desktop & Start Menu "
            "shortcuts and Windows uninstall entries?");
}

}  // namespace
}  // namespace corvane
