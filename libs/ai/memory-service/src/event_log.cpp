/*
 * Numbers a memory's events, appends them to its store and passes them to live subscribers. One
 * lock covers all three steps, so the stored order, the live order and the sequence numbers agree.
 * The charging sink sits in front of the log: it notes the token use of model calls under its own
 * lock, then forwards the event.
 */
#include "memory_service/event_log.hpp"

#include <memory_storage/store.hpp>
#include <platform/log/log.hpp>

namespace memory_service::event_log {

namespace {

const platform::log::Logger kEventLogLog{"memory_service::event_log"};

// An unsigned member, 0 when missing or not an unsigned integer.
std::uint64_t unsigned_member(const platform::json::Value* object, std::string_view key) {
  if (object == nullptr) return 0;
  const platform::json::Value* member = object->find(key);
  if (member == nullptr) return 0;
  auto value = member->as_u64();
  return value ? *value : 0;
}

}  // namespace

EventLog::EventLog(std::shared_ptr<memory_storage::MemoryStore> store, std::uint64_t count, std::uint64_t turn)
    : store_(std::move(store)),
      live_(platform::async::broadcast::channel<Event>(kLiveCapacity).first),
      count_(count),
      turn_(turn) {}

std::shared_ptr<EventLog> EventLog::create(std::shared_ptr<memory_storage::MemoryStore> store, std::uint64_t count,
                                           std::uint64_t turn) {
  return std::shared_ptr<EventLog>(new EventLog(std::move(store), count, turn));
}

Event EventLog::emit(std::string kind, memory_domain::events::Payload payload) {
  const std::lock_guard lock(mutex_);
  // Numbers start one past the count given at creation: a log opened with 41 events emits 42 next.
  const std::uint64_t seq = count_ + 1;
  Event event = Event::create(seq, std::move(kind), current_turn(), std::move(payload));
  if (auto appended = store_->append_event(event); !appended) {
    // A failed append is only logged. The number is still used up below and subscribers still get
    // the event.
    kEventLogLog.error("could not append event " + std::to_string(seq) + " (" + event.type +
                       "): " + appended.error().message());
  }
  count_ = seq;
  // With no subscriber the send fails; the event is then only in the file.
  if (live_.receiver_count() > 0) (void)live_.send(event);
  return event;
}

std::uint64_t EventLog::len() const {
  const std::lock_guard lock(mutex_);
  return count_;
}

platform::async::broadcast::Receiver<Event> EventLog::subscribe_live() const { return live_.subscribe(); }

void ChargingSink::emit(std::string kind, platform::json::Object payload) {
  // Without a message id there is nothing to charge, but the event is logged all the same. The
  // payload has to be read here, before the last line moves it away.
  if (kind == "llm.call" && message_id_) {
    const platform::json::Value* usage = payload.find("usage");
    Charge charge;
    charge.message_id = *message_id_;
    const platform::json::Value* stage = payload.find("stage");
    charge.stage = stage != nullptr && stage->is_string() ? stage->string() : std::string("?");
    charge.input_tokens = unsigned_member(usage, "input_tokens");
    charge.output_tokens = unsigned_member(usage, "output_tokens");
    const platform::json::Value* rounds = payload.find("rounds");
    std::uint64_t counted = 0;
    if (rounds != nullptr) {
      if (auto value = rounds->as_u64()) counted = *value;
    }
    // A missing, unreadable or zero count is charged as one round; 3 stays 3.
    charge.rounds = counted < 2 ? 1 : counted;
    const std::lock_guard lock(mutex_);
    charges_.push_back(std::move(charge));
  }
  log_->emit(std::move(kind), memory_domain::events::payload(platform::json::Value(std::move(payload))));
}

std::vector<Charge> ChargingSink::take_charges() {
  const std::lock_guard lock(mutex_);
  // Leaves an empty list behind, so a charge is handed out once.
  return std::exchange(charges_, {});
}

}  // namespace memory_service::event_log
