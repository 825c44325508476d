#pragma once
// The dependency graph under signals, memos, effects and components. A
// `Source` is something that can be read with tracking; an `Observer` is a
// computation that tracked reads while it ran. Both sides keep raw pointers to
// each other and unlink themselves when destroyed. Interface thread only.

#include <cstdint>
#include <vector>

namespace platform::reactive {
class Reactor;
}

namespace platform::reactive::detail {

class Observer;

class Source {
 public:
  explicit Source(Reactor& reactor) : reactor_(&reactor) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  virtual ~Source();

  // Subscribes the computation that is running now, if any.
  void track();
  // Marks every subscriber dirty and, outside a batch, flushes.
  void notify();
  bool has_observers() const { return !observers_.empty(); }
  Reactor& reactor() const { return *reactor_; }

 private:
  friend class Observer;
  Reactor* reactor_;
  std::vector<Observer*> observers_;
};

class Observer {
 public:
  Observer() = default;
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  virtual ~Observer() { clear_sources(); }

  // A source this observer read has changed.
  virtual void mark_dirty() = 0;
  void clear_sources();

 private:
  friend class Source;
  std::vector<Source*> sources_;
};

// Makes `observer` the running computation for the lifetime of this object
// (its old subscriptions are dropped first, so a run tracks afresh).
class TrackingScope {
 public:
  TrackingScope(Reactor& reactor, Observer* observer);
  ~TrackingScope();
  TrackingScope(const TrackingScope&) = delete;
  TrackingScope& operator=(const TrackingScope&) = delete;

 private:
  Reactor& reactor_;
  Observer* previous_;
};

// A fresh creation number: effects and memos run in creation order.
std::uint64_t next_order(Reactor& reactor);

}  // namespace platform::reactive::detail
