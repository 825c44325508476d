// The memory state's JSON form and equality.
#include <gtest/gtest.h>

#include <string>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <brenvik_message/session_record/tool.hpp>

#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/dag/stage_work.hpp"
#include "memory_domain/state.hpp"
#include "state_support.hpp"

namespace memory_domain {
namespace {

namespace json = platform::json;
using state::MemoryState;
using testing::fixture_record;
using testing::fixture_text;
using testing::text_of;

// Sets just the turn, the folded count and one node mapping, so its golden file differs from the
// default state's only through these three.
MemoryState folded_state() {
  MemoryState s;
  s.turn = 3;
  s.dag_folded = 5;
  s.node_of.insert_or_assign("conv_0000000001", dag::node::NodeId("uAAA"));
  return s;
}

// Every list and map filled: two wiki pages, an attempt, a stage-work record,
// a viewer note.
MemoryState full_state() {
  // Starts from an empty state and fills it by hand and from record fixtures. Since the result is
  // compared with state/full.json byte for byte, changing a value here, or the order in which the
  // lists and maps are filled, means that the golden file must change too.
  MemoryState s;
  s.turn = 9;
  s.dag_folded = 12;
  s.node_of.insert_or_assign("conv_abcdef0123", dag::node::NodeId("unode1"));
  s.node_of.insert_or_assign("msg_1111111111", dag::node::NodeId("unode2"));
  s.conversations.push_back(fixture_record<models::Conversation>("records/conversation_pinned.json"));
  s.messages.push_back(fixture_record<models::Message>("records/message_canonical_viewer.json"));
  s.messages.push_back(testing::message("msg_2222222222", "conv_abcdef0123", models::Speaker::kUser, "Hej"));
  s.observations.push_back(fixture_record<models::Observation>("records/observation.json"));
  s.reflections.push_back(fixture_record<models::Reflection>("records/reflection.json"));
  testing::add_page(s.wiki, "people/ann", {testing::claim("clm_0000000001", {"ref_0123456789"})});
  testing::add_page(s.wiki, "places/aarhus", {});
  s.turn_summaries.insert_or_assign("msg_2222222222", "Greeted in Danish.");
  s.memory_id = "mem_1";
  s.memory_binding = brenvik_message::attempt_record::Binding{"ostrel", "conn_1"};
  s.attempts.insert_or_assign("msg_a", fixture_record<dag::attempt::AttemptState>("ledger_records/attempt_full.json"));
  // The key is stored as it stands, beside a record read from its own fixture.
  s.stage_work.insert_or_assign(
      "stage_b5a64a97797c14023aa39319d4e9cc657532e7352baf1e3e4c205583d7012f45",
      fixture_record<dag::stage_work::StageWorkState>("ledger_records/stage_work_full.json"));
  s.viewer_notes.push_back(fixture_record<audience::ViewerNote>("records/note_with_source.json"));
  return s;
}

// Each state goes through both writers and both readers. The text writer and the value writer must
// give the same golden text, and reading that text or that value must give back an equal state. A
// field that one path forgets therefore shows up even when the other path handles it.
TEST(MemoryStateForm, GoldensByteForByteFromTextAndValueWriters) {
  const struct {
    std::string_view name;
    MemoryState state;
    std::string_view golden;
  } cases[] = {
      {"default", MemoryState{}, "state/default.json"},
      {"dag_folded and node_of", folded_state(), "state/folded.json"},
      {"full", full_state(), "state/full.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In update mode this call rewrites the golden file first, so the next line already reads the
    // new content and the remaining checks still run against it.
    testing::expect_golden(c.golden, text_of(c.state));
    const std::string golden = fixture_text(c.golden);
    auto value = state::write_value(c.state);
    // ASSERT leaves the whole test, not just this case, because the lines below dereference the
    // result.
    ASSERT_TRUE(value);
    EXPECT_EQ(json::to_text(*value), golden);
    auto back = state::read_text(golden);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.state);
    auto from_value = state::read_value(*value);
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_value, c.state);
  }
}

// The four record lists are written even when empty, as are the wiki and the turn summaries. The
// node map, memory id, binding, attempts, stage work and viewer notes are absent from the text
// when they hold nothing. The zero turn is written as well.
TEST(MemoryStateForm, EmptyListsAndMapsAreLeftOutButTurnSummariesStays) {
  MemoryState s;
  s.dag_folded = 1;
  // The wiki's part comes from its own writer, so this test does not break when only the form of
  // an empty wiki changes.
  EXPECT_EQ(text_of(s),
            R"({"turn":0,"dag_folded":1,"conversations":[],"messages":[],"observations":[],"reflections":[],)"
            R"("wiki":)" + json::write_text(wiki::Wiki{}) + R"(,"turn_summaries":{}})");
}

// One table holds both readable and refused texts: a row with an expected state must read to
// exactly that state, and a row without one must fail with a message that contains the given
// fragment.
TEST(MemoryStateForm, ReadingCases) {
  MemoryState turn5;
  turn5.turn = 5;
  MemoryState max_turn;
  max_turn.turn = UINT64_MAX;
  // The input gives a:u1, b:u2 and then a:u3. The later value wins without an error, unlike a
  // repeated struct field such as `turn`, which is refused as a duplicate.
  MemoryState repeated;
  repeated.node_of.insert_or_assign("a", dag::node::NodeId("u3"));
  repeated.node_of.insert_or_assign("b", dag::node::NodeId("u2"));
  MemoryState summaries;
  summaries.turn_summaries.insert_or_assign("m1", "last");
  MemoryState bound;
  bound.memory_binding = brenvik_message::attempt_record::Binding{"p", "a"};
  // A state can also be read from an array, with fields matched by position: turn, folded count,
  // node map, four record lists, wiki, turn summaries, memory id, binding, two maps for attempts
  // and stage work, and viewer notes. A field moved or inserted in the middle would change the
  // meaning of such arrays.
  const std::string fourteen = R"([1,2,{"r":"u"},[],[],[],[],{},{},"mem",["p","a"],{},{},[]])";
  MemoryState all_positions;
  all_positions.turn = 1;
  all_positions.dag_folded = 2;
  all_positions.node_of.insert_or_assign("r", dag::node::NodeId("u"));
  all_positions.memory_id = "mem";
  all_positions.memory_binding = brenvik_message::attempt_record::Binding{"p", "a"};

  // Fewer values than fields leave the rest at their defaults, so "[5]" is turn 5 and nothing
  // else. One value too many is refused; that row drops the closing bracket of the fourteen values
  // and appends an empty list as the fifteenth. Null counts as absent for the memory id and the
  // binding, but is an error for the turn, the wiki and the summaries.
  const struct {
    std::string_view name;
    std::string text;
    std::optional<MemoryState> expected;  // none: the read fails
    std::string_view error = "";          // a fragment of the failure
  } cases[] = {
      {"empty object is the default", "{}", MemoryState{}},
      {"null memory id and binding are absent", R"({"memory_id":null,"memory_binding":null})", MemoryState{}},
      {"unknown key ignored", R"({"later":{"x":[1,2]}})", MemoryState{}},
      {"empty optional maps and notes", R"({"attempts":{},"stage_work":{},"viewer_notes":[],"node_of":{}})",
       MemoryState{}},
      {"largest turn", R"({"turn":18446744073709551615})", max_turn},
      {"array of one value", "[5]", turn5},
      {"array of fourteen values", fourteen, all_positions},
      {"repeated node_of key keeps first place and last value", R"({"node_of":{"a":"u1","b":"u2","a":"u3"}})",
       repeated},
      {"repeated summary key", R"({"turn_summaries":{"m1":"first","m1":"last"}})", summaries},
      {"binding as an array", R"({"memory_binding":["p","a"]})", bound},
      {"node ids are not checked", R"({"node_of":{"r":"u"}})", [] {
         MemoryState s;
         s.node_of.insert_or_assign("r", dag::node::NodeId("u"));
         return s;
       }()},
      {"null turn", R"({"turn":null})", std::nullopt, "invalid type: null"},
      {"null turn summaries", R"({"turn_summaries":null})", std::nullopt, "invalid type: null"},
      {"null wiki", R"({"wiki":null})", std::nullopt, "invalid type: null"},
      {"turn twice", R"({"turn":1,"turn":1})", std::nullopt, "duplicate field `turn`"},
      {"negative turn", R"({"turn":-1})", std::nullopt, "expected u64"},
      {"fractional turn", R"({"dag_folded":1.5})", std::nullopt, "invalid type: floating point"},
      {"turn beyond 64 bits", R"({"turn":18446744073709551616})", std::nullopt, "invalid"},
      {"fifteen values", fourteen.substr(0, fourteen.size() - 1) + ",[]]", std::nullopt, "trailing characters"},
      {"not an object", R"("state")", std::nullopt, "expected struct MemoryState"},
      {"node id not a string", R"({"node_of":{"r":1}})", std::nullopt, "invalid type: integer `1`"},
      {"binding missing account_ref", R"({"memory_binding":{"provider":"p"}})", std::nullopt,
       "missing field `account_ref`"},
      {"bad message fails the state", R"({"messages":[{"id":"m","role":"robot"}]})", std::nullopt,
       "unknown variant `robot`"},
      {"bad wiki fails the state", R"({"wiki":{"pages":[]}})", std::nullopt, "invalid type"},
      {"bad attempt fails the state", R"({"attempts":{"a":{}}})", std::nullopt, "missing field `captured`"},
      {"bad stage work fails the state", R"({"stage_work":{"s":[]}})", std::nullopt,
       "struct StageWorkState with 5 elements"},
      {"bad note fails the state", R"({"viewer_notes":[{"id":"n"}]})", std::nullopt, "missing field `handle`"},
      {"syntax error has its place", "{\"turn\":1,\n\"messages\":[}", std::nullopt, "at line 2 column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = state::read_text(c.text);
    // Only a fragment is looked for, so the wording around it and the position in the message may
    // vary.
    if (!c.expected) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      // Refused texts stop here, since a text with a syntax error has no parsed value to hand to
      // the value reader.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.expected);
    // The value reader agrees with the text reader.
    auto value = json::parse(c.text);
    ASSERT_TRUE(value);
    auto from_value = state::read_value(*value);
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_value, *c.expected);
  }
}

// Reading accepts a field it does not know but drops it, so reading and writing a state again
// loses that field.
TEST(MemoryStateForm, AnUnknownKeyIsNotWrittenBack) {
  auto s = state::read_text(R"({"turn":2,"extra":true})");
  ASSERT_TRUE(s);
  EXPECT_EQ(text_of(*s).find("extra"), std::string::npos);
}

// Two states that hold the same map entries are equal whatever order the entries were added in.
// Lists are different: their order is part of the state.
TEST(MemoryStateEquality, MapsCompareByContentListsByOrder) {
  MemoryState a;
  a.node_of.insert_or_assign("x", dag::node::NodeId("u1"));
  a.node_of.insert_or_assign("y", dag::node::NodeId("u2"));
  a.turn_summaries.insert_or_assign("m1", "one");
  a.turn_summaries.insert_or_assign("m2", "two");
  MemoryState b;
  b.node_of.insert_or_assign("y", dag::node::NodeId("u2"));
  b.node_of.insert_or_assign("x", dag::node::NodeId("u1"));
  b.turn_summaries.insert_or_assign("m2", "two");
  b.turn_summaries.insert_or_assign("m1", "one");
  EXPECT_EQ(a, b);
  // The text follows insertion order, so equal states can have different text. Comparing written
  // text is therefore stricter than comparing states.
  EXPECT_NE(text_of(a), text_of(b));

  MemoryState c = a;
  c.messages = {testing::message("m1", "c", models::Speaker::kUser, "a"),
                testing::message("m2", "c", models::Speaker::kUser, "b")};
  MemoryState d = a;
  // The same two messages, swapped; nothing else differs between `c` and `d`.
  d.messages = {c.messages[1], c.messages[0]};
  EXPECT_NE(c, d);

  // First a binding against none, then two bindings that differ in the account reference alone, so
  // that comparing mere presence would not be enough.
  MemoryState e = a;
  e.memory_binding = brenvik_message::attempt_record::Binding{"p", "a"};
  EXPECT_NE(a, e);
  MemoryState f = e;
  f.memory_binding->account_ref = "b";
  EXPECT_NE(e, f);
}

TEST(MemoryStateForm, DeepToolInputInsideACanonicalMessageReadsBack) {
  // A tool call's input nested as deep as a session record may hold it (the
  // record then sits at the default limit of 128), about eight levels deeper
  // inside a state.
  using brenvik_message::session_record::MessageWithParts;
  using brenvik_message::session_record::ToolPart;
  // `depth` counts nested arrays, the innermost empty one included: 3 gives [[[]]], built from one
  // empty array and two rounds of wrapping. With a depth of 1 the loop does not run.
  const auto with_input_depth = [](int depth) {
    json::Value input = json::Array{};
    for (int i = 1; i < depth; ++i) input = json::Array{std::move(input)};
    MessageWithParts record = fixture_record<MessageWithParts>("state/canonical_record.json");
    record.parts.push_back(ToolPart::create("s", "m", "call_1", "read", std::move(input), "[]"));
    return record;
  };
  // Four levels of the record surround the input, so 124 + 4 reaches the limit of 128 exactly. The
  // next check shows that 125 is one too many, which proves that 124 is really the deepest case.
  MessageWithParts record = with_input_depth(124);
  ASSERT_TRUE(json::read_text<MessageWithParts>(json::write_text(record)));
  ASSERT_FALSE(json::read_text<MessageWithParts>(json::write_text(with_input_depth(125))));

  MemoryState s;
  s.messages.push_back(testing::message("msg_deep", "conv_1", models::Speaker::kAssistant, "read it"));
  // The record is moved only now, after the checks above have written it.
  s.messages.back().canonical = std::move(record);
  const std::string text = text_of(s);
  // The state's own reader has to allow deeper nesting than the default, or a message that was
  // valid as a record could be saved and then never loaded.
  auto back = state::read_text(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // The default nesting limit would refuse it.
  EXPECT_FALSE(json::read_text<MemoryState>(text));
}

}  // namespace
}  // namespace memory_domain
