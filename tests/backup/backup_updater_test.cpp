/*
 * Runs the backup updater against a local web server and compares the installation directory, the
 * server's request log and the recorded status lines with what each manifest should cause. The
 * first tests cover the parts it is built from: hashing, manifest parsing, path rules and UTC
 * times. The fixture then publishes files and a manifest, and a run fetches the manifest, checks
 * it, downloads what differs and writes it in list order. A derived fixture adds signatures, which
 * must be made after publishing because they cover the manifest's exact bytes.
 */
#include "update/backup_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/text.h"
#include "platform/kept_files.h"
#include "platform/process.h"
#include "support/manifest_key.h"
#include "support/recording_ui.h"
#include "support/test_support.h"
#include "support/web_server.h"
#include "update/background_sha256.h"
#include "update/manifest_signature.h"
#include "update/sha256.h"
#include "update/update_manifest.h"

namespace corvane {
namespace {

// Entries of an installation besides the kept set of what the run replaced.
std::size_t entries_besides_kept(const std::filesystem::path& install) {
  // Counts the top level only: a subdirectory is one entry whatever it holds, and a temporary file
  // left beside the real ones would be counted too. That makes 0 a proof that a failed run left
  // nothing.
  return static_cast<std::size_t>(
      std::count_if(std::filesystem::directory_iterator(install), {},
                    [](const auto& entry) { return entry.path().filename() != ".previous"; }));
}

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::TestKey;
using test::TestCa;
using test::TestWebServer;
using test::write_file;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

TEST(Sha256, MatchesKnownDigestsAndComparesLoosely) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  TempDir dir;
  write_file(dir / "f", std::string(100000, 'a'));
  // The second argument is the size of the read buffer. 100000 is 14285 times 7 plus 5, so the
  // last read is a short one and must add just its 5 bytes.
  EXPECT_EQ(sha256_file_hex(dir / "f", 7), sha256_hex(std::string(100000, 'a')));
  EXPECT_FALSE(sha256_file_hex(dir / "missing"));
  EXPECT_FALSE(sha256_file_hex(dir.path()));  // a directory cannot be read
  // Case and surrounding white space do not matter, but the length does: "abc" is no match for
  // "abc0" although it is its beginning.
  EXPECT_TRUE(digest_matches("abc0", " ABC0\n"));
  EXPECT_FALSE(digest_matches("abc0", "abc"));
}

// Hashed on a thread of its own past the inline part: the same digest, whatever the pieces.
TEST(Sha256, BackgroundHashingGivesTheSameDigest) {
  // 3158073 bytes: beyond each inline limit below except the last, and not a multiple of any piece
  // size, so the last piece is always short.
  std::string data(3 * (1 << 20) + 12345, '\0');
  // Without i / 7 the bytes would repeat every 256. Pieces of 16384 bytes would then be identical,
  // and hashing them in the wrong order would go unnoticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  struct Case {
    std::size_t inline_bytes, piece;
  };
  // The inline limits cover hashing wholly on the background thread (0), a limit met exactly by
  // the first piece (1000), one that falls inside the first piece (1500), one met after eight
  // pieces (1 << 20), and one never reached, so that no thread is needed (1 << 30).
  for (const Case c : {Case{0, 1000}, Case{1000, 1000}, Case{1500, 16384}, Case{1 << 20, 131072},
                       Case{std::size_t{1} << 30, 65536}}) {
    BackgroundSha256 sha(c.inline_bytes);
    for (std::size_t at = 0; at < data.size(); at += c.piece) {
      // std::min shortens the last piece: with pieces of 1000 bytes it has 73.
      sha.update(std::span<const char>(data).subspan(at, std::min(c.piece, data.size() - at)));
    }
    EXPECT_EQ(sha.hex_digest(), sha256_hex(data)) << c.inline_bytes << " " << c.piece;
  }
  // Pieces said to be in a file are read back from there; pieces that are not (a write that
  // failed) come between them, in their order.
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{131072}}) {
    std::string file;  // what the reader's file holds: every piece but each fifth one
    BackgroundSha256 sha(1000);
    int reads = 0;
    // Stands in for reading the download's file. It gives no more than the file holds beyond the
    // offset, so a request that reaches too far comes back short.
    sha.read_back_with([&](std::span<char> out, std::uint64_t offset) -> Result<std::size_t> {
      ++reads;
      const std::size_t n = std::min(out.size(), file.size() - static_cast<std::size_t>(offset));
      file.copy(out.data(), n, static_cast<std::size_t>(offset));
      return n;
    });
    for (std::size_t at = 0, i = 0; at < data.size(); at += piece, ++i) {
      const auto bytes = std::span<const char>(data).subspan(at, std::min(piece, data.size() - at));
      // Pieces 4, 9, 14 and so on are handed over as bytes alone and never reach the file. From
      // then on file offsets lag behind positions in the data: with pieces of 1000 bytes, piece 5
      // starts at 5000 in the data but at 4000 in the file.
      if (i % 5 == 4) {
        sha.update(bytes);
      } else {
        // Taken before the append, because the piece begins where the file ended until now.
        const std::uint64_t offset = file.size();
        file.append(bytes.data(), bytes.size());
        sha.update(bytes, offset);
      }
    }
    EXPECT_EQ(sha.hex_digest(), sha256_hex(data)) << piece;
    EXPECT_FALSE(sha.read_failed());
    // The digest would also be right if the bytes had been kept in memory, so this makes sure that
    // the reader was really used.
    EXPECT_GT(reads, 0);
  }
  // An inline limit of 0 sends the bytes past the inline part, so they have to be read back.
  BackgroundSha256 unreadable(0);
  unreadable.read_back_with(
      [](std::span<char>, std::uint64_t) -> Result<std::size_t> { return fail("gone"); });
  unreadable.update(std::span<const char>(data).subspan(0, 5000), 0);
  (void)unreadable.hex_digest();
  // A failed read does not show in the digest's type, so whoever uses a digest made by reading
  // back has to ask read_failed() as well. The digest is asked for first, which brings the hashing
  // to its end.
  EXPECT_TRUE(unreadable.read_failed());
  BackgroundSha256 nothing(0);
  EXPECT_EQ(nothing.hex_digest(), sha256_hex(""));
}

TEST(UpdateManifest, AcceptsOnlyTheManifestShape) {
  // A well-formed entry, used where the fault under test lies elsewhere in the manifest.
  const std::string file = R"({"path":"a","sha256":"00","size":1})";
  struct Case {
    std::string json;
    std::string error;  // empty: valid
  };
  // The first case shows that unknown members are passed over with all they contain: the "files"
  // inside "extra" is not a second "files" of the manifest. The second shows that the order of
  // members is free. In the errors, files[1] means the second entry, since counting starts at 0.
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
      // Compared in full: the message has to name the member, the place and the kind of value
      // found, as it ends up in front of whoever wrote the manifest.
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
  // For text that is not JSON the parser's own complaint is passed on, but without a bracketed tag
  // in front of it.
  EXPECT_THAT(broken.error(), HasSubstr("parse error"));
  EXPECT_THAT(broken.error(), Not(StartsWith("[")));
}

TEST(UpdateManifest, PathRuleAndUrlRule) {
  // Both separators count on every platform, and so does a drive letter, even without a separator
  // after it ("C:x"). A ".." is refused wherever it stands: "a\..\b" would stay inside the
  // installation, but it is refused without being worked out.
  for (const char* bad : {"/etc/x", "\\x", "\\\\server\\share\\x", "C:x", "c:\\x", "..", "../x",
                          "a/../../x", "a\\..\\b", ""}) {
    EXPECT_NE(path_escape_reason(bad), "") << bad;
  }
  // Only a component that is exactly ".." is refused. Names that merely contain dots, such as
  // "..a" or "...", and the harmless "./a" pass.
  for (const char* good : {"a", "a/b.dll", "a\\b\\c.exe", "..a", "a..", "a/.../b", "./a"}) {
    EXPECT_EQ(path_escape_reason(good), "") << good;
  }
  // Slashes at the joint are reduced to one and "\" becomes "/". The space stays as it is here; it
  // is sent as %20 in the request, as DownloadsOnlyFilesWhoseDigestDiffers shows.
  EXPECT_EQ(manifest_file_url("https://h/files//", "/a\\b c.txt"), "https://h/files/a/b c.txt");
  EXPECT_EQ(manifest_file_url("https://h", "a"), "https://h/a");
}

// An installation directory and a download server whose manifest the test writes.
class BackupUpdate : public ::testing::Test {
 protected:
  // One file to publish. Giving a digest that is not the content's makes the server appear to send
  // the wrong file.
  struct Entry {
    std::string path;         // as in the manifest
    std::string content;      // served under files/ with the path's "\" made "/"
    std::string digest = {};  // default: the content's digest
  };

  // `extra` is put among the manifest's members as it stands (",\"expires\":...").
  void publish(const std::vector<Entry>& entries, std::string base_suffix = "/",
               const std::string& extra = "") {
    std::string files;
    for (const Entry& e : entries) {
      // A path such as "sub\deep\c.txt" is stored on the server as "sub/deep/c.txt" but stays as
      // given in the manifest, where the "\" is doubled for JSON.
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
    // The version is always "7" and is written as "version":"7" without spaces; publish_signed
    // looks for just this text. The base URL uses files_from_, so a test that wants another server
    // must set that before publishing.
    publish_text("{\"version\":\"7\",\"base_url\":\"" + files_from_->url("/files") + base_suffix +
                 "\",\"files\":[" + files + "]" + extra + "}");
  }
  void publish_text(const std::string& json) {
    write_file(root_ / "download" / "updates" / "manifest.json", json);
  }
  // An unsigned manifest at `url` (the default: the published one).
  BackupSource source_for(std::string url = {}) const {
    BackupSource source;
    source.manifest_url = url.empty() ? server_.url("/download/updates/manifest.json") : url;
    // With no key in the list the updater neither fetches a signature nor looks at the expiry or
    // the age of the manifest. Tests that want these checks use signed_source.
    source.manifest_public_keys.clear();
    return source;
  }
  BackupResult<UpdateOutcome> run() { return run(source_for()); }
  BackupResult<UpdateOutcome> run(const BackupSource& source) {
    // Cleared at the start of the run, so the requests read afterwards belong to this run alone.
    // Tests that call run_backup_update directly and read the log have to clear it themselves.
    server_.clear_requests();
    return run_backup_update(*status_, install_.path(), recorder_.ui(), source);
  }
  std::vector<std::string> file_requests() const {
    std::vector<std::string> out;
    for (const std::string& r : server_.requests()) {
      // Leaves out the manifest but not its signature: in a signed run the ".sig" request appears
      // in this list.
      if (r != "GET /download/updates/manifest.json") out.push_back(r);
    }
    return out;
  }
  std::size_t entries_in_install() const { return entries_besides_kept(install_.path()); }

  TempDir root_, install_;
  // Makes the https client trust the tests' own certificate authority. It is declared before the
  // server and is therefore in place before any connection is made.
  ScopedEnv trust_{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
  // The second value asks for https. The options make single paths misbehave: the "--cut" ones
  // break off in mid-body, the "--endless" one never ends, and the "--slow" one pauses. Other
  // paths are served from root_ as they are.
  TestWebServer server_{{root_.path(),
                         true,
                         {"--cut", "/files/new/dir/cut.bin", "--cut", "/cut/manifest.json",
                          "--endless", "/files/endless.bin", "--slow", "/files/slow.bin=60"}}};
  const TestWebServer* files_from_ = &server_;  // the server in the manifest's base URL
  // Shared with the recorder, which takes its shots of the status the updater writes to.
  StatusHandle status_ = std::make_shared<LaunchStatus>();
  test::RecordingUi recorder_{status_};
};

TEST_F(BackupUpdate, DownloadsOnlyFilesWhoseDigestDiffers) {
  write_file(install_ / "same.dll", "same");
  write_file(install_ / "changed.dll", "old");
  write_file(install_ / "upper.txt", "upper");
  // Of the five entries "same.dll" and "upper.txt" are current, which leaves three to download.
  // The base URL ends in "//" to show that extra slashes do no harm.
  publish({{"same.dll", "same"},
           {"changed.dll", "new"},
           {"sub\\deep\\c.txt", "c"},
           {"upper.txt", "upper",
            " " +
                [] {
                  // The right digest, in capitals and with a space on either side, as some tools
                  // write it. The file must still count as current and not be fetched.
                  std::string d = sha256_hex("upper");
                  for (char& ch : d)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  return d;
                }() +
                " "},
           {"with space.txt", "s"}},
          "//");
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, UpdateOutcome::updated(3));
  // The order of requests is left open because small files are fetched ahead on several
  // connections. The order of the status lines below is fixed.
  EXPECT_THAT(file_requests(),
              UnorderedElementsAre("GET /files/changed.dll", "GET /files/sub/deep/c.txt",
                                   "GET /files/with%20space.txt"));
  EXPECT_EQ(read_file(install_ / "changed.dll"), "new");
  EXPECT_EQ(read_file(install_ / "sub" / "deep" / "c.txt"), "c");
  EXPECT_EQ(read_file(install_ / "with space.txt"), "s");
  const auto lines = recorder_.shots();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].title, "Downloading updates (1 of 3)...");
  EXPECT_EQ(lines[0].detail, "changed.dll");
  // Progress counts the files finished before the one being shown: 0, then 1/3, then 2/3. It does
  // not reach 1 while a file is still on its way.
  EXPECT_EQ(lines[0].progress, 0.0f);
  EXPECT_EQ(lines[1].title, "Downloading updates (2 of 3)...");
  EXPECT_EQ(lines[1].detail, "sub\\deep\\c.txt");
  EXPECT_FLOAT_EQ(*lines[2].progress, 2.0f / 3.0f);
  EXPECT_EQ(lines[2].phase, LaunchPhase::Busy);

  // Now everything is current: only the manifest is fetched, nothing is shown.
  auto again = run();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, UpdateOutcome::up_to_date());
  EXPECT_TRUE(file_requests().empty());
  // Still the three lines of the first run: a run that finds nothing to do shows nothing.
  EXPECT_EQ(recorder_.shots().size(), 3u);
}

// A new file takes its name at once, a program file with execute permission; a file already
// there is replaced and keeps its permissions.
TEST_F(BackupUpdate, NewFilesAndReplacedFilesGetTheirPermissions) {
  using fs_perms = std::filesystem::perms;
  write_file(install_ / "old.exe", "old");
  // Read and write only, although the name ends in ".exe". A replaced file keeps what it had, so
  // the new one must not gain execute permission from its name.
  std::filesystem::permissions(install_ / "old.exe", fs_perms::owner_read | fs_perms::owner_write);
  publish({{"new.exe", "program"}, {"new.txt", "text"}, {"old.exe", "replaced"}});
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, UpdateOutcome::updated(3));
  const auto perms_of = [&](const char* name) {
    return std::filesystem::status(install_ / name).permissions();
  };
  EXPECT_NE(perms_of("new.exe") & fs_perms::owner_exec, fs_perms::none);
  EXPECT_EQ(perms_of("new.txt") & fs_perms::owner_exec, fs_perms::none);
  EXPECT_EQ(perms_of("old.exe"), fs_perms::owner_read | fs_perms::owner_write);
  EXPECT_EQ(read_file(install_ / "old.exe"), "replaced");
  // Three files and no temporary one.
  EXPECT_EQ(entries_in_install(), 3u);
}

// What the run replaced (held in memory or written as it arrived) stays kept until the launcher
// gives it up or puts it back.
TEST_F(BackupUpdate, KeepsWhatItReplacesForARestore) {
  write_file(install_ / "small.dll", "old small");
  write_file(install_ / "big.bin", "old big");
  // The small file is held in memory before it is written, the one of 300000 bytes goes to disk as
  // it arrives, and the third has no predecessor. A restore has to undo all three kinds.
  publish({{"small.dll", "new small"}, {"big.bin", std::string(300000, 'b')}, {"added.txt", "a"}});
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, UpdateOutcome::updated(3));
  EXPECT_EQ(read_file(install_ / "big.bin"), std::string(300000, 'b'));
  // Puts the two old files back and removes "added.txt", which did not exist before the run. The
  // kept set is used up by this, so ".previous" goes as well.
  ASSERT_TRUE(restore_kept_files(install_.path()));
  EXPECT_EQ(read_file(install_ / "small.dll"), "old small");
  EXPECT_EQ(read_file(install_ / "big.bin"), "old big");
  EXPECT_FALSE(std::filesystem::exists(install_ / "added.txt"));
  EXPECT_FALSE(std::filesystem::exists(install_ / ".previous"));
}

TEST_F(BackupUpdate, EmptyListIsUpToDateWithoutAStatusLine) {
  publish({});
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, UpdateOutcome::up_to_date());
  EXPECT_TRUE(recorder_.shots().empty());
}

TEST_F(BackupUpdate, RefusesBadManifestsBeforeFetchingAnyFile) {
  // Stands first in most of the manifests below and is really on the server, so an updater that
  // checked entries one by one while downloading would be caught fetching it.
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
      // A NUL would end the name early: "a%00b" fetched, "a" written.
      {head + good + R"(,{"path":"a\u0000b","sha256":"00","size":1}]})",
       "Invalid backup update manifest JSON: the file path \"a\\u0000b\" contains a control "
       "character"},
      {head + good + R"(,{"path":"dir/a\tb\u007f","sha256":"00","size":1}]})",
       "Invalid backup update manifest JSON: the file path \"dir/a\\u0009b\\u007f\" contains a "
       "control character"},
      {R"({"version":"1","base_url":"http://localhost/files","files":[)" + good + "]}",
       "Invalid backup update manifest JSON: the base URL \"http://localhost/files\" is not an "
       "https address, and files come only over https"},
      {head + good + R"(,{"path":"x","sha256":"00"}]})",
       "Invalid backup update manifest JSON: Failed to read JSON: member \"size\" is missing in "
       "files[1]"},
  };
  write_file(root_ / "files" / "good.txt", "g");
  for (const Case& c : cases) {
    publish_text(c.json);
    auto r = run();
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(file_requests().empty()) << c.json;
  }
  // Checked after all cases, on one installation shared by them: none may leave as much as an
  // empty directory.
  EXPECT_EQ(entries_in_install(), 0u);
  // This is where "../evil.txt" would have ended up, outside the directory the line above looks
  // at.
  EXPECT_FALSE(std::filesystem::exists(install_.path().parent_path() / "evil.txt"));
}

TEST_F(BackupUpdate, StopsAtTheFirstFailedFile) {
  // The server sends "served" for bad.txt while the manifest holds the digest of "expected", so
  // the download succeeds and the check fails.
  publish({{"first.txt", "1"}, {"bad.txt", "served", sha256_hex("expected")}, {"never.txt", "n"}});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Checksum mismatch for bad.txt");
  // refused() tells content that must not be used from a server that cannot deliver. A wrong
  // digest sets it; the 404 further down does not.
  EXPECT_TRUE(r.error().refused());  // the server sent what it should not have
  EXPECT_EQ(read_file(install_ / "first.txt"), "1");  // written before the failure: stays
  EXPECT_FALSE(std::filesystem::exists(install_ / "bad.txt"));
  EXPECT_FALSE(std::filesystem::exists(install_ / "never.txt"));  // perhaps fetched, not written
  EXPECT_EQ(entries_in_install(), 1u);  // no temporary file left behind

  publish({{"gone.txt", "g"}});
  // publish() always puts the file on the server, so it is taken away again to get the 404.
  std::filesystem::remove(root_ / "files" / "gone.txt");
  r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("Failed downloading gone.txt: "));
  EXPECT_THAT(r.error().message, HasSubstr("404"));
  EXPECT_FALSE(r.error().refused());
}

// Small files are put in place while the next one is fetched: a file that cannot be written
// still stops the run with its own message, whatever comes after it, and nothing after it is
// written, neither a small file nor a large one written as it arrives.
TEST_F(BackupUpdate, AFileThatCannotBeWrittenStopsTheRunBeforeTheFilesAfterIt) {
  struct Case {
    std::string name;
    Entry next;
  };
  const Case cases[] = {
      {"small file", {"next.txt", "n"}},
      {"small file with a wrong digest", {"next.txt", "served", sha256_hex("expected")}},
      {"large file", {"next.bin", std::string(300000, 'l')}},
  };
  for (const Case& c : cases) {
    TempDir install;
    // The name of the needed directory is taken by a file, so the directory cannot be made. Unlike
    // missing permissions, this also holds for a test run as root.
    write_file(install / "blocked", "a file where a directory belongs");
    // The failing file stands second, so one file before it must be written and two after it must
    // not.
    publish({{"first.txt", "1"}, {"blocked/x.txt", "x"}, c.next, {"last.txt", "z"}});
    auto r = run_backup_update(*status_, install.path(), recorder_.ui(), source_for());
    ASSERT_FALSE(r) << c.name;
    // The message is the same in each case. With the wrong digest, two files are faulty and the
    // later one may already have been fetched when the write fails, but the failure that comes
    // first in the list is the one reported.
    EXPECT_EQ(r.error().message, "Unable to write " + (install / "blocked" / "x.txt").string())
        << c.name;
    EXPECT_EQ(read_file(install / "first.txt"), "1") << c.name;
    EXPECT_FALSE(std::filesystem::exists(install / c.next.path)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(install / "last.txt")) << c.name;
    // The two are "first.txt" and the file "blocked".
    EXPECT_EQ(static_cast<long>(entries_besides_kept(install.path())), 2) << c.name;
  }
}

// Small files are fetched ahead on connections of their own: the first file's answer waits
// until the third has been asked for, which a run fetching one file after another never gets
// to. They are still checked and written in their order: a failure stops the run at its file
// and nothing fetched after it is written.
TEST_F(BackupUpdate, FetchesSmallFilesAheadAndStillWritesThemInOrder) {
  // The answer for a.txt is held back until c.txt has been requested. The last value keeps
  // connections open between requests.
  const TestWebServer gated({root_.path(), true, {"--after", "/files/a.txt=/files/c.txt"}, true});
  // Set before publish(), which writes this server's address into the manifest.
  files_from_ = &gated;
  const BackupSource source = source_for(gated.url("/download/updates/manifest.json"));
  publish({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}});
  auto r = run(source);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, UpdateOutcome::updated(4));
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(read_file(install_ / (std::string(name) + ".txt")), name);
  }
  const auto lines = recorder_.shots();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].title, "Downloading updates (3 of 4)...");
  EXPECT_EQ(lines[2].detail, "c.txt");
  // One connection for the manifest and up to three that fetch ahead.
  EXPECT_LE(gated.connections(), 4u);

  TempDir install;
  // Again a.txt is answered only after c.txt was requested, so c.txt is asked for before b.txt can
  // be refused. It must not be written all the same.
  publish({{"a.txt", "a"}, {"b.txt", "served", sha256_hex("expected")}, {"c.txt", "c"}});
  r = run_backup_update(*status_, install.path(), recorder_.ui(), source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Checksum mismatch for b.txt");
  EXPECT_TRUE(r.error().refused());  // fetched ahead, refused all the same
  EXPECT_EQ(read_file(install / "a.txt"), "a");
  EXPECT_EQ(static_cast<long>(entries_besides_kept(install.path())), 1);
  // The other server ends with this test, so the pointer goes back to the fixture's own.
  files_from_ = &server_;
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
    EXPECT_THAT(r.error().message, StartsWith(c.message));
    // 0 covers the directories as well: "new" was made for the download and has to go with it.
    EXPECT_EQ(entries_in_install(), 0u) << c.entry.path;
  }
}

// Keeps two kinds of failure apart by their beginnings. If the manifest cannot be fetched (no
// server, or a 404), the backup is "unavailable"; if something arrived but cannot be read, the
// manifest is "invalid".
TEST_F(BackupUpdate, ReportsAnUnreachableServer) {
  auto r =
      run(source_for("https://127.0.0.1:" + std::to_string(test::unused_port()) + "/m.json"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("Backup HTTPS update unavailable: "));
  // Nothing was delivered, so there is nothing to refuse.
  EXPECT_FALSE(r.error().refused());
  r = run(source_for(server_.url("/none.json")));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("Backup HTTPS update unavailable: "));
  EXPECT_THAT(r.error().message, HasSubstr("404"));
  publish_text("{\"version\":");
  r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message,
              StartsWith("Invalid backup update manifest JSON: Failed to read JSON: "));
  // A manifest whose body breaks off is one the JSON reader could not read.
  write_file(root_ / "cut" / "manifest.json",
             R"({"version":"1","base_url":"u","files":[]}                              )");
  r = run(source_for(server_.url("/cut/manifest.json")));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message,
              StartsWith("Invalid backup update manifest JSON: Failed to read JSON: "));
}

TEST_F(BackupUpdate, ReplacesARunningClientProgram) {
  const auto exe = install_ / "CorvaneClient.exe";
  // A real program is needed, because Linux does not let anyone write into an executable file
  // while it runs. The update can succeed only by giving the name to a new file.
  std::filesystem::copy_file("/bin/sleep", exe);
  auto child = start_child({exe, {"30"}, install_.path(), false, true, true});
  ASSERT_TRUE(child) << child.error().message;
  const std::string script = "#!/bin/sh\necho new client\n";
  publish({{"CorvaneClient.exe", script}});
  auto r = run();
  // The child is ended and waited for before the first assertion on the result, so a failure does
  // not leave it running.
  end_process(child->pid(), EndMode::Forced);
  (void)child->wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(exe), script);
  // Replacing the name was enough; nothing had to be moved aside to "CorvaneClient.old".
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
    // "a.dll" and "a.exe" would both be moved aside to "a.old". After a.dll that name is taken, so
    // a.exe can follow only if the first leftover can be deleted. An empty directory can; one
    // holding "busy" cannot, and the run ends with a.exe unwritten.
    std::filesystem::create_directories(install / "a.dll");
    std::filesystem::create_directories(install / "a.exe");
    if (!c.first_leftover_removable) write_file(install / "a.dll" / "busy", "x");
    // A leftover file already has the name that "Client.exe" is moved to. It must give way, and
    // "Client.old" is a directory afterwards.
    write_file(install / "Client.old", "leftover of an earlier run");
    std::filesystem::create_directories(install / "Client.exe");
    publish({{"Client.exe", "client"}, {"a.dll", "dll"}, {"a.exe", "exe"}});
    server_.clear_requests();
    auto r = run_backup_update(*status_, install.path(), recorder_.ui(), source_for());
    // Client.exe and a.dll come before a.exe in the list, so both are written whether or not the
    // run fails in the end.
    EXPECT_EQ(read_file(install / "Client.exe"), "client") << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(install / "Client.old")) << c.name;
    EXPECT_EQ(read_file(install / "a.dll"), "dll") << c.name;
    if (c.first_leftover_removable) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_file(install / "a.exe"), "exe");
      EXPECT_TRUE(std::filesystem::is_directory(install / "a.old"));  // a.exe's directory
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Unable to write " + (install / "a.exe").string());
      // The leftover in use is still whole: a failed attempt to delete it must not empty it.
      EXPECT_TRUE(std::filesystem::exists(install / "a.old" / "busy"));
      // And a.exe's directory is still in its place, not half moved.
      EXPECT_TRUE(std::filesystem::is_directory(install / "a.exe"));
    }
  }
}


// The tool is run as built, from the build tree, so it must be built before these tests run.
const std::filesystem::path kSignTool =
    std::filesystem::path(CORVANE_BINARY_DIR) / "tools" / "sign_manifest" / "corvane-sign-manifest";

// Adds a key pair, a second one and ways of signing to the published manifest. The signature lies
// beside the manifest under its name plus ".sig" and covers the file's exact bytes, so any later
// change to the manifest calls for a new signature.
class SignedBackup : public BackupUpdate {
 public:  // the cases of a table reach in through a reference
  std::filesystem::path manifest_file() const {
    return root_ / "download" / "updates" / "manifest.json";
  }
  std::filesystem::path signature_file() const {
    return root_ / "download" / "updates" / "manifest.json.sig";
  }
  BackupSource signed_source(const TestKey& key) const {
    BackupSource source = source_for();
    // A source with a key demands a valid signature and holds the manifest to its expiry and to
    // the highest version taken so far.
    source.manifest_public_keys = {key.public_hex};
    return source;
  }
  // Signs the published manifest with the deployment's tool.
  void sign_with_tool(const TestKey& key) const {
    const auto signed_ =
        test::run_program({kSignTool.string(), key.pem.string(), manifest_file().string()});
    // A failed ASSERT leaves this helper but not the test that called it, which then fails at its
    // own checks for want of a signature.
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
  }
  // Publishes and signs a manifest of this version whose one file a.txt holds `content`.
  void publish_signed(const std::string& version, const std::string& content,
                      const TestKey& key) {
    publish({{"a.txt", content}});
    std::string text = read_file(manifest_file());
    // The text publish() writes. It has to be found, since replace() throws when given the
    // position of a failed find().
    const std::string seven = "\"version\":\"7\"";
    text.replace(text.find(seven), seven.size(), "\"version\":\"" + version + "\"");
    write_file(manifest_file(), text);
    // Signed last, from the same text that was written, so signature and file agree.
    write_file(signature_file(), key.sign(text));
  }
  TestKey key_, other_key_;
};

TEST_F(SignedBackup, ASignedManifestUpdatesAndTheToolTellsItsPublicKey) {
  const auto shown = test::run_program({kSignTool.string(), "--public-key", key_.pem.string()});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // The printed key is the form the launcher's key list takes, followed by one line end.
  EXPECT_EQ(shown.out, key_.public_hex + "\n");

  publish({{"a.txt", "a"}}, "/", R"(,"expires":"2999-12-31T23:59:59Z")");
  sign_with_tool(key_);
  // The bare signature, with no line end or encoding around it.
  EXPECT_EQ(read_file(signature_file()).size(), kEd25519SignatureSize);
  auto r = run(signed_source(key_));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, UpdateOutcome::updated(1));
  EXPECT_EQ(read_file(install_ / "a.txt"), "a");
  // The order matters here: the signature is asked for, and checked, before the first file.
  EXPECT_THAT(server_.requests(),
              ElementsAre("GET /download/updates/manifest.json",
                          "GET /download/updates/manifest.json.sig", "GET /files/a.txt"));
}

TEST_F(SignedBackup, RefusesEveryManifestWithoutAValidSignatureAndWritesNothing) {
  const std::string bad_signature =
      "The update manifest's signature is missing or invalid, so no file was downloaded.";
  struct Case {
    std::string name;
    std::string extra;  // manifest members
    // Writes the signature (or not) after the manifest is published.
    std::function<void(SignedBackup&)> sign;
    // Together with the cases' names this shows three outcomes: any fault in the signature gives
    // one message, and an expiry that is past or unreadable gives its own.
    std::string message;
  };
  // Turns a function that makes signature bytes into a step that writes them. The bytes are made
  // when the case runs, after its manifest was published.
  auto write_sig = [](std::function<std::string(SignedBackup&)> make) {
    return [make](SignedBackup& t) { write_file(t.signature_file(), make(t)); };
  };
  auto good = [](SignedBackup& t) { return t.key_.sign(read_file(t.manifest_file())); };
  // The three expiry cases are signed correctly, so the expiry alone stops them. 30 February has
  // the right shape but is no day, and 20270131 is a number where text belongs; neither may pass
  // for a manifest without an expiry.
  const Case cases[] = {
      {"no signature", "", [](SignedBackup&) {}, bad_signature},
      {"signature of other bytes", "", write_sig([](SignedBackup& t) { return t.key_.sign("{}"); }),
       bad_signature},
      {"signature by another key", "",
       write_sig([](SignedBackup& t) { return t.other_key_.sign(read_file(t.manifest_file())); }),
       bad_signature},
      {"truncated signature", "",
       write_sig([good](SignedBackup& t) { return good(t).substr(0, kEd25519SignatureSize - 1); }),
       bad_signature},
      {"oversized signature", "",
       write_sig([good](SignedBackup& t) { return good(t) + std::string(16384, 'x'); }),
       bad_signature},
      {"signature followed by a line end", "",
       write_sig([good](SignedBackup& t) { return good(t) + "\n"; }), bad_signature},
      {"manifest changed by one byte after signing", "",
       [good](SignedBackup& t) {
         write_file(t.signature_file(), good(t));
         std::string text = read_file(t.manifest_file());
         // The first "7" in quotes is the version, and +1 steps over the quote to the digit. The
         // manifest stays well-formed JSON of the same length, so only the signature can give the
         // change away.
         text[text.find("\"7\"") + 1] = '8';
         write_file(t.manifest_file(), text);
       },
       bad_signature},
      {"expired", R"(,"expires":"2020-01-31T00:00:00Z")", write_sig(good),
       "The update manifest has expired, so no file was downloaded."},
      {"expiry that is no time", R"(,"expires":"2027-02-30T00:00:00Z")", write_sig(good),
       "The update manifest's expiry time is not valid, so no file was downloaded."},
      {"expiry that is no text", R"(,"expires":20270131)", write_sig(good),
       "The update manifest's expiry time is not valid, so no file was downloaded."},
  };
  for (const Case& c : cases) {
    // The signature of the case before would otherwise still be there, and the case without one
    // would find it.
    std::filesystem::remove(signature_file());
    publish({{"a.txt", "a"}}, "/", c.extra);
    c.sign(*this);
    auto r = run(signed_source(key_));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_TRUE(r.error().refused()) << c.name;
    // At most one request besides the manifest's, and it must be the one for the signature.
    EXPECT_TRUE(file_requests().size() <= 1 &&
                (file_requests().empty() || file_requests()[0].ends_with(".sig")))
        << c.name;
    EXPECT_EQ(entries_in_install(), 0u) << c.name;
    // A refused manifest shows no status line either.
    EXPECT_TRUE(recorder_.lines().empty()) << c.name;
  }
}

// A manifest signed long ago, served again, must not take the installation back: the highest
// version taken is remembered, a lower one is refused before any file is fetched.
TEST_F(SignedBackup, AnOlderManifestIsRefusedAndNothingIsWritten) {
  const BackupSource source = signed_source(key_);
  publish_signed("3.0", "three", key_);
  auto r = run(source);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(install_ / "a.txt"), "three");

  publish_signed("2.0", "two", key_);
  r = run(source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "The update manifest is older than the installed one, so no file was downloaded.");
  EXPECT_TRUE(r.error().refused());
  EXPECT_EQ(read_file(install_ / "a.txt"), "three");
  // The older manifest carries a valid signature, so it gets as far as the version check; no file
  // request follows.
  EXPECT_THAT(file_requests(), ElementsAre("GET /download/updates/manifest.json.sig"));
  EXPECT_TRUE(recorder_.lines().size() == 1) << "only the first run's download was shown";

  // The same version is fine, and a higher one raises the mark even when it brings nothing.
  publish_signed("3", "three", key_);
  // "3" and "3.0" are the same version: a part that is missing counts as 0.
  r = run(source);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, UpdateOutcome::up_to_date());
  publish_signed("3.0.1", "three", key_);
  // 3.0.1 changes no file, yet it is remembered. That is why 3.0, accepted at first, is refused
  // two lines down.
  ASSERT_TRUE(run(source));
  publish_signed("3.0", "three", key_);
  EXPECT_FALSE(run(source));

  // A build that takes manifests unsigned holds them to nothing.
  publish_signed("2.0", "two", key_);
  r = run(source_for());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(install_ / "a.txt"), "two");
}

// While a deployment moves to a new key the launcher knows both, and takes a manifest signed
// by either; still not one by a third.
TEST_F(SignedBackup, AManifestSignedByEitherOfTwoKeysIsTaken) {
  const TestKey third;
  BackupSource source = signed_source(key_);
  // The key that signs the first manifest stands second in the list, so finding that the first key
  // does not fit must not end the search.
  source.manifest_public_keys = {other_key_.public_hex, key_.public_hex};
  publish_signed("1", "by the second key", key_);
  auto r = run(source);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(install_ / "a.txt"), "by the second key");
  // The versions rise from manifest to manifest, so the rule about older ones cannot be what
  // refuses the third.
  publish_signed("2", "by the first key", other_key_);
  r = run(source);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(install_ / "a.txt"), "by the first key");
  publish_signed("3", "by neither", third);
  r = run(source);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("The update manifest's signature is missing"));
  EXPECT_EQ(read_file(install_ / "a.txt"), "by the first key");
}

// The tool writes the expiry before it signs, so the launcher takes what it wrote; it signs
// nothing the launcher would refuse anyway, and leaves the files alone when it refuses.
TEST_F(SignedBackup, TheToolSetsTheExpiryAndSignsOnlyWhatTheLauncherWouldRead) {
  // Starts with an expiry long past, which the tool has to replace, and with text beyond ASCII,
  // which has to come through its rewriting unchanged.
  publish({{"a.txt", "a"}}, "/", R"(,"expires":"2000-01-01T00:00:00Z","note":"Grüße, 設置")");
  const auto before = std::chrono::system_clock::now();
  auto signed_ = test::run_program(
      {kSignTool.string(), "--expires-in", "7", key_.pem.string(), manifest_file().string()});
  ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
  const std::string text = read_file(manifest_file());
  auto manifest = parse_update_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_TRUE(manifest->expires);
  const auto expires = parse_utc_time(*manifest->expires);
  ASSERT_TRUE(expires) << *manifest->expires;
  const auto week = std::chrono::days(7);
  // The manifest holds whole seconds. Started at 12:00:00.7, the tool may write 12:00:00, which is
  // earlier than the unrounded lower bound.
  EXPECT_GE(*expires, std::chrono::floor<std::chrono::seconds>(before + week));
  EXPECT_LE(*expires, std::chrono::system_clock::now() + week);
  EXPECT_NE(text.find("\"note\": \"Grüße, 設置\""), std::string::npos) << text;
  EXPECT_LT(text.find("\"version\""), text.find("\"files\"")) << "members keep their order";
  auto r = run(signed_source(key_));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(install_ / "a.txt"), "a");

  struct Case {
    std::vector<std::string> args;  // before the key and the manifest
    std::string manifest;
    std::string complaint;
  };
  const std::string good = R"({"version":"1","base_url":"https://h","files":[]})";
  const Case cases[] = {
      {{"--expires-in", "0"}, good, "--expires-in takes a whole number of days"},
      {{"--expires-in", "7d"}, good, "--expires-in takes a whole number of days"},
      {{"--expires-in", "3651"}, good, "--expires-in takes a whole number of days"},
      {{}, R"({"version":"1.0-beta","base_url":"https://h","files":[]})",
       "the version \"1.0-beta\" is not a dotted number"},
      {{}, R"({"version":"1","base_url":"https://h","files":[],"expires":"2027-01-31"})",
       "the expiry \"2027-01-31\" is not a time"},
      {{"--expires-in", "7"}, R"({"version":"1","files":[]})",
       "member \"base_url\" is missing in the manifest"},
  };
  for (const Case& c : cases) {
    // Removed before each case, so that a signature found afterwards could only come from the
    // refused command.
    std::filesystem::remove(signature_file());
    write_file(manifest_file(), c.manifest);
    std::vector<std::string> command = {kSignTool.string()};
    command.insert(command.end(), c.args.begin(), c.args.end());
    command.push_back(key_.pem.string());
    command.push_back(manifest_file().string());
    const auto refused = test::run_program(command);
    EXPECT_EQ(refused.exit_code, 1) << c.manifest;
    EXPECT_THAT(refused.err, HasSubstr(c.complaint));
    // Holds for the last case as well, where a valid --expires-in was given: the manifest is
    // checked before anything is written back.
    EXPECT_EQ(read_file(manifest_file()), c.manifest);
    EXPECT_FALSE(std::filesystem::exists(signature_file())) << c.manifest;
  }
}

TEST_F(SignedBackup, WithoutAKeyNoSignatureIsFetchedAndExpiryMeansNothing) {
  publish({{"a.txt", "a"}}, "/", R"(,"expires":"2020-01-31T00:00:00Z")");
  // Would be refused at once if it were read, so success shows that it was not.
  write_file(signature_file(), "not a signature");
  auto r = run(source_for());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, UpdateOutcome::updated(1));
  EXPECT_THAT(server_.requests(),
              ElementsAre("GET /download/updates/manifest.json", "GET /files/a.txt"));
}

// The manifest, its signature and the files come over a few connections from a server that
// keeps them open (one, and one per connection that fetches small files ahead), and over one
// connection each from one that closes it after every response; with either, every check
// holds and the first failure stops the run.
TEST_F(SignedBackup, FewConnectionsServeTheRunWhereTheServerKeepsThemOpen) {
  // Serves the same directory as server_, so the manifest and the signature written there are
  // found by either server.
  const TestWebServer keeping({root_.path(), true, {"--cut", "/files/new/dir/cut.bin"}, true});
  struct Case {
    const TestWebServer* server;
    bool keeps_open;
  };
  for (const Case& c : {Case{&server_, false}, Case{&keeping, true}}) {
    SCOPED_TRACE(c.keeps_open ? "keeps the connection open" : "closes the connection");
    TempDir install;
    write_file(install / "same.txt", "same");
    files_from_ = c.server;
    BackupSource source = signed_source(key_);
    source.manifest_url = c.server->url("/download/updates/manifest.json");
    // Publishes, signs and runs in the one order that works: the signature needs the finished
    // manifest, and the log is cleared last so that it holds just this run.
    const auto run_signed = [&](const std::vector<Entry>& entries) {
      publish(entries);
      write_file(signature_file(), key_.sign(read_file(manifest_file())));
      c.server->clear_requests();
      return run_backup_update(*status_, install.path(), recorder_.ui(), source);
    };
    // With `ahead` connections fetching small files ahead besides the manifest's. A run that
    // fails may leave a request ahead cut short before the server saw it, and by then may have
    // opened every connection of the pool (three), however few files it had to fetch ahead.
    const auto expect_connections = [&](std::size_t ahead, bool run_failed) {
      if (c.keeps_open) {
        // One connection for the manifest, its signature and what is fetched in turn, plus those
        // that fetch ahead.
        EXPECT_LE(c.server->connections(), 1 + ahead);
      } else if (!run_failed) {
        // A server that closes after each response sees as many connections as requests.
        EXPECT_EQ(c.server->connections(), c.server->requests().size());
      }
    };

    // One small file is fetched on the manifest's connection, as the large one is.
    const std::string large(3 << 20, 'L');  // hashed mostly on the hashing thread
    // same.txt is already in place, so of the two files to download only a.txt is small, and
    // nothing needs fetching ahead.
    auto r = run_signed({{"a.txt", "a"}, {"same.txt", "same"}, {"sub/large.bin", large}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, UpdateOutcome::updated(2));
    EXPECT_EQ(read_file(install / "a.txt"), "a");
    EXPECT_EQ(read_file(install / "sub" / "large.bin"), large);
    // The manifest, its signature, a.txt and sub/large.bin.
    EXPECT_EQ(c.server->requests().size(), 4u);
    expect_connections(0, false);

    r = run_signed({{"b.txt", "b"},
                    {"bad.bin", std::string(2 << 20, 'x'), sha256_hex("other")},
                    {"never.txt", "n"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Checksum mismatch for bad.bin");
    EXPECT_EQ(read_file(install / "b.txt"), "b");
    EXPECT_FALSE(std::filesystem::exists(install / "bad.bin"));
    EXPECT_FALSE(std::filesystem::exists(install / "never.txt"));
    // A superset, because never.txt may have been requested ahead before bad.bin failed. What
    // counts is that it was not written.
    EXPECT_THAT(c.server->requests(), IsSupersetOf({"GET /download/updates/manifest.json",
                                                    "GET /download/updates/manifest.json.sig",
                                                    "GET /files/b.txt", "GET /files/bad.bin"}));
    expect_connections(3, true);

    r = run_signed(
        {{"c.txt", "c"}, {"new/dir/cut.bin", std::string(100000, 'c')}, {"never.txt", "n"}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("Read error for new/dir/cut.bin: "));
    EXPECT_EQ(read_file(install / "c.txt"), "c");
    // The directories made for the broken download went with it.
    EXPECT_FALSE(std::filesystem::exists(install / "new"));
    EXPECT_FALSE(std::filesystem::exists(install / "never.txt"));
    expect_connections(3, true);

    // A signature that does not hold still stops the run before any file. (A request the
    // failed run above cut short may still reach the server's log meanwhile.)
    publish({{"d.txt", "d"}, {"e.txt", "e"}});
    // The signature itself is well made, but by a key the source does not list.
    write_file(signature_file(), other_key_.sign(read_file(manifest_file())));
    c.server->clear_requests();
    r = run_backup_update(*status_, install.path(), recorder_.ui(), source);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("The update manifest's signature is missing or invalid"));
    EXPECT_THAT(c.server->requests(), IsSupersetOf({"GET /download/updates/manifest.json",
                                                    "GET /download/updates/manifest.json.sig"}));
    EXPECT_THAT(c.server->requests(), Not(Contains(AnyOf("GET /files/d.txt", "GET /files/e.txt"))));
  }
  // `keeping` ends with this test, and the fixture's pointer must not outlast it.
  files_from_ = &server_;
}

TEST(UpdateManifest, ReadsUtcTimes) {
  using namespace std::chrono;
  // UTC may be written as "Z" or "+00:00". Fractions of a second are read and dropped:
  // 23:59:59.250 becomes 23:59:59.
  EXPECT_EQ(parse_utc_time("2027-01-31T00:00:00Z"), sys_days(2027y / 1 / 31));
  EXPECT_EQ(parse_utc_time("2024-02-29T23:59:59.250Z"),
            sys_days(2024y / 2 / 29) + hours(23) + minutes(59) + seconds(59));
  EXPECT_EQ(parse_utc_time("2027-01-31T06:07:08+00:00"),
            sys_days(2027y / 1 / 31) + hours(6) + minutes(7) + seconds(8));
  EXPECT_EQ(parse_utc_time("2027-01-31T06:07:08.9+00:00"), parse_utc_time("2027-01-31T06:07:08Z"));
  // A leap day with single-digit minutes and seconds: the written form has to pad them to "05" and
  // "09" so that it can be read back.
  const sys_seconds leap_day = sys_days(2028y / 2 / 29) + hours(23) + minutes(5) + seconds(9);
  EXPECT_EQ(format_utc_time(leap_day), "2028-02-29T23:05:09Z");
  EXPECT_EQ(parse_utc_time(format_utc_time(leap_day)), leap_day);
  // Reading is strict. Another offset, "-00:00", an offset without a colon, a "." without digits,
  // a space for the "T", single-digit months and a sign in place of a digit are refused, and so
  // are dates and times that do not exist, such as 29 February 2023 or 24:00.
  for (const char* bad : {"", "2027-01-31", "2027-01-31T00:00:00", "2027-01-31T00:00:00+01:00",
                          "2027-01-31T00:00:00-00:00", "2027-01-31T00:00:00+0000",
                          "2027-01-31T00:00:00Z+00:00", "2027-01-31T00:00:00.+00:00",
                          "2027-01-31 00:00:00Z", "2027-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2027-01-31T24:00:00Z", "2027-01-31T00:60:00Z", "2027-01-31T00:00:00.Z",
                          "2027-1-31T00:00:00Z", "+027-01-31T00:00:00Z"}) {
    EXPECT_FALSE(parse_utc_time(bad)) << bad;
  }
  auto m = parse_update_manifest(R"({"version":"1","base_url":"u","files":[],"expires":"x"})");
  ASSERT_TRUE(m) << m.error();
  // The parser keeps the expiry as text without judging it. Whether it is a time is decided later,
  // and only for manifests that must be signed.
  EXPECT_EQ(m->expires, "x");
  m = parse_update_manifest(R"({"version":"1","base_url":"u","files":[],"expires":{"a":[1]}})");
  ASSERT_TRUE(m) << m.error();
  // A value that is no text still leaves `expires` set. Were it dropped, the manifest would look
  // like one without an expiry, as in the next check.
  EXPECT_EQ(m->expires, "");
  EXPECT_FALSE(parse_update_manifest(R"({"version":"1","base_url":"u","files":[]})")->expires);
}

TEST_F(BackupUpdate, WhatStartsAsHttpsStaysHttps) {
  TempDir plain_root;
  // Plain http, where nothing should ever arrive.
  TestWebServer plain({plain_root.path(), false, {}});
  const std::string plain_files = plain.url("/files");
  write_file(plain_root / "files" / "r.txt", "r");
  // A manifest the updater would accept, so that following the redirect would succeed and the test
  // would notice.
  write_file(plain_root / "download" / "updates" / "manifest.json",
             R"({"version":"1","base_url":")" + server_.url("/files") + R"(","files":[]})");
  TempDir https_root;
  // An https server that sends two of its paths on to the plain one. The other manifests written
  // below are served directly, so each part tests a single step.
  TestWebServer redirecting(
      {https_root.path(),
       true,
       {"--redirect",
        "/download/updates/manifest.json=" + plain.url("/download/updates/manifest.json"),
        "--redirect", "/files/r.txt=" + plain.url("/files/r.txt")}});
  const std::string r_digest = sha256_hex("r");

  // The manifest is sent to plain http.
  auto r = run(source_for(redirecting.url("/download/updates/manifest.json")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Backup HTTPS update unavailable: The server redirected the request to " +
                           plain.url("/download/updates/manifest.json") + ", which is not https.");
  // A file is sent to plain http.
  write_file(https_root / "m.json", R"({"version":"1","base_url":")" + redirecting.url("/files") +
                                        R"(","files":[{"path":"r.txt","sha256":")" + r_digest +
                                        R"(","size":1}]})");
  // "/m.json" is not redirected: the manifest arrives over https and the file's redirect alone
  // stops the run.
  r = run(source_for(redirecting.url("/m.json")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed downloading r.txt: The server redirected the request to " +
                           plain.url("/files/r.txt") + ", which is not https.");
  // The manifest names plain http for its files.
  write_file(https_root / "plain.json", R"({"version":"1","base_url":")" + plain_files +
                                            R"(","files":[{"path":"r.txt","sha256":")" + r_digest +
                                            R"(","size":1}]})");
  r = run(source_for(redirecting.url("/plain.json")));
  ASSERT_FALSE(r);
  // Refused on reading the manifest, before any file is asked for.
  EXPECT_EQ(r.error().message, "Invalid backup update manifest JSON: the base URL \"" + plain_files +
                           "\" is not an https address, and files come only over https");

  // Covers all three runs: the plain server was not even contacted, so no request gave anything
  // away before it was refused.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(entries_in_install(), 0u);
}

TEST_F(BackupUpdate, BodiesStopAtTheSizeLimitAndBeforeTheDiskFillsUp) {
  write_file(root_ / "files" / "endless.bin", "");  // the route needs no file; the manifest does
  struct Case {
    std::string name;
    std::string path;
    std::size_t served_bytes;  // 0: the endless body
    std::uint64_t max_file_bytes;
    std::optional<std::uint64_t> free_above_reserve;  // none: the real file system
    std::string message;                              // empty: succeeds
  };
  // Has to equal the space the updater leaves free on the disk, 64 MiB. The cases give the space
  // above it.
  const std::uint64_t reserve = std::uint64_t{64} << 20;
  // Both limits are inclusive: 200000 bytes pass with exactly 200000 allowed and free, while
  // 199999 allowed, or 999 free for a body of 1000, is too little. The limit of 2147483647 is set
  // where the disk, not the size, should stop the body.
  const Case cases[] = {
      {"endless body, size limit", "endless.bin", 0, 1 << 20, std::nullopt,
       "Read error for endless.bin: The response is larger than the limit of 1048576 bytes."},
      {"endless body, disk", "endless.bin", 0, 2147483647, 300000,
       "Not enough disk space to update endless.bin."},
      {"announced length beyond the disk", "big.bin", 200000, 2147483647, 100000,
       "Not enough disk space to update big.bin."},
      {"small body beyond the disk", "small.bin", 1000, 2147483647, 999,
       "Not enough disk space to update small.bin."},
      {"announced length beyond the limit", "big.bin", 200000, 199999, std::nullopt,
       "Read error for big.bin: The response is larger than the limit of 199999 bytes."},
      {"fits", "big.bin", 200000, 200000, 200000, ""},
  };
  for (const Case& c : cases) {
    TempDir install;
    const std::string content(c.served_bytes, 'b');
    if (c.served_bytes > 0) write_file(root_ / "files" / c.path, content);
    // The manifest says size 1 for each file, and the case that fits still succeeds: the limits go
    // by the bytes that are announced or arrive, not by this number.
    publish_text(R"({"version":"1","base_url":")" + server_.url("/files") +
                 R"(","files":[{"path":")" + c.path + R"(","sha256":")" + sha256_hex(content) +
                 R"(","size":1}]})");
    BackupSource source = source_for();
    source.max_file_bytes = c.max_file_bytes;
    std::vector<std::filesystem::path> asked;
    if (c.free_above_reserve) {
      source.free_space = [&](const std::filesystem::path& dir) -> std::optional<std::uint64_t> {
        asked.push_back(dir);
        // The answer never shrinks while the body is written, so the updater has to count its own
        // bytes: the endless body must stop although the disk always reports the same space.
        return reserve + *c.free_above_reserve;
      };
    }
    auto r = run_backup_update(*status_, install.path(), recorder_.ui(), source);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(read_file(install / c.path), content);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
      // What had been written of a body that was stopped is gone too.
      EXPECT_EQ(entries_besides_kept(install.path()), 0u) << c.name;
    }
    if (c.free_above_reserve) {
      ASSERT_FALSE(asked.empty()) << c.name;
      // The question has to be put for the file system the files go to, so the installation
      // directory is asked about first.
      EXPECT_EQ(asked.front(), install.path()) << c.name;
    }
  }
}

// With these set, the test program runs one backup and ends: a child for the test below.
const bool kRanAsBackupChild = [] {
  // This runs while the program's globals are being set up, before main and so before GoogleTest
  // looks at any test.
  const char* url = std::getenv("CORVANE_BACKUP_CHILD_MANIFEST");
  const char* install = std::getenv("CORVANE_BACKUP_CHILD_INSTALL");
  // Both variables are needed. In an ordinary run they are absent, the value is false and the
  // tests go ahead.
  if (!url || !install) return false;
  LaunchStatus status;
  BackupSource source;
  source.manifest_url = url;
  source.manifest_public_keys.clear();
  const bool ok = run_backup_update(status, install, Ui{}, source).has_value();
  // Ends the process at once, without destructors or exit handlers, so a child never goes on to
  // run the tests itself.
  std::_Exit(ok ? 0 : 1);
}();

// Whether the process holds a file open inside `dir` (named or not).
bool holds_file_in(std::uint32_t pid, const std::filesystem::path& dir) {
  // Errors are taken as "nothing found", since the process may end or close a file while its list
  // is being read. The caller asks repeatedly, so a miss does no harm.
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
    // Linux gives a path inside the directory even for a file that has no name there, which is how
    // a download in progress is seen. The added "/" keeps "/tmp/ab" from matching "/tmp/a".
    if (!link_ec && target.string().starts_with(dir.string() + "/")) return true;
  }
  return false;
}

TEST_F(BackupUpdate, AKilledDownloadLeavesNothingAndLeftoversGoAtTheNextRun) {
  // slow.bin: half its body, then a minute of nothing; the launcher is killed meanwhile.
  write_file(root_ / "files" / "slow.bin", std::string(200000, 's'));
  publish_text(R"({"version":"1","base_url":")" + server_.url("/files") +
               R"(","files":[{"path":"slow.bin","sha256":"00","size":1}]})");
  // In a process that reaches the tests this is false. Checking it also shows that the child
  // below, if it got this far, would not start children of its own.
  ASSERT_FALSE(kRanAsBackupChild);
  std::optional<ChildProcess> child;
  {
    // The variables exist only inside these braces: the child inherits them when it starts, and
    // later children of this program do not.
    ScopedEnv url("CORVANE_BACKUP_CHILD_MANIFEST", server_.url("/download/updates/manifest.json"));
    ScopedEnv install("CORVANE_BACKUP_CHILD_INSTALL", install_.path().string());
    auto started = start_child({test::self_executable(), {}, {}, false, false, true});
    ASSERT_TRUE(started) << started.error().message;
    child.emplace(std::move(*started));
  }
  // Waits until the child has its file open, so that the kill falls in the middle of the download
  // and not before it.
  const bool writing =
      test::wait_until([&] { return holds_file_in(child->pid(), install_.path()); });
  end_process(child->pid(), EndMode::Forced);
  (void)child->wait();
  // Checked only after the child was ended and waited for, so a failure here leaves no process
  // behind.
  ASSERT_TRUE(writing);
  // The half-written download had no name in the directory, so nothing remained of it when the
  // process died.
  EXPECT_EQ(entries_in_install(), 0u);

  // A staging file left where the file system has no unnamed files goes at the next run once
  // it is old enough that no writer can still hold it.
  const auto stale = install_ / "sub" / ".slow.bin.1-1.corvane-staging";
  const auto fresh = install_ / "sub" / ".slow.bin.2-2.corvane-staging";
  write_file(stale, "left");
  write_file(fresh, "being written");
  // Only the age tells the two leftovers apart. The fresh one may belong to a run that is still
  // writing and has to stay.
  std::filesystem::last_write_time(
      stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(root_ / "files" / "sub" / "ok.bin", "ok");
  // The file goes into "sub", the directory that holds both leftovers, so the run has a reason to
  // look there.
  publish({{"sub/ok.bin", "ok"}});
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST_F(BackupUpdate, AManifestPathOfAnyLengthIsShownBounded) {
  std::string path;
  while (path.size() < 40000) path += "d\xC3\xA9/";  // "dé/", two-byte characters
  // Each round adds four bytes, so the path has 40000 of them plus 5 for the name.
  path += "f.txt";
  publish_text(R"({"version":"1","base_url":")" + server_.url("/files") +
               R"(","files":[{"path":")" + path + R"(","sha256":"00","size":1}]})");
  auto r = run();
  // The run cannot succeed, as no such file is on the server. The status line shown before the
  // download is what is tested.
  ASSERT_FALSE(r);
  const auto lines = recorder_.shots();
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines[0].detail.size(), kShownTextMaxBytes);
  // The three bytes are the ellipsis that marks a shortened text.
  EXPECT_TRUE(lines[0].detail.ends_with("\xE2\x80\xA6"));
  // The cut may fall inside a two-byte letter, in which case the whole letter has to go.
  EXPECT_TRUE(is_valid_utf8(lines[0].detail));
  // Without the ellipsis the rest is the unchanged beginning of the path.
  EXPECT_TRUE(path.starts_with(lines[0].detail.substr(0, lines[0].detail.size() - 3)));
}

}  // namespace
}  // namespace corvane
