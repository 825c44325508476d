#pragma once
// A memory's event log: every event is numbered (seq, from 1), stamped with
// the current turn and the time, appended as one JSON line to the store's
// `events.jsonl` and sent on a live broadcast of 4096 events. The log keeps
// only the count of its events, not the events: the file is the record, and
// "llm.call" events carry whole prompts.
//
// `ChargingSink` is the event sink of one pipeline pass or turn summary: it
// books the token usage of "llm.call" events against the message that
// triggered the work and passes every event on to the log.
//
// Thread-safe. The log lock is held from numbering an event to sending it, so
// seq values are unique within an opening and lines and subscribers see
// events in seq order. Lock order: the log lock, then the store's events lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <memory_domain/events.hpp>
#include <memory_domain/shared.hpp>
#include <platform/async/broadcast.hpp>
#include <platform/json/value.hpp>

namespace memory_storage {
class MemoryStore;
}

namespace memory_service::event_log {

using memory_domain::events::Event;

inline constexpr std::size_t kLiveCapacity = 4096;

class EventLog {
 public:
  // `count`: the events the store already holds; `turn`: the state's turn.
  static std::shared_ptr<EventLog> create(std::shared_ptr<memory_storage::MemoryStore> store, std::uint64_t count,
                                          std::uint64_t turn);

  // Records one event and returns a copy. A failed append is logged ("could
  // not append event <seq> (<kind>): <error>") and the event is still counted
  // and broadcast.
  Event emit(std::string kind, memory_domain::events::Payload payload);

  // The number of events recorded, those of earlier openings included.
  std::uint64_t len() const;

  // A receiver of the events recorded from now on.
  platform::async::broadcast::Receiver<Event> subscribe_live() const;

  std::uint64_t current_turn() const { return turn_.load(std::memory_order_relaxed); }
  void set_current_turn(std::uint64_t turn) { turn_.store(turn, std::memory_order_relaxed); }

 private:
  EventLog(std::shared_ptr<memory_storage::MemoryStore> store, std::uint64_t count, std::uint64_t turn);

  const std::shared_ptr<memory_storage::MemoryStore> store_;
  mutable std::mutex mutex_;  // the log lock: guards count_ and the send
  platform::async::broadcast::Sender<Event> live_;
  std::uint64_t count_;
  std::atomic<std::uint64_t> turn_;
};

// The token usage of one stage model call, booked on a message.
struct Charge {
  std::string message_id;
  std::string stage;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t rounds = 1;  // model rounds of the call, at least 1

  friend bool operator==(const Charge&, const Charge&) = default;
};

class ChargingSink final : public memory_domain::shared::EventSink {
 public:
  ChargingSink(std::optional<std::string> message_id, std::shared_ptr<EventLog> log)
      : message_id_(std::move(message_id)), log_(std::move(log)) {}

  // An "llm.call" event is charged when the sink has a message id; every
  // event is then recorded in the log.
  void emit(std::string kind, platform::json::Object payload) override;

  // The charges so far, in order; the sink is left empty.
  std::vector<Charge> take_charges();

 private:
  const std::optional<std::string> message_id_;
  const std::shared_ptr<EventLog> log_;
  std::mutex mutex_;  // guards charges_; never held while the log is called
  std::vector<Charge> charges_;
};

}  // namespace memory_service::event_log
