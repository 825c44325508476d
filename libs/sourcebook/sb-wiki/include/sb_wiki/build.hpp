#pragma once
// The wiki builder of one SourceBook. It turns each ready source into wiki
// pages and claims by model calls (windows of passages, one "wiki.extract"
// request each), writes the source's own page, and keeps the map placement
// and page summaries fresh (the tidy pass: "wiki.place", then
// "wiki.summaries").
//
// Threads: builds run as runtime tasks, at most max(concurrency, 1) at once;
// scheduled ids wait in a first-in first-out queue without a thread. Store and
// embedder calls run inline on the build's thread. Every wiki write of a build
// takes `write_lock`; the tidy pass takes `placing_lock` and `summaries_lock`
// across its model calls; progress writes take no lock. A cancelled build
// writes nothing more. Every public operation is safe from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/future.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>
#include <sb_domain/model.hpp>
#include <sb_llm/llm.hpp>
#include <tl/expected.hpp>

#include "sb_wiki/search.hpp"

namespace sb_store {
class Store;
struct SourceState;
struct StoreError;
}  // namespace sb_store
namespace sb_embed {
class Embedder;
}

namespace sb_wiki::build {

inline constexpr std::size_t kWindowBudget = 24000;       // characters of passage text
inline constexpr std::size_t kSummaryBatchBytes = 24000;  // bytes of page blocks
inline constexpr std::size_t kPlaceBatch = 60;

class BuildError {
 public:
  enum class Kind {
    kLlm,         // a model error
    kStore,       // a store error
    kUnreadable,  // an answer that is no JSON; `text` describes it
    kCancelled,   // the build's token was cancelled; never recorded
  };

  static BuildError llm(sb_llm::LlmError error);
  static BuildError store(const sb_store::StoreError& error);
  static BuildError unreadable(std::string description) { return BuildError(Kind::kUnreadable, std::move(description)); }
  static BuildError cancelled() { return BuildError(Kind::kCancelled, "the build was cancelled"); }

  Kind kind() const { return kind_; }
  // For kLlm.
  const std::optional<sb_llm::LlmError>& llm_error() const { return llm_; }
  // The model's or store's own text, or "the model's answer could not be
  // read (" + description + ")".
  std::string message() const;

 private:
  BuildError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<sb_llm::LlmError> llm_;
};

template <class T = void>
using BuildResult = tl::expected<T, BuildError>;

// Input and output tokens of every answered request of a build.
struct Usage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  void add(std::int64_t in, std::int64_t out);
};

// A run of consecutive passages of one section inside a window.
struct WindowPart {
  std::string key;
  std::string title;
  bool continued = false;  // an earlier window already held passages of this section
  std::vector<sb_domain::model::Chunk> chunks;
};

struct Window {
  std::vector<WindowPart> parts;
  std::size_t passages() const;
  // Every passage text, part by part, joined with "\n\n".
  std::string text() const;
};

// The windows of a source's passages (in `seq` order) along its section
// outline; a window closes when the next passage would take it past `budget`
// characters. Pure.
std::vector<Window> windows(const sb_domain::model::Source& source, const std::vector<sb_domain::model::Chunk>& chunks,
                            std::size_t budget);

// What one build remembers from window to window.
struct BuildState {
  std::vector<std::pair<std::string, std::string>> seen_sections;  // (key, title); label "S" + position
  std::map<std::string, std::vector<std::string>> section_summaries;
  std::vector<std::pair<std::string, std::string>> started_methods;  // (title, last step)
  std::vector<std::string> made_titles;
  std::size_t done = 0;
};

// The label list of one window's request: (label, section key) per part.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Lenient reading of model answers.
std::optional<platform::json::Value> parse_json(std::string_view text);
std::string unreadable(std::string_view text, std::string_view purpose, std::string_view path);
// The trimmed string member, or the empty text.
std::string s(const platform::json::Value& value, std::string_view key);

class Builder : public std::enable_shared_from_this<Builder> {
 public:
  static std::shared_ptr<Builder> create(std::shared_ptr<sb_store::Store> store,
                                         std::shared_ptr<sb_embed::Embedder> embedder,
                                         std::shared_ptr<const sb_llm::LlmProvider> llm, unsigned concurrency,
                                         platform::async::RuntimeHandle runtime, const platform::async::Clock& clock);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Cancels the source's build, marks it "queued" and queues it.
  void schedule(const std::string& source_id);
  // Aborts the source's build or drops it from the queue; changes no status.
  void cancel(const std::string& source_id);
  // Aborts every build and tidy pass and returns once they have ended.
  void stop();
  // Schedules every ready source whose wiki was never finished; how many.
  std::size_t resume();
  // The same over a listing of the store's source states already read.
  std::size_t resume(const std::vector<sb_store::SourceState>& sources);
  // Starts a background tidy pass; at most one waits behind a running one.
  void refresh_later();

  // The stages, for the builder's own tasks and for tests. Each blocks.
  BuildResult<> build(const sb_domain::model::Source& source, Usage& usage, const platform::async::CancellationToken& token);
  BuildResult<> tidy(Usage& usage, const platform::async::CancellationToken& token);
  BuildResult<> place_unplaced(Usage& usage, const platform::async::CancellationToken& token);
  BuildResult<> refresh_summaries(Usage& usage, const platform::async::CancellationToken& token);
  BuildResult<> summarise(const std::vector<std::pair<std::string, std::string>>& batch, Usage& usage,
                          const platform::async::CancellationToken& token);
  BuildResult<> apply(const platform::json::Value& answer, const Window& window, const Labels& labels,
                      BuildState& state, const sb_domain::model::Source& source,
                      const platform::async::CancellationToken& token);
  BuildResult<> source_page(const sb_domain::model::Source& source, const std::vector<sb_domain::model::Chunk>& chunks,
                            const BuildState& state, Usage& usage, const platform::async::CancellationToken& token);
  // The extract request's user text of a window; fills `labels`.
  std::string extract_text(const sb_domain::model::Source& source, const Window& window, std::size_t total,
                           BuildState& state, Labels& labels) const;
  std::vector<std::string> titles_for(std::string_view window_text, const std::vector<std::string>& made_titles) const;
  std::vector<std::string> map_lines() const;

  // One structured model request with its fallbacks; the answer as JSON.
  BuildResult<platform::json::Value> call(std::string_view purpose, std::string_view prompt, std::string_view user,
                                          std::string_view schema_text, Usage& usage,
                                          const platform::async::CancellationToken& token) const;
  // One provider request, repeated once 2 seconds after kUnavailable.
  sb_llm::ReplyResult complete(const sb_llm::Request& request, std::string_view purpose,
                               const platform::async::CancellationToken& token) const;
  std::optional<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) const;

 private:
  struct Key {};

 public:
  // Use `create`.
  Builder(Key, std::shared_ptr<sb_store::Store> store, std::shared_ptr<sb_embed::Embedder> embedder,
          std::shared_ptr<const sb_llm::LlmProvider> llm, unsigned concurrency, platform::async::RuntimeHandle runtime,
          const platform::async::Clock& clock);

 private:

  struct Task {
    std::uint64_t serial = 0;
    platform::async::JoinHandle<void> handle;
  };

  void run(const std::string& source_id, const platform::async::CancellationToken& token);
  void refresh(const platform::async::CancellationToken& token);
  // Starts queued builds while permits are free, and a waiting tidy pass.
  void pump_locked();
  void start_tidy_locked();
  void task_ended(const std::string& key, std::uint64_t serial, bool is_build);
  BuildResult<> write_progress(const std::string& source_id, std::size_t done, std::size_t total,
                               const platform::async::CancellationToken& token);

  // Constant after construction.
  std::shared_ptr<sb_store::Store> store_;
  std::shared_ptr<sb_embed::Embedder> embedder_;
  std::shared_ptr<const sb_llm::LlmProvider> llm_;
  search::Searcher searcher_;
  std::size_t permits_;
  platform::async::RuntimeHandle runtime_;
  const platform::async::Clock& clock_;

  platform::async::Mutex<> write_lock_;
  platform::async::Mutex<> summaries_lock_;
  platform::async::Mutex<> placing_lock_;

  std::mutex tasks_mutex_;
  // Guarded by tasks_mutex_.
  std::map<std::string, Task> tasks_;  // source id, or "refresh:" + 6 hex digits
  std::deque<std::string> queue_;      // scheduled ids waiting for a permit
  std::size_t running_builds_ = 0;
  bool tidy_running_ = false;
  bool tidy_waiting_ = false;
  std::uint64_t next_serial_ = 1;
};

}  // namespace sb_wiki::build
