#include "update/backup_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/recording_ui.h"
#include "support/test_support.h"
#include "support/web_server.h"
#include "update/sha256.h"
#include "update/update_manifest.h"

namespace corvane {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::TestCa;
using test::TestWebServer;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Sha256, MatchesKnownDigestsAndComparesLoosely) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  TempDir dir;
  write_file(dir / "f", std::string(100000, 'a'));
  EXPECT_EQ(sha256_file_hex(dir / "f", 7), sha256_hex(std::string(100000, 'a')));
  EXPECT_FALSE(sha256_file_hex(dir / "missing"));
  EXPECT_FALSE(sha256_file_hex(dir.path()));  // a directory cannot be read
  EXPECT_TRUE(digest_matches("abc0", " ABC0\n"));
  EXPECT_FALSE(digest_matches("abc0", "abc"));
}

TEST(UpdateManifest, AcceptsOnlyTheManifestShape) {
  const std::string file = R"({"path":"a","sha256":"00","size":1})";
  struct Case {
    std::string json;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {R"({"version":"1","base_url":"u","files":[)" + file + R"(],"extra":{"files":[1,{"a":[]}]}})",
       ""},
      {R"({"files":[],"version":"1","base_url":"u"})", ""},
      {R"({"version":"1","base_url":"u","files":[],"files":[]})",
       "member \"files\" is given twice in the manifest"},
      {R"({"version":"1","base_url":"u","files":[{"path":"a","path":"b","sha256":"0","size":1}]})",
       "member \"path\" is given twice in files[0]"},
      {R"({"version":"1","base_url":"u","files":[)" + file + R"(,{"path":"a","sha256":"0"}]})",
       "member \"size\" is missing in files[1]"},
      {R"({"version":"1","files":[]})", "member \"base_url\" is missing in the manifest"},
      {R"({"version":"1","base_url":"u","files":[{"path":"a","sha256":"0","size":-1}]})",
       "member \"size\" of files[0] must be an unsigned integer, not a negative number"},
      {R"({"version":"1","base_url":"u","files":[{"path":"a","sha256":"0","size":1.0}]})",
       "member \"size\" of files[0] must be an unsigned integer, not a number with a fraction or "
       "exponent"},
      {R"({"version":"1","base_url":"u","files":[{"path":"a","sha256":"0","size":"1"}]})",
       "member \"size\" of files[0] must be an unsigned integer, not a string"},
      {R"({"version":1,"base_url":"u","files":[]})",
       "member \"version\" of the manifest must be a string, not a number"},
      {R"({"version":"1","base_url":"u","files":{}})",
       "member \"files\" of the manifest must be an array, not an object"},
      {R"({"version":"1","base_url":"u","files":["a"]})",
       "files[0] must be an object, not a string"},
      {R"([1])", "the manifest must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto m = parse_update_manifest(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.json << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.json;
      EXPECT_EQ(m.error(), c.error);
    }
  }
  auto m = parse_update_manifest(R"({"version":"1","base_url":"u","files":[)" + file + "]}");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].path, "a");
  EXPECT_EQ(m->files[0].size, 1u);
  auto broken = parse_update_manifest("{\"version\": ");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), HasSubstr("parse error"));
  EXPECT_THAT(broken.error(), Not(StartsWith("[")));
}

TEST(UpdateManifest, PathRuleAndUrlRule) {
  for (const char* bad : {"/etc/x", "\\x", "\\\\server\\share\\x", "C:x", "c:\\x", "..", "../x",
                          "a/../../x", "a\\..\\b", ""}) {
    EXPECT_NE(path_escape_reason(bad), "") << bad;
  }
  for (const char* good : {"a", "a/b.dll", "a\\b\\c.exe", "..a", "a..", "a/.../b", "./a"}) {
    EXPECT_EQ(path_escape_reason(good), "") << good;
  }
  EXPECT_EQ(manifest_file_url("https://h/files//", "/a\\b c.txt"), "https://h/files/a/b c.txt");
  EXPECT_EQ(manifest_file_url("https://h", "a"), "https://h/a");
}

// An installation directory and a download server whose manifest the test writes.
class BackupUpdate : public ::testing::Test {
 protected:
  struct Entry {
    std::string path;         // as in the manifest
    std::string content;      // served under files/ with the path's "\" made "/"
    std::string digest = {};  // default: the content's digest
  };

  void publish(const std::vector<Entry>& entries, std::string base_suffix = "/") {
    std::string files;
    for (const Entry& e : entries) {
      std::string served = e.path;
      for (char& c : served) c = c == '\\' ? '/' : c;
      write_file(root_ / "files" / served, e.content);
      std::string json_path;
      for (char c : e.path) json_path += c == '\\' ? std::string("\\\\") : std::string(1, c);
      if (!files.empty()) files += ",";
      files += "{\"path\":\"" + json_path + "\",\"sha256\":\"" +
               (e.digest.empty() ? sha256_hex(e.content) : e.digest) +
               "\",\"size\":" + std::to_string(e.content.size()) + "}";
    }
    publish_text("{\"version\":\"7\",\"base_url\":\"" + server_.url("/files") + base_suffix +
                 "\",\"files\":[" + files + "]}");
  }
  void publish_text(const std::string& json) {
    write_file(root_ / "download" / "updates" / "manifest.json", json);
  }
  // An unsigned manifest at `url` (the default: the published one).
  BackupSource source_for(std::string url = {}) const {
    BackupSource source;
    source.manifest_url = url.empty() ? server_.url("/download/updates/manifest.json") : url;
    source.manifest_public_key.clear();
    return source;
  }
  Result<UpdateOutcome> run() { return run(source_for()); }
  Result<UpdateOutcome> run(const BackupSource& source) {
    server_.clear_requests();
    return run_backup_update(*status_, install_.path(), recorder_.ui(), source);
  }
  std::vector<std::string> file_requests() const {
    std::vector<std::string> out;
    for (const std::string& r : server_.requests()) {
      if (r != "GET /download/updates/manifest.json") out.push_back(r);
    }
    return out;
  }
  std::size_t entries_in_install() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(install_.path()), {}));
  }

  TempDir root_, install_;
  ScopedEnv trust_{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
  TestWebServer server_{
      {root_.path(), true, {"--cut", "/files/new/dir/cut.bin", "--cut", "/cut/manifest.json"}}};
  StatusHandle status_ = std::make_shared<LaunchStatus>();
  test::RecordingUi recorder_{status_};
};

TEST_F(BackupUpdate, DownloadsOnlyFilesWhoseDigestDiffers) {
  write_file(install_ / "same.dll", "same");
  write_file(install_ / "changed.dll", "old");
  write_file(install_ / "upper.txt", "upper");
  publish({{"same.dll", "same"},
           {"changed.dll", "new"},
           {"sub\\deep\\c.txt", "c"},
           {"upper.txt", "upper",
            " " +
                [] {
                  std::string d = sha256_hex("upper");
                  for (char& ch : d)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  return d;
                }() +
                " "},
           {"with space.txt", "s"}},
          "//");
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, UpdateOutcome::updated(3));
  EXPECT_THAT(file_requests(), ElementsAre("GET /files/changed.dll", "GET /files/sub/deep/c.txt",
                                           "GET /files/with%20space.txt"));
  EXPECT_EQ(read_file(install_ / "changed.dll"), "new");
  EXPECT_EQ(read_file(install_ / "sub" / "deep" / "c.txt"), "c");
  EXPECT_EQ(read_file(install_ / "with space.txt"), "s");
  const auto lines = recorder_.shots();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].title, "Downloading updates (1 of 3)...");
  EXPECT_EQ(lines[0].detail, "changed.dll");
  EXPECT_EQ(lines[0].progress, 0.0f);
  EXPECT_EQ(lines[1].title, "Downloading updates (2 of 3)...");
  EXPECT_EQ(lines[1].detail, "sub\\deep\\c.txt");
  EXPECT_FLOAT_EQ(*lines[2].progress, 2.0f / 3.0f);
  EXPECT_EQ(lines[2].phase, LaunchPhase::Busy);

  // Now everything is current: only the manifest is fetched, nothing is shown.
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, UpdateOutcome::up_to_date());
  EXPECT_TRUE(file_requests().empty());
  EXPECT_EQ(recorder_.shots().size(), 3u);
}

TEST_F(BackupUpdate, EmptyListIsUpToDateWithoutAStatusLine) {
  publish({});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, UpdateOutcome::up_to_date());
  EXPECT_TRUE(recorder_.shots().empty());
}

TEST_F(BackupUpdate, RefusesBadManifestsBeforeFetchingAnyFile) {
  const std::string good = R"({"path":"good.txt","sha256":"00","size":1})";
  const std::string head =
      R"({"version":"1","base_url":")" + server_.url("/files") + R"(","files":[)";
  struct Case {
    std::string json, message;
  };
  const Case cases[] = {
      {head + good + R"(,{"path":"../evil.txt","sha256":"00","size":1}]})",
       "Invalid backup update manifest JSON: the file path \"../evil.txt\" leaves the installation "
       "directory"},
      {head + good + R"(,{"path":"/etc/evil","sha256":"00","size":1}]})",
       "Invalid backup update manifest JSON: the file path \"/etc/evil\" is absolute"},
      {head + good + R"(,{"path":"C:\\evil","sha256":"00","size":1}]})",
       "Invalid backup update manifest JSON: the file path \"C:\\evil\" names a drive"},
      {head + good + R"(],"files":[]})",
       "Invalid backup update manifest JSON: Failed to read JSON: member \"files\" is given twice "
       "in the manifest"},
      {head + good + R"(,{"path":"x","sha256":"00"}]})",
       "Invalid backup update manifest JSON: Failed to read JSON: member \"size\" is missing in "
       "files[1]"},
  };
  write_file(root_ / "files" / "good.txt", "g");
  for (const Case& c : cases) {
    publish_text(c.json);
    auto r = run();
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message);
    EXPECT_TRUE(file_requests().empty()) << c.json;
  }
  EXPECT_EQ(entries_in_install(), 0u);
  EXPECT_FALSE(std::filesystem::exists(install_.path().parent_path() / "evil.txt"));
}

TEST_F(BackupUpdate, StopsAtTheFirstFailedFile) {
  publish({{"first.txt", "1"}, {"bad.txt", "served", sha256_hex("expected")}, {"never.txt", "n"}});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Checksum mismatch for bad.txt");
  EXPECT_EQ(read_file(install_ / "first.txt"), "1");  // written before the failure: stays
  EXPECT_FALSE(std::filesystem::exists(install_ / "bad.txt"));
  EXPECT_THAT(file_requests(), ElementsAre("GET /files/first.txt", "GET /files/bad.txt"));
  EXPECT_EQ(entries_in_install(), 1u);  // no temporary file left behind

  publish({{"gone.txt", "g"}});
  std::filesystem::remove(root_ / "files" / "gone.txt");
  r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed downloading gone.txt: "));
  EXPECT_THAT(r.error(), HasSubstr("404"));
}

TEST_F(BackupUpdate, AFailedDownloadLeavesNothingBehind) {
  // Into directories that do not exist yet: neither a temporary file nor the directories made
  // for it stay when the body breaks off or does not match.
  struct Case {
    Entry entry;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {{"new\\dir\\cut.bin", std::string(100000, 'c')}, "Read error for new\\dir\\cut.bin: "},
      {{"new/dir/bad.bin", "served", sha256_hex("expected")},
       "Checksum mismatch for new/dir/bad.bin"},
  };
  for (const Case& c : cases) {
    publish({c.entry});
    auto r = run();
    ASSERT_FALSE(r) << c.entry.path;
    EXPECT_THAT(r.error(), StartsWith(c.message));
    EXPECT_EQ(entries_in_install(), 0u) << c.entry.path;
  }
}

TEST_F(BackupUpdate, ReportsAnUnreachableServer) {
  auto r =
      run(source_for("https://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/m.json"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Backup HTTPS update unavailable: "));
  r = run(source_for(server_.url("/none.json")));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Backup HTTPS update unavailable: "));
  EXPECT_THAT(r.error(), HasSubstr("404"));
  publish_text("{\"version\":");
  r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Invalid backup update manifest JSON: Failed to read JSON: "));
  // A manifest whose body breaks off is one the JSON reader could not read.
  write_file(root_ / "cut" / "manifest.json",
             R"({"version":"1","base_url":"u","files":[]}                              )");
  r = run(source_for(server_.url("/cut/manifest.json")));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Invalid backup update manifest JSON: Failed to read JSON: "));
}

TEST_F(BackupUpdate, ReplacesARunningClientProgram) {
  const auto exe = install_ / "CorvaneClient.exe";
  std::filesystem::copy_file("/bin/sleep", exe);
  auto child = start_child({exe, {"30"}, install_.path(), false, true, true});
  ASSERT_TRUE(child) << child.error().message;
  const std::string script = "#!/bin/sh\necho new client\n";
  publish({{"CorvaneClient.exe", script}});
  auto r = run();
  end_process(child->pid(), EndMode::Forced);
  (void)child->wait();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(exe), script);
  EXPECT_FALSE(std::filesystem::exists(install_ / "CorvaneClient.old"));
  // still a program: it runs
  EXPECT_EQ(test::run_program({exe.string()}).out, "new client\n");
}

TEST_F(BackupUpdate, MovesAsideWhatCannotBeReplaced) {
  // A directory where a file belongs cannot be replaced by a file, whoever runs the test;
  // it can be moved aside, as a program in use can be elsewhere.
  struct Case {
    std::string name;
    bool first_leftover_removable;
  };
  for (const Case& c : {Case{"empty leftover", true}, Case{"leftover in use", false}}) {
    TempDir install;
    std::filesystem::create_directories(install / "a.dll");
    std::filesystem::create_directories(install / "a.exe");
    if (!c.first_leftover_removable) write_file(install / "a.dll" / "busy", "x");
    write_file(install / "Client.old", "leftover of an earlier run");
    std::filesystem::create_directories(install / "Client.exe");
    publish({{"Client.exe", "client"}, {"a.dll", "dll"}, {"a.exe", "exe"}});
    server_.clear_requests();
    auto r = run_backup_update(*status_, install.path(), recorder_.ui(), source_for());
    EXPECT_EQ(read_file(install / "Client.exe"), "client") << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(install / "Client.old")) << c.name;
    EXPECT_EQ(read_file(install / "a.dll"), "dll") << c.name;
    if (c.first_leftover_removable) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_file(install / "a.exe"), "exe");
      EXPECT_TRUE(std::filesystem::is_directory(install / "a.old"));  // a.exe's directory
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Unable to write " + (install / "a.exe").string());
      EXPECT_TRUE(std::filesystem::exists(install / "a.old" / "busy"));
      EXPECT_TRUE(std::filesystem::is_directory(install / "a.exe"));
    }
  }
}

}  // namespace
}  // namespace corvane
