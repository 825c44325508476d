/*
 * A fake language model for memory tests, with helpers that build what it plays and the notes
 * tests feed in. A test first queues replies, then runs the code under test, then reads back the
 * recorded requests. Each `generate` call takes the oldest queued reply, so replies must be queued
 * in the order the requests will come. A reply becomes either an error or a stream that owns its
 * items. The queue and the request list are shared under one mutex, so requests may come from
 * another thread than the test's.
 */
#pragma once
// What the observational-memory tests share: a language model that plays
// scripted stream items (or fails to start) and records each request, and
// builders of stream items and notes.

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_observational_memory/observation.hpp>
#include <brenvik_provider/language_model.hpp>
#include <brenvik_provider/registry.hpp>
#include <brenvik_provider/stream.hpp>

namespace om_test {

using brenvik_message::conversation::Message;
using brenvik_message::stream::StreamChunk;
using Item = brenvik_provider::stream::ChunkStream::Item;

struct ModelRequest {
  std::vector<Message> messages;
  brenvik_message::inference::GenerateOptions options;
};

// Plays one queued reply per request: stream items, or an error from
// `generate` itself. A request with nothing queued fails the test run.
class ScriptedMemoryModel final : public brenvik_provider::LanguageModel {
 public:
  // The registry entry is copied into `info_` and its characters-per-token ratio overwritten, so a
  // test sets the ratio itself instead of depending on the registry's value.
  explicit ScriptedMemoryModel(float chars_per_token = 4.0f)
      : info_(brenvik_provider::registry::get_model_info("gpt-4o", "custom")) {
    info_.tokenizer.chars_per_token = chars_per_token;
  }

  void reply(std::vector<Item> items) {
    std::lock_guard lock(mutex_);
    replies_.push_back(Reply{std::move(items), std::nullopt});
  }
  // The items stay empty here: `generate` looks at `failure` first, and a reply that has one never
  // becomes a stream.
  void fail_to_start(brenvik_provider::error::ProviderError error) {
    std::lock_guard lock(mutex_);
    replies_.push_back(Reply{{}, std::move(error)});
  }
  // Returns a copy made under the lock, so the caller can inspect it while further requests are
  // being recorded.
  std::vector<ModelRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  brenvik_provider::GenerateResult generate(std::vector<Message> messages,
                                            brenvik_message::inference::GenerateOptions options,
                                            const platform::async::CancellationToken&) const override {
    std::lock_guard lock(mutex_);
    // Recorded before the reply is chosen, so a request that fails to start still shows up in
    // `requests()`.
    requests_.push_back({std::move(messages), std::move(options)});
    if (replies_.empty()) std::abort();
    Reply next = std::move(replies_.front());
    replies_.pop_front();
    if (next.failure) return tl::unexpected(std::move(*next.failure));
    // The items move into the stream, so reading it later touches no shared state and needs no
    // lock.
    return std::make_unique<Stream>(std::move(next.items));
  }
  const brenvik_message::model::ModelInfo& model_info() const override { return info_; }
  std::string_view provider_id() const override { return "scripted"; }

 private:
  struct Reply {
    std::vector<Item> items;
    std::optional<brenvik_provider::error::ProviderError> failure;
  };
  class Stream final : public brenvik_provider::stream::ChunkStream {
   public:
    explicit Stream(std::vector<Item> items) : items_(std::move(items)) {}
    Next next(const platform::async::CancellationToken&, platform::async::Deadline) override {
      // Past the last item the stream keeps reporting its end, however often it is asked. The
      // token and the deadline are ignored, so it neither waits nor gets cancelled.
      if (at_ >= items_.size()) return std::optional<Item>();
      return std::optional<Item>(items_[at_++]);
    }

   private:
    std::vector<Item> items_;
    std::size_t at_ = 0;
  };

  brenvik_message::model::ModelInfo info_;
  // `generate` is const in the interface but has to lock, pop and record, which is why these three
  // members are mutable.
  mutable std::mutex mutex_;
  mutable std::deque<Reply> replies_;           // guarded by mutex_
  mutable std::vector<ModelRequest> requests_;  // guarded by mutex_
};

inline Item text_item(std::string text) { return Item(StreamChunk{StreamChunk::TextDelta{std::move(text)}}); }
// Only the output count of the usage is set; the rest keeps its default, and the reason is an
// ordinary end of turn.
inline Item finish_item(std::uint32_t output_tokens) {
  StreamChunk::FinishStep finish{brenvik_message::stream::FinishReason::EndTurn, {}, std::nullopt};
  finish.usage.output = output_tokens;
  return Item(StreamChunk{finish});
}
inline Item error_item(std::string text) { return Item(StreamChunk{StreamChunk::Error{std::move(text)}}); }

// A whole reply: its text in one delta, then the finish.
inline std::vector<Item> reply_of(std::string text, std::uint32_t output_tokens = 1) {
  return {text_item(std::move(text)), finish_item(output_tokens)};
}

inline const std::string kRed = "\xF0\x9F\x94\xB4";
inline const std::string kYellow = "\xF0\x9F\x9F\xA1";
inline const std::string kGreen = "\xF0\x9F\x9F\xA2";

// A note dated `seconds` after the epoch.
inline brenvik_observational_memory::Observation note_at(std::string content, std::int64_t seconds,
                                                        brenvik_observational_memory::Priority priority =
                                                            brenvik_observational_memory::Priority::High) {
  // Category and the 0.8 score are the same for every note, so notes differ only by text, time and
  // priority. For example, 60 seconds gives a note dated one minute after the epoch.
  return brenvik_observational_memory::Observation::create(
      priority, brenvik_observational_memory::ObservationCategory::Context, std::move(content), 0.8f,
      brenvik_observational_memory::Time(std::chrono::seconds(seconds)));
}

}  // namespace om_test
