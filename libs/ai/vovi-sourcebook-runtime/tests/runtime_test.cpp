/*
 * Drives SourcebookRuntime through its public calls and checks both the results and the exact
 * texts a user would see on refusal. Most tests take a RuntimeEnv and reach below it, to a book's
 * store or ingestor, only to set up a state or look at one. The two that open profiles themselves
 * do so to try bad settings or to open the same folder twice. The last test needs no runtime and
 * checks how a BookView is read from JSON.
 */
#include "zizo_diruzuzoro_vadivad/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <platform/log/log.hpp>
#include <sb_ingest/ingestor.hpp>

#include "runtime_fixture.hpp"
#include "testing_support/http_server.hpp"
#include "testing_support/wait.hpp"

namespace sb_runtime_test {
namespace {

using zizo_diruzuzoro_vadivad::BookView;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Each refusal has a single cause: first a relative path with a good embedder, then a good path
// with an unknown embedder.
TEST(Runtime, OpensOnlyAnAbsoluteProfile) {
  platform::async::Runtime runtime;
  sb_service::config::Settings settings;
  settings.embedder = "hash";
  auto refused = SourcebookRuntime::open("relative/profile", settings, nullptr, runtime.handle(),
                                         runtime.handle().clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose an absolute Vovi profile");
  settings.embedder = "nonsense";
  testing_support::TempDir dir;
  auto bad = SourcebookRuntime::open(dir.path(), settings, nullptr, runtime.handle(), runtime.handle().clock());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown embedder 'nonsense' (use onnx:<model> or hash)");
}

// The limit counts characters and not bytes, since 80 accented letters take 160 bytes and pass.
// Blanks at the ends are not counted, so 80 letters inside blanks pass and blanks alone are an
// empty name.
TEST(Runtime, BookNames) {
  RuntimeEnv env;
  ASSERT_TRUE(env.sb);
  EXPECT_EQ(env.sb->embedder_notice(), "");
  const struct Case {
    std::string_view name;
    std::string text;
    bool ok;
  } cases[] = {
      {"80 accented letters", repeat("\u00e9", 80), true},
      {"80 letters inside blanks", "  " + repeat("a", 80) + " ", true},
      {"81 ASCII letters", repeat("b", 81), false},
      {"blanks", " \t ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = env.sb->create(c.text);
    EXPECT_EQ(made.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(made.error(), "Name the SourceBook in 1 to 80 characters");
    }
  }
  // The limit of 80 holds for create() only; rename() takes 200 characters, and the id stays the
  // same.
  auto renamed = env.sb->rename("my-sourcebook", repeat("c", 200));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, repeat("c", 200));
  EXPECT_EQ(env.sb->rename("nope", "x").error(), "No such sourcebook");
  // The book that was there from the start and the two from the accepted cases; the refused names
  // left nothing behind.
  EXPECT_EQ(env.sb->books().size(), 3u);
  ASSERT_TRUE(env.sb->remove("book"));
  EXPECT_EQ(env.sb->books().size(), 2u);
}

TEST(Runtime, ValidateAndShelves) {
  RuntimeEnv env;
  std::vector<std::string> ids{"my-sourcebook"};
  // Fifteen new books and the first one make 16, the most a conversation may use.
  for (int i = 1; i < 16; ++i) ids.push_back(env.sb->create("Book " + std::to_string(i)).value().id);
  EXPECT_TRUE(env.sb->validate(ids));
  EXPECT_EQ(env.sb->shelves(ids).value().size(), 16u);
  auto seventeen = ids;
  // This id does not exist, yet the error is about the number, so the limit is checked before the
  // books are looked up.
  seventeen.push_back("never-made");
  EXPECT_EQ(env.sb->validate(seventeen).error(), "A conversation can use at most 16 SourceBooks");
  EXPECT_EQ(env.sb->shelves(seventeen).error(), "A conversation can use at most 16 SourceBooks");
  EXPECT_EQ(env.sb->validate({"my-sourcebook", "never-made"}).error(),
            "An enabled SourceBook was deleted; turn it off for this conversation");
  // An id that would lead out of the folder and back to a real book is treated like one that does
  // not exist.
  EXPECT_EQ(env.sb->validate({"../my-sourcebook"}).error(),
            "An enabled SourceBook was deleted; turn it off for this conversation");
  EXPECT_TRUE(env.sb->shelves({}).value().empty());
  // The shelves come back in the order of the ids asked for, not in the order the books were made.
  auto shelves = env.sb->shelves({"book-1", "my-sourcebook"}).value();
  EXPECT_EQ(shelves[0].name, "Book 1");
  EXPECT_EQ(shelves[1].id, "my-sourcebook");
}

// A link or file that is turned down does not fail the call: the good link is added and the bad
// one comes back as a text. Only an unknown book is an error, even with an empty list.
TEST(Runtime, AddingReportsRejectionsAsTexts) {
  RuntimeEnv env;
  // With the ingestor stopped the added link is stored but not fetched, so the test makes no
  // request to the outside.
  env.book("my-sourcebook")->ingestor->stop();
  auto links = env.sb->add_links("my-sourcebook", {"https://example.test/page", "not a link"});
  ASSERT_TRUE(links) << links.error();
  ASSERT_EQ(links->added.size(), 1u);
  EXPECT_EQ(links->rejected, std::vector<std::string>{"not a link is not a link"});
  auto files = env.sb->add_files("my-sourcebook", {{"notes.txt", "plain text"}});
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->added.empty());
  EXPECT_EQ(files->rejected, std::vector<std::string>{"notes.txt is not a PDF"});
  EXPECT_EQ(env.sb->add_links("nope", {}).error(), "No such sourcebook");
  EXPECT_EQ(env.sb->sources("my-sourcebook").value().size(), 1u);
  ASSERT_TRUE(env.sb->remove_source("my-sourcebook", links->added[0].id));
  EXPECT_TRUE(env.sb->sources("my-sourcebook").value().empty());
}

// A ready source keeps its status and its one passage, while a failed one is fetched again.
TEST(Runtime, RetryRebuildsAReadySourceAndReadsAFailedOne) {
  testing_support::HttpServer server;
  testing_support::Event release;
  server.route("GET", "/page", [release](const testing_support::Request&) -> testing_support::Response {
    testing_support::Reply reply{200, {{"Content-Type", "text/html"}}, "<p>held page</p>"};
    // The server holds the answer back until release is set, which keeps the second reading under
    // way while its status is checked.
    reply.hold = release;
    return reply;
  });
  RuntimeEnv env;
  auto store = env.book("my-sourcebook")->store;
  auto ready = env.source("my-sourcebook", "Ready", {"ready words"});
  auto failed = store->add_source(sb_domain::model::Kind::kWeb, "Failed", server.url("/page"), {}).value();
  sb_store::SourcePatch patch;
  patch.status = "failed";
  patch.error = std::optional<std::string>("could not connect");
  ASSERT_TRUE(store->update_source(failed.id, patch));

  ASSERT_TRUE(env.sb->retry("my-sourcebook", ready.id));
  auto after = store->source(ready.id).value().value();
  EXPECT_EQ(after.status, "ready");  // its reading is not done again
  EXPECT_EQ(after.chunks, 1);
  // No request so far means that the failed source was not touched by the retry of the ready one.
  EXPECT_EQ(server.request_count(), 0u);

  ASSERT_TRUE(env.sb->retry("my-sourcebook", failed.id));
  EXPECT_TRUE(testing_support::wait_until([&] { return server.request_count() == 1; }));
  // The request has arrived but has no answer yet, so the old failure must already be cleared and
  // no new one can have come from the page.
  EXPECT_NE(store->source(failed.id).value()->status, "failed");
  // Lets the held answer go, so that the fetch is not left waiting when the test ends.
  release.set();
  EXPECT_EQ(env.sb->retry("my-sourcebook", "src_none").error(), "No such source");
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> files_of(const std::filesystem::path& folder) {
  // Keyed by the path relative to the folder, so comparing two of these maps shows a file that was
  // added, removed or changed. Empty folders and file times are not seen.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).string()] = *testing_support::read_file(entry.path());
    }
  }
  return files;
}

// A book whose database is damaged stays on the shelf as one that could not
// be opened, out of every list a conversation uses, its files untouched.
TEST(Runtime, ABookWhoseDatabaseDoesNotOpenIsShownAndLeftAsItIs) {
  testing_support::TempDir dir;
  sb_service::config::Settings settings;
  settings.embedder = "hash";
  settings.extract_program = OV_EXTRACT_PROGRAM;
  // The caller hands in the async runtime and so decides when its work ends; the settings and the
  // folder are the same each time.
  const auto open = [&](const platform::async::Runtime& runtime) {
    auto opened = SourcebookRuntime::open(dir.path(), settings, nullptr, runtime.handle(), runtime.handle().clock());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? *opened : nullptr;
  };
  {
    // Its own runtime, so that every connection has closed before the damage.
    platform::async::Runtime first;
    auto sb = open(first);
    ASSERT_TRUE(sb);
    ASSERT_TRUE(sb->create("Birds"));
    ASSERT_TRUE(sb->create("Trees"));
  }
  const std::filesystem::path birds = dir.path() / "sourcebooks" / "books" / "birds";
  // SQLite removes this file when the last connection closes. If it were still there, part of the
  // book could be in it and the write below would not damage the whole database.
  ASSERT_FALSE(std::filesystem::exists(birds / "sourcebook.db-wal"));
  // write_file takes a path relative to the temporary folder. A single "x" is not a valid SQLite
  // header, so the database cannot be opened.
  dir.write_file(std::filesystem::relative(birds / "sourcebook.db", dir.path()), "x", 0644);
  // Taken after the damage and before the next opening, so any repair or new side file would show
  // up as a difference.
  const auto files = files_of(birds);

  platform::async::Runtime runtime;
  auto sb = open(runtime);
  ASSERT_TRUE(sb);
  const std::vector<BookView> shelf = sb->shelf();
  std::vector<std::pair<std::string, bool>> listed;
  for (const BookView& book : shelf) listed.emplace_back(book.name, book.unopened);
  // Books made within one second list in the folder's order.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{
                        {"Birds", true}, {"My sourcebook", false}, {"Trees", false}}));
  std::vector<std::string> usable;
  // books() leaves out the damaged book that shelf() shows, so a caller that wants to use books
  // takes this list.
  for (const BookView& book : sb->books()) usable.push_back(book.id);
  std::sort(usable.begin(), usable.end());
  EXPECT_EQ(usable, (std::vector<std::string>{"my-sourcebook", "trees"}));
  EXPECT_FALSE(sb->shelves({"birds"}));
  {
    // Listed again, the book is not tried again while its file is as it was.
    platform::log::Capture capture(platform::log::Level::kWarn);
    // The capture starts after the first listing, whose failed try may have been logged; a warning
    // seen now would mean another try.
    EXPECT_EQ(sb->shelf().size(), 3u);
    EXPECT_EQ(sb->books().size(), 2u);
    EXPECT_FALSE(capture.contains("could not open sourcebook"));
  }
  EXPECT_TRUE(files_of(birds) == files) << "the damaged book's files changed";

  // Once its file changes it is tried again (an empty file is a new database).
  dir.write_file(std::filesystem::relative(birds / "sourcebook.db", dir.path()), "", 0644);
  EXPECT_EQ(sb->books().size(), 3u);
}

// Only id and name are required, and both must be strings; without them there is no view. A count
// that is missing or is not a number, such as the string "3", becomes 0, and unopened is false
// unless given.
TEST(BookView, FromInfo) {
  namespace json = platform::json;
  const struct Case {
    std::string_view name;
    std::string info;
    std::optional<BookView> want;
  } cases[] = {
      {"whole", R"({"id":"a","name":"A","created_at":"","sources":3,"ready":2})", BookView{"a", "A", 3, 2}},
      {"counts missing or not numbers", R"({"id":"a","name":"A","sources":"3"})", BookView{"a", "A", 0, 0}},
      {"unopened", R"({"id":"a","name":"A","created_at":"","unopened":true})", BookView{"a", "A", 0, 0, true}},
      {"no name", R"({"id":"a","sources":1})", std::nullopt},
      {"id not a string", R"({"id":1,"name":"A"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BookView::from_info(json::parse(c.info).value()), c.want);
  }
}

}  // namespace
}  // namespace sb_runtime_test
