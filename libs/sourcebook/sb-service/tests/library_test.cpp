/*
 * Runs the library against real folders in a temporary root: opening, moving a single-book layout,
 * naming, creating, renaming, removing, damaged input and concurrent calls. Tests that need a
 * starting state write manifests or databases before opening, then check both the returned values
 * and the files left on disk. Calling opened() again on the same env gives a second library over
 * the same root, which shows what was really written rather than held in memory.
 */
#include "sb_service/library.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include <platform/log/log.hpp>
#include <sb_store/sqlite/storage.hpp>

#include "service_fixture.hpp"

namespace sb_service_test {
namespace {

using sb_service::ServiceError;
using sb_service::library::slug;
using sb_service::library::valid_id;

// Keeps the order of books(), so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> listed_ids(Library& library) {
  std::vector<std::string> out;
  for (const auto& info : library.books()) out.push_back(member(info, "id"));
  return out;
}

TEST(LibraryOpen, EmptyRootGetsAFirstBook) {
  ServiceEnv env;
  auto library = env.opened();
  ASSERT_TRUE(library);
  ASSERT_EQ(listed_ids(*library), std::vector<std::string>{"my-sourcebook"});
  const std::string manifest = read_file(env.books() / "my-sourcebook" / "book.json");
  EXPECT_TRUE(manifest.starts_with(R"({"id":"my-sourcebook","name":"My sourcebook","created_at":")")) << manifest;
  // Masking with perms::all keeps just the owner, group and others bits, so the manifest must be
  // exactly 0600.
  EXPECT_EQ(fs::status(env.books() / "my-sourcebook" / "book.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LibraryOpen, MovesTheSingleBookLayoutIntoMain) {
  ServiceEnv env;
  {
    // The store lives only in this block, so its pointer is released before the library opens and
    // moves the database file.
    auto store = sb_store::sqlite::SqliteStorage::open(env.root() / "sourcebook.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->add_source(sb_domain::model::Kind::kWeb, "Kept", "https://example.test/kept", {}));
  }
  write_file(env.root() / "files" / "src_1.pdf", "%PDF-1.4");
  write_file(env.root() / "sourcebook.db-shm", "");
  auto library = env.opened();
  ASSERT_TRUE(library);
  EXPECT_FALSE(fs::exists(env.root() / "sourcebook.db"));
  EXPECT_FALSE(fs::exists(env.root() / "files"));
  EXPECT_TRUE(fs::exists(env.books() / "main" / "files" / "src_1.pdf"));
  ASSERT_EQ(listed_ids(*library), std::vector<std::string>{"main"});
  auto book = library->get("main");
  ASSERT_TRUE(book);
  EXPECT_EQ((*book)->name(), "My sourcebook");
  // The source added before the move must still be there, so the old rows came along and the book
  // did not start on an empty database.
  EXPECT_EQ((*book)->store->sources()->size(), 1u);

  // With books/main present, a stray database in the root stays where it is.
  write_file(env.root() / "sourcebook.db", "stray");
  auto again = env.opened();
  EXPECT_EQ(read_file(env.root() / "sourcebook.db"), "stray");
  EXPECT_EQ(listed_ids(*again), std::vector<std::string>{"main"});
}

TEST(LibraryNames, SlugsAndIds) {
  // Runs of anything but ASCII letters and digits become one dash, with none at the ends; when
  // nothing is left the slug is "book". The last two cases pin the cut at 40 characters: three
  // groups of ten with their dashes take 33, so "abcdefg" ends at exactly 40, while "abcdef" ends
  // at 39 and the dash in place 40 is trimmed away.
  const struct SlugCase {
    std::string_view name;
    std::string want;
  } slugs[] = {
      {"Birds & Bees!", "birds-bees"},
      {"\u00e9t\u00e9 \u00e0 No\u00ebl", "t-no-l"},
      {"\u00e9\u00e0\u00fc", "book"},
      {"!!!", "book"},
      {"--Hello--World--", "hello-world"},
      {"Untitled sourcebook", "untitled-sourcebook"},
      {"abcdefghij abcdefghij abcdefghij abcdefg-xyz", "abcdefghij-abcdefghij-abcdefghij-abcdefg"},
      {"abcdefghij abcdefghij abcdefghij abcdef xyz", "abcdefghij-abcdefghij-abcdefghij-abcdef"},
  };
  for (const auto& c : slugs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slug(c.name), c.want);
  }
  // An id doubles as the folder name under books/, so separators and dots must be refused. The
  // length may be 1 to 64.
  const struct IdCase {
    std::string id;
    bool valid;
  } ids[] = {{"", false}, {"Abc", false}, {"a/b", false}, {"a.b", false}, {"..", false}, {"a_b-9", true},
             {std::string(64, 'a'), true}, {std::string(65, 'a'), false}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(valid_id(c.id), c.valid);
  }
}

TEST(LibraryBooks, CreateRenameDeleteAndOrder) {
  ServiceEnv env;
  env.manifest("zeta", R"({"id":"other","name":"Zeta","created_at":"2020-01-01T00:00:00+00:00","extra":1})");
  env.manifest("undated", R"({"name":"Undated"})");
  env.manifest("alpha", R"({"id":"alpha","name":"Alpha","created_at":"2021-01-01T00:00:00+00:00"})");
  auto library = env.opened();
  ASSERT_TRUE(library);
  // Missing dates first, then by date; the folder name is the id.
  EXPECT_EQ(listed_ids(*library), (std::vector<std::string>{"undated", "zeta", "alpha"}));
  // Index 1 is zeta, second by date. The id "other" in its file gives way to the folder name,
  // while the unknown key is kept.
  EXPECT_EQ(member(library->manifests()[1], "id"), "zeta");
  EXPECT_TRUE(library->manifests()[1].contains("extra"));

  auto made = library->create("  Birds & Bees!  ");
  ASSERT_TRUE(made);
  EXPECT_EQ(member(*made, "id"), "birds-bees");
  EXPECT_EQ(member(*made, "name"), "Birds & Bees!");
  auto second = library->create("Birds & Bees!");
  ASSERT_TRUE(second);
  const std::string id2 = member(*second, "id");
  // The plain slug is taken by the first book, so the second gets a dash and four lowercase hex
  // digits. The search below starts at 11, the length of "birds-bees-".
  ASSERT_EQ(id2.size(), std::string("birds-bees-0000").size());
  EXPECT_TRUE(id2.starts_with("birds-bees-"));
  EXPECT_EQ(id2.find_first_not_of("0123456789abcdef", 11), std::string::npos);
  // A blank name falls back to the default before the slug is made, so the id follows the default
  // name too.
  auto untitled = library->create("   ");
  EXPECT_EQ(member(*untitled, "name"), "Untitled sourcebook");
  EXPECT_EQ(member(*untitled, "id"), "untitled-sourcebook");

  // A blank new name is not an error: the call succeeds and the old name stays.
  auto unchanged = library->rename("birds-bees", "   ");
  EXPECT_EQ(member(*unchanged, "name"), "Birds & Bees!");
  auto renamed = library->rename("birds-bees", " Wasps ");
  EXPECT_EQ(member(*renamed, "name"), "Wasps");
  // Compares the whole text, so a rename must keep the key order and the original creation date.
  EXPECT_EQ(read_file(env.books() / "birds-bees" / "book.json"),
            R"({"id":"birds-bees","name":"Wasps","created_at":")" + member(*made, "created_at") + "\"}");
  EXPECT_EQ(env.opened()->get("birds-bees").value()->name(), "Wasps");

  EXPECT_EQ(library->get("nope").error(), ServiceError::not_found("sourcebook"));
  // A malformed id gives the same error as an unknown one.
  EXPECT_EQ(library->get("../zeta").error(), ServiceError::not_found("sourcebook"));
  ASSERT_TRUE(library->remove("birds-bees"));
  EXPECT_FALSE(fs::exists(env.books() / "birds-bees"));
  EXPECT_FALSE(library->exists("birds-bees"));
}

TEST(LibraryBooks, TheLastBookStays) {
  ServiceEnv env;
  // An empty root opens with a single book, so removing it would leave none.
  auto library = env.opened();
  auto refused = library->remove("my-sourcebook");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ServiceError::rejected("The last sourcebook can't be deleted"));
  EXPECT_TRUE(fs::exists(env.books() / "my-sourcebook" / "book.json"));
}

TEST(LibraryBadInput, UnreadableManifestsAndDatabases) {
  // Must exist before the library opens, so that warnings logged during opening are recorded too.
  platform::log::Capture capture;
  ServiceEnv env;
  env.manifest("good", R"({"name":"Good","created_at":"2020"})");
  env.manifest("text", "not json");
  env.manifest("list", "[1,2]");
  // Well-formed JSON, but the name alone is one byte over 1 MiB, so its size is what makes the
  // manifest unreadable.
  env.manifest("huge", R"({"name":")" + std::string((1 << 20) + 1, 'x') + R"("})");
  env.manifest("broken", R"({"name":"Broken","created_at":"2021"})");
  write_file(env.books() / "broken" / "sourcebook.db", std::string(4096, 'z'));
  auto library = env.opened();
  ASSERT_TRUE(library);
  // A manifest counts here even when the book's database can't be opened, which is why broken is
  // included.
  EXPECT_EQ(library->manifests().size(), 2u);  // good and broken
  for (const std::string id : {"text", "list", "huge"}) {
    const std::string path = (env.books() / id / "book.json").string();
    bool warned = false;
    for (const auto& record : capture.records()) {
      const std::string* logged = record.field("path");
      if (record.level == platform::log::Level::kWarn && logged != nullptr && *logged == path) warned = true;
    }
    EXPECT_TRUE(warned) << path;
    // The book itself still opens, named by its id.
    auto book = library->get(id);
    ASSERT_TRUE(book) << id;
    EXPECT_EQ((*book)->name(), id);
    EXPECT_EQ((*book)->created_at, "");
  }
  auto broken = library->get("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ServiceError::Kind::kFailed);
  EXPECT_NE(broken.error().message().find("database error"), std::string::npos) << broken.error().message();
  // Stricter than manifests(): broken drops out because its database fails, and the three books
  // with unreadable manifests stay out although get() opens them.
  EXPECT_EQ(listed_ids(*library), std::vector<std::string>{"good"});
  library->resume_all();
  // The damaged file must keep its bytes through get(), books() and resume_all(), never being
  // replaced by a new database.
  EXPECT_EQ(read_file(env.books() / "broken" / "sourcebook.db"), std::string(4096, 'z'));
}

TEST(LibraryThreads, OneBookPerIdAndOneFolderPerCreate) {
  ServiceEnv env;
  auto library = env.opened();
  ASSERT_TRUE(library->create("Shared"));
  // A library that has not opened the book makes the threads race to open it; the first one might
  // already hold it.
  auto fresh = env.opened();  // nothing cached yet
  std::vector<std::shared_ptr<sb_service::book::Book>> got(8);
  {
    // Each thread writes its own element, so no lock is needed, and the jthreads join at the end
    // of the block, before the results are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = fresh->get("shared").value(); });
    }
  }
  for (const auto& book : got) EXPECT_EQ(book.get(), got[0].get());

  std::vector<std::string> made(2);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < made.size(); ++i) {
      threads.emplace_back([&, i] { made[i] = member(fresh->create("Twin").value(), "id"); });
    }
  }
  EXPECT_NE(made[0], made[1]);
  // Exactly one of the racing calls wins the plain slug; the other must end up in a folder of its
  // own.
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).count("twin"), 1u);
  for (const auto& id : made) EXPECT_EQ(fresh->get(id).value()->name(), "Twin");
}

}  // namespace
}  // namespace sb_service_test
