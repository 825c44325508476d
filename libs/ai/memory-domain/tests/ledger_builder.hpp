#pragma once
// A small builder of ledgers for the fold and validator tests: each payload
// becomes a node on the previous head, one microsecond after it, and is
// folded into the builder's state at once.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/node.hpp"
#include "memory_domain/dag/payload.hpp"

namespace memory_domain::testing {

// A record read from JSON text (a failure is a test failure and a default).
template <class T>
T fixture_record_text(std::string_view text) {
  auto r = platform::json::read_text<T>(text);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return r ? std::move(*r) : T{};
}

struct LedgerBuilder {
  std::vector<dag::node::Node> nodes;
  state::MemoryState state;
  dag::fold::Index index{state};
  std::int64_t micros = 1741529107250000;  // 2025-03-09T14:05:07.25Z

  // Appends and folds one node; returns its fold result.
  dag::fold::Folded add(dag::payload::Payload payload) {
    std::vector<dag::node::NodeId> parents;
    if (!nodes.empty()) parents.push_back(nodes.back().id);
    auto provenance = dag::fold::inputs(state, payload);
    nodes.push_back(dag::node::Node::create(std::move(parents), "dev", {micros++, 0}, std::move(provenance),
                                            std::move(payload)));
    index.catch_up(state);
    return dag::fold::apply(state, nodes.back(), index);
  }
  // Reads a payload from its JSON text first.
  dag::fold::Folded add(std::string_view payload_text) {
    auto payload = dag::payload::read_text(payload_text);
    EXPECT_TRUE(payload) << payload_text << ": " << payload.error().message();
    return add(payload ? std::move(*payload) : dag::payload::Payload{});
  }
  // A conversation started by a node; its id.
  std::string conversation(std::string_view title = "Chat") {
    add(dag::payload::ConversationStarted{std::string(title), "live", std::nullopt, std::nullopt});
    return state.conversations.back().id;
  }
  // A plain message; its id.
  std::string message(const std::string& conversation_id, std::string content, bool new_turn = false,
                      models::Speaker role = models::Speaker::kUser) {
    add(dag::payload::Message{conversation_id, role, std::move(content), std::nullopt, new_turn});
    return state.messages.back().id;
  }
  const std::string& head() const { return nodes.back().id.text(); }
};

}  // namespace memory_domain::testing
