/*
 * Takes one book's sources through upload, link, rebuild, retry and deletion. Uploads and links
 * answer with "added" and "rejected" lists, so a bad item is reported beside the accepted ones
 * instead of failing the call. Two tests stop the ingestor to look at a source before it is read;
 * the link test leaves it running and polls the store until reading has ended.
 */
#include "sb_service/book.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sb_ingest/ingestor.hpp>
#include <sb_store/store.hpp>

#include "service_fixture.hpp"
#include "testing_support/http_server.hpp"
#include "testing_support/wait.hpp"

namespace sb_service_test {
namespace {

using sb_service::ServiceError;
using sb_service::book::Upload;
namespace json = platform::json;

// The answer must be a successful one with an "added" array. Order and repeats are kept, which the
// duplicate link check relies on.
std::vector<std::string> ids_of(const json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& source : answer.find("added")->array()) out.push_back(member(source, "id"));
  return out;
}

TEST(BookSources, UploadsCheckTheSizeFirstThenTheMarker) {
  ServiceEnv env;
  auto library = env.opened();
  auto book = library->get("my-sourcebook").value();
  book->ingestor->stop();  // only the acceptance is under test here

  std::string exact = "%PDF-";
  // 200 * 1024 * 1024 bytes, the largest size accepted. The padding follows the marker, so the
  // file still counts as a PDF.
  exact.resize(209'715'200, ' ');
  // One byte over the limit and without a PDF marker: being rejected for its size shows that this
  // check comes first.
  std::string over(209'715'201, 'x');
  std::vector<Upload> uploads;
  uploads.push_back({"exact.pdf", std::move(exact)});
  uploads.push_back({"over.txt", std::move(over)});
  // The marker is the five bytes "%PDF-" in upper case; this upload lacks the dash and the next
  // has the wrong case.
  uploads.push_back({"short.pdf", "%PDF"});
  uploads.push_back({"lower.pdf", "%pdf-1.4 lower case"});
  auto answer = book->upload(std::move(uploads));
  book->ingestor->stop();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(ids_of(*answer).size(), 1u);
  EXPECT_EQ(member(answer->find("added")->array()[0], "title"), "exact.pdf");
  EXPECT_EQ(json::to_text(*answer->find("rejected")),
            R"([{"name":"over.txt","reason":"larger than 200 MB"},{"name":"short.pdf","reason":"not a PDF"},)"
            R"({"name":"lower.pdf","reason":"not a PDF"}])");
  EXPECT_EQ(fs::file_size(book->ingestor->file_path(ids_of(*answer)[0])), 209'715'200u);

  // No uploads is a success with two empty lists, not an error.
  auto empty = book->upload({});
  EXPECT_EQ(json::to_text(*empty), R"({"added":[],"rejected":[]})");
}

TEST(BookSources, LinksThroughTheRealIngestion) {
  testing_support::HttpServer server;
  server.route("GET", "/guide",
               testing_support::Reply{200, {{"Content-Type", "text/html"}},
                                      "<html><head><title>Guide</title></head><body><h1>Guide</h1>"
                                      "<p>Wire the bravo port before testing.</p></body></html>"});
  ServiceEnv env;
  auto library = env.opened();
  auto book = library->get("my-sourcebook").value();
  const std::string link = server.url("/guide");

  auto answer = book->add_urls({link, "not a link", link});
  ASSERT_TRUE(answer) << answer.error().message();
  const auto ids = ids_of(*answer);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);  // the same link twice is the same source
  EXPECT_EQ(json::to_text(*answer->find("rejected")), R"(["not a link"])");
  // Waiting for "failed" as well ends the wait as soon as reading fails, and the assertion below
  // then shows the source's own error.
  ASSERT_TRUE(testing_support::wait_until([&] {
    auto source = book->store->source(ids[0]);
    return source && *source && ((*source)->status == "ready" || (*source)->status == "failed");
  }));
  auto source = book->store->source(ids[0]).value().value();
  ASSERT_EQ(source.status, "ready") << source.error.value_or("");
  EXPECT_GT(source.chunks, 0);

  auto rebuild_missing = book->rebuild("src_missing");
  EXPECT_EQ(rebuild_missing.error(), ServiceError::not_found("source"));
  EXPECT_TRUE(book->rebuild(ids[0]));

  auto deleted = book->delete_source(ids[0]);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(json::to_text(*deleted), R"({"deleted":")" + ids[0] + R"("})");
  // The star unwraps the result, leaving the optional: the read must succeed and find no source.
  EXPECT_FALSE(*book->store->source(ids[0]));
  EXPECT_TRUE(book->store->chunks(ids[0])->empty());
  EXPECT_EQ(book->delete_source(ids[0]).error(), ServiceError::not_found("source"));
}

TEST(BookSources, RebuildWaitsForTheReading) {
  ServiceEnv env;
  auto library = env.opened();
  auto book = library->get("my-sourcebook").value();
  book->ingestor->stop();
  // Added straight to the store while the ingestor is stopped, so the source stays unread for the
  // rebuild below.
  auto added = book->store->add_source(sb_domain::model::Kind::kWeb, "Pending", "https://example.test/p", {});
  ASSERT_TRUE(added);
  auto refused = book->rebuild(added->id);
  EXPECT_EQ(refused.error(), ServiceError::rejected("The source isn't indexed yet"));
  // A refused rebuild must leave the stored wiki status as it was.
  EXPECT_EQ(book->store->source(added->id).value()->wiki_status, added->wiki_status);
  EXPECT_EQ(book->retry("src_missing").error(), ServiceError::not_found("source"));
}

}  // namespace
}  // namespace sb_service_test
