/*
 * Gives a test an opened runtime and a way to put passages straight into a book's store, past
 * fetching and extraction. The constructor opens the profile and leaves sb null if that fails, so
 * a test checks sb before it uses the helpers, which go through it. source() finds the store with
 * book(), writes the chunks and their vectors, then sets the statuses.
 */
#pragma once
// A runtime over a temporary profile with the hash embedder, no model
// connection and the real fetcher, plus helpers that write passages.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>
#include <sb_embed/hash.hpp>
#include <sb_service/library.hpp>
#include <sb_store/store.hpp>

#include "testing_support/temp_dir.hpp"
#include "zizo_diruzuzoro_vadivad/runtime.hpp"

namespace sb_runtime_test {

using zizo_diruzuzoro_vadivad::SourcebookRuntime;

class RuntimeEnv {
 public:
  // With no provider given, null is passed on and the runtime has no model connection.
  explicit RuntimeEnv(std::shared_ptr<memory_llm::LlmProvider> memory = nullptr) {
    sb_service::config::Settings settings;
    settings.embedder = "hash";
    settings.extract_program = OV_EXTRACT_PROGRAM;
    auto opened = SourcebookRuntime::open(dir_.path(), settings, std::move(memory), runtime_.handle(),
                                          runtime_.handle().clock());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) sb = *opened;
  }

  std::shared_ptr<sb_service::book::Book> book(const std::string& id) {
    // value() throws if the lookup gives an error, so ask only for books that exist.
    return sb->service().library().get(id).value();
  }

  // A ready source of these passages, hash-embedded.
  sb_domain::model::Source source(const std::string& book_id, const std::string& title,
                                  const std::vector<std::string>& texts, const std::string& status = "ready") {
    auto store = book(book_id)->store;
    auto added = store->add_source(sb_domain::model::Kind::kWeb, title, "https://example.test/" + title, {});
    EXPECT_TRUE(added);
    std::vector<sb_domain::model::Chunk> chunks;
    sb_store::Vectors vectors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sb_domain::model::Chunk c;
      c.id = added->id + ":" + std::to_string(i);
      c.source_id = added->id;
      c.seq = static_cast<std::int64_t>(i);
      c.text = texts[i];
      c.heading = "Notes";
      chunks.push_back(c);
      // One vector for each chunk, pushed in the same turn of the loop, because replace_chunks
      // gets them as two lists matched by position.
      vectors.push_back(embedder_.embed_one(texts[i]));
    }
    EXPECT_TRUE(store->replace_chunks(added->id, chunks, vectors));
    sb_store::SourcePatch patch;
    patch.status = status;
    // The wiki part stays open even when the reading is ready, so such a source does not count as
    // settled.
    patch.wiki_status = "pending";
    EXPECT_TRUE(store->update_source(added->id, patch));
    // Read again from the store, since `added` dates from before the chunks and the patch.
    return *store->source(added->id).value();
  }

  const testing_support::TempDir& dir() const { return dir_; }
  platform::async::RuntimeHandle handle() const { return runtime_.handle(); }

  std::shared_ptr<SourcebookRuntime> sb;

 private:
  testing_support::TempDir dir_;
  platform::async::Runtime runtime_;
  sb_embed::hash::HashEmbedder embedder_;
};

}  // namespace sb_runtime_test
