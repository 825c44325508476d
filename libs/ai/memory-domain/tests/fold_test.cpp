/*
 * Builds small ledgers payload by payload, folds them into a memory state, and checks the state,
 * the node each record id maps to and the nodes a payload is derived from. A LedgerBuilder carries
 * each test: adding a payload appends a node and folds it into the builder's state, so a later
 * step may cite ids that an earlier one made. Tests pick nodes by position, so a step put in early
 * shifts the positions read further down. Larger ledgers are folded again by other routes and must
 * end in the same state. Viewer notes are tested twice, once for what validation refuses and once
 * for what folding does.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/crypto/blake3.hpp>
#include <platform/crypto/hex.hpp>

#include "ledger_builder.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/viewer_notes.hpp"
#include "state_support.hpp"

namespace {

namespace dag = memory_domain::dag;
namespace fold = memory_domain::dag::fold;
namespace payload = memory_domain::dag::payload;
namespace sr = brenvik_message::session_record;
using memory_domain::models::Speaker;
using memory_domain::state::MemoryState;
using memory_domain::testing::LedgerBuilder;

// Dereferences the writer's result without a check, so the state passed in must be one that can be
// written.
std::string state_json(const MemoryState& state) { return *memory_domain::state::write_text(state); }

// Keeps the map's own iteration order instead of sorting. The base test compares this list element
// by element, and the order it expects is not alphabetical, so the order is checked along with the
// keys.
std::vector<std::string> node_keys(const MemoryState& state) {
  std::vector<std::string> keys;
  for (const auto& [key, node] : state.node_of) keys.push_back(key);
  return keys;
}

// A user or assistant record of `conversation` with one text part and, when
// given, an audience in that part's metadata.
std::string record_text(const std::string& id, const std::string& conversation, bool user,
                        const std::string& parent = "", const std::string& audience = "") {
  // Ids are pasted into the JSON unescaped, so they must hold no quotes or backslashes. The user
  // record's creation time is in milliseconds: 1700000000123 comes back as
  // 2023-11-14T22:13:20.123.
  std::string message =
      user ? R"({"role":"user","id":")" + id + R"(","session_id":")" + conversation +
                 R"(","time":{"created":1700000000123},"agent":"a","model":{"provider_id":"p","model_id":"x"}})"
           : R"({"role":"assistant","id":")" + id + R"(","session_id":")" + conversation +
                 R"(","time":{"created":1700000000500},"parent_id":")" + parent +
                 R"(","model_id":"x","provider_id":"p","agent":"a","path":{"cwd":"/","root":""},"cost":0.0,)"
                 R"("tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})";
  // The part gets an id of its own, the message id with "_p" added, so that a test can look up
  // both: "m1" and "m1_p" should lead to the same node.
  std::string part = R"({"type":"text","id":")" + id + R"(_p","session_id":")" + conversation +
                     R"(","message_id":")" + id + R"(","text":"text of )" + id + "\"";
  // `audience` is pasted in as a JSON object, not as a string. When it is empty the part has no
  // metadata at all, which is how a record without an audience is made.
  if (!audience.empty()) part += R"(,"metadata":{"audience":)" + audience + "}";
  part += "}";
  return R"({"message":)" + message + R"(,"parts":[)" + part + "]}";
}

// `record` must parse as a message with parts. `new_turn` travels beside the record, not inside
// it, so the same record text can open a turn or join one.
payload::CanonicalMessage canonical(const std::string& conversation, const std::string& record, bool new_turn) {
  return {conversation, memory_domain::testing::fixture_record_text<sr::MessageWithParts>(record), new_turn};
}

TEST(Fold, ConversationsMessagesAndTurns) {
  LedgerBuilder b;
  const std::string c = b.conversation("Trip");
  // A conversation is stamped with the turn that would open next: the state's turn is 0, so it
  // starts in turn 1. Further down, with the state at turn 1, the next conversation gets 2.
  EXPECT_EQ(b.state.conversations[0].started_turn, 1u);
  EXPECT_EQ(b.state.turn, 0u);
  // No time was given in the payload, so the node's time is used. The builder's second node is one
  // microsecond later, which is why the first message ends in .250001.
  EXPECT_EQ(memory_domain::ids::format_time(b.state.conversations[0].created_at), "2025-03-09T14:05:07.250000Z");
  EXPECT_EQ(c.rfind("conv_", 0), 0u);

  const std::string first = b.message(c, "no turn yet");
  EXPECT_EQ(b.state.messages.back().turn, 0u);
  EXPECT_EQ(memory_domain::ids::format_time(b.state.messages.back().created_at), "2025-03-09T14:05:07.250001Z");
  // Opening a turn raises the state's counter from 0 to 1 first, and the message is then stamped
  // with the new value.
  b.message(c, "opens a turn", true);
  EXPECT_EQ(b.state.turn, 1u);
  EXPECT_EQ(b.state.messages.back().turn, 1u);
  // A payload that carries its own time keeps it; the node's time is only the fallback.
  b.add(payload::ConversationStarted{"Later", "imports", "imports/a.json", memory_domain::testing::kAt});
  EXPECT_EQ(b.state.conversations.back().started_turn, 2u);
  EXPECT_EQ(b.state.conversations.back().path, "imports/a.json");
  EXPECT_EQ(b.state.conversations.back().created_at, memory_domain::testing::kAt);
  const std::string later = b.state.conversations.back().id;
  b.message(later, "first of the later one");
  EXPECT_EQ(b.state.messages.back().turn, 1u);  // the state's turn
  b.state.turn = 7;                             // the last message of `c` decides now
  // A message that opens no turn takes the turn of the last message in its conversation, here 1,
  // and not the state's 7. Only a conversation without messages falls back to the state's turn, as
  // the unknown one below does.
  b.message(c, "follows its conversation");
  EXPECT_EQ(b.state.messages.back().turn, 1u);
  b.add(payload::Message{"conv_unknown", Speaker::kAssistant, "still appended", memory_domain::testing::kAt, false});
  EXPECT_EQ(b.state.messages.back().conversation_id, "conv_unknown");
  EXPECT_EQ(b.state.messages.back().turn, 7u);
  EXPECT_EQ(b.state.messages.back().created_at, memory_domain::testing::kAt);

  // Absent fields leave the record as it was, so only the pin changes. The node's value is the
  // whole conversation after the change, not just the changed field.
  const auto changed = b.add(payload::ConversationChanged{c, std::nullopt, std::nullopt, true, std::nullopt});
  EXPECT_EQ(b.state.conversations[0].title, "Trip");
  EXPECT_TRUE(b.state.conversations[0].pinned);
  EXPECT_FALSE(b.state.conversations[0].archived);
  EXPECT_EQ(changed.value, *platform::json::try_write_value(b.state.conversations[0]));
  // Changing an unknown conversation is no error: the node is still appended and counted as
  // folded, and its value is null.
  EXPECT_TRUE(b.add(payload::ConversationChanged{"nope", "x", true, true, std::nullopt}).value.is_null());

  EXPECT_EQ(b.state.dag_folded, b.nodes.size());
  // Each record maps to the node that made it; changes map nothing new.
  EXPECT_EQ(*b.state.node_of.find(c), b.nodes[0].id);
  EXPECT_EQ(*b.state.node_of.find(first), b.nodes[1].id);
  // Nine nodes were folded, but only two conversations and five messages made records, hence seven
  // keys.
  EXPECT_EQ(node_keys(b.state).size(), 7u);
  // Provenance: a message depends on its conversation's node.
  EXPECT_EQ(b.nodes[1].derived_from, std::vector<dag::node::NodeId>{b.nodes[0].id});
}

TEST(Fold, CanonicalMessagesAndAudience) {
  LedgerBuilder b;
  const std::string a = b.conversation("A");
  const std::string other = b.conversation("B");
  // The handle has spaces around it on purpose: folding trims " sam " to "sam".
  b.add(canonical(a, record_text("m1", a, true, "", R"({"kind":"viewer","handle":" sam "})"), true));
  // This reference is read only before the next add, because a growing message list may move its
  // elements.
  const auto& user = b.state.messages.back();
  EXPECT_EQ(user.id, "m1");
  EXPECT_EQ(user.content, "text of m1");
  EXPECT_EQ(user.turn, 1u);
  EXPECT_EQ(*user.audience.handle(), "sam");
  EXPECT_EQ(memory_domain::ids::format_time(user.created_at), "2023-11-14T22:13:20.123000Z");
  // The record's identities are node keys too.
  EXPECT_EQ(*b.state.node_of.find("m1_p"), b.nodes.back().id);

  b.add(canonical(a, record_text("r1", a, false, "m1"), false));
  EXPECT_EQ(*b.state.messages.back().audience.handle(), "sam");  // inherited from its parent
  b.add(canonical(a, record_text("r2", a, false, "m1", R"({"kind":"host"})"), false));
  EXPECT_TRUE(b.state.messages.back().audience.is_host());  // its own audience

  // Another conversation's message with the same id lends nothing.
  b.add(canonical(other, record_text("m1", other, true), true));
  // "m1" now exists in both conversations. The parent is looked up within the reply's own
  // conversation, where "m1" has no audience and so counts as host; taking the one from A would
  // give "sam".
  b.add(canonical(other, record_text("r3", other, false, "m1"), false));
  EXPECT_TRUE(b.state.messages.back().audience.is_host());
  // A parent that cannot be found is no failure when folding: the reply is stored with the host
  // audience.
  b.add(canonical(other, record_text("r4", other, false, "m_gone"), false));
  EXPECT_TRUE(b.state.messages.back().audience.is_host());

  auto synthetic = memory_domain::testing::fixture_record_text<sr::MessageWithParts>(record_text("m5", a, true));
  // Text in a part marked synthetic does not become message content, so the stored message has an
  // empty text. It still depends on its conversation's node.
  synthetic.parts[0].get_if<sr::TextPart>()->synthetic = true;
  b.add(payload::CanonicalMessage{a, synthetic, false});
  EXPECT_EQ(b.state.messages.back().content, "");
  EXPECT_EQ(b.nodes.back().derived_from, std::vector<dag::node::NodeId>{b.nodes[0].id});
}

TEST(Fold, MessageNotesAndSummaries) {
  LedgerBuilder b;
  const std::string c = b.conversation();
  const std::string m = b.message(c, "hi", true);
  // Two notes for one message in a single payload add up: input tokens 10 + 5 = 15 and calls 1 + 1
  // = 2. Fields absent from the second note keep the values of the first, and the note for an
  // unknown message is skipped.
  b.add(payload::MessageNotes{{{m, payload::NoteCharge{"observer", 10, 2, 1}, 100, std::vector<std::string>{"a"}},
                               {m, payload::NoteCharge{"observer", 5, 1, 1}, std::nullopt, std::nullopt},
                               {"msg_unknown", payload::NoteCharge{"observer", 5, 1, 1}, 1, std::nullopt}}});
  const auto& usage = *b.state.messages.back().usage;
  EXPECT_EQ(usage.find("observer")->input_tokens, 15u);
  EXPECT_EQ(usage.find("observer")->calls, 2u);
  EXPECT_EQ(b.state.messages.back().context_tokens, 100u);
  EXPECT_EQ(b.state.messages.back().lookups, std::vector<std::string>{"a"});
  // Context tokens are replaced, not summed, so 100 becomes 50. An empty list clears the lookups,
  // unlike an absent one, which leaves them alone.
  b.add(payload::MessageNotes{{{m, std::nullopt, 50, std::vector<std::string>{}}}});
  EXPECT_EQ(b.state.messages.back().context_tokens, 50u);
  EXPECT_FALSE(b.state.messages.back().lookups);
  EXPECT_EQ(b.nodes.back().derived_from, std::vector<dag::node::NodeId>{b.nodes[1].id});

  // A repeated key overwrites the text but keeps its first place, so three entries give two
  // summaries with "again" at position 0. The unknown key "k2" is stored as well, yet it adds
  // nothing to the node's sources.
  b.add(payload::TurnSummaries{{{m, "one"}, {"k2", "two"}, {m, "again"}}});
  ASSERT_EQ(b.state.turn_summaries.size(), 2u);
  EXPECT_EQ(b.state.turn_summaries.at(0).first, m);
  EXPECT_EQ(b.state.turn_summaries.at(0).second, "again");
  EXPECT_EQ(b.nodes.back().derived_from, std::vector<dag::node::NodeId>{b.nodes[1].id});

  const auto removed = b.add(payload::ConversationRemoved{c, false});
  EXPECT_TRUE(b.state.messages.empty());
  EXPECT_EQ(removed.value.object().find("messages")->number_text(), "1");
  // The second removal finds no conversation and yields null, while the first reported how many
  // messages went.
  EXPECT_TRUE(b.add(payload::ConversationRemoved{c, false}).value.is_null());
  // The index follows the removal: a new message of the same id space folds.
  b.add(payload::Message{c, Speaker::kUser, "after", std::nullopt, false});
  // The conversation has no messages left to take a turn from, so the state's turn decides; the
  // removal did not reset it from 1.
  EXPECT_EQ(b.state.messages.back().turn, 1u);
}

TEST(Fold, BaseReplacesTheStateAndItsKeys) {
  LedgerBuilder b;
  const std::string c = b.conversation();
  b.message(c, "hi");
  MemoryState snapshot = b.state;
  // Neither this count nor the emptied key map may survive the base. Folding counts the ledger's
  // own nodes, two before the base and the base itself, and builds the keys again from the
  // records.
  snapshot.dag_folded = 99;
  snapshot.node_of = {};
  memory_domain::audience::ViewerNote note;
  note.id = "note_1";
  note.handle = "sam";
  note.text = "likes tea";
  snapshot.viewer_notes.push_back(note);
  dag::attempt::AttemptState attempt;
  attempt.captured.attempt.id = "att_1";
  attempt.captured.scope.request_id = "req_1";
  // One attempt gives three keys: its tool's id, its own id and its request's id.
  attempt.tools.insert_or_assign("tool_1", dag::tool_record::ToolRecord{});
  snapshot.attempts.insert_or_assign("att_1", attempt);
  b.add(payload::Base{snapshot});
  EXPECT_EQ(b.state.dag_folded, 3u);
  EXPECT_EQ(node_keys(b.state),
            (std::vector<std::string>{c, b.state.messages[0].id, "note_1", "tool_1", "att_1", "req_1"}));
  // After a base, keys lead to the base's node, even for the conversation and message that earlier
  // nodes made.
  for (const auto& [key, node] : b.state.node_of) EXPECT_EQ(node, b.nodes.back().id) << key;
  b.add(payload::AttemptExecutionStarted{"att_1", 0, {}, {"uX"}});
  ASSERT_TRUE(b.state.attempts.find("att_1")->execution);
  // The execution remembers the node that started it, which is the ledger's head right after the
  // add, and takes the heads from the payload as given.
  EXPECT_EQ(b.state.attempts.find("att_1")->execution->node, b.head());
  EXPECT_EQ(b.state.attempts.find("att_1")->execution->heads, std::vector<std::string>{"uX"});
  // A start for an unknown attempt must not create one, so the count stays at 1.
  b.add(payload::AttemptExecutionStarted{"att_unknown", 0, {}, {}});
  EXPECT_EQ(b.state.attempts.size(), 1u);
}

TEST(Fold, CatchUp) {
  LedgerBuilder b;
  const std::string c = b.conversation();
  for (int i = 0; i < 4; ++i) b.message(c, "m" + std::to_string(i), i == 0);
  ASSERT_EQ(b.nodes.size(), 5u);
  // The state has folded the first `folded` nodes, and catching up returns how many more it took
  // in: 5 - 2 = 3. A state that claims 7 of 5 nodes gets 0.
  const struct {
    std::size_t folded;
    std::uint64_t expected;
  } cases[] = {{0, 5}, {2, 3}, {5, 0}, {7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folded);
    MemoryState state;
    for (std::size_t i = 0; i < std::min<std::size_t>(c.folded, 5); ++i) fold::apply(state, b.nodes[i]);
    // There are no nodes 6 and 7 to apply, so the count alone is moved ahead. Such a state does
    // not match the builder's, which is why the comparison below leaves this case out.
    if (c.folded > 5) state.dag_folded = c.folded;
    EXPECT_EQ(fold::catch_up(state, b.nodes), c.expected);
    if (c.folded <= 5) {
      EXPECT_EQ(state, b.state);
    }
  }
}

// A mixed ledger of conversations, plain and canonical messages, notes,
// summaries, viewer notes, and their consolidation: observations,
// reflections and promotions into wiki pages.
LedgerBuilder mixed_ledger(int rounds) {
  LedgerBuilder b;
  // Order matters within a round: ids made by one step are cited by later ones, so the message
  // must precede its notes, the observations the reflections, and the reflections the promotion.
  for (int r = 0; r < rounds; ++r) {
    const std::string c = b.conversation("Chat " + std::to_string(r));
    const std::string user = "mu" + std::to_string(r);
    b.add(canonical(c, record_text(user, c, true, "", R"({"kind":"viewer","handle":"sam"})"), true));
    b.add(canonical(c, record_text("ma" + std::to_string(r), c, false, user), false));
    const std::string m = b.message(c, "plain " + std::to_string(r));
    b.add(payload::MessageNotes{{{m, payload::NoteCharge{"observer", 3, 1, 1}, 10, std::nullopt}}});
    b.add(payload::TurnSummaries{{{user, "summary " + std::to_string(r)}}});
    b.add(payload::ViewerNoteSuggested{"note_" + std::to_string(r), " sam ", " likes tea ", m});
    // Even rounds approve and odd rounds reject, so the ledger holds both outcomes.
    b.add(payload::ViewerNoteDecided{"note_" + std::to_string(r), r % 2 == 0});
    if (r % 5 == 4) b.add(payload::ConversationChanged{c, std::nullopt, true, std::nullopt, std::nullopt});
    // The first observation cites a message of the batch, while the second cites an id outside it.
    b.add(payload::Observations{{user, m},
                                {{"likes tea", memory_domain::models::ObservationKind::kPreference, Speaker::kUser,
                                  0.75, {user}},
                                 {"no source", memory_domain::models::ObservationKind::kFact, Speaker::kUser, 0.5,
                                  {"elsewhere"}}}});
    // Folding assigns the observation ids, so the id has to be read back from the state before the
    // next payload can cite it. The reflection's id below is taken the same way.
    const std::string o = b.state.observations.back().id;
    b.add(payload::Reflections{{o}, {{"tea drinker", memory_domain::models::ObservationKind::kPreference, {o}, 0.5,
                                      true, "said so"}}, {}});
    const std::string ref = b.state.reflections.back().id;
    memory_domain::models::WikiOp op;
    // A page per ten rounds: an applied operation reports its whole page.
    op.op = r % 10 == 0 ? memory_domain::models::WikiOpType::kCreatePage : memory_domain::models::WikiOpType::kAddClaim;
    // Integer division lets rounds 0 to 9 share "topics/tea-0": round 0 creates the page and the
    // other nine add claims to it. With 250 rounds there are 25 slugs.
    op.page_slug = "topics/tea-" + std::to_string(r / 10);
    if (r % 10 == 0) op.title = "Tea " + std::to_string(r / 10);
    else op.text = "Tea in round " + std::to_string(r);
    op.reflection_ids = {ref};
    b.add(payload::Promotion{{{ref, true, "durable"}}, {op}});
  }
  return b;
}

TEST(Fold, Deterministic) {
  // Three rounds are few enough to keep the whole state as readable text. For the long ledger only
  // a digest is stored, which shows that something changed but not what.
  const LedgerBuilder small = mixed_ledger(3);
  memory_domain::testing::expect_golden("fold/mixed_state.json", state_json(small.state));

  const LedgerBuilder b = mixed_ledger(250);
  // Each round adds eleven nodes and every fifth round one more, so 250 rounds give 2750 + 50 =
  // 2800.
  ASSERT_GT(b.nodes.size(), 2000u);
  MemoryState one, two;
  // The two threads share only the nodes, which they read, and each writes its own state. One
  // catches up in a single call; the other applies node by node through an index that starts on an
  // empty state. Both must match each other and the builder.
  std::thread first([&] { fold::catch_up(one, b.nodes); });
  std::thread second([&] {
    fold::Index index(two);
    for (const auto& node : b.nodes) fold::apply(two, node, index);
  });
  // Both joins must come before the comparisons, since the threads write the states until they
  // end.
  first.join();
  second.join();
  EXPECT_EQ(one, two);
  EXPECT_EQ(one, b.state);
  const std::string text = state_json(one);
  EXPECT_EQ(text, state_json(two));
  memory_domain::testing::expect_golden("fold/mixed_250_digest.txt",
                                        platform::crypto::to_hex(platform::crypto::blake3(text)));
  // No seed is left installed on this thread or the others.
  EXPECT_FALSE(memory_domain::ids::current_seed());
}

TEST(Fold, Inputs) {
  LedgerBuilder b;
  const std::string c = b.conversation();
  const std::string m = b.message(c, "hi", true);
  // These references into the node list stay valid because the test adds no node after this point.
  const auto& conv_node = b.nodes[0].id;
  const auto& msg_node = b.nodes[1].id;
  using Ids = std::vector<dag::node::NodeId>;
  // The expected nodes follow the order in which ids are first named, without repeats or unknown
  // ids: a batch of m, c, m gives the message's node and then the conversation's.
  const struct {
    const char* name;
    payload::Payload payload;
    Ids expected;
  } cases[] = {
      {"message of a known conversation", payload::Message{c, Speaker::kUser, "x", std::nullopt, false}, {conv_node}},
      {"message of an unknown conversation", payload::Message{"nope", Speaker::kUser, "x", std::nullopt, false}, {}},
      {"promotion citing one record twice", payload::Promotion{{{m, true, "r"}, {m, false, "r"}, {"x", true, ""}}, {}},
       {msg_node}},
      {"notes", payload::MessageNotes{{{m, std::nullopt, 1, std::nullopt}, {"zz", std::nullopt, 1, std::nullopt}}},
       {msg_node}},
      {"observations batch", payload::Observations{{m, c, m}, {}}, {msg_node, conv_node}},
      {"turn summaries", payload::TurnSummaries{{{m, "s"}}}, {msg_node}},
      {"viewer note with a source", payload::ViewerNoteSuggested{"n", "sam", "t", m}, {msg_node}},
      {"viewer note without one", payload::ViewerNoteSuggested{"n", "sam", "t", std::nullopt}, {}},
      {"conversation started", payload::ConversationStarted{"t", "live", std::nullopt, std::nullopt}, {}},
      {"renamed", payload::Renamed{"n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold::inputs(b.state, c.payload), c.expected);
  }
  payload::StageWorkCaptured captured;
  // Heads are node ids already, so they are passed on although the state knows neither; only the
  // repeated "uA" is dropped.
  captured.captured->heads = {"uA", "uB", "uA"};
  EXPECT_EQ(fold::inputs(b.state, captured), (Ids{dag::node::NodeId("uA"), dag::node::NodeId("uB")}));
}

// Each viewer-note case runs on a state folded from a small ledger: a
// conversation, a message, and the steps before.
TEST(ViewerNotes, Table) {
  using Step = payload::Payload;
  // `before` is folded first, then `payload` is only validated. `expected` is "ok" or the exact
  // error text, so rewording a message breaks its row. "CONV" and "MSG" stand for ids that do not
  // exist until the ledger is built.
  const struct {
    const char* name;
    std::vector<Step> before;
    Step payload;
    const char* expected;
  } cases[] = {
      {"suggestion", {}, payload::ViewerNoteSuggested{"n1", "sam", "likes tea", std::nullopt}, "ok"},
      {"short handle", {}, payload::ViewerNoteSuggested{"n1", "s@m", "likes tea", std::nullopt},
       "A viewer note needs the viewer's handle"},
      {"long handle", {}, payload::ViewerNoteSuggested{"n1", std::string(129, 's'), "t", std::nullopt},
       "A viewer note needs the viewer's handle"},
      {"blank text", {}, payload::ViewerNoteSuggested{"n1", "sam", "  ", std::nullopt},
       "A viewer note needs one short line of text"},
      {"long text", {}, payload::ViewerNoteSuggested{"n1", "sam", std::string(1001, 't'), std::nullopt},
       "A viewer note needs one short line of text"},
      {"id with a space", {}, payload::ViewerNoteSuggested{"n 1", "sam", "t", std::nullopt},
       "Viewer note identity is invalid or already used"},
      {"id of a note", {payload::ViewerNoteSuggested{"n1", "sam", "t", std::nullopt}},
       payload::ViewerNoteSuggested{"n1", "bob", "t", std::nullopt}, "Viewer note identity is invalid or already used"},
      {"id of a rejected note",
       {payload::ViewerNoteSuggested{"n1", "sam", "t", std::nullopt}, payload::ViewerNoteDecided{"n1", false}},
       payload::ViewerNoteSuggested{"n1", "bob", "t", std::nullopt}, "Viewer note identity is invalid or already used"},
      {"source is a conversation", {}, payload::ViewerNoteSuggested{"n1", "sam", "t", "CONV"},
       "Viewer note source is not a message of this memory"},
      {"source is a message", {}, payload::ViewerNoteSuggested{"n1", "sam", "t", "MSG"}, "ok"},
      {"approve", {payload::ViewerNoteSuggested{"n1", "sam", "t", std::nullopt}}, payload::ViewerNoteDecided{"n1", true},
       "ok"},
      {"approve twice",
       {payload::ViewerNoteSuggested{"n1", "sam", "t", std::nullopt}, payload::ViewerNoteDecided{"n1", true}},
       payload::ViewerNoteDecided{"n1", true}, "This viewer note was already approved"},
      {"reject an approved note",
       {payload::ViewerNoteSuggested{"n1", "sam", "t", std::nullopt}, payload::ViewerNoteDecided{"n1", true}},
       payload::ViewerNoteDecided{"n1", false}, "This viewer note was already approved"},
      {"decide a rejected note",
       {payload::ViewerNoteSuggested{"n1", "sam", "t", std::nullopt}, payload::ViewerNoteDecided{"n1", false}},
       payload::ViewerNoteDecided{"n1", true}, "Viewer note not found"},
      {"unknown note", {}, payload::ViewerNoteDecided{"n9", false}, "Viewer note not found"},
      {"other kinds pass", {}, payload::Renamed{"x"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerBuilder b;
    const std::string conv = b.conversation();
    const std::string msg = b.message(conv, "hi");
    for (Step step : c.before) {
      // Earlier steps must pass validation themselves; otherwise the case would run on a state
      // that its name does not describe.
      ASSERT_TRUE(dag::viewer_notes::validate(b.state, step));
      b.add(step);
    }
    // A copy, because the table is const and the placeholder in the source has to be overwritten.
    Step p = c.payload;
    if (auto* s = std::get_if<payload::ViewerNoteSuggested>(&p); s && s->source) {
      // Once replaced, the source is a real id starting with "conv_", so the next comparison with
      // "MSG" cannot match it by accident.
      if (*s->source == "CONV") s->source = conv;
      if (*s->source == "MSG") s->source = msg;
    }
    const auto checked = dag::viewer_notes::validate(b.state, p);
    EXPECT_EQ(checked ? std::string("ok") : checked.error(), c.expected);
  }
}

TEST(ViewerNotes, Fold) {
  LedgerBuilder b;
  b.state.turn = 4;
  // Only the outer spaces are trimmed; the double spaces inside the handle and the text stay.
  const auto suggested = b.add(payload::ViewerNoteSuggested{"n1", "  sam  smith ", " likes  tea ", std::nullopt});
  ASSERT_EQ(b.state.viewer_notes.size(), 1u);
  const auto& note = b.state.viewer_notes[0];
  EXPECT_EQ(note.handle, "sam  smith");
  EXPECT_EQ(note.text, "likes  tea");
  EXPECT_EQ(note.created_turn, 4u);
  EXPECT_EQ(note.status, memory_domain::audience::NoteStatus::kAwaitingHost);
  EXPECT_EQ(suggested.value, *platform::json::try_write_value(note));
  // A decision's value is a short report of the id and the verdict, not the whole note as for a
  // suggestion.
  EXPECT_EQ(platform::json::to_text(b.add(payload::ViewerNoteDecided{"n1", true}).value),
            R"({"note_id":"n1","approved":true})");
  EXPECT_EQ(b.state.viewer_notes[0].status, memory_domain::audience::NoteStatus::kApproved);
  // Two notes that share an id (a merged ledger): a rejection removes both.
  b.state.viewer_notes.push_back(b.state.viewer_notes[0]);
  // Validation refuses to reject an approved note, as the table above shows, but folding applies
  // the payload without that check and removes each note with the id.
  b.add(payload::ViewerNoteDecided{"n1", false});
  EXPECT_TRUE(b.state.viewer_notes.empty());
  // The key outlives the note and now leads to the node that rejected it.
  EXPECT_EQ(*b.state.node_of.find("n1"), b.nodes.back().id);
}

}  // namespace
