// The fold's index: its answers against the state's own linear lookups while
// a ledger grows, is replaced by a "base" and loses a conversation; and the
// checks that look records up through it (the commit, the integrity check)
// answering as the same checks without it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_builder.hpp"
#include "ledger_samples.hpp"
#include "ledger_support.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/integrity.hpp"
#include "memory_domain/dag/ledger.hpp"

namespace memory_domain::dag {
namespace {

namespace samples = memory_domain::testing::ledger_samples;
using memory_domain::testing::LedgerBuilder;
using memory_domain::testing::OpenLedger;
using models::Speaker;

models::Message stored_message(std::string id, std::string conversation_id, Speaker role, std::uint64_t turn) {
  models::Message m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation_id);
  m.role = role;
  m.content = "text of " + m.id;
  m.turn = turn;
  return m;
}

// A state whose message ids repeat: "p1" a user message of B; "p2" first an
// assistant message of A, then a user message of A and one of B; "p3" in no
// conversation; and a conversation id given twice.
state::MemoryState repeated_ids(const state::MemoryState& from, const std::string& a, const std::string& b) {
  state::MemoryState s = from;
  s.messages.push_back(stored_message("p1", b, Speaker::kUser, 4));
  s.messages.push_back(stored_message("p2", a, Speaker::kAssistant, 5));
  s.messages.push_back(stored_message("p2", a, Speaker::kUser, 6));
  s.messages.push_back(stored_message("p2", b, Speaker::kUser, 7));
  s.messages.push_back(stored_message("p3", "", Speaker::kUser, 8));
  s.messages.back().conversation_id.reset();
  s.conversations.push_back(s.conversations.front());
  s.conversations.back().title = "the same id again";
  return s;
}

// Every lookup of the index, for every id and conversation the state holds
// and two it does not, against the state's lists searched in order.
void expect_index_agrees(const state::MemoryState& s, const fold::Index& index) {
  std::vector<std::string> ids{"absent", ""}, conversations{"absent"};
  for (const auto& m : s.messages) ids.push_back(m.id);
  for (const auto& c : s.conversations) conversations.push_back(c.id);
  for (const std::string& id : ids) {
    SCOPED_TRACE("message " + id);
    EXPECT_EQ(index.message(s, id), s.message(id));
    for (const std::string& c : conversations) {
      SCOPED_TRACE("in conversation " + c);
      const models::Message* first = nullptr;
      bool user = false;
      for (const auto& m : s.messages) {
        if (m.id != id || m.conversation_id != c) continue;
        if (!first) first = &m;
        user = user || m.role == Speaker::kUser;
      }
      EXPECT_EQ(index.message_in(s, c, id), first);
      EXPECT_EQ(index.has_user_message(c, id), user);
    }
  }
  for (const std::string& c : conversations) {
    SCOPED_TRACE("conversation " + c);
    EXPECT_EQ(index.conversation(s, c), s.conversation(c));
    std::optional<std::uint64_t> last;
    for (const auto& m : s.messages)
      if (m.conversation_id == c) last = m.turn;
    EXPECT_EQ(index.last_turn(c), last);
  }
}

TEST(FoldIndex, AnswersAsTheStateDoesThroughGrowthBaseAndRemoval) {
  LedgerBuilder b;
  b.add(samples::genesis());
  const std::string a = b.conversation("A");
  const std::string c = b.conversation("B");
  // A second index kept only by catching up, as the ledger keeps its own.
  fold::Index kept(b.state);
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    expect_index_agrees(b.state, b.index);
    kept.catch_up(b.state);
    expect_index_agrees(b.state, kept);
    expect_index_agrees(b.state, fold::Index(b.state));
  };
  b.message(a, "one", true);
  b.message(c, "two");
  b.add(samples::canonical_user(a, "u1", "question"));
  b.add(samples::canonical_assistant(a, "a1", "u1", "answer"));
  check("grown");

  // A base replaces every list; one of the same length replaces it too.
  b.add(payload::Base{repeated_ids(b.state, a, c)});
  check("after a base");
  state::MemoryState same_length = b.state;
  for (auto& m : same_length.messages) m.id += "x";
  b.add(payload::Base{same_length});
  check("after a base of as many messages");
  b.add(payload::Base{repeated_ids(b.state, a, c)});
  b.message(a, "three");
  check("after a base and a message");

  // Room made while a conversation's messages are being taken in moves the
  // index's entries; its next message still lands in them.
  b.index.reserve(200, 200);
  kept.reserve(200, 200);
  b.message(a, "after room was made");
  check("after room was made");

  b.add(payload::ConversationRemoved{c, false});
  check("after a removed conversation");
  b.message(a, "four", true);
  b.add(samples::canonical_user(a, "u2", "again"));
  check("grown again");

  // Enough conversations and messages for the index's tables to grow, with
  // message ids shared between conversations.
  std::vector<std::string> more;
  for (int i = 0; i < 12; ++i) more.push_back(b.conversation("C" + std::to_string(i)));
  for (int i = 0; i < 40; ++i) b.message(more[i % more.size()], "many " + std::to_string(i), i % 5 == 0);
  for (std::size_t i = 0; i < more.size(); ++i)
    b.add(samples::canonical_user(more[i], "u" + std::to_string(i % 4), "shared ids"));
  check("grown past the tables' first size");
}

// A ledger of a genesis, conversations A and B and a base whose message ids
// repeat (`repeated_ids`); with `remove_b`, B is then removed.
struct RepeatedIdLedger {
  OpenLedger open;
  std::string a, b;
};

std::unique_ptr<RepeatedIdLedger> repeated_id_ledger(bool remove_b) {
  auto s = std::make_unique<RepeatedIdLedger>();
  s->open.add(samples::genesis());
  s->open.add(samples::conversation("A"));
  s->open.add(samples::conversation("B"));
  const auto read = [&](const state::MemoryState& st) { return st; };
  const state::MemoryState now = s->open.ledger->state().read(read);
  s->a = now.conversations[0].id;
  s->b = now.conversations[1].id;
  s->open.add(payload::Base{repeated_ids(now, s->a, s->b)});
  if (remove_b) s->open.add(payload::ConversationRemoved{s->b, false});
  return s;
}

TEST(FoldIndex, ChecksThroughTheIndexAnswerAsWithout) {
  constexpr const char* kNotParent = "Assistant parent must be a user message in this conversation";
  constexpr const char* kNoConversation = "Canonical message has an invalid identity or conversation";
  constexpr const char* kTaken = "Canonical message identity already exists";
  const struct {
    const char* name;
    bool remove_b;
    bool in_a;  // else in B
    const char* parent;  // null: a user message "u9" of its own
    const char* id;
    std::string expected;  // "" when accepted
  } cases[] = {
      {"parent a user message of the other conversation", false, true, "p1", "r1", kNotParent},
      {"parent a user message of this conversation", false, false, "p1", "r1", ""},
      {"parent first an assistant here, then a user here", false, true, "p2", "r1", ""},
      {"parent a user message of B with the id of A's", false, false, "p2", "r1", ""},
      {"parent in no conversation", false, true, "p3", "r1", kNotParent},
      {"an id a stored message holds", false, true, "p2", "p2", kTaken},
      {"the conversation was removed", true, false, "p1", "r1", kNoConversation},
      {"an id of the removed conversation stays taken", true, true, nullptr, "p1", kTaken},
      {"a new user message after the removal", true, true, nullptr, "u9", ""},
      {"parent removed with its conversation", true, true, "p1", "r1", kNotParent},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto s = repeated_id_ledger(t.remove_b);
    const std::string& conversation = t.in_a ? s->a : s->b;
    payload::Payload p = t.parent ? samples::canonical_assistant(conversation, t.id, t.parent, "reply")
                                  : samples::canonical_user(conversation, t.id, "asked");
    // Without an index: the state's linear lookups.
    auto linear = s->open.ledger->state().read(
        [&](const state::MemoryState& st) { return canonical_message::validate_payload(st, p); });
    EXPECT_EQ(linear ? "" : linear.error(), t.expected);

    // The integrity check, folding the stored nodes with its own index.
    std::vector<node::Node> nodes = s->open.store->nodes;
    nodes.push_back(node::Node::create({nodes.back().id}, "dev", {nodes.back().time.micros + 1, 0},
                                       fold::inputs(memory_domain::testing::folded(nodes), p), p));
    auto checked = integrity::validate_nodes(nodes);
    EXPECT_EQ(checked ? "" : checked.error().message(),
              t.expected.empty() ? "" : "invalid DAG payload in " + nodes.back().id.text() + ": " + t.expected);

    // The commit, through the index the ledger kept across the base.
    auto committed = s->open.ledger->commit(p);
    EXPECT_EQ(committed ? "" : committed.error().reason(), t.expected);
  }
}

}  // namespace
}  // namespace memory_domain::dag
