#pragma once
// `SteeringQueue`: guidance the user types while a turn runs, held until the
// turn takes it. The turn applies queued guidance at each iteration head as
// user messages of the current turn, may let new guidance interrupt a model
// call or the wait for a reply chunk (`watch`), and does not end while
// guidance is queued. Once the turn ended with the queue empty
// (`finish_if_empty`), a watch that finds the queue empty never fires.
//
// Shared between the producer and the loop; every operation may be called
// from any thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/mpsc.hpp>
#include <platform/async/oneshot.hpp>

#include "brenvik_agent_loop/context/update.hpp"

namespace brenvik_agent_loop::steering {

struct GuidanceEntry {
  std::string input_id;
  brenvik_message::conversation::Message message;  // the user's guidance as a user message
  // Receives the message's position in the history once applied.
  std::optional<platform::async::oneshot::Sender<std::size_t>> acknowledgement;
};

class SteeringQueue {
 public:
  class Watch;

  explicit SteeringQueue(bool accepts_during_reply) : accepts_during_reply_(accepts_during_reply) {}

  // Guidance may interrupt a running model call and keeps a finished reply's
  // turn going.
  bool accepts_during_reply() const { return accepts_during_reply_; }

  // Queues guidance and fires every watch.
  void enqueue(GuidanceEntry entry);

  // Appends every queued entry to `history` with the turn id of its last
  // turn-opening message (given a fresh id first when it has none), sending
  // `GuidanceApplied` for each and acknowledging its position. Answers how
  // many were applied; "Guidance has no active user turn" when no message
  // opens a turn (the entries stay queued).
  tl::expected<std::size_t, std::string> apply_with(
      std::vector<brenvik_message::conversation::Message>& history,
      std::optional<platform::async::mpsc::UnboundedSender<context::LoopUpdate>>& updates);

  bool has_pending() const;
  // True when the turn may end (nothing queued); the queue is then finished.
  bool finish_if_empty();

  // Cancels `token` when guidance is queued: at once when some is, later when
  // some arrives, never when the queue is found empty and finished. Ends when
  // the watch is dropped.
  Watch watch(platform::async::CancellationToken token);

  // The guidance applied so far: (input id, text), in order.
  std::vector<std::pair<std::string, std::string>> applied() const;

 private:
  struct Watcher {
    std::uint64_t id;
    platform::async::CancellationToken token;
  };

  void unwatch(std::uint64_t id);

  const bool accepts_during_reply_;
  mutable std::mutex mutex_;
  std::deque<GuidanceEntry> guidance_;                     // guarded by mutex_
  std::vector<std::pair<std::string, std::string>> applied_;  // guarded by mutex_
  bool finished_ = false;                                  // guarded by mutex_
  std::vector<Watcher> watchers_;                          // guarded by mutex_
  std::uint64_t next_watch_ = 1;                           // guarded by mutex_
};

class SteeringQueue::Watch {
 public:
  Watch() = default;
  Watch(Watch&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), id_(other.id_) {}
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::exchange(other.queue_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  ~Watch() { reset(); }
  // Stops watching.
  void reset() {
    if (queue_ != nullptr) std::exchange(queue_, nullptr)->unwatch(id_);
  }

 private:
  friend class SteeringQueue;
  Watch(SteeringQueue* queue, std::uint64_t id) : queue_(queue), id_(id) {}
  SteeringQueue* queue_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace brenvik_agent_loop::steering
