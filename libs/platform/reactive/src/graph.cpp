#include "platform/reactive/detail/graph.hpp"

#include <algorithm>
#include <iterator>

#include "impl.hpp"

namespace platform::reactive::detail {

namespace {
// Searched from the back: a computation that runs again subscribes again at
// the end, so the links that churn (a streamed answer's views) are found at
// once even on a source that many others read.
template <class T>
void erase_one(std::vector<T*>& v, T* item) {
  auto it = std::find(v.rbegin(), v.rend(), item);
  if (it != v.rend()) v.erase(std::next(it).base());
}
}  // namespace

Source::~Source() {
  for (Observer* o : observers_) erase_one(o->sources_, this);
}

void Source::track() {
  Observer* current = reactor_->impl().current;
  if (current == nullptr) return;
  // Links are kept on both sides: look in the shorter list (a component reads
  // a few sources; a source may have hundreds of readers).
  const auto& mine = current->sources_;
  if (!mine.empty() && mine.back() == this) return;
  const bool linked = mine.size() <= observers_.size()
                          ? std::find(mine.begin(), mine.end(), this) != mine.end()
                          : std::find(observers_.begin(), observers_.end(), current) != observers_.end();
  if (linked) return;
  observers_.push_back(current);
  current->sources_.push_back(this);
}

void Source::notify() {
  auto& impl = reactor_->impl();
  impl.batch_depth++;
  // A subscriber may unsubscribe (or another subscribe) while we mark.
  std::vector<Observer*> snapshot = observers_;
  for (Observer* o : snapshot) {
    if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) o->mark_dirty();
  }
  impl.batch_depth--;
  impl.request_flush();
}

void Observer::clear_sources() {
  for (Source* s : sources_) erase_one(s->observers_, this);
  sources_.clear();
}

TrackingScope::TrackingScope(Reactor& reactor, Observer* observer)
    : reactor_(reactor), previous_(reactor.impl().current) {
  if (observer != nullptr) observer->clear_sources();
  reactor.impl().current = observer;
}

TrackingScope::~TrackingScope() { reactor_.impl().current = previous_; }

std::uint64_t next_order(Reactor& reactor) { return ++reactor.impl().order_counter; }

MemoBase::MemoBase(Reactor& r) : Source(r), order_(next_order(r)) {}

MemoBase::~MemoBase() { erase_one(reactor().impl().stale_memos, this); }

void MemoBase::mark_dirty() {
  if (stale_) return;
  stale_ = true;
  // Nobody reads it: stay stale until someone does.
  if (has_observers()) reactor().impl().stale_memos.push_back(this);
}

}  // namespace platform::reactive::detail
