#include "brenvik_events/bus.hpp"

#include <chrono>

namespace brenvik_events {

namespace async = platform::async;

namespace {

std::int64_t unix_millis(async::SystemTime time) {
  // Rounded down, so 999.5 ms past a second is 999 (also before the epoch).
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

async::broadcast::Sender<SequencedEvent> channel_without_receiver() {
  // The channel's first receiver is dropped at once: nothing listens until
  // somebody subscribes.
  auto [sender, receiver] = async::broadcast::channel<SequencedEvent>(BusInner::kChannelCapacity);
  return std::move(sender);
}

}  // namespace

BusInner::BusInner(const async::Clock& clock_in) : clock(&clock_in), channel(channel_without_receiver()) {}

Bus Bus::create(const async::Clock& clock) { return Bus(std::make_shared<BusInner>(clock)); }

async::broadcast::Receiver<SequencedEvent> Bus::subscribe() const { return inner_->channel.subscribe(); }

std::vector<SequencedEvent> Bus::history_after(std::uint64_t sequence) const {
  std::vector<SequencedEvent> out;
  auto history = inner_->history.read(async::CancellationToken::none());
  if (!history) return out;
  for (const SequencedEvent& event : **history) {
    if (event.sequence > sequence) out.push_back(event);
  }
  return out;
}

void Bus::publish_sequenced(std::string event_type, platform::json::Value payload) const {
  // The number is taken before the history lock: two publishers may enter the
  // history in the opposite order of their numbers.
  const std::uint64_t sequence = inner_->sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  SequencedEvent event{std::move(event_type), std::move(payload), sequence,
                       unix_millis(inner_->clock->system_now())};
  {
    auto history = inner_->history.write(async::CancellationToken::none());
    if (history) {
      auto& kept = **history;
      while (kept.size() >= BusInner::kHistoryLimit) kept.pop_front();
      kept.push_back(event);
    }
  }
  async::broadcast::Sender<SequencedEvent> sender(inner_->channel);
  (void)sender.send(std::move(event));
}

}  // namespace brenvik_events
