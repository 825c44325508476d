#pragma once
// Shared pieces of the wiki tests: a book in a temporary folder, a scripted
// embedder whose answers the test fixes, and passage makers.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/sqlite/sqlite.hpp>
#include <sb_embed/embedder.hpp>
#include <sb_store/sqlite/storage.hpp>

#include "testing_support/temp_dir.hpp"

namespace sb_wiki_test {

using sb_store::sqlite::SqliteStorage;

// Answers each known text with its fixed vector; an unknown text, or any
// text once `fail` is set, fails the whole call.
class ScriptedEmbedder final : public sb_embed::Embedder {
 public:
  std::string name() const override { return "scripted"; }
  tl::expected<std::vector<sb_embed::Vector>, sb_embed::EmbedError> embed(std::span<const std::string> texts) override {
    std::lock_guard guard(mutex_);
    std::vector<sb_embed::Vector> out;
    for (const auto& text : texts) {
      auto found = vectors_.find(text);
      if (fail_ || found == vectors_.end()) {
        return tl::unexpected(sb_embed::EmbedError::model_failed("no vector for " + text));
      }
      out.push_back(found->second);
    }
    return out;
  }
  void set(const std::string& text, sb_embed::Vector vector) {
    std::lock_guard guard(mutex_);
    vectors_[text] = std::move(vector);
  }
  void set_failing(bool fail) {
    std::lock_guard guard(mutex_);
    fail_ = fail;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, sb_embed::Vector> vectors_;  // guarded by mutex_
  bool fail_ = false;                                 // guarded by mutex_
};

inline std::shared_ptr<SqliteStorage> open_book(const std::filesystem::path& path) {
  auto store = SqliteStorage::open(path);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return store ? *store : nullptr;
}

inline sb_domain::model::Chunk passage(const std::string& source_id, std::int64_t seq, std::string text) {
  sb_domain::model::Chunk c;
  c.id = source_id + ":" + std::to_string(seq);
  c.source_id = source_id;
  c.seq = seq;
  c.text = std::move(text);
  c.locator.insert_or_assign("para", seq + 1);
  return c;
}

inline void exec_sql(const std::filesystem::path& path, const std::string& sql) {
  auto conn = platform::sqlite::Connection::open(path);
  ASSERT_TRUE(conn.has_value());
  auto done = conn->exec(sql);
  ASSERT_TRUE(done.has_value()) << sql;
}

}  // namespace sb_wiki_test

#include <deque>
#include <functional>

#include <sb_llm/llm.hpp>

namespace sb_wiki_test {

// A provider that plays queued outcomes in order (or computes one from the
// request) and records every request. With nothing queued it answers
// kUnavailable "nothing queued".
class ScriptedLlm final : public sb_llm::LlmProvider {
 public:
  using Answer = std::function<sb_llm::ReplyResult(const sb_llm::Request&, const platform::async::CancellationToken&)>;

  void push(sb_llm::ReplyResult outcome) {
    std::lock_guard guard(mutex_);
    queue_.push_back([outcome](const sb_llm::Request&, const platform::async::CancellationToken&) { return outcome; });
  }
  void push_text(std::string text, std::int64_t in = 1, std::int64_t out = 1) {
    push(sb_llm::Reply{std::move(text), {}, in, out});
  }
  void push(Answer answer) {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(answer));
  }
  // Answers every request without a queued one.
  void set_default(Answer answer) {
    std::lock_guard guard(mutex_);
    fallback_ = std::move(answer);
  }
  std::vector<sb_llm::Request> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

  std::string name() const override { return "scripted"; }
  sb_llm::ProviderStatus status(const platform::async::CancellationToken&, platform::async::Deadline) const override {
    return {"scripted", std::nullopt, std::nullopt, true};
  }
  sb_llm::ReplyResult complete(sb_llm::Request request, std::shared_ptr<const sb_llm::TextCallback>,
                               const platform::async::CancellationToken& token,
                               platform::async::Deadline) const override {
    Answer answer;
    {
      std::lock_guard guard(mutex_);
      requests_.push_back(request);
      if (!queue_.empty()) {
        answer = std::move(queue_.front());
        queue_.pop_front();
      } else {
        answer = fallback_;
      }
    }
    if (!answer) return tl::unexpected(sb_llm::LlmError::unavailable("nothing queued"));
    return answer(request, token);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Answer> queue_;              // guarded by mutex_
  Answer fallback_;                               // guarded by mutex_
  mutable std::vector<sb_llm::Request> requests_;  // guarded by mutex_
};

}  // namespace sb_wiki_test
