/*
 * Checks how nodes and payloads turn into text and back, and how a node's id follows from its
 * content. read_line keeps the id a line carries without checking it; verify then compares that id
 * with the hash of hashed_text, a separate form that leaves the id out. Payloads go through
 * read_text and write_text, and the payload decides the schema that Node::create records. The
 * helpers at the top turn a failed read into a recorded test failure. OV_FIXTURES_DIR must be
 * defined as a string literal when this is compiled.
 */
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <platform/crypto/blake3.hpp>

#include "memory_domain/dag/node.hpp"
#include "memory_domain/state.hpp"

namespace {

namespace dag = memory_domain::dag;
namespace payload = memory_domain::dag::payload;
using dag::node::Node;
using dag::node::NodeId;

// A file that cannot be opened gives no lines instead of an error; the caller's minimum of 29
// lines is what catches that.
std::vector<std::string> fixture_lines(const std::string& name) {
  std::ifstream file(std::string(OV_FIXTURES_DIR "/nodes/") + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// A failed read is recorded and an empty node returned, so the caller's later checks still run.
// The error is streamed only on failure, when there is one to read.
Node read_ok(std::string_view line) {
  auto node = dag::node::read_line(line);
  EXPECT_TRUE(node) << node.error().message();
  return node ? std::move(*node) : Node{};
}

std::string line_of(const Node& node) { return *dag::node::write_line(node); }

payload::Payload payload_ok(std::string_view text) {
  auto p = payload::read_text(text);
  EXPECT_TRUE(p) << text << ": " << p.error().message();
  return p ? std::move(*p) : payload::Payload{};
}

std::string text_of(const payload::Payload& p) { return *payload::write_text(p); }

// Every fixture line reads, writes back byte for byte, hashes the hand-made
// text beside it and carries the id of that hash; the 29 kinds all appear.
TEST(LedgerNode, FixtureLinesRewriteHashAndVerify) {
  const auto lines = fixture_lines("lines.jsonl");
  const auto hashed = fixture_lines("hashed.txt");
  ASSERT_EQ(lines.size(), hashed.size());
  ASSERT_GE(lines.size(), 29u);
  // The set holds views while each node dies at the end of its iteration, so `kind` has to return
  // text that outlives the payload.
  std::set<std::string_view> kinds;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const Node node = read_ok(lines[i]);
    kinds.insert(payload::kind(node.payload));
    EXPECT_EQ(line_of(node), lines[i]);
    EXPECT_EQ(node.hashed_text(), hashed[i]);
    EXPECT_EQ(node.schema, payload::schema(node.payload));
    // The hash is taken over the fixture's text and not over hashed_text, so a mistake in the
    // code's own hashed form cannot confirm itself.
    EXPECT_EQ(node.id, NodeId::from_hash(platform::crypto::blake3(hashed[i])));
    EXPECT_EQ(node.id.text().size(), 45u);
    EXPECT_TRUE(node.verify());
    EXPECT_EQ(read_ok(line_of(node)), node);
    // Made afresh from its parts, the node is the same node.
    EXPECT_EQ(Node::create(node.parents, node.author, node.time, node.derived_from, node.payload), node);
  }
  EXPECT_EQ(kinds.size(), payload::kKinds);
}

TEST(LedgerNode, NoProvenanceIsLeftOutOfTheLineButHashedAsEmpty) {
  // A line without derived_from reads back as an empty list, so leaving it out loses nothing,
  // while the hashed text spells the empty list out.
  const Node node = Node::create({}, "dev", {5, 7}, {}, payload::Renamed{"n"});
  const std::string line = line_of(node);
  EXPECT_EQ(line.find("derived_from"), std::string::npos);
  EXPECT_NE(node.hashed_text().find("\"derived_from\":[]"), std::string::npos);
  EXPECT_EQ(node.schema, 10);
  EXPECT_EQ(read_ok(line), node);

  Node one = Node::create({}, "dev", {5, 7}, {}, payload::Config{});
  EXPECT_EQ(one.schema, 1);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test. It
  // pins the member order that the hash depends on.
  EXPECT_EQ(one.hashed_text().rfind("{\"format\":1,\"parents\":[],\"author\":\"dev\",\"time\":{\"micros\":5,\"counter\":7},"
                                    "\"schema\":1,\"derived_from\":[],\"payload\":{\"kind\":\"config\",",
                                    0),
            0u);
}

// A free-form request keeps its key order at schema 1 and is sorted above.
TEST(LedgerNode, ShuffledStageRequestHashesAlikeOnlyAboveSchemaOne) {
  auto make = [](std::string_view request) {
    payload::StageWorkCaptured p;
    p.captured->id = "stage_x";
    p.captured->request = *platform::json::parse(request);
    return Node::create({}, "dev", {1, 0}, {}, p);
  };
  // The two texts differ in key order both in the outer object and in the object inside the array,
  // so equal ids need a sort that reaches nested objects too.
  Node a = make(R"({"model":"m","input":[{"b":1,"a":2}]})");
  Node b = make(R"({"input":[{"a":2,"b":1}],"model":"m"})");
  EXPECT_EQ(a.schema, 9);
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(line_of(a), line_of(b));
  // content_hash works from the current members, so changing the schema is enough to switch the
  // hashed form; the payload stays the same.
  a.schema = 1;
  b.schema = 1;
  EXPECT_NE(a.content_hash(), b.content_hash());
}

TEST(LedgerNode, FloatAndIntegerMembersInBothHashedForms) {
  payload::Observations obs;
  obs.batch = {"m"};
  obs.drafts.resize(2);
  // A float must still look like one when its value is whole: 123 is written as 123.0, and 1e16 as
  // 1e+16.
  obs.drafts[0].certainty = 1e16;
  obs.drafts[1].certainty = 123;
  Node node = Node::create({}, "dev", {0, 0}, {}, obs);
  for (std::uint16_t schema : {1, 2}) {
    SCOPED_TRACE(schema);
    node.schema = schema;
    const std::string text = node.hashed_text();
    EXPECT_NE(text.find("\"certainty\":1e+16"), std::string::npos) << text;
    EXPECT_NE(text.find("\"certainty\":123.0"), std::string::npos) << text;
  }
  // An integer member with the same value gets no .0, neither in the hashed text nor in the line.
  const Node rev = Node::create({}, "dev", {0, 0}, {}, payload::AttemptFailed{"a", 123, "e"});
  EXPECT_NE(rev.hashed_text().find("\"expected_revision\":123,"), std::string::npos);
  EXPECT_NE(line_of(rev).find("\"expected_revision\":123,"), std::string::npos);
}

TEST(LedgerNode, IdIsNotHashedAndMalformedIdsFailVerification) {
  // The ids that a node names may be any text and micros may be negative: verify looks at the
  // node's own id, not at the form of its parents or provenance.
  Node node = Node::create({NodeId("uAQ")}, "dev", {-1, 0}, {NodeId("x")}, payload::Renamed{"n"});
  const auto hash = node.content_hash();
  ASSERT_TRUE(node.verify());
  const std::string good = node.id.text();
  // Near misses of a good id, such as a capital first letter, one character too many or one too
  // few (44 of 45), stand beside empty and short texts.
  const std::vector<std::string> bad_ids = {"", "u", "abc", "U" + good.substr(1), good + "=", good.substr(0, 44), "uAQ"};
  for (const std::string& bad : bad_ids) {
    SCOPED_TRACE(bad);
    node.id = NodeId(bad);
    EXPECT_FALSE(node.verify());
    EXPECT_EQ(node.content_hash(), hash);
  }
  // This id is well formed but belongs to other content, so it fails by value and not by shape.
  node.id = NodeId::from_hash(platform::crypto::blake3("other"));
  EXPECT_FALSE(node.verify());
}

TEST(LedgerNode, EqualityComparesEveryMember) {
  const Node base = Node::create({}, "dev", {5, 1}, {}, payload::Renamed{"n"});
  // One copy for each of seven members; the payload is changed separately below. Each new value
  // has to differ from the base, such as counter 2 against 1, or schema 1 against the 10 that a
  // rename gets.
  std::vector<Node> changed(7, base);
  changed[0].id = NodeId("u");
  changed[1].format = 2;
  changed[2].parents.push_back(NodeId("p"));
  changed[3].author = "other";
  changed[4].time.counter = 2;
  changed[5].schema = 1;
  changed[6].derived_from.push_back(NodeId("d"));
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i], base) << i;
  Node payload_changed = base;
  payload_changed.payload = payload::Renamed{"m"};
  EXPECT_NE(payload_changed, base);

  // A stage result compares as a JSON value, key order aside.
  const auto a = payload_ok(R"({"kind":"stage_work_changed","work_id":"w","expected_revision":0,"phase":"Completed",
    "result":{"a":1,"b":2}})");
  const auto b = payload_ok(R"({"kind":"stage_work_changed","work_id":"w","expected_revision":0,"phase":"Completed",
    "result":{"b":2,"a":1}})");
  EXPECT_EQ(a, b);
}

TEST(LedgerNode, LineReadingRules) {
  const std::string tail = R"("author":"a","time":{"micros":1,"counter":2,"x":0},"schema":10,"payload":{"kind":"renamed","name":"n"}})";
  // The absent derived_from reads as an empty list, and the unknown `x` inside time is passed
  // over. Any text will do as id here, since read_line stores it and verify is the step that
  // refuses it.
  const Node node = read_ok(R"({"id":"not checked","format":1,"parents":["p"],)" + tail);
  EXPECT_TRUE(node.derived_from.empty());
  EXPECT_EQ(node.id.text(), "not checked");
  EXPECT_FALSE(node.verify());

  struct Case {
    std::string line;
    std::string error;
  };
  // 65536 is one past the largest u16, and -1 lies below the range of u32. A repeated member is an
  // error and does not replace the earlier one. The last line breaks off inside the object, so the
  // syntax error is reported and not the missing fields.
  const std::vector<Case> cases = {
      {R"({"format":1,"parents":[],)" + tail, "missing field `id`"},
      {R"({"id":"x","format":65536,"parents":[],)" + tail, "invalid value: integer `65536`, expected u16"},
      {R"({"id":"x","format":1,"parents":[],"author":"a","time":{"micros":1,"counter":-1},"schema":1,"payload":{"kind":"renamed","name":"n"}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"x","format":1,"parents":[],"author":"a","time":{"micros":1,"counter":0},"schema":1})",
       "missing field `payload`"},
      {R"({"id":"x","id":"y","format":1,"parents":[],)" + tail, "duplicate field `id`"},
      {R"({"id":"x","format":1,"parents":[],"author":"a","time":{"micros":1,"counter":0},"schema":1,"payload":{"kind":"renamed"}})",
       "missing field `name`"},
      {"{\"id\":\"x\"", "EOF while parsing an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = dag::node::read_line(c.line);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), c.error);
    // Even a missing field, which has no text of its own to point at, must come with a position.
    EXPECT_TRUE(read.error().position());
  }
}

TEST(Payload, BoxedMembersBehaveAsValues) {
  // The large members of the rarer kinds live on the heap so every payload
  // stays small; they must still copy, compare and write as plain values.
  static_assert(sizeof(payload::Payload) <= 160);
  payload::Base empty;
  EXPECT_TRUE(empty.state->messages.empty());
  EXPECT_EQ(empty, payload::Base{memory_domain::state::MemoryState{}});

  payload::Base base;
  base.state->turn = 7;
  // The copy owns a state of its own: writing 8 to it leaves 7 in the original, which a shared
  // pointer would not.
  payload::Base copy = base;
  copy.state->turn = 8;
  EXPECT_EQ(base.state->turn, 7u);
  EXPECT_NE(base, copy);

  payload::Base moved = std::move(copy);
  EXPECT_EQ(moved.state->turn, 8u);
  EXPECT_EQ(copy.state->turn, 0u);  // a moved-from box reads as the default

  const payload::Payload p{base};
  const auto text = payload::write_text(p);
  ASSERT_TRUE(text.has_value());
  const auto back = payload::read_text(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(*payload::write_text(*back), *text);
}

TEST(Payload, ReadingErrors) {
  // The error for an unknown kind lists the kinds in a fixed order, so the order of this array is
  // part of what is tested, as are the backquotes and commas that the loop adds.
  std::string tags;
  {
    const char* all[] = {"stage_work_captured", "stage_work_changed", "genesis", "base", "config", "renamed",
                         "viewer_note_suggested", "viewer_note_decided", "conversation_started",
                         "conversation_changed", "conversation_removed", "message", "canonical_message",
                         "attempt_started", "attempt_execution_started", "attempt_approval_updated",
                         "attempt_tool_updated", "attempt_failed", "attempt_changed", "attempt_progress",
                         "attempt_restarted", "attempt_completed", "message_notes", "observations", "reflections",
                         "promotion", "garden", "split", "turn_summaries"};
    for (std::size_t i = 0; i < std::size(all); ++i)
      tags += (i == 0 ? "`" : ", `") + std::string(all[i]) + "`";
  }
  std::ifstream record_file(OV_FIXTURES_DIR "/state/canonical_record.json");
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string record((std::istreambuf_iterator<char>(record_file)), std::istreambuf_iterator<char>());
  while (!record.empty() && record.back() == '\n') record.pop_back();
  struct Case {
    std::string text;
    std::string error;
  };
  // new_turn follows different rules by kind: canonical_message must have it, while message may
  // leave it out, as PresenceRulesRoundTrip shows, but may not give null. Numbers are told apart
  // as well: for a u64, -1 is a bad value and 1.5 a bad type.
  const std::vector<Case> cases = {
      {R"({"name":"n"})", "missing field `kind`"},
      {R"({"kind":"renamed","name":"n","kind":"renamed"})", "duplicate field `kind`"},
      {R"({"kind":"messages"})", "unknown variant `messages`, expected one of " + tags},
      {R"({"kind":"Message"})", "unknown variant `Message`, expected one of " + tags},
      {R"(["renamed"])", "invalid length 0, expected struct Renamed with 1 element"},
      {R"("renamed")", "invalid type: string \"renamed\", expected internally tagged enum Payload"},
      {R"({"kind":"genesis","name":"n"})", "missing field `config`"},
      {R"({"kind":"conversation_removed","conversation_id":"c","conversation_id":"c","forget":true})",
       "duplicate field `conversation_id`"},
      {R"({"kind":"canonical_message","conversation_id":"c","record":)" + record + "}",
       "missing field `new_turn`"},
      {R"({"kind":"message","conversation_id":"c","role":"user","content":"x","new_turn":null})",
       "invalid type: null, expected a boolean"},
      {R"({"kind":"message","conversation_id":"c","role":"robot","content":"x"})",
       "unknown variant `robot`, expected one of `user`, `assistant`, `tool`, `system`"},
      {R"({"kind":"reflections","batch":[],"drafts":[]})", "missing field `discard`"},
      {R"({"kind":"garden","ops":[],"pairs":[["a","b","c"]],"mentions":[]})",
       "invalid length 3, expected an array of two strings"},
      {R"({"kind":"garden","ops":[],"pairs":[["a"]],"mentions":[]})",
       "invalid length 1, expected an array of two strings"},
      {R"({"kind":"garden","ops":[],"pairs":[["a",1]],"mentions":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"conversation_started","title":"t","source":"s","created_at":"yesterday"})",
       "invalid timestamp 'yesterday'"},
      {R"({"kind":"attempt_failed","attempt_id":"a","expected_revision":-1,"error":"e"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"attempt_failed","attempt_id":"a","expected_revision":1.5,"error":"e"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"conversation_changed","conversation_id":"c","status":"paused"})",
       "unknown variant `paused`, expected `active` or `ended`"},
      {R"({"kind":"attempt_changed","attempt_id":"a","expected_revision":0,"phase":"running"})",
       "unknown variant `running`, expected one of `Queued`, `Running`, `AwaitingApproval`, `Stopped`, `Completed`, `Failed`, `Interrupted`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = payload::read_text(c.text);
    ASSERT_FALSE(read) << text_of(*read);
    EXPECT_EQ(read.error().text(), c.error);
  }
  // The largest u64 has to come through exactly; a double would round it up to 2^64, and a signed
  // 64-bit integer cannot hold it.
  auto max = payload::read_text(R"({"kind":"attempt_failed","attempt_id":"a","expected_revision":18446744073709551615,"error":"e"})");
  ASSERT_TRUE(max);
  EXPECT_EQ(std::get<payload::AttemptFailed>(*max).expected_revision, UINT64_MAX);
}

TEST(Payload, PresenceRulesRoundTrip) {
  // A null `out` skips the comparison with an exact text and leaves the case to the checks that
  // all cases share.
  struct Case {
    const char* in;
    const char* out;
  };
  // Optional members follow one of two rules. created_at, title and a note's source are dropped
  // when null, while result, error and a part's summary are written as null even if the input left
  // them out. The booleans new_turn and sensitive are written as false when absent, and unknown
  // members such as `other` vanish.
  const Case cases[] = {
      {R"({"conversation_id":"c","role":"user","content":"x","created_at":null,"kind":"message"})",
       R"({"kind":"message","conversation_id":"c","role":"user","content":"x","new_turn":false})"},
      {R"({"kind":"stage_work_changed","work_id":"w","expected_revision":0,"phase":"Running"})",
       R"({"kind":"stage_work_changed","work_id":"w","expected_revision":0,"phase":"Running","result":null,"error":null})"},
      {R"({"kind":"stage_work_changed","work_id":"w","expected_revision":0,"phase":"Running","result":null,"error":null})",
       R"({"kind":"stage_work_changed","work_id":"w","expected_revision":0,"phase":"Running","result":null,"error":null})"},
      {R"({"kind":"conversation_changed","conversation_id":"c","title":null,"other":{"deep":[1]}})",
       R"({"kind":"conversation_changed","conversation_id":"c"})"},
      {R"({"kind":"viewer_note_suggested","note_id":"n","handle":"h","text":"t","source":null})",
       R"({"kind":"viewer_note_suggested","note_id":"n","handle":"h","text":"t"})"},
      {R"({"name":"n","config":{},"extra":1,"kind":"genesis"})", nullptr},
      {R"({"kind":"garden","ops":[],"pairs":[],"mentions":[]})", R"({"kind":"garden","ops":[],"pairs":[],"mentions":[]})"},
      {R"({"kind":"split","slug":"s","parts":[{"name":"p","claim_ids":[]}],"by":"model"})",
       R"({"kind":"split","slug":"s","parts":[{"name":"p","summary":null,"claim_ids":[],"sensitive":false}],"by":"model"})"},
      {R"({"kind":"observations","drafts":[],"batch":[]})", R"({"kind":"observations","batch":[],"drafts":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto p = payload_ok(c.in);
    const std::string written = text_of(p);
    if (c.out) {
      EXPECT_EQ(written, c.out);
    }
    EXPECT_EQ(written.rfind("{\"kind\":", 0), 0u);
    EXPECT_EQ(written.find("extra"), std::string::npos);
    // One pass must settle the form: the written text reads back to an equal payload and writes to
    // the same text again. The round trip through a JSON value has to agree as well.
    EXPECT_EQ(payload_ok(written), p);
    EXPECT_EQ(text_of(payload_ok(written)), written);
    EXPECT_EQ(*payload::read_value(*payload::write_value(p)), p);
  }
}

// The base level is the highest content family its state holds; each step
// below takes the top family away.
TEST(Payload, BaseSchemaLevels) {
  std::ifstream file(OV_FIXTURES_DIR "/state/full.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto full = memory_domain::state::read_text(text);
  ASSERT_TRUE(full) << full.error().message();
  payload::Base base{*full};
  auto& s = base.state;
  auto level = [&] { return payload::schema(base); };
  ASSERT_FALSE(s->viewer_notes.empty());
  EXPECT_EQ(level(), 11);
  // With the notes gone the level stays at 11, because a message with an audience other than the
  // host gives 11 too; the ASSERT makes sure that the fixture has one.
  s->viewer_notes.clear();
  bool audience = false;
  for (auto& m : s->messages) audience = audience || !m.audience.is_host();
  ASSERT_TRUE(audience);
  EXPECT_EQ(level(), 11);
  for (auto& m : s->messages) m.audience = {};
  EXPECT_EQ(level(), 9);
  s->stage_work = {};
  // The cast allows the entry to be edited in place. The reference lasts until the attempts are
  // replaced further down, so each edit through it has to come before that.
  auto& attempt = const_cast<dag::attempt::AttemptState&>(s->attempts.begin()->second);
  EXPECT_EQ(level(), 8);
  attempt.approvals.clear();
  EXPECT_EQ(level(), 7);
  attempt.tools.clear();
  // Two changes in one step: the tools that gave level 7 go, and an error is put in, which gives 6
  // while the execution, worth 5, is still there.
  attempt.captured.attempt.error = "failed";
  EXPECT_EQ(level(), 6);
  attempt.captured.attempt.error.reset();
  ASSERT_TRUE(attempt.execution);
  EXPECT_EQ(level(), 5);
  attempt.execution.reset();
  EXPECT_EQ(level(), 3);
  // An attempt gives level 3, and so does a memory id or binding, so removing the attempts changes
  // nothing yet; the ASSERT shows what still holds the level.
  s->attempts = {};
  ASSERT_TRUE(s->memory_id || s->memory_binding);
  EXPECT_EQ(level(), 3);
  s->memory_id.reset();
  s->memory_binding.reset();
  // What is left is 2 for canonical messages or 1 for plain content, so the expected value follows
  // the fixture.
  EXPECT_EQ(level(), s->messages.front().canonical ? 2 : 1);
  for (auto& m : s->messages) m.canonical.reset();
  EXPECT_EQ(level(), 1);
  EXPECT_EQ(payload::schema(payload::Base{}), 1);
  s->memory_binding = brenvik_message::attempt_record::Binding{"p", "a"};
  EXPECT_EQ(level(), 3);
}

// For the first five kinds a default payload is enough to show the level. A completed attempt
// depends on its parts: a text part gives 3, and adding one tool part raises it to 7, the level
// that an attempt's tools give in a base.
TEST(Payload, FixedLevelsAndCompletedAttempts) {
  EXPECT_EQ(payload::schema(payload::AttemptRestarted{}), 4);
  EXPECT_EQ(payload::schema(payload::Renamed{}), 10);
  EXPECT_EQ(payload::schema(payload::CanonicalMessage{}), 2);
  EXPECT_EQ(payload::schema(payload::ViewerNoteDecided{}), 11);
  EXPECT_EQ(payload::schema(payload::Split{}), 1);
  payload::AttemptCompleted done;
  done.record->parts.push_back(brenvik_message::session_record::TextPart{});
  EXPECT_EQ(payload::schema(done), 3);
  done.record->parts.push_back(brenvik_message::session_record::ToolPart{});
  EXPECT_EQ(payload::schema(done), 7);
}

}  // namespace
