/*
 * Sets up sourcebooks for the chat tests on SQLite files in a temporary directory, with a hash
 * embedder in place of a trained one, and compares rendered text with fixture files. A test adds a
 * book, then a source whose chunk ids it can predict, then pages whose claims cite those ids, and
 * last a place on the map. The helpers write through the same store that the book's shelf reads,
 * so a context built from the shelf sees what they wrote.
 */
#pragma once
// Books written straight into real databases for the chat tests: sources
// with passages (hash-embedded), wiki pages with claims, and map places.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>
#include <sb_chat/context.hpp>
#include <sb_embed/hash.hpp>
#include <sb_llm/llm.hpp>
#include <sb_store/sqlite/storage.hpp>
#include <sb_wiki/wiki.hpp>

#include "testing_support/no_model.hpp"
#include "testing_support/temp_dir.hpp"

namespace sb_chat_test {

namespace model = sb_domain::model;
using sb_chat::context::Shelf;
using sb_store::sqlite::SqliteStorage;

using testing_support::NoModel;

// Keeps the SQLite store under its concrete type beside the shelf, so tests can write to it
// directly. Both point to the same store.
struct Book {
  Shelf shelf;
  std::shared_ptr<SqliteStorage> store;
};

// Its books share one runtime and one embedder, so keep the object alive for as long as its books
// are in use. The shared embedder makes the vectors stored here comparable with those the wiki
// computes for a query.
class Books {
 public:
  // The id is also the directory name, so two books in one test need different ids or they would
  // open the same database.
  Book add(const std::string& id, const std::string& name) {
    auto store = SqliteStorage::open(dir_ / id / "sourcebook.db");
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    auto wiki = sb_wiki::Wiki::create(*store, embedder_, llm_, 1, runtime_.handle(), runtime_.handle().clock());
    return Book{Shelf{id, name, *store, wiki}, *store};
  }

  // A source with one passage per text (seq 0, 1, …), each with `heading`.
  model::Source source(const Book& book, model::Kind kind, const std::string& title, const std::vector<std::string>& texts,
                       const std::string& heading = "Plans", const std::string& status = "ready",
                       const std::string& wiki_status = "ready") {
    auto added = book.store->add_source(kind, title, "https://example.test/" + title, {});
    EXPECT_TRUE(added);
    std::vector<model::Chunk> chunks;
    sb_store::Vectors vectors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      model::Chunk c;
      // Tests rely on this form when they cite: the second text of a source has the id "<source
      // id>:1".
      c.id = added->id + ":" + std::to_string(i);
      c.source_id = added->id;
      c.seq = static_cast<std::int64_t>(i);
      c.text = texts[i];
      c.heading = heading;
      chunks.push_back(c);
      // Vectors are matched to chunks by position, so both lists must grow together.
      vectors.push_back(embedder_->embed_one(texts[i]));
    }
    EXPECT_TRUE(book.store->replace_chunks(added->id, chunks, vectors));
    sb_store::SourcePatch patch;
    patch.status = status;
    patch.wiki_status = wiki_status;
    EXPECT_TRUE(book.store->update_source(added->id, patch));
    // Read again from the store, because `added` still has the statuses from before the patch.
    return *book.store->source(added->id).value();
  }

  // A page of `kind` with claims (kind, text, cited chunk ids) from `origin`.
  model::Page page(const Book& book, const std::string& kind, const std::string& title, const std::string& summary,
                   const std::vector<model::NewClaim>& claims, const std::string& origin) {
    // Only a source page is tied to its origin here. For other kinds the origin goes with the
    // claims, so tests can call this again with the same kind and title to add claims from another
    // source.
    auto page = book.store->ensure_page(kind, title, kind == "source" ? std::optional(origin) : std::nullopt);
    EXPECT_TRUE(page);
    if (!summary.empty()) {
      EXPECT_TRUE(book.store->set_summary(page->id, summary));
    }
    if (!claims.empty()) {
      sb_store::Vectors vectors;
      for (const auto& c : claims) vectors.push_back(embedder_->embed_one(c.text));
      EXPECT_TRUE(book.store->add_claims(*page, claims, origin, vectors));
    }
    return *book.store->page(page->id).value();
  }

  // Places the page under "Domain > Area"; the area's id.
  std::string place(const Book& book, const std::string& page_id, const std::string& path,
                    const std::string& area_summary = {}) {
    auto area = book.store->place(page_id, path);
    EXPECT_TRUE(area && *area);
    if (!area_summary.empty()) {
      EXPECT_TRUE(book.store->set_summary(**area, area_summary));
    }
    // Two layers are checked: the call may fail, or succeed without an area. Either way the test
    // is already marked as failed and gets an empty id.
    return area && *area ? **area : std::string();
  }

  platform::async::RuntimeHandle runtime() const { return runtime_.handle(); }

 private:
  // Declared first and therefore destroyed last, after the runtime and the embedder.
  testing_support::TempDir dir_;
  platform::async::Runtime runtime_;
  std::shared_ptr<sb_embed::hash::HashEmbedder> embedder_ = std::make_shared<sb_embed::hash::HashEmbedder>();
  std::shared_ptr<NoModel> llm_ = std::make_shared<NoModel>();
};

inline model::NewClaim claim(std::string text, std::vector<std::string> cites, std::string kind = "fact",
                             std::string section = {}) {
  return model::NewClaim{std::move(kind), std::move(text), std::move(cites), std::move(section)};
}

// Compares `actual` with the fixture file `name`; OV_UPDATE_GOLDENS=1
// rewrites the file from what the code gives.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(OV_FIXTURES_DIR) + "/" + name;
  // Just the presence of the variable counts, so even the value 0 rewrites the file. Nothing is
  // compared in that run.
  if (std::getenv("OV_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // Binary mode keeps line endings untouched, so the comparison is byte for byte.
  std::ifstream in(path, std::ios::binary);
  // ASSERT leaves this helper alone; the calling test goes on after a missing file.
  ASSERT_TRUE(in) << "missing golden " << path;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(actual, text.str()) << "golden " << name;
}

}  // namespace sb_chat_test
