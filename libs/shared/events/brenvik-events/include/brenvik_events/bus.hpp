#pragma once
// `Bus`: the in-process announcement channel of conversation sessions. A
// publisher hands it a typed event; the bus numbers it (from 1), stamps it with
// the time, keeps the newest 1000 in a history for late readers and broadcasts
// it, both as the typed event (to typed subscribers of that type) and as a
// `SequencedEvent` with its dotted type and JSON payload.
//
//   auto bus = brenvik_events::Bus::create();
//   auto events = bus.subscribe();                  // sees what is published from now on
//   bus.publish(brenvik_events::SessionUpdated{"ses_1"});
//   auto got = events.recv(token);                  // SequencedEvent, or kLagged after 256
//
// A `Bus` is a handle: copies share one bus, which lives as long as any handle.
// Publishing never fails towards the caller and waits at most for the typed
// channel map's lock and then the history's lock, one after the other, never
// both. Thread-safe: any thread may publish, subscribe and read the history.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <platform/async/broadcast.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/rwlock.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

#include "brenvik_events/events.hpp"

namespace brenvik_events {

// One published event as every subscriber of the bus sees it. In memory only.
struct SequencedEvent {
  std::string event_type;           // "session.updated"
  platform::json::Value payload;    // the event as JSON
  std::uint64_t sequence = 0;       // 1 for the first event of a bus
  std::int64_t timestamp_ms = 0;    // publication time, Unix milliseconds, rounded down

  friend bool operator==(const SequencedEvent&, const SequencedEvent&) = default;
};

// What the bus can publish: a record with a codec and a dotted type text.
template <class E>
concept Event = requires {
  { E::kType } -> std::convertible_to<std::string_view>;
} && std::is_copy_constructible_v<E>;

// The shared state behind every handle of one bus.
struct BusInner {
  static constexpr std::size_t kChannelCapacity = 256;
  static constexpr std::size_t kHistoryLimit = 1000;

  // A typed channel: a broadcast sender of one event type, type-erased. `sender`
  // holds a `broadcast::Sender<E>` when `sender_type` is its type.
  struct TypedChannel {
    std::type_index sender_type;
    std::shared_ptr<void> sender;
  };

  explicit BusInner(const platform::async::Clock& clock);

  // Constant after construction.
  const platform::async::Clock* clock;
  platform::async::broadcast::Sender<SequencedEvent> channel;
  // Per event type (its identity), the typed channel; empty until a typed
  // subscriber registers one.
  platform::async::RwLock<std::unordered_map<std::type_index, TypedChannel>> typed_channels;
  // Source of the sequence numbers; only grows.
  std::atomic<std::uint64_t> sequence{0};
  // The newest events, oldest first, at most kHistoryLimit.
  platform::async::RwLock<std::deque<SequencedEvent>> history;
};

class Bus {
 public:
  // A new bus: a broadcast channel of capacity 256 without receivers, no typed
  // channels, sequence 0, an empty history. `clock` stamps the events and must
  // outlive the bus.
  static Bus create(const platform::async::Clock& clock = platform::async::Clock::real());

  // Offers `event` to the typed subscribers of E, then numbers, stamps, keeps
  // and broadcasts it. An event that cannot be written as JSON is not numbered,
  // kept or broadcast. Sends without receivers are ignored.
  template <Event E>
  void publish(const E& event) const {
    send_typed(event);
    auto payload = platform::json::try_write_value(event);
    if (!payload) return;
    publish_sequenced(std::string(E::kType), std::move(*payload));
  }

  // A receiver of every event published from now on.
  platform::async::broadcast::Receiver<SequencedEvent> subscribe() const;

  // A receiver of the events of type E published from now on (the typed
  // channel of E is created on first use, with the same capacity).
  template <Event E>
  platform::async::broadcast::Receiver<E> subscribe_typed() const {
    namespace async = platform::async;
    using Sender = async::broadcast::Sender<E>;
    auto map = inner_->typed_channels.write(async::CancellationToken::none());
    auto [it, inserted] = (*map)->try_emplace(std::type_index(typeid(E)),
                                              BusInner::TypedChannel{std::type_index(typeid(Sender)), nullptr});
    if (inserted || it->second.sender_type != std::type_index(typeid(Sender))) {
      auto [sender, receiver] = async::broadcast::channel<E>(BusInner::kChannelCapacity);
      it->second = BusInner::TypedChannel{std::type_index(typeid(Sender)), std::make_shared<Sender>(std::move(sender))};
      return std::move(receiver);
    }
    return static_cast<Sender*>(it->second.sender.get())->subscribe();
  }

  // The kept events with a sequence number above `sequence`, in history order:
  // a subscriber replays what it missed with the last number it saw.
  std::vector<SequencedEvent> history_after(std::uint64_t sequence) const;

  // Every kept event, oldest first.
  std::vector<SequencedEvent> history() const { return history_after(0); }

 private:
  explicit Bus(std::shared_ptr<BusInner> inner) : inner_(std::move(inner)) {}

  template <class E>
  void send_typed(const E& event) const {
    namespace async = platform::async;
    using Sender = async::broadcast::Sender<E>;
    auto map = inner_->typed_channels.read(async::CancellationToken::none());
    if (!map) return;
    auto it = (*map)->find(std::type_index(typeid(E)));
    if (it == (*map)->end() || it->second.sender_type != std::type_index(typeid(Sender))) return;
    // A copy of the sender per publisher: a handle is used by one thread at a time.
    Sender sender(*static_cast<const Sender*>(it->second.sender.get()));
    map->unlock();
    (void)sender.send(event);
  }

  void publish_sequenced(std::string event_type, platform::json::Value payload) const;

  std::shared_ptr<BusInner> inner_;
};

}  // namespace brenvik_events
