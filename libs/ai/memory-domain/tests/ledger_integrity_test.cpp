// The integrity check of stored node lists and the canonical order of nodes
// gathered from several devices.
#include <algorithm>
#include <functional>
#include <random>
#include <type_traits>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger_samples.hpp"
#include "ledger_support.hpp"
#include "memory_domain/dag/integrity.hpp"
#include "memory_domain/dag/sync.hpp"

namespace memory_domain::dag::integrity {
namespace {

namespace samples = memory_domain::testing::ledger_samples;
using memory_domain::testing::OpenLedger;

// A good ledger made by real commits: genesis, a conversation, plain and
// canonical messages, a rename.
std::vector<Node> good_ledger() {
  // Each add commits one node, so the list has seven: 0 genesis, 1 conversation, 2 plain message,
  // 3 canonical user message, 4 its answer, 5 rename, 6 the last message. The edits in
  // OneFaultPerEdit pick nodes by these positions, so a node added in the middle would shift them.
  OpenLedger open;
  open.add(samples::genesis());
  open.add(samples::conversation());
  const std::string conversation =
      open.ledger->state().read([](const state::MemoryState& s) { return s.conversations.back().id; });
  open.add(samples::message(conversation, "hello", true));
  open.add(samples::canonical_user(conversation, "u1", "question"));
  open.add(samples::canonical_assistant(conversation, "a1", "u1", "answer"));
  open.add(payload::Renamed{"Renamed"});
  open.add(samples::message(conversation, "bye"));
  return open.store->nodes;
}

// `n` with its id made again from its content.
Node rehashed(Node n) {
  // The hash leaves the id out, so it can be taken while `n` still holds the old one. An edit that
  // rehashes gets past the content check and shows the structural fault behind it.
  n.id = NodeId::from_hash(n.content_hash());
  return n;
}

// A sound list gives its heads, the ids that no other node names as parent: none for an empty
// list, the genesis itself for a list of one, node 6 alone for the seven-node chain.
TEST(LedgerIntegrity, SoundLists) {
  EXPECT_EQ(validate_nodes({}), std::vector<NodeId>{});
  const auto nodes = good_ledger();
  EXPECT_EQ(validate_nodes({nodes.front()}), std::vector<NodeId>{nodes.front().id});
  auto heads = validate_nodes(nodes);
  ASSERT_TRUE(heads) << heads.error().message();
  EXPECT_THAT(*heads, ::testing::ElementsAre(nodes.back().id));
  // The working state is the fold of the whole list.
  auto checked = validate_and_fold(nodes);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->state, memory_domain::testing::folded(nodes));
  EXPECT_EQ(checked->heads, *heads);
}

// Each case edits a copy of the good list and names the exact message expected. Edits without a
// rehash leave a stale id, so a message other than the hash mismatch shows that its check comes
// before the content check.
TEST(LedgerIntegrity, OneFaultPerEdit) {
  const std::vector<Node> good = good_ledger();
  // Node 6 has no child, so changing its id leaves no later node with a parent that is gone.
  const std::size_t last = good.size() - 1;
  const std::string last_id = good[last].id.text();
  using Edit = std::function<void(std::vector<Node>&)>;
  const auto id_of = [](const std::vector<Node>& n, std::size_t i) { return n[i].id.text(); };
  const struct {
    std::string_view name;
    Edit edit;
    // Built from the edited list and not fixed beforehand, because a rehash gives ids that are not
    // known until the edit has run.
    std::function<std::string(const std::vector<Node>&)> text;
  } cases[] = {
      {"a payload string changed",
       [&](auto& n) { std::get<payload::Message>(n[last].payload).content = "changed"; },
       [&](const auto&) { return "DAG node content does not match its ID: " + last_id; }},
      {"a line repeated", [&](auto& n) { n.push_back(n[2]); },
       [&](const auto& n) { return "duplicate DAG node ID: " + id_of(n, 2); }},
      {"one id with other content",
       [&](auto& n) {
         // The copy keeps the id of node 6 while its content differs. The reused id is reported
         // and not the stale hash, so ids already seen are compared first.
         Node other = n[last];
         std::get<payload::Message>(other.payload).content = "other";
         n.push_back(other);
       },
       [&](const auto&) { return "conflicting DAG content reuses node ID: " + last_id; }},
      {"two lines swapped", [&](auto& n) { std::swap(n[3], n[4]); },
       [&](const auto& n) {
         // After the swap position 3 holds the answer and position 4 the user message that is its
         // parent. No content changed, so the order alone is at fault.
         return "DAG node " + id_of(n, 3) + " has a missing or forward parent reference: " + id_of(n, 4);
       }},
      {"a second genesis",
       [&](auto& n) { n.push_back(rehashed(Node::create({n[last].id}, "dev", {1, 0}, {}, samples::genesis()))); },
       [&](const auto&) { return std::string("DAG must begin with exactly one unreferenced Genesis node"); }},
      {"a first node that is not genesis", [&](auto& n) { n.erase(n.begin()); },
       [&](const auto&) { return std::string("DAG must begin with exactly one unreferenced Genesis node"); }},
      {"a genesis with provenance",
       [&](auto& n) {
         // The rehash that follows changes the genesis id, so node 1 now names a parent that is
         // gone; the genesis rule is still what gets reported, as node 0 comes first.
         n[0].derived_from = {n[0].id};
         n[0] = rehashed(n[0]);
       },
       [&](const auto&) { return std::string("DAG must begin with exactly one unreferenced Genesis node"); }},
      {"format 2 with schema 0",
       [&](auto& n) {
         // Both fields are changed and the id is stale as well. The message names the format, so
         // that is checked before the schema and the content.
         n[last].format = 2;
         n[last].schema = 0;
       },
       [&](const auto&) { return std::string("unsupported DAG node format 2"); }},
      {"schema 12", [&](auto& n) { n[last].schema = 12; },
       [&](const auto&) { return std::string("unsupported DAG payload schema 12"); }},
      {"a schema that is not the payload's", [&](auto& n) { n[last] = rehashed([&] { Node x = n[last]; x.schema = 3; return x; }()); },
       [&](const auto&) { return std::string("DAG payload does not match declared schema 3"); }},
      {"no parents",
       [&](auto& n) {
         n[last].parents.clear();
         n[last] = rehashed(n[last]);
       },
       [&](const auto& n) { return "non-Genesis DAG node has no causal parent: " + id_of(n, last); }},
      {"a repeated parent",
       [&](auto& n) {
         // The added parent is itself a good reference to an earlier node, so the repetition is
         // the one fault.
         n[last].parents.push_back(n[last].parents[0]);
         n[last] = rehashed(n[last]);
       },
       [&](const auto& n) {
         return "DAG node " + id_of(n, last) + " repeats a parent reference: " + n[last].parents[0].text();
       }},
      {"a repeated provenance entry",
       [&](auto& n) {
         // Needs node 6 to have provenance already, which its commit gave it; index 0 would
         // otherwise be out of range.
         n[last].derived_from.push_back(n[last].derived_from[0]);
         n[last] = rehashed(n[last]);
       },
       [&](const auto& n) {
         return "DAG node " + id_of(n, last) + " repeats a provenance reference: " + n[last].derived_from[0].text();
       }},
      {"a forward provenance entry",
       [&](auto& n) {
         // Node 2 takes the id that node 3 has in the good list. This changes the id of node 2, so
         // node 3 must name the new one and be rehashed, which gives node 3 another id in turn. No
         // node then has the id that node 2 holds, and the expected text has to take it from
         // `good`.
         n[2].derived_from = {n[3].id};
         n[2] = rehashed(n[2]);
         n[3].parents = {n[2].id};
         n[3] = rehashed(n[3]);
         n.resize(4);
       },
       [&](const auto& n) {
         return "DAG node " + id_of(n, 2) + " has a missing or forward provenance reference: " + good[3].id.text();
       }},
      {"a canonical message without its conversation's node",
       [&](auto& n) {
         n[3].derived_from.clear();
         n[3] = rehashed(n[3]);
         // Node 4 still names the old id of node 3 as its parent, so it and the nodes after it are
         // dropped.
         n.resize(4);
       },
       [&](const auto& n) {
         return "invalid DAG payload in " + id_of(n, 3) + ": Canonical message provenance omits a durable input";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node> nodes = good;
    c.edit(nodes);
    auto r = validate_nodes(nodes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text(nodes));
  }
}

// A ledger long enough that its hashes are checked beside the fold on other
// threads (where the machine has more than one processor): genesis, a
// conversation, then messages with a canonical exchange and a rename now and
// then. Made once; the cases copy it.
const std::vector<Node>& long_ledger() {
  static const std::vector<Node> nodes = [] {
    OpenLedger open;
    open.add(samples::genesis());
    open.add(samples::conversation());
    const std::string conversation =
        open.ledger->state().read([](const state::MemoryState& s) { return s.conversations.back().id; });
    // The loop ends at exactly 2600 nodes: two from before it, one for each i from 0 to 2571, and
    // one more for each of the 26 values (7, 107, up to 2507) that add a question and an answer.
    for (int i = 0; open.store->nodes.size() < 2600; ++i) {
      const std::string n = std::to_string(i);
      // The two conditions never meet, since i % 250 == 9 leaves 9 or 59 as i % 100. The first
      // exchange, i = 7, makes nodes 9 and 10; the first rename, i = 9, makes node 12.
      if (i % 100 == 7) {
        open.add(samples::canonical_user(conversation, "u" + n, "question " + n));
        open.add(samples::canonical_assistant(conversation, "a" + n, "u" + n, "answer " + n));
      } else if (i % 250 == 9) {
        open.add(payload::Renamed{"Notes " + n});
      } else {
        // The quotes and the newline need escapes in JSON and the accented letter takes more than
        // one byte in UTF-8, so a line's byte length is not simply its count of characters.
        open.add(samples::message(conversation, "line \"" + n + "\" \u00e9\n", i % 10 == 0));
      }
    }
    return open.store->nodes;
  }();
  return nodes;
}

// `nodes[at]` with a payload text changed, so that it no longer matches its id.
void tamper(std::vector<Node>& nodes, std::size_t at) {
  // The branch is chosen at compile time, because a plain `if` would not compile for payloads that
  // lack the member. The id is left as it was, which makes it stale. A type with no branch fails
  // the test, so `at` must point at one of the five listed.
  std::visit(
      [](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, payload::Message>) p.content += "!";
        else if constexpr (std::is_same_v<P, payload::Renamed>) p.name += "!";
        else if constexpr (std::is_same_v<P, payload::ConversationStarted>) p.title += "!";
        else if constexpr (std::is_same_v<P, payload::Genesis>) p.name += "!";
        else if constexpr (std::is_same_v<P, payload::CanonicalMessage>) p.conversation_id += "!";
        else FAIL() << "no text to change in this payload";
      },
      nodes[at].payload);
}

TEST(LedgerIntegrity, LongSoundList) {
  const std::vector<Node>& nodes = long_ledger();
  auto checked = validate_and_fold(nodes);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_THAT(checked->heads, ::testing::ElementsAre(nodes.back().id));
  EXPECT_EQ(checked->state, memory_domain::testing::folded(nodes));
  // Every line length, whichever thread measured it.
  ASSERT_EQ(checked->line_bytes.size(), nodes.size());
  // The size check above keeps the index in range.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    ASSERT_EQ(checked->line_bytes[i], node::write_line(nodes[i])->size()) << "node " << i;
}

// Dividing the work among threads may turn up faults in any order, yet the one reported must be
// the earliest in the list. The pairs of faults mix both kinds, hash and structure, on either side
// of each other.
TEST(LedgerIntegrity, LongListsReportTheFirstFaultInListOrder) {
  const std::vector<Node>& good = long_ledger();
  const std::size_t last = good.size() - 1;
  // Tampering does not touch the id, so the message names the id found in the untouched list.
  const auto hash_text = [&](std::size_t at) { return "DAG node content does not match its ID: " + good[at].id.text(); };
  // The search stops at node 716, the question of i = 707: two nodes from before the loop, 707
  // earlier values of i, and one extra node for each of seven earlier exchanges.
  std::size_t canonical = 700;
  while (!std::holds_alternative<payload::CanonicalMessage>(good[canonical].payload)) ++canonical;
  using Edit = std::function<void(std::vector<Node>&)>;
  // `at` is captured by value because the edit runs after this helper has returned.
  const auto bad_hash = [](std::size_t at) -> Edit { return [at](auto& n) { tamper(n, at); }; };
  // Node `at` without parents, its id made again: a fault found after its hash check.
  const auto orphan = [](std::size_t at) -> Edit {
    return [at](auto& n) {
      // The next node still names the old id as its parent, a second fault one place further on
      // that must not be reported instead.
      n[at].parents.clear();
      n[at] = rehashed(n[at]);
    };
  };
  const auto both = [](Edit a, Edit b) -> Edit {
    // `a` runs before `b`, which lets a case make the later fault first: node 2400, then node
    // 1200.
    return [a, b](auto& n) {
      a(n);
      b(n);
    };
  };
  const struct {
    std::string_view name;
    Edit edit;
    std::string text;
  } cases[] = {
      {"genesis", bad_hash(0), hash_text(0)},
      {"the second node", bad_hash(1), hash_text(1)},
      {"the last of a batch", bad_hash(63), hash_text(63)},
      {"the first of a batch", bad_hash(64), hash_text(64)},
      {"a canonical message", bad_hash(canonical), hash_text(canonical)},
      {"the middle", bad_hash(1300), hash_text(1300)},
      {"the last node", bad_hash(last), hash_text(last)},
      {"two bad hashes", both(bad_hash(2400), bad_hash(1200)), hash_text(1200)},
      {"a bad hash after another fault", both(bad_hash(2400), orphan(300)),
       "non-Genesis DAG node has no causal parent: " + rehashed([&] {
         // Repeats what orphan(300) does to the same node, so the hash, and with it the id in the
         // message, comes out the same.
         Node n = good[300];
         n.parents.clear();
         return n;
       }()).id.text()},
      {"a bad hash before another fault", both(bad_hash(300), orphan(2400)), hash_text(300)},
      {"a bad hash before a repeated line",
       [&](auto& n) {
         // The repeated line lands at position 2600, after the tampered node, so the duplicate
         // must not win even though it can be noticed without hashing.
         tamper(n, 2000);
         n.push_back(n[10]);
       },
       hash_text(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node> nodes = good;
    c.edit(nodes);
    auto r = validate_and_fold(nodes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace memory_domain::dag::integrity

namespace memory_domain::dag::sync {
namespace {

namespace samples = memory_domain::testing::ledger_samples;
using integrity::DagIntegrityError;
using memory_domain::testing::OpenLedger;
using node::Node;
using node::NodeId;

std::vector<NodeId> ids_of(const std::vector<Node>& nodes) {
  std::vector<NodeId> out;
  for (const Node& n : nodes) out.push_back(n.id);
  return out;
}

TEST(CanonicalOrder, TwoDevicesInAnyOrderGiveOneList) {
  // Ten shared nodes, then each device goes on alone from the same head.
  OpenLedger first;
  first.add(samples::genesis());
  first.add(samples::conversation());
  const std::string conversation =
      first.ledger->state().read([](const state::MemoryState& s) { return s.conversations.back().id; });
  for (int i = 0; i < 8; ++i) first.add(samples::message(conversation, "shared " + std::to_string(i)));
  // Copied before the first device goes on, as its store keeps growing; the second must start from
  // these ten nodes.
  const std::vector<Node> shared = first.store->nodes;
  // The second device starts three seconds behind, and its clock then moves 2 ms a message against
  // 1 ms, so the two sets of stamps do not run in step.
  OpenLedger second(shared, first.clock.system_now() - std::chrono::seconds(3));
  for (int i = 0; i < 6; ++i) {
    first.add(samples::message(conversation, "first " + std::to_string(i)));
    first.clock.advance(std::chrono::milliseconds(1));
    second.add(samples::message(conversation, "second " + std::to_string(i)));
    second.clock.advance(std::chrono::milliseconds(2));
  }
  std::vector<Node> all = first.store->nodes;
  // Skipping ten leaves out the shared nodes: 16 from the first device and 6 from the second make
  // 22.
  all.insert(all.end(), second.store->nodes.begin() + 10, second.store->nodes.end());

  auto expected = canonical_order(all);
  ASSERT_TRUE(expected) << expected.error().message();
  ASSERT_EQ(expected->size(), 22u);
  // Each later node descends from the tenth, so the shared ten must come first in their chain
  // order, whatever the stamps.
  EXPECT_EQ(std::vector<Node>(expected->begin(), expected->begin() + 10), shared);

  // Taking gtest's own seed lets a run be repeated with the same shuffles.
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Node> input = first.store->nodes;
    input.insert(input.end(), second.store->nodes.begin(), second.store->nodes.end());  // the shared ten twice
    // The range follows the growing size, so a draw can pick a copy just added. The input then has
    // 16 + 16 + 3 = 35 nodes, of which 13 must be dropped.
    for (int r = 0; r < 3; ++r) input.push_back(input[std::uniform_int_distribution<std::size_t>(0, input.size() - 1)(rng)]);
    std::shuffle(input.begin(), input.end(), rng);
    auto ordered = canonical_order(std::move(input));
    ASSERT_TRUE(ordered) << ordered.error().message();
    ASSERT_EQ(ids_of(*ordered), ids_of(*expected));
  }
  // Both devices' messages in the merged state.
  const auto merged = merged_state(*expected);
  EXPECT_EQ(merged.messages.size(), 8u + 12u);
  EXPECT_EQ(merged.dag_folded, 22u);
}

TEST(CanonicalOrder, StampsDecideOnlyAmongReadyNodes) {
  // Made without a ledger, so that the stamps can be chosen freely. Once g is placed, a and b are
  // both ready, and b at micros 50 goes before a at 100 although b has the higher counter.
  const Node g = Node::create({}, "dev", {10, 0}, {}, samples::genesis());
  const Node a = Node::create({g.id}, "dev", {100, 0}, {}, samples::conversation("A"));
  const Node b = Node::create({g.id}, "dev", {50, 3}, {}, samples::conversation("B"));
  auto r = canonical_order({a, b, g});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(ids_of(*r), ::testing::ElementsAre(g.id, b.id, a.id));

  // Equal stamps: the smaller id first.
  const Node x = Node::create({g.id}, "dev", {100, 0}, {}, samples::conversation("X"));
  const Node y = Node::create({g.id}, "dev", {100, 0}, {}, samples::conversation("Y"));
  // The ids come from hashes, so which one is smaller is not known beforehand. minmax gives
  // references into x and y, which outlive their use here.
  const auto [small, large] = std::minmax(x.id, y.id);
  auto tie = canonical_order({x, y, g});
  ASSERT_TRUE(tie);
  EXPECT_THAT(ids_of(*tie), ::testing::ElementsAre(g.id, small, large));

  // A child stamped before its parent (a clock behind) still follows it;
  // micros compare signed.
  const Node c = Node::create({a.id}, "dev", {-5, 0}, {}, samples::conversation("C"));
  // c becomes ready when a is placed, and a at 100 waits behind b at 50, so c comes last in spite
  // of its stamp of -5.
  auto behind = canonical_order({c, b, a, g});
  ASSERT_TRUE(behind);
  EXPECT_THAT(ids_of(*behind), ::testing::ElementsAre(g.id, b.id, a.id, c.id));
}

TEST(CanonicalOrder, Faults) {
  const Node g = Node::create({}, "dev", {10, 0}, {}, samples::genesis());
  const Node a = Node::create({g.id}, "dev", {20, 0}, {}, samples::conversation("A"));
  Node other = a;
  std::get<payload::ConversationStarted>(other.payload).title = "not A";
  const NodeId absent("uAbsent");
  const Node orphan = Node::create({absent}, "dev", {30, 0}, {}, samples::conversation("O"));
  // A node cannot contain its own hash, so the parent is set after creation and the id is left
  // stale. The case expects a parent fault, so canonical_order reports that and not the stale id;
  // the cycle of p and q relies on the same.
  Node self = Node::create({}, "dev", {30, 0}, {}, samples::conversation("S"));
  self.parents = {self.id};
  Node p = Node::create({}, "dev", {1, 0}, {}, samples::conversation("P"));
  Node q = Node::create({}, "dev", {1, 0}, {}, samples::conversation("Q"));
  p.parents = {q.id};
  q.parents = {p.id};
  const auto [p_small, p_large] = p.id < q.id ? std::pair(p, q) : std::pair(q, p);
  // Another name gives another hash, so this is a second genesis and not a repeat of g.
  const Node second_genesis = Node::create({}, "dev", {5, 0}, {}, samples::genesis("Other"));
  // Of several nodes naming parents not given, the smallest id is reported
  // with the first such parent, whatever the input order.
  const Node orphan_too = Node::create({g.id, NodeId("uAlsoAbsent"), absent}, "dev", {40, 0}, {},
                                       samples::conversation("O2"));
  const auto [o_small, o_large] = orphan.id < orphan_too.id ? std::pair(orphan, orphan_too) : std::pair(orphan_too, orphan);
  // orphan_too names g first, which is given, so its first absent parent is uAlsoAbsent.
  const std::string o_small_parent = o_small.id == orphan.id ? "uAbsent" : "uAlsoAbsent";
  // A node below a cycle waits too: the smallest waiting id is reported.
  const Node below = Node::create({g.id, p.id}, "dev", {2, 0}, {}, samples::conversation("R"));
  // std::min returns one of the wrappers by value, but `stuck` binds to the named node it refers
  // to and not to a temporary.
  const Node& stuck = std::min({std::cref(p), std::cref(q), std::cref(below)},
                               [](const Node& x, const Node& y) { return x.id < y.id; });

  const struct {
    std::string_view name;
    std::vector<Node> input;
    std::string text;
  } cases[] = {
      {"one id with other content", {g, a, other}, "conflicting DAG content reuses node ID: " + a.id.text()},
      {"a parent not given", {g, orphan},
       "DAG node " + orphan.id.text() + " has a missing or forward parent reference: uAbsent"},
      {"a self-parent", {g, self},
       "DAG node " + self.id.text() + " has a missing or forward parent reference: " + self.id.text()},
      {"a cycle", {g, p, q},
       "DAG node " + p_small.id.text() + " has a missing or forward parent reference: " + p_large.id.text()},
      {"two genesis nodes", {g, second_genesis}, "DAG must begin with exactly one unreferenced Genesis node"},
      {"two nodes with parents not given", {g, o_large, o_small, p, q},
       "DAG node " + o_small.id.text() + " has a missing or forward parent reference: " + o_small_parent},
      {"a node below a cycle", {below, q, g, p},
       "DAG node " + stuck.id.text() + " has a missing or forward parent reference: " + stuck.parents.front().text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = canonical_order(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // An empty input is not held to the genesis rule and gives an empty order.
  auto empty = canonical_order({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Repeats with the same content are dropped here, whereas validate_nodes treats a repeated line
  // as a fault.
  auto repeated = canonical_order({a, g, a, g});
  ASSERT_TRUE(repeated);
  EXPECT_THAT(ids_of(*repeated), ::testing::ElementsAre(g.id, a.id));
}

}  // namespace
}  // namespace memory_domain::dag::sync
