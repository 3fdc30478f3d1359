#include "install/client_config.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

#include <chrono>

#include "launch/client_process.h"
#include "settings.h"
#include "support/test_basics.h"
#include "text/xml.h"

namespace corvane {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

#ifdef _WIN32
// The file's access list in the system's own notation ("D:P(A;;FA;;;S-1-5-...)").
std::string access_list(const std::filesystem::path& file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Points into the memory of the descriptor, so only the descriptor is freed at the end.
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return "unreadable";
  wchar_t* text = nullptr;
  std::string result = "unconvertible";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    result.clear();
    // A plain access list is written in ASCII letters, digits and punctuation, so cutting each
    // wide character down to one byte loses nothing.
    for (const wchar_t* c = text; *c; ++c) result.push_back(static_cast<char>(*c));
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return result;
}
#endif

// The arguments go in exactly as passed, so callers give the url, token and host line already
// escaped for XML. An empty host_line still leaves its line in place, holding only the twelve
// spaces of indentation.
std::string expected_template(std::string_view url, std::string_view token,
                              std::string_view host_line) {
  // The raw strings need a delimiter of their own because the text contains a bracket followed by
  // a quote, in "Corvane (Win32)", which would end an undelimited literal. The first piece is made
  // a std::string so that + joins text and does not try to add pointers.
  return std::string(R"t(<configuration>
    <configSections>
        <section name="kesta.corvane.remoting" type="System.Configuration.IgnoreSectionHandler" />
        <section name="kesta.corvane.configuration" type="System.Configuration.IgnoreSectionHandler" />
        <section name="kesta.corvane.serviceevents" type="System.Configuration.IgnoreSectionHandler" />
        <section name="kesta.dynamicassemblies" type="System.Configuration.IgnoreSectionHandler" />
        <section name="kesta.corvane.servicedirectory" type="System.Configuration.IgnoreSectionHandler" />
    </configSections>
    <startup>
        <supportedRuntime version="v1.1.4322" />
    </startup>
    <appSettings>
        <add key="applicationName" value="Corvane (Win32)" />
        <add key="customerIdentifier" value="KESTA" />
        <add key="AutoUpdateURL" value=")t") +
         std::string(url) + R"t(" />
        <add key="AutoUpdateToken" value=")t" +
         std::string(token) + R"t(" />
        <add key="StartupNewsRssUrl" value=")t" +
         settings::news_feed_primary + R"t(" />
    </appSettings>
    <system.runtime.remoting>
        <application>
            <channels>
                <channel type="Tavrin.GenuineChannels.GenuineTcp.GenuineTcpChannel, GenuineChannels"
                    NoSizeChecking="true"
                    Compression="true"
                    SecuritySessionForPersistentConnections="/Sessions/SES/Default"
                    SecuritySessionForNamedConnections="/Sessions/SES/Default"
                    SecuritySessionForInvocationConnections="/Sessions/SES/Default"
                    SecuritySessionForOneWayConnections="/Sessions/SES/Default" />
            </channels>
        </application>
    </system.runtime.remoting>
    <kesta.corvane.configuration />
    <kesta.corvane.servicedirectory>
        <defaults flags="None" />
        <listings />
        <hosts>
            )t" +
         std::string(host_line) +
         R"t(
        </hosts>
    </kesta.corvane.servicedirectory>
    <kesta.dynamicassemblies>
        <LoadAssemblies><Client /></LoadAssemblies>
    </kesta.dynamicassemblies>
    <runtime>
        <assemblyBinding xmlns="urn:schemas-microsoft-com:asm.v1">
            <dependentAssembly>
                <assemblyIdentity name="ICSharpCode.SharpZipLib" publicKeyToken="1b03e6acf1164f73" culture="neutral" />
                <bindingRedirect oldVersion="0.0.0.0-0.86.0.518" newVersion="0.86.0.518" />
            </dependentAssembly>
        </assemblyBinding>
    </runtime>
</configuration>
)t";
}

// One address feeds two places, the update URL and the host entry, and the two follow different
// rules: the URL is completed with scheme and endpoint, while the host entry takes the address
// apart.
TEST(WriteClientConfig, WritesTheTemplateByteForByte) {
  struct Case {
    // address and token are raw input; the other three are the text expected in the file, after
    // trimming and escaping.
    std::string address, token, url_written, token_written, host_line;
  };
  const Case cases[] = {
      {"srv.example:4902", " tok-1 ", "gtcp://srv.example:4902/AutoUpdate.rem", "tok-1",
       R"(<host address="srv.example" protocol="gtcp" port="4902" />)"},
      // no port: the URL keeps its form, the host entry gets the default port
      {"host", "t", "gtcp://host/AutoUpdate.rem", "t",
       R"(<host address="host" protocol="gtcp" port="50100" />)"},
      {"gtcp://:4902", "t", "gtcp://:4902/AutoUpdate.rem", "t", ""},  // no host: empty line
      {"tcp://h:1:2/x/", "t", "tcp://h:1:2/x/AutoUpdate.rem", "t",
       R"(<host address="h" protocol="tcp" port="1:2" />)"},
      {" a&b<c>\"d:49 ", "\t&<>\"'\xC2\xA0", "gtcp://a&amp;b&lt;c&gt;&quot;d:49/AutoUpdate.rem",
       "&amp;&lt;&gt;&quot;'",
       R"(<host address="a&amp;b&lt;c&gt;&quot;d" protocol="gtcp" port="49" />)"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so no case can pass on a file left by an earlier one.
    TempDir dir;
    const auto install = dir / "nested" / "Corvane";  // parents are created
    ASSERT_TRUE(write_client_config(install, c.address, c.token)) << c.address;
    const std::string text = read_file(install / "Corvane.exe.config");
    EXPECT_EQ(text, expected_template(c.url_written, c.token_written, c.host_line)) << c.address;
  }
}

// The round trip: what goes in through the writer must come out of the reader unescaped and
// complete, apart from the trimming and the completed URL.
TEST(WriteClientConfig, ValuesComeBackAsEnteredAndTheTimeIsTheEpoch) {
  struct Case {
    std::string address, token, url, trimmed_token;
  };
  // The first address already ends in the endpoint, which must not be added twice. The second pair
  // is surrounded by Unicode spaces, E3 80 80 and E2 80 83, which are trimmed like ASCII ones,
  // while the two-byte letter C3 A9 next to them must stay whole.
  const Case cases[] = {
      {" gtcp://a&b<c>\"d'e:4902/AutoUpdate.rem ", "  x&y<z>\"w'  ",
       "gtcp://a&b<c>\"d'e:4902/AutoUpdate.rem", "x&y<z>\"w'"},
      {"\xE3\x80\x80srv\xC3\xA9:1", "\xE2\x80\x83t\xC3\xA9\xE2\x80\x83",
       "gtcp://srv\xC3\xA9:1/AutoUpdate.rem", "t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_client_config(dir.path(), c.address, c.token));
    const auto config = dir / "Corvane.exe.config";
    // The brackets around ServiceKeys{...} are needed: the preprocessor does not treat braces as
    // grouping, so the comma inside would split the macro's arguments.
    EXPECT_EQ(scan_update_keys(config), (ServiceKeys{c.url, c.trimmed_token}));
    EXPECT_TRUE(walk_xml(read_file(config), [](const XmlEvent&) { return true; }));  // well-formed
    // The file clock may count from another starting point than the system clock, so time 0 of the
    // system clock is converted first. Comparing with a bare zero would hold only where both
    // clocks start together.
    EXPECT_EQ(
        std::filesystem::last_write_time(config).time_since_epoch(),
        std::filesystem::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(0))
            .time_since_epoch());
    // The name in brackets is the customerIdentifier that the template always contains.
    EXPECT_EQ(display_title(dir.path()), "Corvane (KESTA)");
    // only the configuration: no temporary file stays behind
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

TEST(WriteClientConfig, TheFileAndTheClientsCopyTakeTheInstallationsAccess) {
  // Both hold the token. An earlier copy with other access is replaced, not reused.
  TempDir dir;
  write_file(dir / "CorvaneClient.exe.config", "old copy");
  std::filesystem::permissions(dir / "CorvaneClient.exe.config", std::filesystem::perms::all);
#ifdef _WIN32
  // What setup's grant leaves on the directory: modify rights for the users, passed on to
  // files (the grant itself is icacls's, which the test's system may not have).
  PSECURITY_DESCRIPTOR granted = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;OW)(A;OICI;0x1301bf;;;BU)", SDDL_REVISION_1, &granted, nullptr));
  ASSERT_TRUE(::GetSecurityDescriptorDacl(granted, &present, &dacl, &defaulted));
  std::wstring dir_name = dir.path().native();
  ASSERT_EQ(::SetNamedSecurityInfoW(dir_name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(granted);
#endif
  ASSERT_TRUE(write_client_config(dir.path(), "h:1", "secret token"));
  sync_client_config(dir.path());
#ifdef _WIN32
  const std::filesystem::path plain = dir / "plain.txt";
  HANDLE made = ::CreateFileW(plain.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  ::CloseHandle(made);
  const std::string plain_list = access_list(plain);
#endif
  for (const char* name : {"Corvane.exe.config", "CorvaneClient.exe.config"}) {
#ifdef _WIN32
    // Every other user of the machine, and an elevated helper running as another
    // administrator, reads them: their list is what the directory gives any new file (its
    // entries passed on, where the system passes them on), not a protected one of their own.
    const std::string list = access_list(dir / name);
    EXPECT_FALSE(list.starts_with("D:P")) << name << ": " << list;
    EXPECT_EQ(list, plain_list) << name;
#else
    // The installation is in the user's own home: for the owner's eyes only.
    const auto perms = std::filesystem::status(dir / name).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
#endif
  }
  EXPECT_EQ(read_file(dir / "CorvaneClient.exe.config"), read_file(dir / "Corvane.exe.config"));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "CorvaneClient.exe.config"),
            std::filesystem::last_write_time(dir / "Corvane.exe.config"));
}

TEST(WriteClientConfig, ReportsWhatCouldNotBeDone) {
  TempDir dir;
  // A plain file stands where a parent directory is needed, so creating "sub" below it has to
  // fail.
  write_file(dir / "file", "x");
  auto r = write_client_config(dir / "file" / "sub", "h:1", "t");
  ASSERT_FALSE(r);
  // The message names the whole directory asked for, not the part of the path that is in the way.
  // Number 20 is ENOTDIR on Linux.
  EXPECT_EQ(r.error(), "Failed to create directory " + (dir / "file" / "sub").string() +
                           ": Not a directory (os error 20)");

  // A directory where the file belongs cannot be replaced, whoever runs the test.
  std::filesystem::create_directories(dir / "inst" / "Corvane.exe.config" / "x");
  // The entry x keeps the blocking directory from being empty, so it cannot be removed as an empty
  // one either.
  r = write_client_config(dir / "inst", "h:1", "t");
  ASSERT_FALSE(r);
  // Only the path in front and the closing bracket are fixed; the system's reason between them may
  // vary.
  EXPECT_TRUE(r.error().starts_with("Failed writing " +
                                    (dir / "inst" / "Corvane.exe.config").string() + ": "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();
  // The one entry is the blocking directory itself, so the failed write left no temporary file
  // next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "inst"), {}), 1);
}

TEST(WriteClientConfig, RefusesValuesTheFileCannotHoldAndKeepsTheOldFile) {
  using namespace std::string_literals;
  TempDir dir;
  ASSERT_TRUE(write_client_config(dir.path(), "old:1", "old token"));
  const std::string old = read_file(dir / "Corvane.exe.config");
  const struct {
    std::string address, token, error;
  } cases[] = {
      {"gtcp://host:4902/Auto\x01Update.rem", "t",
       "The Internet Address cannot be written to the configuration file: it holds the control "
       "character U+0001."},
      {"gtcp://host:4902/\x1b[0m", "t", "The Internet Address cannot be written to the "
                                        "configuration file: it holds the control character U+001B."},
      {"gtcp://host:4902/a\0b"s, "t", "The Internet Address cannot be written to the "
                                      "configuration file: it holds the control character U+0000."},
      {"h:1", " {tok\ten} ", "The Installation Token cannot be written to the configuration "
                             "file: it holds the control character U+0009."},
      {"h:1", "t\xEF\xBF\xBF", "The Installation Token cannot be written to the configuration "
                               "file: it holds the control character U+FFFF."},
      {"h\xFF:1", "t", "The Internet Address cannot be written to the configuration file: it is "
                       "not valid UTF-8 text."},
  };
  for (const auto& c : cases) {
    auto r = write_client_config(dir.path(), c.address, c.token);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(dir / "Corvane.exe.config"), old) << c.error;
  }
  // Surrounding blanks and controls that trimming removes are no obstacle.
  ASSERT_TRUE(write_client_config(dir.path(), "\th:1\n", "\r\nt\t"));
  EXPECT_EQ(scan_update_keys(dir / "Corvane.exe.config"),
            (ServiceKeys{"gtcp://h:1/AutoUpdate.rem", "t"}));
}

TEST(NormalizeUpdateUrl, AddsSchemeAndEndpoint) {
  // A scheme that is present is kept, whatever it is, and gtcp is put before an address without
  // one. A path already ending in ".rem", in either letter case, stays as typed, so "host:1/x.rem"
  // gains only the scheme. Blank input gives an empty string, not a bare scheme and endpoint.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"host:4902", "gtcp://host:4902/AutoUpdate.rem"},
      {"tcp://host:4902/", "tcp://host:4902/AutoUpdate.rem"},
      {"gtcp://host:4902/AutoUpdate.REM", "gtcp://host:4902/AutoUpdate.REM"},
      {"https://host/path", "https://host/path/AutoUpdate.rem"},
      {"host", "gtcp://host/AutoUpdate.rem"},
      {" \t\xE3\x80\x80 ", ""},
      {"\n host:1/x.rem \n", "gtcp://host:1/x.rem"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_update_url(in), out) << in;
}

TEST(ScanUpdateKeys, FollowsTheReadingRules) {
  struct Case {
    std::string name, doc;
    ServiceKeys keys;
  };
  const Case cases[] = {
      {"setting wins over hosts",
       "<c><hosts><host address='h' port='1'/></hosts><add key='AutoUpdateURL' value=' u '/>"
       "<add key='AutoUpdateToken' value='t'/></c>",
       {"u", "t"}},
      {"blank setting, host without protocol",
       "<c><add key='AutoUpdateURL' value='  '/><host address=' srv ' port=' 4902 '/></c>",
       {"gtcp://srv:4902/AutoUpdate.rem", ""}},
      {"first complete host",
       "<c><host address='a'/><host protocol='' address='b' port='2'/>"
       "<host protocol='x' address='c' port='3'/></c>",
       {"gtcp://b:2/AutoUpdate.rem", ""}},
      {"host protocol",
       "<c><Host protocol=' tcp ' port='5' address='d'/></c>",
       {"tcp://d:5/AutoUpdate.rem", ""}},
      {"letter case of tags and keys",
       "<c><ADD KEY='autoupdateurl' VALUE='u'/><Add key='AUTOUPDATETOKEN' Value='t'/></c>",
       {"u", "t"}},
      {"a later attribute of another letter case overrides",
       "<c><add KEY='AutoUpdateURL' key='AutoUpdateToken' value='t1' VALUE='t2'/></c>",
       {"", "t2"}},
      {"later setting replaces, blank does not",
       "<c><add key='AutoUpdateToken' value='t1'/><add key='AutoUpdateToken' value='t2'/>"
       "<add key='AutoUpdateToken' value=' '/></c>",
       {"", "t2"}},
      {"a prefixed name is another tag",
       "<c><x:add xmlns:x='n' key='AutoUpdateToken' value='t'/></c>",
       {"", ""}},
      {"breaks off after appSettings",
       "<configuration><appSettings><add key='AutoUpdateURL' value='u'/>"
       "<add key='AutoUpdateToken' value='t'/></appSettings><system.runtime.remot",
       {"u", "t"}},
      {"breaks off inside a tag",
       "<c><add key='AutoUpdateToken' value='t'/><add key='AutoUpdateURL' val",
       {"", "t"}},
      {"invalid UTF-8",
       "<c><add key='AutoUpdateToken' value='a\xFF\xC3'/></c>",
       {"", "a\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"references",
       "<c><add key='AutoUpdateToken' value='&lt;&amp;&gt;&quot;&apos;'/></c>",
       {"", "<&>\"'"}},
      {"not XML", "\x01\x02garbage", {"", ""}},
      // What a hand-edited file may hold, read without losing the keys around it.
      {"a repeated attribute overrides the earlier one",
       "<c><add key=\"AutoUpdateURL\" value=\"a\" value=\"gtcp://b:1/x.rem\"/>"
       "<add key='AutoUpdateToken' value='t'/></c>",
       {"gtcp://b:1/x.rem", "t"}},
      {"attributes that cannot be parsed are skipped",
       "<c><add key=AutoUpdateURL value='u1'/><add key='AutoUpdateURL' bare value='u2' "
       "x=\"'\" =\"y\" 'z' value = \"u3\"/><add key='AutoUpdateToken' value='t'/></c>",
       {"u3", "t"}},
      {"values keep what is written but the five references",
       "<c><add key='AutoUpdateToken' value='&#65;B\tc\nd\r\ne&amp;amp;&unknown;&'/></c>",
       {"", "&#65;B\tc\nd\r\ne&amp;&unknown;&"}},
      {"a second top-level element and a stray end tag",
       "<a/></x><configuration><add key='AutoUpdateURL' value='u'/></configuration>"
       "<more><add key='AutoUpdateToken' value='t'/></more>",
       {"u", "t"}},
      {"comments, sections, instructions and declarations are not tags",
       "<?xml version='1.0'?><!DOCTYPE c [<!ENTITY e '<add key=\"AutoUpdateToken\" "
       "value=\"no\"/>'>]><c><!-- <add key='AutoUpdateURL' value='no'/> -->"
       "<![CDATA[<add key='AutoUpdateURL' value='no'/>]]><?pi <add key='x'?>"
       "<add key='AutoUpdateURL' value='u'/><add key='AutoUpdateToken' value='t'/></c>",
       {"u", "t"}},
      {"a tag broken off by another is dropped",
       "<c><add key='AutoUpdateURL' value='lost' <add key='AutoUpdateToken' value='t'/></c>",
       {"", "t"}},
      {"an unfinished comment ends the walk",
       "<c><add key='AutoUpdateToken' value='t'/><!-- <add key='AutoUpdateURL' value='u'/>",
       {"", "t"}},
      {"an unfinished value ends the walk",
       "<c><add key='AutoUpdateToken' value='t'/><add key='AutoUpdateURL' value='u/>",
       {"", "t"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "c.config", c.doc);
    EXPECT_EQ(scan_update_keys(dir / "c.config"), c.keys) << c.name;
  }
  EXPECT_EQ(scan_update_keys(dir / "missing.config"), ServiceKeys{});

  // A file far larger than any configuration is read only as far as 16 MiB.
  std::string huge = "<c><add key='AutoUpdateToken' value='t'/>";
  while (huge.size() < (16u << 20)) huge += "<p a='" + std::string(1u << 20, 'x') + "'/>\n";
  write_file(dir / "huge.config", huge + "<add key='AutoUpdateURL' value='u'/></c>");
  EXPECT_EQ(scan_update_keys(dir / "huge.config"), (ServiceKeys{"", "t"}));
}

// Unlike scan_update_keys, which returns whatever it finds, read_update_keys gives a result only
// when URL and token are both there.
TEST(ReadUpdateKeys, NeedsBothKeysAndRecognisesTheDemo) {
  TempDir dir;
  const auto config = dir / "Corvane.exe.config";
  EXPECT_FALSE(read_update_keys(config));
  EXPECT_FALSE(is_demo_install(dir.path()));
  EXPECT_EQ(display_title(dir.path()), "Corvane");

  write_file(config, "<c><add key='AutoUpdateURL' value='u'/></c>");
  EXPECT_FALSE(read_update_keys(config));
  // The URL need not come from its own setting: one built from a host entry completes the pair.
  write_file(config, "<c><add key='AutoUpdateToken' value='t'/><host address='h' port='1'/></c>");
  EXPECT_EQ(read_update_keys(config), (ServiceKeys{"gtcp://h:1/AutoUpdate.rem", "t"}));

  const std::string demo_url =
      std::string("gtcp://") + settings::demo_service_host + ":4902/AutoUpdate.rem";
  struct Case {
    std::string url, token;
    bool demo;
  };
  // The URL is compared without regard to letter case. An extra "x" on either the token or the URL
  // is enough to fail, so whole values are compared, not beginnings.
  const Case cases[] = {
      {demo_url, settings::demo_token, true},
      {"GTCP://" + std::string(settings::demo_service_host) + ":4902/autoupdate.REM",
       settings::demo_token, true},
      {demo_url, std::string(settings::demo_token) + "x", false},
      {demo_url + "x", settings::demo_token, false},
  };
  for (const Case& c : cases) {
    // The values are inserted unescaped, so the demo settings must not contain an apostrophe, an
    // ampersand or a less-than sign.
    write_file(config, "<c><add key='AutoUpdateURL' value='" + c.url +
                           "'/><add key='AutoUpdateToken' value='" + c.token + "'/></c>");
    EXPECT_EQ(is_demo_install(dir.path()), c.demo) << c.url << " " << c.token;
  }
  // The last case left a file that is not a demo, so a true result here can only come from what
  // the writer has just produced.
  ASSERT_TRUE(write_client_config(dir.path(), demo_url, settings::demo_token));
  EXPECT_TRUE(is_demo_install(dir.path()));
}

// The first usable identifier wins, the reverse of the token setting, where a later one replaces
// an earlier one. In the first document ' ' is skipped, ' X ' is trimmed to X and Y comes too
// late. The second shows that a break after the entry does no harm.
TEST(DisplayTitle, UsesTheFirstNonBlankCustomerIdentifier) {
  const std::pair<std::string, std::string> cases[] = {
      {"<c><add key='customerIdentifier' value=' '/><ADD KEY='CUSTOMERIDENTIFIER' value=' X '/>"
       "<add key='customerIdentifier' value='Y'/></c>",
       "Corvane (X)"},
      {"<c><add value='Z' key='customeridentifier'/><broken", "Corvane (Z)"},
      {"<c><add key='applicationName' value='A'/></c>", "Corvane"},
  };
  for (const auto& [doc, title] : cases) {
    TempDir dir;
    write_file(dir / "Corvane.exe.config", doc);
    EXPECT_EQ(display_title(dir.path()), title) << doc;
  }
}

}  // namespace
}  // namespace corvane
