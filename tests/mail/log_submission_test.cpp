/*
 * Drives the log submission dialog against SMTP servers on the local machine and checks the
 * received message, the dialog's status and what remains on disk. start_send_logs hands the work
 * to a worker, whose result waits in the dialog's slot until take_send_outcome moves it into the
 * dialog. A failed delivery leaves the archive in kept_bundle, where save_zip finds it; with
 * nothing kept, save_zip bundles afresh. Fixture ties this together with a fixed bundle
 * environment, so the archive's name is known in advance.
 */
#include "support/mail/log_submission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <system_error>

#include "mail/mail_report.h"
#include "mail/smtp_test_server.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::TestSmtpServer;
using test::Received;
using test::read_received;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ui and env.bundle capture this, so a Fixture has to stay where it was built and must outlive a
// worker that uses it.
struct Fixture {
  TempDir root;
  fs::path install = root / "install";
  fs::path temp = root / "temp";
  BundleEnvironment bundle_env;
  SendEnvironment env;
  SupportMail mail;
  // Atomic because the worker thread may increment the counters while the test's thread reads
  // them.
  std::atomic<int> bundles{0};
  std::atomic<int> repaints{0};
  VisibleFlag visible = std::make_shared<WindowVisibility>(true);
  Ui ui{[this] { ++repaints; }, {}};
  // Makes the test certificate authority the one OpenSSL reads, so that the TLS handshake with the
  // test server can succeed. As a member it lasts as long as the fixture.
  ScopedEnv trust{"SSL_CERT_FILE", test::TestCa::shared().ca_file().string()};

  explicit Fixture(std::uint16_t relay_port) {
    fs::create_directories(install);
    fs::create_directories(temp);
    test::write_file(install / "client.log", "client log line\n");
    bundle_env.computer_name = "WS01";
    bundle_env.user_name = "alice";
    bundle_env.temp_dir = temp;
    bundle_env.unix_seconds = 1767225600;
    env.computer_name = "WS01";
    env.user_name = "alice";
    env.helo_name = "ws01.corp.test";
    // Reads bundle_env at the time of the call, so a test can still change the temporary folder
    // after construction. The counter shows whether an operation bundled again or reused an
    // archive.
    env.bundle = [this](const fs::path& dir, std::string_view name, std::string_view email,
                        std::string_view text, bool prefs) {
      ++bundles;
      return bundle_logs(dir, name, email, text, prefs, bundle_env);
    };
    mail = {"support@localhost", "127.0.0.1", relay_port, "demo"};
  }

  SubmitLogsDialog dialog(std::string name, std::string email, std::string description) {
    SubmitLogsDialog d;
    d.open = true;
    d.user_name = std::move(name);
    d.user_email = std::move(email);
    d.description = std::move(description);
    d.include_preferences = false;
    return d;
  }

  // "Send Logs" on a real worker thread, then the frame step until the outcome is taken.
  void send(SubmitLogsDialog& d) {
    start_send_logs(d, install, visible, ui, mail, {}, env);
    // Holds even if the worker has already finished, because sending is cleared only when the
    // outcome is taken.
    EXPECT_TRUE(d.sending);
    // The condition does the work itself: the call that returns true has also consumed the
    // outcome. ASSERT leaves only this helper, so the calling test carries on after a timeout.
    ASSERT_TRUE(test::wait_until([&] { return take_send_outcome(d, mail); },
                                 std::chrono::seconds(60)));
    EXPECT_FALSE(d.sending);
  }

  // Follows from the fixed WS01 and 1767225600 in bundle_env. Every bundle of one fixture
  // therefore has the same path, and checking that path shows whether an archive was left behind.
  fs::path archive() const { return temp / "Corvane_Logs_WS01_1767225600.zip"; }
};

TEST(LogSubmission, MessageArrivesWithHeadersBodyAndTheArchive) {
  TestSmtpServer server(TestSmtpServer::Mode::StartTls);
  Fixture f(server.port());
  auto d = f.dialog(" Alice Smith ", " alice@example.com ", "App crashes\nat start  ");

  // The archive is deleted once the outcome is taken, so look at the worker's result first.
  send_logs(f.install, d.user_name, d.user_email, d.description, false, d.slot, f.visible, f.ui,
            f.mail, f.env);
  // send_logs was called directly on this thread, so the count is final here: one repaint to
  // announce the outcome.
  EXPECT_EQ(f.repaints, 1);
  ASSERT_TRUE(d.slot->outcome.has_value());
  auto* sent = std::get_if<SendSent>(&*d.slot->outcome);
  // The streamed text is evaluated only when the check fails, which is when the variant holds
  // SendFailed and std::get can succeed.
  ASSERT_NE(sent, nullptr) << std::get<SendFailed>(*d.slot->outcome).error;
  EXPECT_EQ(sent->bundle.archive_path, f.archive());
  // Must be read before the outcome is taken, since a successful send then deletes the archive.
  // The bytes are compared with the received attachment below.
  std::string archive_bytes = test::read_file(f.archive());

  ASSERT_EQ(server.messages(), 1);
  EXPECT_EQ(server.envelope(1),
            "from alice@example.com\nto support@localhost\ntls yes\nhelo ws01.corp.test\n");
  Received r = read_received(server.message(1));
  EXPECT_THAT(r.header_names(), ElementsAre("From", "To", "Subject", "Reply-To", "Date",
                                            "Message-ID", "MIME-Version", "Content-Type"));
  EXPECT_EQ(r.header("From"), "Alice Smith <alice@example.com>");
  EXPECT_EQ(r.header("To"), "Corvane Support <support@localhost>");
  EXPECT_EQ(r.header("Subject"), "Corvane Error Logs - WS01 (Alice Smith)");
  EXPECT_EQ(r.header("Reply-To"), "Alice Smith <alice@example.com>");
  EXPECT_EQ(r.header("MIME-Version"), "1.0");
  EXPECT_TRUE(std::regex_match(*r.header("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000)")))
      << *r.header("Date");
  // The part after the @ is the domain of the sender's address, here example.com.
  EXPECT_TRUE(std::regex_match(*r.header("Message-ID"), std::regex("<[0-9a-f]{32}@example\\.com>")))
      << *r.header("Message-ID");
  EXPECT_THAT(r.defects(), ElementsAre());
  EXPECT_THAT(r.with_prefix("type "), ElementsAre("multipart/mixed"));
  EXPECT_THAT(r.with_prefix("part "),
              ElementsAre("text/plain utf-8 7bit",
                          "application/zip None base64 Corvane_Logs_WS01_1767225600.zip attachment"));
  EXPECT_THAT(r.with_prefix("body "),
              ElementsAre("Submitted From: CorvaneLauncher.exe (demo)",
                          "User: Alice Smith <alice@example.com>", "Machine: WS01",
                          "Bundled Files: 1 (Skipped: 0)", "", "Description:", "App crashes",
                          "at start", ""));
  EXPECT_EQ(r.attachment, archive_bytes);

  ASSERT_TRUE(take_send_outcome(d, f.mail));
  EXPECT_EQ(d.status, (DialogStatus{false, "Error logs sent to support@localhost (1 file(s))."}));
  // After a success nothing is kept for saving later, so both the file and kept_bundle are gone.
  EXPECT_FALSE(fs::exists(f.archive()));
  EXPECT_FALSE(d.kept_bundle);
  EXPECT_FALSE(take_send_outcome(d, f.mail));  // taken once
}

TEST(LogSubmission, SenderRules) {
  TestSmtpServer server(TestSmtpServer::Mode::StartTls);
  struct Case {
    std::string name, email, description;
    std::optional<std::string> windows_user;
    std::string from, user_line, subject;
    std::optional<std::string> reply_to;
    std::string description_line;
  };
  // A blank name falls back to the Windows user and then to "user". An email counts as the sender
  // only if it contains an @: "bob" still appears in the body's user line, but the mail goes out
  // from the support address without a Reply-To. A comma in the name forces quotes in the From
  // header, while subject and body show the name as typed.
  std::vector<Case> cases = {
      {"Bob", "", "", "alice", "Bob <support@localhost>", "User: Bob",
       "Corvane Error Logs - WS01 (Bob)", std::nullopt, "(none provided)"},
      {"Bob", " bob ", "", "alice", "Bob <support@localhost>", "User: Bob <bob>",
       "Corvane Error Logs - WS01 (Bob)", std::nullopt, "(none provided)"},
      {"  ", "b@x.org", " \t\n ", "alice", "alice <b@x.org>", "User: alice <b@x.org>",
       "Corvane Error Logs - WS01 (alice)", "alice <b@x.org>", "(none provided)"},
      {"", "", "It broke", std::nullopt, "user <support@localhost>", "User: user",
       "Corvane Error Logs - WS01 (user)", std::nullopt, "It broke"},
      {"\xC3\x89lise", "", "\xC3\x87" "a plante", "alice", "\xC3\x89lise <support@localhost>",
       "User: \xC3\x89lise", "Corvane Error Logs - WS01 (\xC3\x89lise)", std::nullopt,
       "\xC3\x87" "a plante"},
      {"Smith, John", "", "x", "alice", "\"Smith, John\" <support@localhost>",
       "User: Smith, John", "Corvane Error Logs - WS01 (Smith, John)", std::nullopt, "x"},
  };
  // One server serves all cases, so its message count keeps growing and n picks the message of the
  // current case.
  int n = 0;
  for (const auto& c : cases) {
    Fixture f(server.port());
    f.env.user_name = c.windows_user;
    auto d = f.dialog(c.name, c.email, c.description);
    f.send(d);
    ASSERT_EQ(d.status->is_error, false) << d.status->text;
    ASSERT_EQ(server.messages(), ++n);
    Received r = read_received(server.message(n));
    EXPECT_EQ(r.header("From"), c.from);
    EXPECT_EQ(r.header("Reply-To"), c.reply_to);
    EXPECT_EQ(r.header("Subject"), c.subject);
    auto body = r.with_prefix("body ");
    // The first line of the description is the seventh body line, index 6, after the origin, user,
    // machine and file count lines, an empty line and the "Description:" heading.
    ASSERT_GE(body.size(), 7u);
    EXPECT_EQ(body[1], c.user_line);
    EXPECT_EQ(body[6], c.description_line);
    std::string from_address = c.email.find('@') != std::string::npos ? "b@x.org" : "support@localhost";
    EXPECT_THAT(server.envelope(n), StartsWith("from " + from_address + "\nto support@localhost\n"));
  }
}

TEST(LogSubmission, FailuresKeepTheArchiveForSaveZip) {
  TestSmtpServer plain(TestSmtpServer::Mode::Plain);
  TestSmtpServer refusing(TestSmtpServer::Mode::Refuse);
  TestSmtpServer good(TestSmtpServer::Mode::StartTls);
  std::uint16_t closed = test::closed_port();
  struct Case {
    std::uint16_t port;
    std::string email;
    std::string error_start;
    std::string name = "Alice";
  };
  // Builds the common start of a delivery error. The rest differs by cause, so rows add more only
  // where the server's reply is known.
  auto relay = [](std::uint16_t port) {
    return "Send failed: Failed to deliver email through 127.0.0.1:" + std::to_string(port) + ": ";
  };
  // The first three rows fail at the relay, the last two on the sender address although the server
  // would accept mail. All five must end in the same state: an error that points to "Save ZIP..."
  // and an archive still on disk.
  for (const auto& c : std::vector<Case>{
           {plain.port(), "", relay(plain.port())},
           {refusing.port(), "",
            relay(refusing.port()) + "MAIL failed: 530 5.7.0 Authentication required. Use"},
           {closed, "", relay(closed)},
           {good.port(), "bob@", "Send failed: Invalid sender address: Alice <bob@>."},
           // The parser would stop at ";" and hand back the mailbox "Eve", no domain.
           {good.port(), "",
            "Send failed: Invalid sender address: Eve;Mallory <support@localhost>.", "Eve;Mallory"},
       }) {
    Fixture f(c.port);
    auto d = f.dialog(c.name, c.email, "");
    f.send(d);
    ASSERT_TRUE(d.status);
    EXPECT_TRUE(d.status->is_error);
    EXPECT_THAT(d.status->text, StartsWith(c.error_start));
    EXPECT_TRUE(d.status->text.ends_with(". Use 'Save ZIP...' to save locally.")) << d.status->text;
    ASSERT_EQ(d.kept_bundle, f.archive());
    EXPECT_TRUE(fs::exists(f.archive()));

    // "Save ZIP..." saves exactly the kept archive, without bundling again, and keeps it.
    std::string kept_bytes = test::read_file(f.archive());
    std::string proposed;
    save_zip(d, f.install, [&](const std::string& name) {
      proposed = name;
      return std::optional<fs::path>(f.root / "saved.zip");
    }, f.env.bundle);
    // Still one, from the send itself, so saving copied the kept archive and did not bundle again.
    EXPECT_EQ(f.bundles, 1);
    EXPECT_EQ(proposed, "Corvane_Logs_WS01_1767225600.zip");
    EXPECT_EQ(d.status, (DialogStatus{false, "Saved archive to " + (f.root / "saved.zip").string()}));
    EXPECT_EQ(test::read_file(f.root / "saved.zip"), kept_bytes);
    EXPECT_TRUE(fs::exists(f.archive()));

    // The next "Send Logs" deletes the kept archive before it bundles anew.
    start_send_logs(d, f.install, f.visible, f.ui, f.mail, [](std::function<void()>) {}, f.env);
    // The starter passed above drops its job, so only the part that runs before the worker shows.
    // With no new bundle made, the missing file proves that the old archive was deleted.
    EXPECT_FALSE(d.kept_bundle);
    EXPECT_FALSE(fs::exists(f.archive()));
    EXPECT_EQ(d.status, (DialogStatus{false, "Bundling and sending logs to support@localhost..."}));
  }
  // The Plain server never logged any mail, and the good server got no message from the two rows
  // with an invalid sender.
  EXPECT_EQ(plain.mail_log(), "");
  EXPECT_EQ(good.messages(), 0);
}

TEST(LogSubmission, BundlingFailureDuringSend) {
  Fixture f(test::closed_port());
  // Takes effect although env.bundle already exists, because that function reads bundle_env only
  // when called. Bundling fails before the closed relay port can matter, and with no archive there
  // is nothing to keep.
  f.bundle_env.temp_dir = f.root / "gone";
  auto d = f.dialog("Alice", "", "");
  f.send(d);
  EXPECT_EQ(d.status, (DialogStatus{true,
                                    "Send failed: Failed creating ZIP archive: No such file or "
                                    "directory (os error 2). Use 'Save ZIP...' to save locally."}));
  EXPECT_FALSE(d.kept_bundle);
}

TEST(LogSubmission, ASendWhoseThreadCannotStartFailsAtOnce) {
  Fixture f(test::closed_port());
  auto d = f.dialog("Alice", "", "");
  // Throws the kind of error std::thread throws when the system has no thread to give. On Linux
  // this code is EAGAIN, number 11, which the status text must show.
  const WorkerStarter no_threads = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  start_send_logs(d, f.install, f.visible, f.ui, f.mail, no_threads, f.env);
  EXPECT_FALSE(d.sending);
  EXPECT_EQ(d.status, (DialogStatus{true,
                                    "Send failed: Failed to start a worker thread: Resource "
                                    "temporarily unavailable (os error 11). Use 'Save ZIP...' to "
                                    "save locally."}));
  // The failure went straight into the status, so no outcome is left in the slot for the frame
  // step to take.
  EXPECT_FALSE(take_send_outcome(d, f.mail));
}

TEST(LogSubmission, SaveZipWithAFreshBundle) {
  Fixture f(test::closed_port());
  auto d = f.dialog("Alice", "", "");
  d.status = DialogStatus{false, "earlier"};
  // Stands in for the file chooser and returns a fixed answer whatever name is proposed; an empty
  // answer means the user cancelled.
  auto choose = [](std::optional<fs::path> answer) {
    return [answer](const std::string&) { return answer; };
  };

  save_zip(d, f.install, choose(std::nullopt), f.env.bundle);  // cancelled
  // Cancelling leaves the earlier status as it was, and the fresh archive is deleted.
  EXPECT_EQ(d.status, (DialogStatus{false, "earlier"}));
  EXPECT_FALSE(fs::exists(f.archive()));

  save_zip(d, f.install, choose(f.root / "no-such-dir" / "x.zip"), f.env.bundle);
  EXPECT_EQ(d.status,
            (DialogStatus{true, "Failed to save ZIP: No such file or directory (os error 2)"}));
  // A failed copy removes the fresh archive as well, unlike one kept from a failed send, which
  // stays after saving.
  EXPECT_FALSE(fs::exists(f.archive()));

  test::write_file(f.root / "out.zip", "an older file is replaced");
  save_zip(d, f.install, choose(f.root / "out.zip"), f.env.bundle);
  EXPECT_EQ(d.status, (DialogStatus{false, "Saved archive to " + (f.root / "out.zip").string()}));
  EXPECT_THAT(test::read_file(f.root / "out.zip"), StartsWith("PK\x03\x04"));
  EXPECT_FALSE(fs::exists(f.archive()));
  // Cancelled, failed and successful saves each bundled once, so bundling happens before the
  // chooser's answer is known.
  EXPECT_EQ(f.bundles, 3);

  f.bundle_env.temp_dir = f.root / "gone";
  save_zip(d, f.install, choose(f.root / "never.zip"), f.env.bundle);
  // A bundling error is shown as it is here, without the "Send failed" start or the hint to save
  // locally.
  EXPECT_EQ(d.status, (DialogStatus{true, "Failed creating ZIP archive: No such file or directory (os error 2)"}));
  EXPECT_FALSE(fs::exists(f.root / "never.zip"));
}

// Typed line breaks never become header lines of their own.
TEST(LogSubmission, LineBreaksInTypedValuesStayInsideTheirHeaders) {
  TestSmtpServer server(TestSmtpServer::Mode::StartTls);
  Fixture f(server.port());
  // Would add a header line if the subject took the value unchanged.
  f.env.computer_name = "WS01\r\nX-Injected: yes";
  auto d = f.dialog("Eve\nBcc evil", "", "");
  f.send(d);
  ASSERT_FALSE(d.status->is_error) << d.status->text;
  Received r = read_received(server.message(1));
  EXPECT_THAT(r.header_names(), ElementsAre("From", "To", "Subject", "Date", "Message-ID",
                                            "MIME-Version", "Content-Type"));
  // Line breaks are removed and not turned into spaces, so the text on both sides runs together:
  // "WS01X-Injected" and "EveBcc evil".
  EXPECT_EQ(r.header("Subject"), "Corvane Error Logs - WS01X-Injected: yes (EveBcc evil)");
  EXPECT_THAT(server.envelope(1), HasSubstr("\nto support@localhost\ntls"));

  auto colon = f.dialog("Eve\r\nBcc: evil@example.org", "", "");
  f.send(colon);
  // Removing the break is not enough for this name, whose colon and second address remain. The
  // sender is refused, and the server's count stays at the one message sent before.
  EXPECT_THAT(colon.status->text, StartsWith("Send failed: Invalid sender address: "));
  EXPECT_EQ(server.messages(), 1);
}

}  // namespace
}  // namespace corvane
