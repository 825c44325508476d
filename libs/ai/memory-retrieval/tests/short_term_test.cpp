/*
 * Checks short-term memory over a conversation: reading tool arguments as integers, listing turns
 * by range, searching them, writing the context text, recalling earlier exchanges and describing
 * the tools. A shared fixture builds a twelve-turn state, and a config with small limits lets
 * short ranges run past them. Tests build a ShortTermMemory from both, then call it directly or
 * through execute with a tool name and JSON arguments. The memory answers from what it read at
 * construction or at the last refresh, so a later change to the state needs a refresh to show.
 */
#include "memory_retrieval/short_term.hpp"

#include <gtest/gtest.h>

#include <memory_domain/state.hpp>
#include <platform/json/parse.hpp>

#include "memory_retrieval/pyfmt.hpp"

namespace memory_retrieval::short_term {
namespace {

using memory_domain::models::Message;
using memory_domain::models::Observation;
using memory_domain::models::ObservationKind;
using memory_domain::models::Speaker;
using memory_domain::state::MemoryState;

Message message(std::string id, Speaker role, std::string content, std::string conversation = "c1") {
  Message m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation);
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Twelve turns: turn 2 has no summary line, turn 3 was forgotten, turn 12 has
// no reply yet. Another conversation's message is mixed in.
MemoryState fixture() {
  MemoryState state;
  for (int i = 1; i <= 12; ++i) {
    const std::string n = std::to_string(i);
    std::string question = "Question " + n + " about kayaks";
    // The run of blanks and the line break must come out as single blanks. In a summary line the
    // collapsed text is cut after 100 characters, counting the blank behind "by", and "…" follows;
    // the 30 of max_message_chars plays no part there.
    if (i == 2) question = "Where did I   leave my\nbicycle keys yesterday evening after the long ride home from the lake house by the mill";
    if (i == 3) question = "A secret about kayaks";
    if (i == 5) question = "What colour is my kayak paddle?";
    state.messages.push_back(message("u" + n, Speaker::kUser, question));
    // This lands between u4 and a4, so turn 4 keeps its reply only if messages of other
    // conversations are skipped when turns are built.
    if (i == 4) state.messages.push_back(message("x", Speaker::kUser, "other conversation", "c2"));
    if (i < 12) state.messages.push_back(message("a" + n, Speaker::kAssistant, "Answer " + n));
    // Summaries are keyed by the id of the turn's user message. Turn 3 gets one too, so the
    // removal notice expected for it shows that a deletion wins over a stored summary.
    if (i != 2) state.turn_summaries.insert_or_assign("u" + n, "Summary " + n);
  }
  // With max_message_chars at 30, these 40 characters give 30 shown and "10 more characters" in
  // the truncation notice.
  for (Message& m : state.messages)
    if (m.id == "a6") m.content = std::string(40, 'y');  // long
  Observation forgotten;
  forgotten.id = "obs_1";
  forgotten.kind = ObservationKind::kDeletion;
  // Naming the user message alone hides the whole turn: the full view of turn 3 shows neither u3
  // nor its reply a3.
  forgotten.source_message_ids = {"u3"};
  state.observations.push_back(forgotten);
  return state;
}

memory_domain::config::ShortTermConfig config() {
  memory_domain::config::ShortTermConfig c;
  c.max_full_turns = 2;
  c.max_summary_turns = 4;
  c.max_message_chars = 30;
  c.search_hits = 3;
  return c;
}

// Folds success and failure into one string, so a table can compare both kinds of result and a
// mismatch prints readable text. The prefix keeps an error from equalling a success with the same
// words.
std::string shown(const tl::expected<std::string, std::string>& r) { return r ? *r : "Error: " + r.error(); }

// The text must be a JSON object. It is returned by value because the parsed value is a temporary
// that ends with this statement.
json::Object args(std::string_view text) { return json::parse(text).value().object(); }

// Strings and numbers part ways at the limits: a string one past INT64_MAX gives no value, while a
// number that is too large clamps to INT64_MAX. Fractions drop towards zero, so -2.9 gives -2, but
// the string "1.5" is refused. 1e300 still fits a double and clamps; 1e400 does not and gives no
// value.
TEST(PyInt, ReadsLikePythonInt) {
  const struct {
    std::string_view json;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"\"1_0\"", 10},
      {"\" -42 \"", -42},
      {"\"+7\"", 7},
      {"\"9223372036854775807\"", INT64_MAX},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"\"9223372036854775808\"", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"-\"", std::nullopt},
      {"2.9", 2},
      {"-2.9", -2},
      {"1E5", 100000},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"99999999999999999999", INT64_MAX},
      {"1e400", std::nullopt},
      {"true", 1},
      {"false", 0},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value v = json::parse(c.json).value();
    EXPECT_EQ(py_int(&v), c.value);
  }
  EXPECT_EQ(py_int(nullptr), std::nullopt);
}

// Ranges are put in order and clamped to turns 1 to 12 before the limit applies: 1 to 9 in summary
// form stops after 4 turns and points to turn 5. A forgotten turn uses up a place, so 3 to 5 in
// full stops at 4 with the limit of 2. Only the exact word "full" selects the full form here;
// "FULL", 5 or a missing detail give summaries.
TEST(ShortTermMemory, GetTurns) {
  const MemoryState state = fixture();
  const ShortTermMemory stm(state, "c1", config());
  ASSERT_EQ(stm.turns().size(), 12u);
  const struct {
    std::string name, arguments;
    tl::expected<std::string, std::string> result;
  } cases[] = {
      {"reversed range", R"({"from":5,"to":4,"detail":"summary"})", "4: Summary 4\n5: Summary 5"},
      {"from 0, a forgotten turn and one without summary", R"({"from":0,"to":3})",
       "1: Summary 1\n2: (no summary) user: Where did I leave my bicycle keys yesterday evening after the long ride home from the lake house by …\n3: [removed at the user's request]"},
      {"to beyond the end", R"({"from":11,"to":99})", "11: Summary 11\n12: Summary 12"},
      {"stop notice repeats the detail", R"({"from":1,"to":9,"detail":"FULL"})",
       "1: Summary 1\n2: (no summary) user: Where did I leave my bicycle keys yesterday evening after the long ride home from the lake house by …\n3: [removed at the user's request]\n4: Summary 4\n[…stopped at turn 4: at most 4 "
       "turns per call with detail=\"FULL\". Ask again from turn 5.]"},
      {"full, truncated message", R"({"from":"6","to":6.7,"detail":"full"})",
       "## Turn 6\nuser: Question 6 about kayaks\nassistant: yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n[…truncated, 10 more "
       "characters]"},
      {"full, forgotten and stop", R"({"from":3,"to":5,"detail":"full"})",
       "## Turn 3\n[removed at the user's request]\n\n## Turn 4\nuser: Question 4 about kayaks\nassistant: Answer "
       "4\n\n[…stopped at turn 4: at most 2 turns per call with detail=\"full\". Ask again from turn 5.]"},
      {"a string of digits with _", R"({"from":"1_0","to":10})", "10: Summary 10"},
      {"detail as a number", R"({"from":1,"to":1,"detail":5})", "1: Summary 1"},
      {"beyond the turns", R"({"from":13,"to":20})", tl::unexpected(std::string("there are only 12 turns so far"))},
      {"below the first turn", R"({"from":-5,"to":-3})", tl::unexpected(std::string("no turns in that range"))},
      {"extreme numbers", R"({"from":-9223372036854775808,"to":9223372036854775807,"detail":"summary"})",
       "1: Summary 1\n2: (no summary) user: Where did I leave my bicycle keys yesterday evening after the long ride home from the lake house by …\n3: [removed at the user's request]\n4: Summary 4\n[…stopped at turn 4: at most 4 "
       "turns per call with detail=\"summary\". Ask again from turn 5.]"},
      {"from missing", R"({"to":3})", tl::unexpected(std::string("from and to must be turn numbers"))},
      {"from a list", R"({"from":[1],"to":3})", tl::unexpected(std::string("from and to must be turn numbers"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(stm.execute("get_turns", args(c.arguments))), shown(c.result));
  }
  EXPECT_EQ(stm.execute("read_page", args("{}")), tl::unexpected(std::string("unknown tool read_page")));
  const ShortTermMemory empty(state, "nope", config());
  EXPECT_EQ(empty.get_turns(1, 2, "summary"), tl::unexpected(std::string("this conversation has no turns yet")));
  memory_domain::config::ShortTermConfig none = config();
  // A limit of zero leaves nothing to show, so even the valid range 1 to 2 yields the empty-range
  // error and no stop notice.
  none.max_summary_turns = 0;
  EXPECT_EQ(ShortTermMemory(state, "c1", none).get_turns(1, 2, "summary"),
            tl::unexpected(std::string("no turns in that range")));
}

// Turn 5 matches three keywords and comes first; turns matching only "kayak" follow from the
// earliest, and search_hits cuts the list at 3.
TEST(ShortTermMemory, SearchTurns) {
  MemoryState state = fixture();
  ShortTermMemory stm(state, "c1", config());
  const struct {
    std::string name, arguments, result;
  } cases[] = {
      {"forgotten turn never found", R"({"query":"secret"})", "No turns match 'secret'."},
      {"stop words only", R"({"query":"the of and"})", "Give some search keywords."},
      {"query missing", R"({})", "Give some search keywords."},
      {"best first, at most search_hits", R"({"query":"kayak paddle colour"})",
       "5: Summary 5\n1: Summary 1\n4: Summary 4"},
      {"turn without summary found by its message", R"({"query":"bicycle"})",
       "2: (no summary) user: Where did I leave my bicycle keys yesterday evening after the long ride home from the lake house by …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(stm.execute("search_turns", args(c.arguments))), c.result);
  }
  // A summary written later shows after refresh.
  state.turn_summaries.insert_or_assign("u2", "Lost bicycle keys");
  // The first 20 characters end right after "user", enough to show that the old line is still
  // served before the refresh.
  EXPECT_EQ(stm.search_turns("bicycle").substr(0, 20), "2: (no summary) user");
  stm.refresh(state);
  EXPECT_EQ(stm.search_turns("bicycle"), "2: Lost bicycle keys");
}

TEST(ShortTermMemory, ContextTextAndRecall) {
  const MemoryState state = fixture();
  const ShortTermMemory stm(state, "c1", config());
  EXPECT_EQ(stm.context_text(1, 3), "Current turn: 12. The whole conversation is shown below as messages.");
  // The second argument counts the summaries before the first shown turn: 2 before turn 5 gives
  // turns 3 and 4. The forgotten turn takes one of the places, and with 0 the heading goes too.
  EXPECT_EQ(stm.context_text(5, 2),
            "Current turn: 12. Only turns 5–12 are shown below as messages. Turns 1–4 are not in your context: if the "
            "user refers to anything said earlier in this conversation, look it up with get_turns or search_turns "
            "before answering.\nSummaries of the turns just before:\n3: [removed at the user's request]\n4: Summary 4");
  EXPECT_EQ(stm.context_text(3, 0).find("Summaries"), std::string::npos);

  std::vector<Recalled> r = stm.recall("What colour is my kayak paddle?", 12, 2, 5);
  ASSERT_EQ(r.size(), 1u);  // three terms: two must match, turn 1 has only kayak
  // The last argument, 5, shortens the answer "Answer 5" to "Answe…" but leaves the question
  // whole.
  EXPECT_EQ(r[0], (Recalled{"Turn 5 (the user asked this before):\n  User: What colour is my kayak paddle?\n  You "
                            "answered: Answe…",
                            5, true}));
  // Fewer than 3 terms: all must match; the forgotten and the unfinished turn never count.
  EXPECT_TRUE(stm.recall("secret kayaks", 13, 5, 100).empty());
  r = stm.recall("kayaks question", 13, 20, 100);
  std::vector<std::uint64_t> numbers;
  for (const auto& x : r) numbers.push_back(x.turn);
  // Turn 2 mentions no kayaks, and turn 5 has "kayak" but not "question", so both fail the rule
  // that two terms must both match.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 4, 6, 7, 8, 9, 10, 11}));
  EXPECT_TRUE(stm.recall("kayak", 12, 0, 10).empty());
  EXPECT_TRUE(stm.recall("the", 12, 3, 10).empty());
  // A reply's id leads to its turn as well; "x" belongs to c2 and so has no turn here.
  EXPECT_EQ(stm.turn_of("a6"), 6u);
  EXPECT_EQ(stm.turn_of("x"), std::nullopt);
}

TEST(ShortTermTools, Specs) {
  const std::vector<memory_llm::ToolSpec> specs = tool_specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "get_turns");
  // Compared as text, so the order of the keys counts too. The schema requires "detail", although
  // get_turns also accepts calls without it.
  EXPECT_EQ(pyfmt::json_dumps(specs[0].parameters),
            R"({"type": "object", "additionalProperties": false, "required": ["from", "to", "detail"], "properties": {"from": {"type": "integer", "description": "First turn number (1 = the start of the conversation)."}, "to": {"type": "integer", "description": "Last turn number, inclusive."}, "detail": {"type": "string", "enum": ["summary", "full"]}}})");
  EXPECT_EQ(specs[1].name, "search_turns");
  EXPECT_EQ(pyfmt::json_dumps(specs[1].parameters),
            R"({"type": "object", "additionalProperties": false, "required": ["query"], "properties": {"query": {"type": "string", "description": "Search keywords."}}})");
}

}  // namespace
}  // namespace memory_retrieval::short_term
