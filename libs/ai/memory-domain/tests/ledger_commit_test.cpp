// Commits through the ledger: what may come first, provenance and causality,
// clock stamps, heads, refused numbers, failing stores, read-back, snapshots,
// closing and concurrent commits.
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger_samples.hpp"
#include "ledger_support.hpp"
#include "memory_domain/dag/integrity.hpp"

namespace memory_domain::dag::ledger {
namespace {

namespace samples = memory_domain::testing::ledger_samples;
using memory_domain::testing::ListStore;
using memory_domain::testing::OpenLedger;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// One message covers several refusals: a first node that is no genesis, a second genesis, and
// provenance that is repeated or unknown.
constexpr std::string_view kCausal = "invalid memory change: Canonical change has invalid causal references";

// The id is not chosen by the test but comes out of folding the commit, so it is read back from
// the state. At least one conversation must have been folded, or back() has nothing to refer to.
std::string last_conversation(const Ledger& ledger) {
  return ledger.state().read([](const state::MemoryState& s) { return s.conversations.back().id; });
}

// A ledger with a genesis and one conversation.
struct Started : OpenLedger {
  // The order is required, since a conversation is refused while the ledger is empty. Tests that
  // use this start with two nodes, which explains the later counts: the next commit is the third
  // node, at index 2.
  Started() {
    genesis = add(samples::genesis());
    conversation_node = add(samples::conversation());
    conversation = last_conversation(*ledger);
  }
  NodeId genesis;
  NodeId conversation_node;
  std::string conversation;
};

TEST(LedgerCommit, WhatMayComeFirst) {
  const struct {
    std::string_view name;
    payload::Payload first;
    std::string_view refusal;  // empty: accepted
  } cases[] = {
      {"a genesis", samples::genesis(), ""},
      {"a rename (schema 10)", payload::Renamed{"Other"}, kCausal},
      {"a conversation (schema 1)", samples::conversation(), kCausal},
      // The payload's own checks come before the causal check.
      {"a canonical message", samples::canonical_user("conv_0000000000", "u1", "hi"),
       "invalid memory change: Canonical message has an invalid identity or conversation"},
  };
  // Each case gets a ledger of its own, because an accepted genesis would change what the next
  // case may do.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenLedger open;
    auto r = open.ledger->commit(c.first);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // An accepted first node has no parents and becomes the sole head.
      EXPECT_TRUE(open.last().parents.empty());
      EXPECT_THAT(open.ledger->heads(), ::testing::ElementsAre(open.last().id));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DagError::Kind::kInvalid);
    EXPECT_EQ(r.error().message(), c.refusal);
    EXPECT_TRUE(open.ledger->heads().empty());
    // The refusal comes before the store is called, so nothing of the refused node can reach it.
    EXPECT_EQ(open.store->calls, 0u);
  }

  // A second genesis would make the ledger fail its check when it next opens.
  Started started;
  // This ledger already holds a genesis, so the same payload that was accepted above is now
  // refused with the causal message.
  auto again = started.ledger->commit(samples::genesis());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kCausal);
}

// Covers provenance passed in by the caller. Repeated or unknown ids are refused at both schemas,
// and a canonical message must in addition name the node that started its conversation.
TEST(LedgerCommit, ProvenanceAndCausality) {
  Started s;
  // Stands for an id that no node of this ledger has.
  const NodeId unknown("uAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB");
  const struct {
    std::string_view name;
    payload::Payload payload;
    std::vector<NodeId> provenance;
    std::string_view refusal;
  } cases[] = {
      {"known provenance at schema 10", payload::Renamed{"A"}, {s.genesis}, ""},
      {"no provenance at schema 10", payload::Renamed{"B"}, {}, ""},
      {"repeated at schema 10", payload::Renamed{"C"}, {s.genesis, s.genesis}, kCausal},
      {"unknown at schema 10", payload::Renamed{"D"}, {unknown}, kCausal},
      {"repeated at schema 1", samples::message(s.conversation, "x"), {s.conversation_node, s.conversation_node},
       kCausal},
      {"unknown at schema 1", samples::message(s.conversation, "x"), {unknown}, kCausal},
      {"canonical message without its conversation", samples::canonical_user(s.conversation, "u1", "hi"),
       {s.genesis},
       "invalid memory change: Canonical message provenance omits a durable input"},
      {"canonical message with it", samples::canonical_user(s.conversation, "u2", "hi"),
       {s.genesis, s.conversation_node}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one ledger and the accepted ones move its heads, so the heads are taken
    // again for each case.
    const auto heads = s.ledger->heads();
    // commit_derived uses the given list as it stands, where commit works out the provenance
    // itself.
    auto r = s.ledger->commit_derived(c.payload, c.provenance);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(s.last().parents, heads);
      // The list is stored in the caller's order, and an empty list stays empty.
      EXPECT_EQ(s.last().derived_from, c.provenance.empty() ? std::vector<NodeId>{} : c.provenance);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.refusal);
    EXPECT_EQ(s.ledger->heads(), heads);
  }
  // Everything committed still passes the check a reopen makes.
  EXPECT_TRUE(integrity::validate_nodes(s.store->nodes));

  // Without a list, the provenance is the fold's inputs: a canonical reply
  // names the conversation's node and its parent's.
  const NodeId user = s.add(samples::canonical_user(s.conversation, "u3", "question"));
  s.add(samples::canonical_assistant(s.conversation, "a3", "u3", "answer"));
  // Order counts here: the conversation's node comes first, then the node of the user message that
  // the reply answers.
  EXPECT_THAT(s.last().derived_from, ::testing::ElementsAre(s.conversation_node, user));
}

// A stamp is a pair of microseconds and a counter. When the clock has passed the last stamp, its
// microseconds are taken and the counter restarts at 0; otherwise the last microseconds stay and
// the counter goes up by one, so stamps do not go back when the clock does.
TEST(LedgerCommit, ClockStamps) {
  using platform::async::SystemTime;
  // The extra 999 ns would push the stamp to the next microsecond if it were rounded up.
  const SystemTime t = SystemTime(microseconds(1'741'529'107'250'000) + nanoseconds(999));
  OpenLedger open({}, t);
  const auto stamp = [&] { return open.last().time; };
  const std::int64_t micros = 1'741'529'107'250'000;  // sub-microsecond digits dropped

  open.add(samples::genesis());
  EXPECT_EQ(stamp(), (Hlc{micros, 0}));
  open.add(samples::conversation());
  EXPECT_EQ(stamp(), (Hlc{micros, 1})) << "the same microsecond";
  // Five seconds back. The next stamp goes on from (micros, 1) to (micros, 2) and takes no notice
  // of the earlier clock.
  open.clock.set_system(SystemTime(microseconds(micros - 5'000'000)));
  open.add(samples::conversation());
  EXPECT_EQ(stamp(), (Hlc{micros, 2})) << "a clock set back keeps the last micros";
  open.clock.set_system(SystemTime(microseconds(micros + 1)));
  open.add(samples::conversation());
  // Unlike the step before, one microsecond of progress is enough to reset the counter.
  EXPECT_EQ(stamp(), (Hlc{micros + 1, 0}));
  // Before the epoch the microseconds round down, as after it.
  OpenLedger early({Node::create({}, "dev", {-10, 0}, {}, samples::genesis())}, SystemTime(nanoseconds(-1'500)));
  early.add(samples::conversation());
  // -1,500 ns is -1.5 microseconds and rounds down to -2; cutting toward zero would give -1. The
  // stored stamp of -10 is earlier, so the clock wins and the counter is 0.
  EXPECT_EQ(early.last().time, (Hlc{-2, 0}));

  // A stored node at the largest counter: the counter stays there.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Its microseconds equal the clock's, so the next commit has to raise a counter that has no room
  // left.
  const Node g = Node::create({}, "dev", {micros, kMax}, {}, samples::genesis());
  OpenLedger saturated({g}, SystemTime(microseconds(micros)));
  saturated.add(samples::conversation());
  EXPECT_EQ(saturated.last().time, (Hlc{micros, kMax}));
  saturated.add(samples::conversation());
  // Two commits now share one stamp. Wrapping the counter to 0 would put a child before its parent
  // in time.
  EXPECT_EQ(saturated.last().time, (Hlc{micros, kMax}));
  // The integrity check must accept equal stamps at the top of the counter, or this ledger could
  // not be opened again.
  EXPECT_TRUE(integrity::validate_nodes(saturated.store->nodes));
}

// The same three payloads are laid out twice: as a chain a, b, c with one head, and as a fork
// where b and c both follow a and are both heads.
TEST(LedgerCommit, HeadsOfTheStoredNodesAndTheJoiningCommit) {
  const Node a = Node::create({}, "dev", {10, 0}, {}, samples::genesis());
  const Node b = Node::create({a.id}, "dev", {11, 0}, {}, samples::conversation("B"));
  const Node c_chain = Node::create({b.id}, "dev", {12, 0}, {}, samples::conversation("C"));
  // Differs from c_chain in its parent alone, which leaves b without a child.
  const Node c_fork = Node::create({a.id}, "dev", {12, 0}, {}, samples::conversation("C"));

  OpenLedger chain({a, b, c_chain});
  EXPECT_THAT(chain.ledger->heads(), ::testing::ElementsAre(c_chain.id));
  EXPECT_EQ(chain.ledger->summaries().size(), 3u);

  // The clock stands at 5, behind the stored stamps 10 to 12, so the stamp checked at the end must
  // come from the stored nodes.
  OpenLedger fork({a, b, c_fork}, platform::async::SystemTime(microseconds(5)));
  EXPECT_THAT(fork.ledger->heads(), ::testing::ElementsAre(b.id, c_fork.id));
  const NodeId d = fork.add(samples::conversation("D"));
  // A commit takes the current heads as its parents, which joins the two branches and leaves the
  // new node as the single head.
  EXPECT_THAT(fork.last().parents, ::testing::ElementsAre(b.id, c_fork.id));
  EXPECT_THAT(fork.ledger->heads(), ::testing::ElementsAre(d));
  const auto summaries = fork.ledger->summaries();
  ASSERT_EQ(summaries.size(), 4u);
  // Indexes start at 0, so the fourth node has index 3.
  EXPECT_EQ(summaries.back().index, 3u);
  EXPECT_EQ(summaries.back().id, d.text());
  EXPECT_EQ(fork.last().time, (Hlc{12, 1})) << "the last stamp is the greatest stored one";
}

// Builds a ledger with plain, derived and canonical nodes, a side branch and escaped texts, then
// compares summaries, ids, joined id text and positions with values worked out from the nodes
// themselves. The same checks run on a ledger that committed its last node and on one opened from
// the stored nodes.
TEST(LedgerCommit, SummariesAndIdsAreThoseOfEveryNodeInLedgerOrder) {
  Started s;
  s.add(samples::message(s.conversation, "first words", true));
  ASSERT_TRUE(s.ledger->commit_derived(samples::message(s.conversation, "derived"), {s.genesis, s.conversation_node}));
  s.add(samples::canonical_user(s.conversation, "msg_user_1", "What is on the list?"));
  // Stored: a second device's node beside the last one, naming an earlier
  // node as provenance; the next commit joins the two heads.
  std::vector<Node> stored = s.store->nodes;
  // Its parent is the conversation's node, which already has a child, so from here on the stored
  // nodes have two branches.
  stored.push_back(Node::create({stored[1].id}, "other device", {5, 0}, {stored[0].id}, samples::conversation("Side")));
  // Texts the writer escapes, in the author and the payload.
  payload::Payload escaped = samples::message(s.conversation, "tab\there, \"quoted\", é\n");
  // A stored node has to carry the provenance that the fold would give it, so it is worked out
  // from the state as folded up to this point. It must come before the payload is moved into the
  // node below.
  std::vector<NodeId> inputs = fold::inputs(memory_domain::testing::folded(stored), escaped);
  stored.push_back(Node::create({stored.back().id}, "\"Åsa\"\t\x01", {6, 0}, std::move(inputs), std::move(escaped)));
  OpenLedger reopened(stored);
  reopened.add(samples::message(s.conversation, "after the join"));
  // Confirms that the side branch really was a second head; without it the test would cover a
  // plain chain.
  ASSERT_EQ(reopened.last().parents.size(), 2u);

  // A reference to the store's own list, not a copy, so it grows with the commits made further
  // down.
  const std::vector<Node>& nodes = reopened.store->nodes;
  const auto summaries = reopened.ledger->summaries();
  ASSERT_EQ(summaries.size(), nodes.size());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The expected summary is made from the node and its position alone, so it does not depend on
    // how the ledger keeps its own.
    EXPECT_EQ(summaries[i], summary::NodeSummary::of(nodes[i], i)) << "node " << i;
    ids.push_back(nodes[i].id.text());
  }
  EXPECT_EQ(reopened.ledger->node_ids(), ids);
  // The one-text form holds the same ids at their places, back to back.
  const auto [id_text, places] = reopened.ledger->node_id_text();
  ASSERT_EQ(places.size(), ids.size());
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(places[i].first, joined.size()) << "node " << i;
    EXPECT_EQ(id_text.substr(places[i].first, places[i].second), ids[i]) << "node " << i;
    joined += ids[i];
  }
  EXPECT_EQ(id_text, joined);

  // Opened with what the integrity check worked out (heads, line lengths
  // taken from the hashed texts), the summaries are the same.
  auto checked = integrity::validate_and_fold(nodes);
  ASSERT_TRUE(checked) << checked.error().message();
  // There must be one length per node, in ledger order. The escaped author and text matter here,
  // since their written form is longer than the text they hold.
  ASSERT_EQ(checked->line_bytes.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    EXPECT_EQ(checked->line_bytes[i], node::write_line(nodes[i])->size()) << "node " << i;
  shared::SharedState state(std::move(checked->state));
  // Passing the heads and line lengths spares the ledger working them out again. The results must
  // not differ from those of the ledger opened without them.
  auto opened = dag::ledger::Ledger::create(state, std::make_shared<ListStore>(), "dev", nodes,
                                            std::move(checked->heads), checked->line_bytes);
  EXPECT_EQ(opened->summaries(), summaries);
  EXPECT_EQ(opened->heads(), reopened.ledger->heads());

  // Each node's position is its summary's index, in the ledger that
  // committed it and in one opened on the stored nodes, asked in any order
  // and beside ids no stored node has.
  const Node unstored = Node::create({nodes.back().id}, "dev", {7, 0}, {}, samples::conversation("Never stored"));
  const std::string last = nodes.back().id.text();
  // One character short and one character too long: ids are kept back to back in a text, and a
  // lookup that matched just a part of one would accept such near misses.
  const std::string shortened = last.substr(0, last.size() - 1);
  const std::string longer = last + "0";
  // These are views into the ids held by the nodes, so they are used up before the commits below
  // can make the list move its elements.
  std::vector<std::string_view> asked;
  std::vector<std::optional<std::uint64_t>> expected;
  // Runs from the last node down to 0; testing before the decrement keeps the unsigned index from
  // wrapping.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    asked.push_back(nodes[i].id.text());
    expected.emplace_back(i);
  }
  for (std::string_view absent : {std::string_view(), std::string_view(unstored.id.text()), std::string_view(shortened),
                                  std::string_view(longer), std::string_view(summaries.back().short_id)}) {
    asked.push_back(absent);
    // Adds an empty optional: an id that is not stored gets no position, and it still takes its
    // slot in the answer.
    expected.emplace_back();
  }
  // Asked a second time, after the absent ids. Repeats are answered again, each in its own slot.
  asked.push_back(nodes[1].id.text());
  expected.emplace_back(1);
  EXPECT_EQ(reopened.ledger->positions(asked), expected);
  EXPECT_EQ(opened->positions(asked), expected);
  EXPECT_TRUE(opened->positions({}).empty());

  // Asked again after more commits, the kept text gains their ids; asked
  // with none in between, it is the same.
  reopened.add(samples::message(s.conversation, "later"));
  ASSERT_TRUE(reopened.ledger->commit(samples::message(s.conversation, "later still")));
  // The size now includes the two commits just made, so size - 2 is the first of them and back()
  // the second.
  ids.push_back(reopened.store->nodes[nodes.size() - 2].id.text());
  ids.push_back(reopened.store->nodes.back().id.text());
  // The first pass has to extend the text by two ids; the second finds nothing new and must not
  // add them again.
  for (int ask = 0; ask < 2; ++ask) {
    SCOPED_TRACE(ask);
    const auto [later_text, later_places] = reopened.ledger->node_id_text();
    ASSERT_EQ(later_places.size(), ids.size());
    std::string later_joined;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(later_places[i].first, later_joined.size()) << "node " << i;
      EXPECT_EQ(later_text.substr(later_places[i].first, later_places[i].second), ids[i]) << "node " << i;
      later_joined += ids[i];
    }
    EXPECT_EQ(later_text, later_joined);
  }
  EXPECT_EQ(reopened.ledger->node_ids(), ids);
}

// The three cases put NaN, infinity and minus infinity in different kinds of payload, so the
// refusal cannot depend on one payload type or one sort of bad number.
TEST(LedgerCommit, NumbersThatAreNotFiniteAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Started s;
  config::MemoryConfig config;
  config.thresholds.min_promote_confidence = nan;
  // Called on the spot. The observation case needs the id of a message that exists, so that the
  // number is its one defect.
  const std::string message_id = [&] {
    s.add(samples::message(s.conversation, "I like tea", true));
    return s.ledger->state().read([](const state::MemoryState& st) { return st.messages.back().id; });
  }();
  const struct {
    std::string_view name;
    payload::Payload payload;
  } cases[] = {
      {"configuration", payload::Config{config}},
      {"observation certainty",
       payload::Observations{{message_id}, {{"tea", models::ObservationKind::kPreference, models::Speaker::kUser, inf,
                                             {message_id}}}}},
      {"reflection confidence",
       payload::Reflections{{}, {{"tea", models::ObservationKind::kFact, {}, -inf, false, "r"}}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // State and heads are taken before each attempt; a refused number must leave both as they
    // were.
    const auto before = s.ledger->state().snapshot();
    const auto heads = s.ledger->heads();
    auto r = s.ledger->commit(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid memory change: Memory change holds a number that is not finite");
    EXPECT_EQ(s.ledger->heads(), heads);
    EXPECT_EQ(s.ledger->state().snapshot(), before);
  }
}

// The counterpart of the test above: the word null inside a text must not be mistaken for a number
// that is not finite.
TEST(LedgerCommit, FiniteNumbersAreKeptWithOrWithoutANullInTheText) {
  Started s;
  for (std::string_view text : {"tea", "null", "a null and void claim"}) {
    SCOPED_TRACE(text);
    s.add(samples::message(s.conversation, "I like tea", true));
    const std::string message_id =
        s.ledger->state().read([](const state::MemoryState& st) { return st.messages.back().id; });
    auto r = s.ledger->commit(payload::Observations{
        {message_id},
        {{std::string(text), models::ObservationKind::kPreference, models::Speaker::kUser, 0.5, {message_id}}}});
    ASSERT_TRUE(r) << r.error().message();
    // An empty list gives an empty optional, so a lost observation shows as a failed comparison
    // and back() is not called on nothing.
    const std::optional<std::string> kept = s.ledger->state().read([](const state::MemoryState& st) {
      return st.observations.empty() ? std::nullopt : std::optional<std::string>(st.observations.back().text);
    });
    EXPECT_EQ(kept, std::optional<std::string>(text));
  }
}

// Whether the advice to free space follows is the store's to say: the
// reason's words alone never bring it.
TEST(LedgerCommit, AStoreThatFailsChangesNothing) {
  const struct {
    std::string_view name;
    // The flag no_room in the failure, not its wording, decides whether the advice is added. The
    // first case has the words without the flag, and its message must end after the reason.
    dag::ledger::PersistFailure failure;
    std::string_view text;
  } cases[] = {
      {"a reason alone", dag::ledger::PersistFailure("No space left on device"),
       "could not save a memory change: No space left on device"},
      {"a full disk", dag::ledger::PersistFailure::disk_full("I/O error on dag.jsonl: No space left on device"),
       "could not save a memory change: I/O error on dag.jsonl: No space left on device. The disk is full; free some "
       "space and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    // The store goes on failing until the failure is reset, so the three commits below all meet
    // it.
    s.store->failure = c.failure;
    const auto heads = s.ledger->heads();
    const auto summaries = s.ledger->summaries();
    const auto before = s.ledger->state().snapshot();
    // Repeated because a first failure might leave something behind that shows up at the next
    // attempt.
    for (int i = 0; i < 3; ++i) {
      auto r = s.ledger->commit(samples::message(s.conversation, "lost " + std::to_string(i)));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), DagError::Kind::kPersist);
      EXPECT_EQ(r.error().disk_full(), c.failure.no_room);
      EXPECT_EQ(r.error().message(), c.text);
      EXPECT_EQ(s.ledger->heads(), heads);
      EXPECT_EQ(s.ledger->summaries(), summaries);
      EXPECT_EQ(s.ledger->state().snapshot(), before);
    }
    s.store->failure.reset();
    const NodeId kept = s.add(samples::message(s.conversation, "kept"));
    // The kept node hangs on the heads from before the failures, not on a node that was never
    // stored.
    EXPECT_EQ(s.last().parents, heads);
    // With the clock standing still the genesis has counter 0, the conversation 1 and this node 2.
    // Had the three failed commits counted, it would be 5.
    EXPECT_EQ(s.last().time.counter, 2u) << "failed commits did not move the last stamp";
    EXPECT_EQ(s.ledger->summaries().back().index, summaries.size());
    // The position lookup must not have kept entries for the failed nodes, which would shift this
    // one.
    EXPECT_THAT(s.ledger->positions({kept.text()}), ::testing::ElementsAre(summaries.size()));
  }
}

TEST(LedgerCommit, CommitAndReadSeesItsOwnChange) {
  Started s;
  int calls = 0;
  // The reader runs after the commit has been folded, so the last message is already its own.
  auto read = s.ledger->commit_and_read(samples::message(s.conversation, "mine"), [&](const state::MemoryState& st) {
    ++calls;
    return st.messages.back().content;
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "mine");

  // A refused payload: the reader is not called and nothing changes.
  auto renamed = s.ledger->commit_and_read(payload::Renamed{"x"}, [&](const state::MemoryState&) {
    ++calls;
    return 0;
  });
  ASSERT_TRUE(renamed) << renamed.error().message();
  const auto heads_before_refusal = s.ledger->heads();
  // This is the refused payload: a second genesis. The rename before it succeeds and counts as one
  // call of the reader.
  auto bad = s.ledger->commit_and_read(samples::genesis(), [&](const state::MemoryState&) {
    ++calls;
    return 0;
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kCausal);
  EXPECT_EQ(calls, 2) << "the rename committed and was read; the genesis was refused unread";
  EXPECT_EQ(s.ledger->heads(), heads_before_refusal);

  // A reader that throws frees both locks and leaves its commit in place.
  EXPECT_THROW(s.ledger->commit_and_read(samples::message(s.conversation, "thrown"),
                                         [](const state::MemoryState&) -> int { throw std::runtime_error("reader"); }),
               std::runtime_error);
  // The commit was finished before the reader ran, so the exception does not undo it.
  EXPECT_EQ(s.ledger->state().read([](const state::MemoryState& st) { return st.messages.back().content; }),
            "thrown");
  EXPECT_NE(s.ledger->heads(), heads_before_refusal);
  // Would block here if the exception had left a lock held.
  s.add(samples::message(s.conversation, "after"));
}

// The builder gets the state and heads as they stand just before its own commit, and the call
// returns that same snapshot next to the result.
TEST(LedgerCommit, CommitWithSnapshot) {
  Started s;
  const auto heads = s.ledger->heads();
  const auto before = s.ledger->state().snapshot();
  auto r = s.ledger->commit_with_snapshot([&](const LedgerSnapshot& snap) -> tl::expected<payload::Payload, DagError> {
    return samples::message(s.conversation, "made from " + std::to_string(snap.state.messages.size()));
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second.heads, heads);
  EXPECT_EQ(r->second.state, before);
  // The new conversation has no messages yet, so the builder counts 0; its own message is not
  // included.
  EXPECT_EQ(s.ledger->state().read([](const state::MemoryState& st) { return st.messages.back().content; }),
            "made from 0");

  const auto calls = s.store->calls;
  // An error returned by the builder comes back as the result, and the store is not called.
  auto refused = s.ledger->commit_with_snapshot(
      [](const LedgerSnapshot&) -> tl::expected<payload::Payload, DagError> {
        return tl::unexpected(DagError::invalid("Nothing to do"));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid memory change: Nothing to do");
  EXPECT_EQ(s.store->calls, calls);
}

TEST(LedgerCommit, AClosedLedgerRefusesEveryWrite) {
  Started s;
  s.ledger->close("mem_1");
  // The first name given stays; closing again does not replace mem_1 in the message.
  s.ledger->close("mem_2");
  EXPECT_TRUE(s.ledger->closed());
  const std::string shut = "memory mem_1 is shut down";
  auto commit = s.ledger->commit(samples::message(s.conversation, "late"));
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().kind(), DagError::Kind::kClosed);
  EXPECT_EQ(commit.error().message(), shut);
  auto read = s.ledger->commit_and_read(samples::message(s.conversation, "late"),
                                        [](const state::MemoryState&) { return 0; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), shut);
  // Shows that the ledger refuses before it calls the builder, whose work would be wasted.
  bool built = false;
  auto snap = s.ledger->commit_with_snapshot([&](const LedgerSnapshot&) -> tl::expected<payload::Payload, DagError> {
    built = true;
    return samples::message(s.conversation, "late");
  });
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), shut);
  EXPECT_FALSE(built);
  bool ran = false;
  // Work under the exclusive lock is refused too, although it commits no payload.
  auto direct = s.ledger->exclusive([&] { ran = true; });
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), shut);
  EXPECT_FALSE(ran);
  // Just the two nodes of Started are in the store, so none of the late writes got through.
  EXPECT_EQ(s.store->nodes.size(), 2u);
}

// Eight threads make 200 commits each. Each reader returns the number of folded nodes it saw, and
// those numbers together show whether a commit slipped in between a change and its reader.
TEST(LedgerCommitThreads, EachReaderSeesItsOwnChangeAndNoLaterOne) {
  Started s;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  // One list per thread, so the threads can append without a lock. The outer vector has its full
  // size before they start and does not move.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  // Counts refused commits as well as readers that saw another thread's message last.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string mine = std::to_string(t) + "/" + std::to_string(i);
        auto r = s.ledger->commit_and_read(samples::message(s.conversation, mine), [&](const state::MemoryState& st) {
          // Its own message is the last one: nothing later has been folded.
          if (st.messages.back().content != mine) ++wrong;
          return st.dag_folded;
        });
        if (!r) ++wrong;
        else seen[t].push_back(*r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<std::uint64_t> all;
  for (const auto& v : seen) {
    // Within one thread the counts must rise, since its commits follow one another.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "every reader saw its own count";
  ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(all.front(), 3u);
  // Started leaves 2 nodes, so 1,600 commits give the counts 3 to 1,602. With that many distinct
  // values between these two ends, no count can be missing.
  EXPECT_EQ(all.back(), 2u + kThreads * kEach);
  EXPECT_TRUE(integrity::validate_nodes(s.store->nodes));
}

// Holds a reader open in one thread until the main thread has read the state beside it, then lets
// it throw and commits from a third thread.
TEST(LedgerCommitThreads, AThrowingReaderFreesBothLocksForOtherThreads) {
  Started s;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread thrower([&] {
    // The exception has to be caught inside the thread; leaving the thread's function with it
    // would end the whole program.
    try {
      (void)s.ledger->commit_and_read(samples::message(s.conversation, "t"), [&](const state::MemoryState&) -> int {
        // Tells the main thread that the reader is running and the locks are held. The reader then
        // waits, so the read below is sure to overlap it.
        inside = true;
        while (!release) std::this_thread::yield();
        throw std::runtime_error("reader");
      });
    } catch (const std::runtime_error&) {
    }
  });
  while (!inside) std::this_thread::yield();
  // While the reader holds the read lock, other readers still read.
  EXPECT_EQ(s.ledger->state().read([](const state::MemoryState& st) { return st.messages.size(); }), 1u);
  // Set after the concurrent read has succeeded. If that read had to wait for the reader, neither
  // thread could go on and the test would hang.
  release = true;
  thrower.join();
  // Commits from a new thread, which would wait forever if the thrower had kept a lock.
  std::thread committer([&] { s.add(samples::message(s.conversation, "next")); });
  committer.join();
  // Genesis, conversation, the commit whose reader threw, and this last one.
  EXPECT_EQ(s.store->nodes.size(), 4u);
}

}  // namespace
}  // namespace memory_domain::dag::ledger
