/*
 * Holds guidance messages in a queue and moves them into the conversation history. Entries wait in
 * guidance_ until apply_with drains them, oldest first, onto the end of the history under its
 * newest turn. Watchers are cancellation tokens that enqueue fires when guidance arrives. One
 * mutex guards the queue, the watchers, the applied record and the finished flag.
 */
#include "brenvik_agent_loop/steering.hpp"

#include <brenvik_protocol/identity.hpp>

namespace brenvik_agent_loop::steering {

void SteeringQueue::enqueue(GuidanceEntry entry) {
  std::vector<platform::async::CancellationToken> fire;
  {
    std::lock_guard lock(mutex_);
    guidance_.push_back(std::move(entry));
    for (const auto& watcher : watchers_) fire.push_back(watcher.token);
  }
  // Cancelled outside the lock: a token's callbacks may call back in.
  for (const auto& token : fire) token.cancel();
}

tl::expected<std::size_t, std::string> SteeringQueue::apply_with(
    std::vector<brenvik_message::conversation::Message>& history,
    std::optional<platform::async::mpsc::UnboundedSender<context::LoopUpdate>>& updates) {
  std::lock_guard lock(mutex_);
  if (guidance_.empty()) return 0;
  std::optional<std::size_t> opening;
  // Runs from the back so the newest turn start wins; testing i - 1 keeps the unsigned counter
  // from wrapping below zero.
  for (std::size_t i = history.size(); i > 0; --i) {
    if (history[i - 1].is_turn_start()) {
      opening = i - 1;
      break;
    }
  }
  // Returns before anything is popped, so the guidance stays queued for a later call.
  if (!opening) return tl::unexpected(std::string("Guidance has no active user turn"));
  auto& start = history[*opening];
  if (!start.provenance) {
    const std::string id = brenvik_protocol::identity::Identifier::message();
    start = start.with_provenance(id, id);
  }
  // Copied, because the push_back below may reallocate history and leave start dangling.
  const std::string turn_id = start.provenance->turn_id;
  const std::size_t applied = guidance_.size();
  while (!guidance_.empty()) {
    GuidanceEntry entry = std::move(guidance_.front());
    guidance_.pop_front();
    std::string text = entry.message.text();
    applied_.emplace_back(entry.input_id, text);
    if (updates) (void)updates->send(context::update::GuidanceApplied{entry.input_id, std::move(text)});
    // Taken before the push: with 4 messages in history, the first entry acknowledges 4 and the
    // next 5.
    const std::size_t index = history.size();
    history.push_back(std::move(entry.message).with_provenance(entry.input_id, turn_id));
    if (entry.acknowledgement) (void)entry.acknowledgement->send(index);
  }
  return applied;
}

bool SteeringQueue::has_pending() const {
  std::lock_guard lock(mutex_);
  return !guidance_.empty();
}

// The test and the flag share one lock, so no entry can arrive between them.
bool SteeringQueue::finish_if_empty() {
  std::lock_guard lock(mutex_);
  if (!guidance_.empty()) return false;
  finished_ = true;
  return true;
}

SteeringQueue::Watch SteeringQueue::watch(platform::async::CancellationToken token) {
  bool fire = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!guidance_.empty()) {
      fire = true;
    } else if (finished_) {
      return Watch();  // never fires
    } else {
      id = next_watch_++;
      watchers_.push_back({id, token});
    }
  }
  if (fire) {
    token.cancel();
    return Watch();
  }
  return Watch(this, id);
}

void SteeringQueue::unwatch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(watchers_, [id](const Watcher& watcher) { return watcher.id == id; });
}

std::vector<std::pair<std::string, std::string>> SteeringQueue::applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

}  // namespace brenvik_agent_loop::steering
