// The builder's lifecycle: scheduling, the build queue, cancelling and the
// background tidy pass.

#include <algorithm>

#include <platform/log/span.hpp>
#include <sb_domain/ids.hpp>
#include <sb_store/store.hpp>

#include "build_internal.hpp"
#include "sb_wiki/build.hpp"

namespace sb_wiki::build {

namespace json = platform::json;
using detail::build_log;
using platform::log::Level;
using platform::log::Span;

// Builders have to live in a shared_ptr: schedule and refresh_later use weak_from_this, and the
// spawned tasks hold shared_from_this.
std::shared_ptr<Builder> Builder::create(std::shared_ptr<sb_store::Store> store,
                                         std::shared_ptr<sb_embed::Embedder> embedder,
                                         std::shared_ptr<const sb_llm::LlmProvider> llm, unsigned concurrency,
                                         platform::async::RuntimeHandle runtime, const platform::async::Clock& clock) {
  return std::make_shared<Builder>(Key{}, std::move(store), std::move(embedder), std::move(llm), concurrency,
                                   std::move(runtime), clock);
}

// With zero permits the loop in pump_locked would never start a build, hence the minimum of one.
// searcher_ is given the members store_ and embedder_, as the parameters have already been moved
// from; those two must be initialised before it.
Builder::Builder(Key, std::shared_ptr<sb_store::Store> store, std::shared_ptr<sb_embed::Embedder> embedder,
                 std::shared_ptr<const sb_llm::LlmProvider> llm, unsigned concurrency,
                 platform::async::RuntimeHandle runtime, const platform::async::Clock& clock)
    : store_(std::move(store)),
      embedder_(std::move(embedder)),
      llm_(std::move(llm)),
      searcher_(store_, embedder_),
      permits_(std::max(concurrency, 1u)),
      runtime_(std::move(runtime)),
      clock_(clock) {}

// Replaces whatever is queued or running for this source, then queues it again. "queued" is stored
// before the id enters the queue, so it can't overwrite the "building" that run() sets once the
// task starts.
void Builder::schedule(const std::string& source_id) {
  cancel(source_id);
  sb_store::SourcePatch patch;
  patch.wiki_status = "queued";
  patch.wiki_progress = "";
  patch.wiki_error = std::optional<std::string>{};
  (void)store_->update_source(source_id, patch);
  auto self = weak_from_this().lock();
  if (!self) return;
  std::lock_guard lock(tasks_mutex_);
  queue_.push_back(source_id);
  pump_locked();
}

// Starts queued builds while permits are free; the caller must hold tasks_mutex_. Since the
// counter and the tasks_ entry are set under that same lock after the spawn, a build that ends at
// once waits in task_ended until both are in place.
void Builder::pump_locked() {
  if (runtime_.is_shut_down()) return;
  while (running_builds_ < permits_ && !queue_.empty()) {
    std::string id = std::move(queue_.front());
    queue_.pop_front();
    const std::uint64_t serial = next_serial_++;
    auto span = Span::open(Level::kInfo, "sb_wiki::build", "wiki.build_source", {"source"}, {{"source", id}});
    auto handle = runtime_.spawn("wiki build " + id, [self = shared_from_this(), id, serial,
                                                      span](const platform::async::CancellationToken& token) {
      {
        // The inner block leaves the span before task_ended, which may start the next build.
        auto entered = span.enter();
        self->run(id, token);
      }
      self->task_ended(id, serial, true);
    });
    ++running_builds_;
    tasks_.insert_or_assign(id, Task{serial, std::move(handle)});
  }
}

// The caller holds tasks_mutex_ and has made sure no tidy pass is running. The pass sits in tasks_
// beside the builds so that stop() reaches it, but it isn't counted in running_builds_ and takes
// no build permit.
void Builder::start_tidy_locked() {
  tidy_running_ = true;
  const std::string key = "refresh:" + sb_domain::random_hex(6);
  const std::uint64_t serial = next_serial_++;
  auto span = Span::open(Level::kInfo, "sb_wiki::build", "wiki.refresh", {});
  auto handle = runtime_.spawn("wiki refresh", [self = shared_from_this(), key, serial,
                                                span](const platform::async::CancellationToken& token) {
    {
      auto entered = span.enter();
      self->refresh(token);
    }
    self->task_ended(key, serial, false);
  });
  tasks_.insert_or_assign(key, Task{serial, std::move(handle)});
}

void Builder::task_ended(const std::string& key, std::uint64_t serial, bool is_build) {
  std::lock_guard lock(tasks_mutex_);
  // The serial tells a task from its successor under the same key. If build 4 of a source is
  // cancelled and build 5 registered before 4 has wound down, 4 finds serial 5 here and leaves the
  // entry alone. It still gives back its own permit below.
  if (auto found = tasks_.find(key); found != tasks_.end() && found->second.serial == serial) tasks_.erase(found);
  if (is_build) {
    --running_builds_;
  } else {
    tidy_running_ = false;
    if (tidy_waiting_ && !runtime_.is_shut_down()) {
      tidy_waiting_ = false;
      start_tidy_locked();
    }
  }
  pump_locked();
}

// Doesn't wait for the task to end: an aborted build keeps its permit until it gets to task_ended.
// The handle is moved out under the lock and aborted after it is released.
void Builder::cancel(const std::string& source_id) {
  std::optional<Task> task;
  {
    std::lock_guard lock(tasks_mutex_);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), source_id), queue_.end());
    if (auto found = tasks_.find(source_id); found != tasks_.end()) {
      task = std::move(found->second);
      tasks_.erase(found);
    }
  }
  if (task) task->handle.abort();
}

void Builder::stop() {
  std::map<std::string, Task> taken;
  {
    std::lock_guard lock(tasks_mutex_);
    // Clearing the queue and the waiting flag first keeps the ending tasks from starting new work
    // through task_ended.
    queue_.clear();
    tidy_waiting_ = false;
    taken.swap(tasks_);
  }
  // All tasks are aborted before the first join, so they wind down together. The joins must run
  // without tasks_mutex_, because each ending task needs it in task_ended and would otherwise wait
  // for ever.
  for (auto& [key, task] : taken) task.handle.abort();
  for (auto& [key, task] : taken) (void)task.handle.join(platform::async::CancellationToken::none());
}

std::size_t Builder::resume() {
  auto sources = store_->source_states();
  if (!sources) return 0;
  return resume(*sources);
}

std::size_t Builder::resume(const std::vector<sb_store::SourceState>& sources) {
  std::vector<std::string> kept;
  for (const auto& source : sources) {
    if (source.status != "ready") continue;
    // "building" counts as unfinished because a cancelled run() leaves that status in the store.
    // Sources marked "failed" are not taken up again.
    if (source.wiki_status == "queued" || source.wiki_status == "building" || source.wiki_status == "pending") {
      kept.push_back(source.id);
    }
  }
  for (const auto& id : kept) schedule(id);
  return kept.size();
}

// Requests made during a pass collapse into one follow-up: ten calls set the same flag, and
// task_ended starts a single pass for them.
void Builder::refresh_later() {
  auto self = weak_from_this().lock();
  if (!self || runtime_.is_shut_down()) return;
  std::lock_guard lock(tasks_mutex_);
  if (tidy_running_) {
    tidy_waiting_ = true;
    return;
  }
  start_tidy_locked();
}

void Builder::refresh(const platform::async::CancellationToken& token) {
  Usage usage;
  auto tidied = tidy(usage, token);
  // Being cancelled is a normal end for a tidy pass, so it isn't logged.
  if (!tidied && tidied.error().kind() != BuildError::Kind::kCancelled && !token.is_cancelled()) {
    build_log().warn("could not refresh page summaries", {{"error", tidied.error().message()}});
  }
}

// Takes one source from "building" to "ready" or "failed". A cancelled run returns without a
// further status, since schedule() may already have stored "queued" for the build that replaces
// it.
void Builder::run(const std::string& source_id, const platform::async::CancellationToken& token) {
  auto first = store_->source(source_id);
  if (!first || !*first || (*first)->status != "ready") return;
  const auto& source = **first;
  Usage usage;
  if (token.is_cancelled()) return;
  {
    sb_store::SourcePatch patch;
    patch.wiki_status = "building";
    patch.wiki_progress = "";
    (void)store_->update_source(source_id, patch);
  }
  auto built = build(source, usage, token);
  if (token.is_cancelled()) return;
  if (built) {
    // Meta is read again because it may have changed during the build; the copy from the start
    // serves only if that read gives nothing. The patch carries the whole object, so the other
    // members must be kept, while "wiki_tokens" is replaced by this run's counts.
    auto again = store_->source(source_id);
    json::Value meta = again && *again ? (*again)->meta : source.meta;
    if (!meta.is_object()) meta = json::Object{};
    json::Object tokens;
    tokens.insert_or_assign("input", usage.input);
    tokens.insert_or_assign("output", usage.output);
    meta.object().insert_or_assign("wiki_tokens", std::move(tokens));
    sb_store::SourcePatch patch;
    patch.wiki_status = "ready";
    patch.wiki_progress = "";
    patch.meta = meta.object();
    (void)store_->update_source(source_id, patch);
    build_log().info("wiki built", {{"title", source.title}, {"input", static_cast<long long>(usage.input)},
                                    {"output", static_cast<long long>(usage.output)}});
    return;
  }
  if (built.error().kind() == BuildError::Kind::kCancelled) return;
  const auto text = built.error().message();
  build_log().warn("wiki build failed", {{"title", source.title}, {"error", text}});
  {
    // This is the lock source_page writes under, so the removal doesn't mix with another build's
    // page writes. If the wait is cancelled, neither the removal nor the "failed" status is
    // stored.
    auto guard = write_lock_.lock(token);
    if (!guard) return;
    (void)store_->remove_origin(source_id);
  }
  if (token.is_cancelled()) return;
  sb_store::SourcePatch patch;
  patch.wiki_status = "failed";
  patch.wiki_progress = "";
  patch.wiki_error = text;
  (void)store_->update_source(source_id, patch);
}

}  // namespace sb_wiki::build
