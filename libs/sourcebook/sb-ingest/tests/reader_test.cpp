// The default reader: links through the real fetcher on a loopback server
// (pages, PDFs, error statuses), videos through a scripted fetcher.

#include "sb_ingest/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <platform/json/write.hpp>

#include "testing_support/http_server.hpp"
#include "testing_support/pdf_fixture.hpp"

namespace {

using platform::async::CancellationToken;
using sb_domain::model::Kind;
using sb_domain::model::Source;
using sb_ingest::IngestError;
using sb_ingest::http_client::Fetched;
using testing_support::HttpServer;
using testing_support::Reply;

sb_ingest::reader::ReaderOptions options(std::string origin = "https://video.test") {
  sb_ingest::reader::ReaderOptions out;
  out.video_origin = std::move(origin);
  out.extractor.program = OV_EXTRACT_PROGRAM;
  return out;
}

Source link(std::string origin, Kind kind = Kind::kWeb) {
  Source s;
  s.id = "s1";
  s.kind = kind;
  // Copied before origin is moved from in the next line; the other way round the title would take
  // a moved-from string.
  s.title = origin;
  s.origin = std::move(origin);
  return s;
}

Reply typed(std::string body, std::string type) {
  Reply r;
  r.body = std::move(body);
  r.headers.emplace("Content-Type", std::move(type));
  return r;
}

TEST(DefaultReader, LinksReadAsPagesOrPdfs) {
  platform::async::Runtime runtime;
  HttpServer server;
  const std::string pdf = testing_support::pdf_fixture::make({testing_support::pdf_fixture::lines({"Hello PDF text."})});
  server.route("GET", "/page",
               typed("<html><head><title>A page</title></head><body><p>Readable text of a page, long enough to "
                     "count.</p></body></html>",
                     "text/html; charset=utf-8"));
  // A parameter after the media type, here qs=0.9, must not stop the answer from being read as a
  // PDF.
  server.route("GET", "/docs/paper", typed(pdf, "application/pdf; qs=0.9"));
  // The same bytes under text/plain, at a path with no .pdf ending, still have to read as a PDF,
  // so the declared type alone cannot decide.
  server.route("GET", "/plain/", typed(pdf, "text/plain"));
  server.route("GET", "/missing", Reply::text("no", 404));
  server.route("GET", "/busy", Reply::text("slow down", 429));
  sb_ingest::reader::DefaultReader reader(std::make_shared<sb_ingest::http_client::HttpFetcher>(), runtime.handle(),
                                          options());
  const auto none = CancellationToken::none();

  auto page = reader.read(link(server.url("/page")), std::nullopt, none);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->kind, Kind::kWeb);
  EXPECT_EQ(page->title, "A page");
  EXPECT_FALSE(page->file);
  ASSERT_EQ(page->blocks.size(), 1U);

  struct PdfCase {
    std::string path;
    std::string title;
  };
  for (const auto& c : std::vector<PdfCase>{{"/docs/paper", "Hello PDF text."}, {"/plain/", "Hello PDF text."}}) {
    SCOPED_TRACE(c.path);
    auto read = reader.read(link(server.url(c.path)), std::nullopt, none);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->kind, Kind::kPdf);
    // The fetched bytes come back unchanged. The upload at the end of this test gets no file back,
    // since the caller passed its bytes in.
    EXPECT_EQ(read->file, pdf);
    // link() puts the URL in the source's title, so this text can only come from the PDF itself.
    EXPECT_EQ(read->title, c.title);
    EXPECT_EQ(read->meta.find("pages")->as_u64().value_or(0), 1U);
  }

  struct ErrorCase {
    std::string path;
    std::string text;
  };
  for (const auto& c : std::vector<ErrorCase>{{"/missing", "the page answered 404"}, {"/busy", "the page answered 429"}}) {
    auto read = reader.read(link(server.url(c.path)), std::nullopt, none);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().message(), c.text);
  }

  // For an upload the bytes are the second argument of read(). Without them the read fails with
  // its own message, though the origin names a file.
  Source upload = link("file:report.pdf", Kind::kPdf);
  auto missing = reader.read(upload, std::nullopt, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "the uploaded file is missing");
  // The PDF signature is there but no document follows, so the failure has to come from parsing.
  // Only the text up to the opening parenthesis is checked, which leaves the reason behind it free
  // to change.
  auto broken = reader.read(upload, std::string("%PDF-1.4 broken"), none);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("this PDF could not be read (")) << broken.error().text;
  upload.meta = platform::json::Object{};
  upload.meta.if_object()->insert_or_assign("filename", "report.pdf");
  auto uploaded = reader.read(upload, pdf, none);
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_FALSE(uploaded->file);
  EXPECT_EQ(uploaded->kind, Kind::kPdf);
}

// Answers by URL prefix and records every request, and how many of its
// answers were still held when it came: a reader must let one answer go
// before it asks for the next, or the real fetcher's budget waits on itself.
class ScriptedFetcher final : public sb_ingest::http_client::Fetcher {
 public:
  // Keyed by URL prefix. The map is walked in sorted order and the first match wins, so where one
  // key is a prefix of another the shorter one takes both URLs; keep the keys distinct.
  std::map<std::string, Fetched> answers;
  // These three lists grow together, one entry per request, so one index reads the URL, the body
  // and the held count of the same request. A GET records an empty body.
  std::vector<std::string> requests;
  std::vector<std::string> bodies;
  std::vector<std::size_t> held_at_request;

  tl::expected<Fetched, std::string> get(std::string_view url, const CancellationToken&) override {
    return answer(url, "");
  }
  tl::expected<Fetched, std::string> post_json(std::string_view url, const platform::json::Value& value,
                                               const CancellationToken&) override {
    return answer(url, platform::json::to_text(value));
  }

 private:
  // Records first and looks up second, so a request that finds no answer still counts. The held
  // count is taken before a new hold is made, so an answer is never part of its own count: 0 means
  // each earlier one has been let go.
  tl::expected<Fetched, std::string> answer(std::string_view url, std::string body) {
    requests.emplace_back(url);
    bodies.push_back(std::move(body));
    held_at_request.push_back(static_cast<std::size_t>(
        std::count_if(handed_.begin(), handed_.end(), [](const std::weak_ptr<void>& h) { return !h.expired(); })));
    for (const auto& [prefix, fetched] : answers) {
      if (!url.starts_with(prefix)) continue;
      // Works on a copy: the stored answer keeps its null hold and can be given again, while each
      // copy gets a hold of its own whose lifetime follows the copy.
      Fetched out = fetched;
      out.hold = std::make_shared<int>(0);
      handed_.push_back(out.hold);
      return out;
    }
    return tl::unexpected(std::string("could not connect"));
  }

  // Weak, so that watching an answer does not keep it alive. Expired entries stay in the list and
  // are skipped by the count.
  std::vector<std::weak_ptr<void>> handed_;
};

// Fills Fetched by position, so it depends on the order of its fields. The hold stays null until
// answer() sets one; despite the name, callers also pass statuses such as 429 and 500.
Fetched ok(std::string body, std::uint16_t status = 200) { return Fetched{"", "", std::move(body), status, nullptr}; }

std::string captions() {
  std::ifstream in(std::string(OV_FIXTURES_DIR) + "/captions.xml");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What is read from a link (blocks, the PDF kept) lives on until its source
// is stored, so the body's share of the fetcher's budget goes with it.
TEST(DefaultReader, AReadLinkHoldsItsShareOfTheBudgetUntilItsResultGoes) {
  platform::async::Runtime runtime;
  HttpServer server;
  const std::string html = "<html><head><title>Held</title></head><body><p>Text of a page that is held.</p></body></html>";
  const std::string pdf = testing_support::pdf_fixture::make({testing_support::pdf_fixture::lines({"Held PDF."})});
  server.route("GET", "/page", typed(html, "text/html"));
  server.route("GET", "/paper", typed(pdf, "application/pdf"));
  server.route("GET", "/missing", Reply::text("no", 404));
  auto fetcher = std::make_shared<sb_ingest::http_client::HttpFetcher>();
  sb_ingest::reader::DefaultReader reader(fetcher, runtime.handle(), options());
  const auto none = CancellationToken::none();
  for (const auto& [path, size] : {std::pair{"/page", html.size()}, std::pair{"/paper", pdf.size()}}) {
    SCOPED_TRACE(path);
    {
      // The inner scope ends the result's life before the second check: held() has to equal the
      // body size while read exists and 0 once it is gone.
      auto read = reader.read(link(server.url(path)), std::nullopt, none);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(fetcher->held(), size);
    }
    EXPECT_EQ(fetcher->held(), 0U);
  }
  // The body of an error answer must be let go as well, as no result is left to hold it.
  EXPECT_FALSE(reader.read(link(server.url("/missing")), std::nullopt, none));
  EXPECT_EQ(fetcher->held(), 0U);
}

TEST(DefaultReader, VideosReadCaptionsAndNameTheirChannel) {
  platform::async::Runtime runtime;
  const std::string id = "dQw4w9WgXcQ";
  const std::string player =
      R"({"captions":{"playerCaptionsTracklistRenderer":{"captionTracks":[{"baseUrl":"https://video.test/cc?x=1","languageCode":"en"}]}}})";
  // Makes a new fetcher on each call, so the request records start empty and an answer replaced in
  // one case cannot reach the next. The answers chain: the watch page yields the key for the
  // player request, whose track gives the address of the captions.
  auto base = [&] {
    auto f = std::make_shared<ScriptedFetcher>();
    f->answers["https://video.test/watch"] = ok(R"(<script>ytcfg.set({"INNERTUBE_API_KEY": "key_1-2"})</script>)");
    f->answers["https://video.test/youtubei"] = ok(player);
    f->answers["https://video.test/cc"] = ok(captions());
    return f;
  };
  // The extra &t=5 tells two uses of the link apart: the watch request is built from the id alone,
  // while the oEmbed request carries the whole origin, percent-encoded.
  Source video = link("https://www.youtube.com/watch?v=" + id + "&t=5", Kind::kYoutube);
  video.meta.if_object()->insert_or_assign("video_id", id);

  {
    auto fetcher = base();
    fetcher->answers["https://video.test/oembed"] = ok(R"({"title":"Song","author_name":"Chan"})");
    sb_ingest::reader::DefaultReader reader(fetcher, runtime.handle(), options());
    auto read = reader.read(video, std::nullopt, CancellationToken::none());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->title, "Song");
    EXPECT_EQ(read->kind, Kind::kYoutube);
    EXPECT_FALSE(read->blocks.empty());
    std::vector<std::string> keys;
    for (const auto& m : read->meta) keys.push_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"captions", "auto_captions", "duration", "video_id", "channel"}));
    ASSERT_EQ(fetcher->requests.size(), 4U);
    EXPECT_EQ(fetcher->requests[0], "https://video.test/watch?v=" + id);
    EXPECT_EQ(fetcher->requests[1], "https://video.test/youtubei/v1/player?key=key_1-2");
    EXPECT_EQ(fetcher->bodies[1],
              R"({"context":{"client":{"clientName":"ANDROID","clientVersion":"20.10.38"}},"videoId":")" + id + R"("})");
    EXPECT_EQ(fetcher->requests[3],
              "https://video.test/oembed?format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3D" + id + "%26t%3D5");
    EXPECT_EQ(fetcher->held_at_request, (std::vector<std::size_t>{0, 0, 0, 0}));
  }
  {
    auto fetcher = base();
    // Title and channel are extras: when oEmbed fails the read still succeeds, with a title made
    // from the id and no channel key at all.
    fetcher->answers["https://video.test/oembed"] = ok("<html>error</html>", 500);
    sb_ingest::reader::DefaultReader reader(fetcher, runtime.handle(), options());
    auto read = reader.read(video, std::nullopt, CancellationToken::none());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->title, "YouTube video " + id);
    EXPECT_EQ(read->meta.find("channel"), nullptr);
  }

  struct Case {
    std::string name;
    std::string prefix;
    tl::expected<Fetched, std::string> answer;
    std::string text;
  };
  // Each row replaces one answer of the base set, so the steps before it go well and the failure
  // belongs to that step. The recaptcha page comes with status 200, so it has to be recognised by
  // its content.
  const std::vector<Case> failures = {
      {"watch page 429", "https://video.test/watch", ok("", 429), "the page answered 429"},
      {"recaptcha", "https://video.test/watch", ok("<div class=g-recaptcha>"), IngestError::blocked().message()},
      {"no key", "https://video.test/watch", ok("<html>"), "YouTube's page could not be read"},
      {"player not JSON", "https://video.test/youtubei", ok("<html>"), "YouTube's answer could not be read"},
      {"no captions", "https://video.test/cc", ok("<transcript></transcript>"), IngestError::no_captions().message()},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto fetcher = base();
    fetcher->answers[c.prefix] = *c.answer;
    sb_ingest::reader::DefaultReader reader(fetcher, runtime.handle(), options());
    auto read = reader.read(video, std::nullopt, CancellationToken::none());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.text);
  }
  Source unknown = link("https://example.org/x", Kind::kYoutube);
  sb_ingest::reader::DefaultReader reader(base(), runtime.handle(), options());
  auto read = reader.read(unknown, std::nullopt, CancellationToken::none());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "not a YouTube video URL");
}

}  // namespace
