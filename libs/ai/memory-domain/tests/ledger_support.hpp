#pragma once
// An open ledger for tests: nodes kept in memory by a store that can be told
// to fail, a manual clock, and the state folded from the nodes it opened on.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/async/clock.hpp>

#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/ledger.hpp"

namespace memory_domain::testing {

// Keeps what it is given, or fails with `failure` while it is set.
class ListStore final : public dag::ledger::NodeStore {
 public:
  memory_domain::dag::ledger::Persisted persist(const dag::node::Node& node) override {
    ++calls;
    if (failure) return tl::unexpected(*failure);
    nodes.push_back(node);
    return {};
  }
  std::vector<dag::node::Node> nodes;
  std::optional<dag::ledger::PersistFailure> failure;
  std::size_t calls = 0;
};

inline state::MemoryState folded(const std::vector<dag::node::Node>& nodes) {
  state::MemoryState s;
  dag::fold::catch_up(s, nodes);
  return s;
}

struct OpenLedger {
  explicit OpenLedger(std::vector<dag::node::Node> stored = {},
                      platform::async::SystemTime now = platform::async::ManualClock::kDefaultSystemStart)
      : clock(now), state(folded(stored)) {
    store->nodes = stored;
    ledger = dag::ledger::Ledger::create(state, store, "dev", stored, clock);
  }

  // Commits and expects success; the new head.
  dag::node::NodeId add(dag::payload::Payload payload) {
    auto r = ledger->commit(std::move(payload));
    EXPECT_TRUE(r) << r.error().message();
    return store->nodes.empty() ? dag::node::NodeId() : store->nodes.back().id;
  }
  const dag::node::Node& last() const { return store->nodes.back(); }

  platform::async::ManualClock clock;
  std::shared_ptr<ListStore> store = std::make_shared<ListStore>();
  shared::SharedState state;
  std::shared_ptr<dag::ledger::Ledger> ledger;
};

}  // namespace memory_domain::testing
