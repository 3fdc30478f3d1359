/*
 * Runs the HTTP client against local web servers with a test certificate and checks bodies,
 * redirects, error stages and streaming. The fixture supplies a document root, a trusted CA and an
 * HTTPS server; tests that need other behaviour start further servers or change one field of a
 * request. The servers record the requests they get, so the tests can also tell what was sent and
 * what was not.
 */
#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/web_server.h"

namespace corvane {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TestCa;
using test::TestWebServer;
using ::testing::HasSubstr;

class HttpTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the server is already up when these files are
  // written; they are there before a test sends its first request.
  HttpTest() {
    test::write_file(root_ / "hello.txt", "hello world");
    test::write_file(root_ / "big.bin", std::string(200000, 'x'));
    test::write_file(root_ / "a b" / "\xC3\xA9.txt", "escaped");
  }
  HttpRequest get(std::string_view path) const {
    HttpRequest r;
    r.url = server_.url(path);
    r.timeout = std::chrono::seconds(10);
    return r;
  }

  // Declaration order matters: server_ is built from root_ and must come after it. Destruction
  // runs in reverse, so the server goes before its directory.
  TempDir root_;
  ScopedEnv trust_{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
  TestWebServer server_{
      {root_.path(),
       true,
       {"--redirect", "/moved=/hello.txt", "--status", "/gone=410", "--slow", "/big.bin=30"}}};
};

TEST_F(HttpTest, GetsOverHttpsTrustingTheCertFileAndFollowsRedirects) {
  auto r = http_get(get("/moved"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->content_type, "text/plain");
  EXPECT_EQ(r->effective_url, server_.url("/hello.txt"));
  // The redirect shows up as a second request, which proves the client followed it and the server
  // did not answer in place.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"GET /moved", "GET /hello.txt"}));

  // Characters that may not stand in a URL are percent-encoded on the way out.
  auto escaped = http_get(get("/a b/\xC3\xA9.txt"));
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->body, "escaped");
  EXPECT_EQ(server_.requests().back(), "GET /a%20b/%C3%A9.txt");
  // The "%20" already in the input stays as it is while the bare space becomes "%20", so an
  // escaped URL is not escaped twice.
  EXPECT_EQ(escape_url("http://h/a%20b c\"<>^`{|}\x7F"),
            "http://h/a%20b%20c%22%3C%3E%5E%60%7B%7C%7D%7F");

  // With following switched off a redirect is a result, not an error: the caller gets the 302
  // itself.
  HttpRequest no_follow = get("/moved");
  no_follow.follow_redirects = false;
  auto raw = http_get(no_follow);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->status, 302);
}

TEST_F(HttpTest, RedirectsMayRaiseToHttpsButNeverLowerToHttp) {
  TempDir plain_root;
  test::write_file(plain_root / "hello.txt", "plain hello");
  // The servers have to start in this order, since a redirect target needs the port of a server
  // that is already running: plain points to server_, and down points to plain.
  TestWebServer plain(
      {plain_root.path(), false, {"--redirect", "/up=" + server_.url("/hello.txt")}});
  TestWebServer down({root_.path(), true, {"--redirect", "/down=" + plain.url("/hello.txt")}});

  auto request = [](std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  };
  auto up = http_get(request(plain.url("/up")));
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->body, "hello world");

  // The first half left "GET /up" in this log. The last check tolerates that entry but no request
  // for /hello.txt, so the refusal must come before the http address is contacted.
  plain.clear_requests();
  auto lowered = http_get(request(down.url("/down")));
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(), "The server redirected the request to " + plain.url("/hello.txt") +
                                 ", which is not https.");
  EXPECT_TRUE(plain.requests().empty() || plain.requests() == std::vector<std::string>{"GET /up"});
}

TEST_F(HttpTest, FailuresSayWhatWentWrongAndAtWhichStage) {
  const TestCa other;  // a CA the server's certificate does not come from
  // One failing request with its expected stage and a piece of its message. cert_file, when set,
  // replaces the trusted CA for that row.
  struct Case {
    std::string name;
    HttpRequest request;
    std::optional<std::string> cert_file;
    HttpError::Stage stage;
    std::string text;
    bool timed_out = false;
  };
  HttpRequest slow = get("/big.bin");
  slow.timeout = std::chrono::milliseconds(800);
  HttpRequest capped = get("/hello.txt");
  // The body "hello world" has 11 bytes, so the cap of 5 is passed while reading, after a good
  // status: hence stage Body.
  capped.max_body = 5;
  HttpRequest refused;
  refused.url = "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/";
  HttpRequest local_file;
  local_file.url = "file:///etc/hostname";
  // The texts are fragments, so the full wording may vary: "onnect" fits both "Connect" and
  // "connect". Failures before a usable response count as Request, those during the transfer as
  // Body.
  const Case cases[] = {
      {"error status", get("/gone"), std::nullopt, HttpError::Stage::Request, "410"},
      {"missing file", get("/none"), std::nullopt, HttpError::Stage::Request, "404"},
      {"untrusted", get("/hello.txt"), other.ca_file().string(), HttpError::Stage::Request,
       "certificate"},
      {"time-out in the body", slow, std::nullopt, HttpError::Stage::Body, "timed out", true},
      {"size cap", capped, std::nullopt, HttpError::Stage::Body, "limit of 5 bytes"},
      {"refused", refused, std::nullopt, HttpError::Stage::Request, "onnect"},
      {"not a web address", local_file, std::nullopt, HttpError::Stage::Request, "file"},
  };
  for (const Case& c : cases) {
    // Lives for one turn of the loop. The size-cap row after the untrusted one needs the fixture's
    // CA again to get as far as the body.
    std::optional<ScopedEnv> env;
    if (c.cert_file) env.emplace("SSL_CERT_FILE", *c.cert_file);
    auto r = http_get_detailed(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name << ": " << r.error().message;
    EXPECT_THAT(r.error().message, HasSubstr(c.text)) << c.name;
    EXPECT_EQ(r.error().timed_out, c.timed_out) << c.name;
  }
}

TEST_F(HttpTest, StreamsPiecesAndStopsWhenTheSinkSaysSo) {
  TempDir files;
  test::write_file(files / "data.bin", std::string(300000, 'y'));
  TestWebServer plain({files.path(), false, {}});
  HttpRequest request;
  request.url = plain.url("/data.bin");

  // Starts empty, so the later comparison with 300000 also proves that on_start was called with a
  // known length.
  std::optional<std::size_t> announced;
  std::string received;
  int pieces = 0;
  HttpSink sink;
  sink.on_start = [&](std::optional<std::size_t> n) { announced = n; };
  sink.on_data = [&](std::span<const char> d) {
    ++pieces;
    received.append(d.data(), d.size());
    return true;
  };
  auto r = http_get_stream(request, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 200);
  EXPECT_EQ(announced, 300000u);
  EXPECT_EQ(received, std::string(300000, 'y'));
  // More than one call shows that the body is handed over as it arrives and not collected first.
  EXPECT_GT(pieces, 1);

  // Returning false ends the transfer, and abort_message becomes the error text. The stage is Body
  // because the response had already begun.
  sink.on_data = [](std::span<const char>) { return false; };
  sink.abort_message = "Stopped by the caller.";
  auto aborted = http_get_stream_detailed(request, sink);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().stage, HttpError::Stage::Body);
  EXPECT_EQ(aborted.error().message, "Stopped by the caller.");
}

}  // namespace
}  // namespace corvane
