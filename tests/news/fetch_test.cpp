/*
 * Fetches news feeds and their pictures from local servers and checks the order in which sources
 * are tried, the limits, the error texts and what is published to the launcher's status. The early
 * tests call fetch_feed_items and look at its result. The later ones call fetch_news_from and then
 * read the shared status under its lock. Two feed servers share one directory but keep separate
 * logs, so a test can tell which source was asked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "feed_server.h"
#include "support/news/news_feed.h"
#include "support/news/thumbnail.h"
#include "support/test_support.h"
#include "support/web_server.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

namespace corvane {
namespace {

using test::FeedServer;
using test::TempDir;
using test::write_file;

// Builds a minimal feed. `extra` goes into the channel ahead of the items. Titles are inserted
// unescaped, so markup in them would become part of the document.
std::string rss(const std::vector<std::string>& titles, const std::string& extra = "") {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss><channel><title>C</title>" + extra;
  for (const auto& t : titles) doc += "<item><title>" + t + "</title></item>";
  return doc + "</channel></rss>";
}

// A closed port on 127.0.0.1: nothing listens there.
std::string unreachable_url() {
  return "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/";
}

std::vector<std::string> titles(const std::vector<NewsItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

// dir_ is declared first because both servers are built from paths inside it, and it is destroyed
// last. The feeds are written once the servers run, before a test asks for them.
class NewsFetch : public testing::Test {
 protected:
  NewsFetch()
      : primary_(dir_ / "www", dir_ / "primary.log"),
        fallback_(dir_ / "www", dir_ / "fallback.log") {
    write_file(dir_ / "www/eight.xml", rss({"1", "2", "3", "4", "5", "6", "7", "8"}));
    write_file(dir_ / "www/fallback.xml", rss({"from fallback"}));
    write_file(dir_ / "www/empty.xml", rss({}));
    write_file(dir_ / "www/latin.xml",
               "<rss><channel><item><title>Caf\xE9</title></item></channel></rss>");
  }

  Result<std::vector<NewsItem>> fetch(std::vector<std::string> urls,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(6)) {
    return fetch_feed_items(NewsSources{std::move(urls), timeout});
  }

  TempDir dir_;
  FeedServer primary_;
  FeedServer fallback_;
};

TEST_F(NewsFetch, PrimaryFirstThenFallback) {
  // The feed has eight items and the first five are kept, in feed order. The fallback's empty log
  // shows it is not asked once the primary has delivered.
  auto items = fetch({primary_.url("/eight.xml"), fallback_.url("/fallback.xml")});
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(titles(*items), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_TRUE(fallback_.requests().empty());

  // Four ways for a primary to give nothing: an error status, a valid feed without items, a
  // missing file and a refused connection. All lead on to the next source.
  for (const std::string& primary : {primary_.url("/status/503"), primary_.url("/empty.xml"),
                                     primary_.url("/missing.xml"), unreachable_url()}) {
    items = fetch({primary, fallback_.url("/fallback.xml")});
    ASSERT_TRUE(items) << primary << ": " << items.error();
    EXPECT_EQ(titles(*items), std::vector<std::string>{"from fallback"}) << primary;
  }

  // Redirects are followed.
  items = fetch({primary_.url("/redirect?to=" + fallback_.url("/eight.xml")), unreachable_url()});
  // The second source is unreachable, so these items can only have come through the redirect.
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(items->size(), 5u);
}

// Had the time-out not ended the wait, the primary's items would have come after 5 s.
TEST_F(NewsFetch, SlowPrimaryTimesOutAndTheFallbackIsShown) {
  // The limit of 800 ms is well under the 5 s delay, so the primary is given up and the next
  // source is asked.
  auto items = fetch({primary_.url("/eight.xml?delay=5"), fallback_.url("/fallback.xml")},
                     std::chrono::milliseconds(800));
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(titles(*items), std::vector<std::string>{"from fallback"});
}

TEST_F(NewsFetch, FailureTexts) {
  // Primary without items, fallback unreachable: the fallback's failure is shown.
  const std::string closed_port = std::to_string(test::unused_port());
  // The port is kept in a variable because the error is recognised by it: the text has to name the
  // address that failed.
  auto items = fetch({primary_.url("/empty.xml"), "http://127.0.0.1:" + closed_port + "/"});
  ASSERT_FALSE(items);
  EXPECT_NE(items.error(), "No news items found.");
  EXPECT_NE(items.error().find(closed_port), std::string::npos) << items.error();

  // The last failure wins over an earlier one.
  items = fetch({primary_.url("/status/404"), fallback_.url("/status/500")});
  ASSERT_FALSE(items);
  EXPECT_NE(items.error().find("500"), std::string::npos) << items.error();

  // When all sources answer but none has items, no request failed, and the general text is used.
  items = fetch({primary_.url("/empty.xml"), fallback_.url("/empty.xml")});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), "No news items found.");

  // Exactly 10 MiB is read; one byte more ends the fetch without trying the fallback.
  items = fetch({primary_.url("/big?bytes=10485760"), fallback_.url("/empty.xml")});
  // 10 * 1024 * 1024 = 10485760. "No news items found." means that the body was accepted in full
  // and merely held no items; a read failure would give another text.
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), "No news items found.");
  // The fetch just above already asked the fallback, so the check below compares counts and not
  // against zero.
  const std::size_t fallback_requests = fallback_.requests().size();
  items = fetch({primary_.url("/big?bytes=10485761"), fallback_.url("/fallback.xml")});
  ASSERT_FALSE(items);
  EXPECT_TRUE(items.error().starts_with("Failed reading RSS response: ")) << items.error();
  EXPECT_EQ(fallback_.requests().size(), fallback_requests);

  // A body that breaks off is a failed read too.
  items = fetch({primary_.url("/cut"), fallback_.url("/fallback.xml")});
  // Unlike an error status, a failure while reading the body ends the fetch: the fallback would
  // have had an item to offer.
  ASSERT_FALSE(items);
  EXPECT_TRUE(items.error().starts_with("Failed reading RSS response: ")) << items.error();
}

TEST_F(NewsFetch, HttpsFeedAndInvalidUtf8) {
  const auto& ca = test::TestCa::shared();
  test::ScopedEnv trust("SSL_CERT_FILE", ca.ca_file().string());
  FeedServer secure(dir_ / "www", dir_ / "secure.log", ca.cert_file(), ca.key_file());
  auto items = fetch({secure.url("/latin.xml", true), unreachable_url()});
  ASSERT_TRUE(items) << items.error();
  // The byte E9 would open a three-byte UTF-8 sequence, but "<" follows, so it is replaced by
  // U+FFFD, which is EF BF BD in UTF-8. The title is kept and not dropped.
  EXPECT_EQ(titles(*items), std::vector<std::string>{"Caf\xEF\xBF\xBD"});

  // Without the test CA the certificate is not trusted: a failed request, the next feed.
  test::ScopedEnv distrust("SSL_CERT_FILE", (dir_ / "no-such-ca.pem").string());
  // This overrides the variable set above while that object is still alive; they are undone in
  // reverse order at the end of the test.
  items = fetch({secure.url("/latin.xml", true), fallback_.url("/fallback.xml")});
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(titles(*items), std::vector<std::string>{"from fallback"});
}

// Write callback for stb_image_write. The library may deliver a picture in several pieces, so the
// bytes are appended; context is the target string.
void collect(void* context, void* data, int size) {
  auto* out = static_cast<std::string*>(context);
  out->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Opaque RGBA test picture, row by row from the top, four bytes a pixel. The casts wrap at 256, so
// in the 400-pixel picture the red value at x = 300 is 44.
RgbaImage gradient(int w, int h) {
  RgbaImage img{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.pixels.insert(img.pixels.end(),
                        {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y), 255});
  return img;
}

// Counts repaint calls. The counter is shared and not a plain member, so copies of the Ui made by
// the code under test all add to the same number.
struct Recorder {
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  Ui ui() const {
    // The lambda captures this copy of the pointer and not the Recorder itself, so the callback
    // stays valid even if it outlives the object.
    auto r = repaints;
    return Ui{[r] { ++*r; }, {}};
  }
};

TEST_F(NewsFetch, PublishesItemsThenThumbnails) {
  const RgbaImage wide = gradient(400, 100);
  std::string png, jpg, big;
  // Four channels, with a stride of 0 meaning rows without gaps, which is how gradient lays them
  // out.
  stbi_write_png_to_func(collect, &png, wide.width, wide.height, 4, wide.pixels.data(), 0);
  const RgbaImage logo = gradient(64, 64);
  stbi_write_jpg_to_func(collect, &jpg, logo.width, logo.height, 4, logo.pixels.data(), 90);
  // A complete picture followed by padding to 5 MiB: decoded from its first 4 MiB.
  const RgbaImage padded = gradient(90, 60);
  stbi_write_png_to_func(collect, &big, padded.width, padded.height, 4, padded.pixels.data(), 0);
  // 5u << 20 is 5 * 1048576 bytes. The zeros come after the PNG's end chunk, so the picture is
  // complete well within the part that is decoded.
  big.resize(5u << 20, '\0');
  write_file(dir_ / "www/wide.png", png);
  write_file(dir_ / "www/logo.jpg", jpg);
  write_file(dir_ / "www/padded.png", big);
  // The explicit length is needed because the data contains zero bytes; without it the string
  // would stop after 7 characters, at the first zero. The literal is broken before "D" because a
  // hex escape would otherwise take it in as a digit.
  write_file(dir_ / "www/anim.gif",
             std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                         ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
                         "D\x01\x00;",
                         35));
  // Pictures are linked on the fallback server while the feed comes from the primary, so the
  // fallback's log holds nothing but picture requests.
  const auto enclosure = [&](const std::string& file, const std::string& type) {
    return "<enclosure url=\"" + fallback_.url("/" + file) + "\" type=\"" + type + "\"/>";
  };
  // A has a picture of its own. B's enclosure is audio and C has none, so both fall back to the
  // channel's logo. D points to a GIF, and E has an empty type, which must not keep its picture
  // from being used.
  write_file(dir_ / "www/pictures.xml", "<rss><channel><image><url>" + fallback_.url("/logo.jpg") +
                                            "</url></image>"
                                            "<item><title>A</title><link>https://a.test/</link>" +
                                            enclosure("wide.png", "image/png") +
                                            "</item>"
                                            "<item><title>B</title>" +
                                            enclosure("b.mp3", "audio/mpeg") +
                                            "</item>"
                                            "<item><title>C</title></item>"
                                            "<item><title>D</title>" +
                                            enclosure("anim.gif", "image/gif") +
                                            "</item>"
                                            "<item><title>E</title>" +
                                            enclosure("padded.png", "") +
                                            "</item>"
                                            "</channel></rss>");

  // Visibility may change the number of repaints and nothing else: items, thumbnails and requests
  // have to be the same in both turns.
  for (const bool visible : {true, false}) {
    auto status = std::make_shared<LaunchStatus>();
    auto shown = std::make_shared<WindowVisibility>(visible);
    Recorder recorder;
    // The log goes on growing over both turns, so this marks where the current turn's requests
    // begin.
    const std::size_t before = fallback_.requests().size();
    fetch_news_from(NewsSources{{primary_.url("/status/404"), primary_.url("/pictures.xml")}},
                    status, shown, recorder.ui());
    // Taken after fetch_news_from has returned; everything is expected to be in place by then. The
    // lock is held for the checks because the fields are read through it.
    StatusLock lock(*status);
    EXPECT_FALSE(lock->news_loading);
    EXPECT_FALSE(lock->news_error);
    EXPECT_EQ(titles(lock->news_items), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    EXPECT_EQ(lock->news_items[1].image_url, fallback_.url("/logo.jpg"));
    // GIF gives none; the shared channel image gives one.
    ASSERT_EQ(lock->pending_thumbnails.size(), 3u);
    // PNG is lossless, so the thumbnail has to match, byte for byte, one made from the pixels in
    // memory.
    EXPECT_EQ(lock->pending_thumbnails.at(fallback_.url("/padded.png")).pixels,
              make_thumbnail(padded).pixels);
    const RgbaImage& a = lock->pending_thumbnails.at(fallback_.url("/wide.png"));
    EXPECT_EQ(a.pixels, make_thumbnail(wide).pixels);
    // JPEG is lossy, so the pixels cannot be compared with the source; size and buffer length are
    // checked instead. The square 64 by 64 logo comes out as 56 by 42, which is 4:3.
    const RgbaImage& l = lock->pending_thumbnails.at(fallback_.url("/logo.jpg"));
    EXPECT_EQ(l.width * l.height * 4, static_cast<int>(l.pixels.size()));
    EXPECT_EQ(l.width, 56);
    EXPECT_EQ(l.height, 42);
    // Publishing and each thumbnail repaint, only while the window shows.
    EXPECT_EQ(recorder.repaints->load(), visible ? 4 : 0);

    const auto log = fallback_.requests();
    const std::vector<std::string> pictures(log.begin() + static_cast<long>(before), log.end());
    // Five items lead to four requests because B and C share the logo's address, which is fetched
    // once.
    ASSERT_EQ(pictures.size(), 4u);  // wide, logo once, gif, padded
    for (const auto& line : pictures) {
      EXPECT_NE(line.find("\"User-Agent\": \"Corvane-Launcher/1.0\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"Accept\": \"image/jpeg, image/png, image/gif, image/bmp\""),
                std::string::npos)
          << line;
    }
  }
}

// The feed and its pictures from one HTTPS server: over one connection while it keeps it open,
// one each when it closes it after every response; a missing picture is skipped either way.
TEST_F(NewsFetch, FeedAndPicturesShareTheConnectionWhereTheServerKeepsIt) {
  test::ScopedEnv trust("SSL_CERT_FILE", test::TestCa::shared().ca_file().string());
  std::string png;
  const RgbaImage picture = gradient(120, 90);
  stbi_write_png_to_func(collect, &png, picture.width, picture.height, 4, picture.pixels.data(), 0);
  write_file(dir_ / "site/one.png", png);
  write_file(dir_ / "site/two.png", png);
  for (const bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "keeps the connection open" : "closes the connection");
    // A new server in each turn starts with no recorded requests or connections. Its address
    // differs too, so the feed with its absolute links is written again below.
    const test::TestWebServer server({dir_ / "site", true, {}, keep_alive});
    std::string doc = "<rss><channel>";
    for (const char* name : {"one.png", "missing.png", "two.png"}) {
      doc += std::string("<item><title>") + name + "</title><enclosure url=\"" +
             server.url(std::string("/") + name) + "\"/></item>";
    }
    write_file(dir_ / "site/feed.xml", doc + "</channel></rss>");
    auto status = std::make_shared<LaunchStatus>();
    Recorder recorder;
    fetch_news_from(NewsSources{{server.url("/feed.xml")}}, status,
                    std::make_shared<WindowVisibility>(true), recorder.ui());
    StatusLock lock(*status);
    EXPECT_EQ(titles(lock->news_items),
              (std::vector<std::string>{"one.png", "missing.png", "two.png"}));
    // one.png and two.png. The failed request between them must not stop the pictures that follow.
    EXPECT_EQ(lock->pending_thumbnails.size(), 2u);
    EXPECT_TRUE(lock->pending_thumbnails.contains(server.url("/two.png")));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /feed.xml", "GET /one.png",
                                                           "GET /missing.png", "GET /two.png"}));
    // An answer with an error status is not read to its end: its connection goes with it.
    EXPECT_EQ(server.connections(), keep_alive ? 2u : 4u);
  }
}

TEST_F(NewsFetch, PublishesTheFailure) {
  auto status = std::make_shared<LaunchStatus>();
  Recorder recorder;
  fetch_news_from(NewsSources{{primary_.url("/empty.xml"), fallback_.url("/empty.xml")}}, status,
                  std::make_shared<WindowVisibility>(true), recorder.ui());
  StatusLock lock(*status);
  // Loading has to end on failure as well, or the status would go on saying that news is on its
  // way.
  EXPECT_FALSE(lock->news_loading);
  EXPECT_EQ(lock->news_error, std::optional<std::string>("No news items found."));
  EXPECT_TRUE(lock->news_items.empty());
  // A failure is published once, after all sources have been tried: the empty primary alone causes
  // no repaint.
  EXPECT_EQ(recorder.repaints->load(), 1);
}

}  // namespace
}  // namespace corvane
