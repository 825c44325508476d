/*
 * Checks that ledger records (attempts, tool records, stage work, drafts and notes) are written as
 * fixed JSON bytes, read back equal and refuse bad input with the expected messages, and that
 * stage work ids follow from their hashed parts. Small builder functions make the sample records,
 * and the golden tests pass these to expect_dag_golden, which holds both writers and both readers
 * against a fixture file. The reading tests splice the same records' text into JSON, alter one
 * piece and compare the result or the error. The builders are shared, so changing a sample value
 * also changes fixtures and expected texts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <platform/crypto/blake3.hpp>
#include <platform/crypto/hex.hpp>
#include <brenvik_protocol/json_value.hpp>

#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/dag/payload.hpp"
#include "memory_domain/dag/stage_work.hpp"
#include "memory_domain/dag/tool_record.hpp"

#include "fixtures.hpp"

namespace memory_domain::dag {
namespace {

namespace json = platform::json;
using attempt::AttemptState;
using attempt::ExecutionContext;
using brenvik_message::attempt_record::Binding;
using brenvik_message::attempt_record::CapturedAttempt;
using brenvik_message::attempt_record::Phase;
using brenvik_protocol::approval::ToolApproval;
using brenvik_protocol::execution::ToolEvidence;
using payload::MessageNote;
using payload::NoteCharge;
using payload::ObservationDraft;
using payload::PolicyDecision;
using payload::ReflectionDraft;
using payload::TurnSummary;
using stage_work::CapturedStageWork;
using stage_work::StageWorkState;
using tool_record::ToolRecord;

// A text that does not read marks the test as failed but does not stop it: the caller gets a
// default T, so T must be default constructible. The message operands run just on failure, which
// is why r.error() may stand there.
template <class T>
T read(std::string_view text) {
  auto r = json::read_text<T>(text);
  EXPECT_TRUE(r) << r.error().message() << "\n" << text;
  return r ? std::move(*r) : T{};
}

// The writer is chosen at compile time, because a type whose writing can fail offers its text
// through a result that has to be unwrapped, while the others give the string directly.
template <class T>
std::string text_of(const T& value) {
  if constexpr (json::write_can_fail<T>()) return json::try_write_text(value).value();
  else return json::write_text(value);
}

// Makes the same compile-time choice as text_of, but builds a json::Value, so that
// expect_dag_golden can test this second way of writing too.
template <class T>
json::Value value_of(const T& value) {
  if constexpr (json::write_can_fail<T>()) return json::try_write_value(value).value();
  else return json::write_value(value);
}

// Both writers give the golden; the golden reads back (from text and from a
// parsed value) to an equal record that writes the same bytes again.
template <class T>
void expect_dag_golden(const T& value, std::string_view file) {
  SCOPED_TRACE(file);
  // Inside memory_domain::dag the name testing finds memory_domain::testing before GoogleTest's
  // own namespace. fixture_text strips the final newlines, so a fixture file may end in one
  // although the writers add none.
  const std::string golden = testing::fixture_text("ledger_records", file);
  EXPECT_EQ(text_of(value), golden);
  EXPECT_EQ(json::to_text(value_of(value)), golden);
  auto back = json::read_text<T>(golden);
  // A failed ASSERT leaves just this helper, before *back is touched; the calling test still goes
  // on to its next golden.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, value);
  EXPECT_EQ(text_of(*back), golden);
  auto from_value = json::read_value<T>(*json::parse(golden));
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, value);
}

// One compact line in the writer's member order. started_attempt reads it, and AttemptStateReading
// also pastes it unchanged as the "captured" member, so both uses describe the same attempt.
const char kCaptured[] =
    R"({"attempt":{"id":"msg_a","model":"gpt-x","phase":"Running","binding":{"provider":"ostrel","account_ref":"conn_1"},)"
    R"("usage":{"input":12,"output":3},"error":null,"tools":{"reads":true,"edits":false,"commands":false,)"
    R"("web_search":false,"code_search":false,"mcp":[]},"folder":null},)"
    R"("scope":{"memory_id":"mem_1","conversation_id":"conv_1","request_id":"msg_r","user_message_id":"msg_u",)"
    R"("assistant_message_id":"msg_a","input":{"input_id":"msg_u","turn_id":"msg_u"},)"
    R"("input_fingerprint":"blake3:0000000000000000000000000000000000000000000000000000000000000000",)"
    R"("heads":["uAQ"],"authority":{"provider":"ostrel","model":"gpt-x","route":null,)"
    R"("credential_source":"account","credential_identity":"acct_1"}}})";

// The id is pasted between quotes as it stands, so it must need no JSON escaping. The other values
// are the same for each id, so two records made here differ in id and evidence alone.
ToolRecord tool_record(std::string id, ToolEvidence evidence) {
  ToolRecord r;
  r.part = read<brenvik_message::session_record::ToolPart>(
      R"({"id":")" + id +
      R"(","session_id":"ses_1","message_id":"msg_a","call_id":"call_1","tool":"read_file",)"
      R"("state":{"status":"completed","input":{"path":"a.txt","limit":1.50},"output":"hi","title":"read_file",)"
      R"("metadata":null,"time":{"start":1,"end":2}},"order":2})");
  // Evidence sits beside the part, not inside it. The "tool without evidence" case relies on this:
  // it writes the part alone and expects the missing field to be named.
  r.evidence = evidence;
  return r;
}

// In details and original_input "z" stands before "a", so a writer that sorted members would give
// text other than what was read. The id is pasted in unescaped, as in tool_record.
ToolApproval approval(std::string id) {
  return read<ToolApproval>(
      R"({"id":")" + id +
      R"(","tool_part_id":"prt_1","request":{"id":"call_1","tool":"write_file","action":"execute",)"
      R"("path":"a.txt","description":"Execute tool: write_file","details":{"z":1,"a":2}},)"
      R"("original_input":{"z":1,"a":2},"declaration":null,"source_identity":"msg_a","decision":"allowed"})");
}

// The two heads differ and are not in ascending order, which lets ExecutionContextEquality swap
// them and get an unequal context, and keeps a sorted list from passing for the original one.
ExecutionContext execution() {
  ExecutionContext e;
  e.config.model_access = config::ModelAccess::kConfigured;
  e.heads = {"uB", "uA"};
  e.node = "uC";
  return e;
}

// Everything but captured keeps its default. AttemptStateReading compares this with a text that
// has just "captured" and "revision":0, so those defaults must match what the reader fills in for
// absent members.
AttemptState started_attempt() {
  AttemptState a;
  a.captured = read<CapturedAttempt>(kCaptured);
  return a;
}

AttemptState full_attempt() {
  AttemptState a = started_attempt();
  // 18446744073709551615, the top of the u64 range, which a double cannot hold exactly; a trip
  // through floating point would change it.
  a.revision = std::numeric_limits<std::uint64_t>::max();
  // Holds a quote and a newline, which JSON must escape, and a two-byte UTF-8 letter. The hex
  // escape ends at "r" because that is no hex digit; a digit or a letter from a to f right after
  // it would be taken into the escape.
  a.partial = "Hello, \"w\xc3\xb6rld\"\n";
  a.execution = execution();
  // Added in descending key order: written ascending.
  for (std::string id : {"prt_b", "prt_a"}) a.tools.insert_or_assign(id, tool_record(id, ToolEvidence::Confirmed));
  // Each map key equals the id inside its record, as with the tools above.
  for (std::string id : {"apr_2", "apr_1"}) a.approvals.insert_or_assign(id, approval(id));
  return a;
}

// Parsed from text so that the spelling 0.50 and the member order survive. Both matter below:
// StageWorkReading looks for them in the written record, and the id changes if the number is
// spelled 0.5.
json::Value request() {
  return *json::parse(R"({"stage":"observer","messages":[{"role":"user","content":"hi"}],"temperature":0.50})");
}

// Each call captures the same inputs and so gives an equal record with the same id. The tests rely
// on this when they compare the results of separate calls.
CapturedStageWork captured_work() {
  return CapturedStageWork::create("mem_1", Binding{"ostrel", "conn_1"}, config::MemoryConfig{}, {"uA", "uB"},
                                   request());
}

TEST(LedgerRecordGoldens, AttemptToolAndStageWork) {
  expect_dag_golden(tool_record("prt_1", ToolEvidence::ProvenUnexecuted), "tool_record.json");
  expect_dag_golden(execution(), "execution_context.json");
  expect_dag_golden(started_attempt(), "attempt_started.json");
  expect_dag_golden(full_attempt(), "attempt_full.json");
  expect_dag_golden(captured_work(), "captured_stage_work.json");

  // Beyond captured the defaults are revision 0, phase Queued and no result, as StageWorkReading
  // confirms by reading exactly that state.
  StageWorkState queued;
  queued.captured = captured_work();
  expect_dag_golden(queued, "stage_work_queued.json");
  StageWorkState done = queued;
  done.revision = 2;
  done.phase = Phase::Completed;
  // The result is parsed, not built, so it carries a number spelled 1E+2 and has output before
  // input; a writer that normalised either would miss the golden.
  done.result = *json::parse(R"({"text":"ok","usage":{"output":1E+2,"input":10}})");
  done.error = "stopped early";
  expect_dag_golden(done, "stage_work_full.json");
}

TEST(LedgerRecordGoldens, DraftsAndNotes) {
  expect_dag_golden(ObservationDraft{"Uses \"vim\"", models::ObservationKind::kPreference, models::Speaker::kSystem, 1.0,
                                 {"msg_1", "msg_2"}},
                "observation_draft.json");
  expect_dag_golden(ReflectionDraft{"Prefers vim", models::ObservationKind::kCorrection, {}, 0.85, true, "stated twice"},
                "reflection_draft.json");
  expect_dag_golden(PolicyDecision{"ref_1", false, "too vague"}, "policy_decision.json");
  expect_dag_golden(TurnSummary{"msg_1", "Talked about editors."}, "turn_summary.json");
  expect_dag_golden(MessageNote{"msg_1", {}, {}, {}}, "message_note_minimal.json");
  // The charge carries both ends of the u64 range, 0 input tokens and 18446744073709551615 output
  // tokens.
  expect_dag_golden(MessageNote{"msg_1", NoteCharge{"observer", 0, std::numeric_limits<std::uint64_t>::max(), 1}, 1200,
                            std::vector<std::string>{}},
                "message_note_full.json");
}

TEST(LedgerRecords, AttemptStateReading) {
  // A bare member without outer braces, so that the cases can append further members after it; the
  // braces are added where the text is read.
  const std::string captured = std::string(R"("captured":)") + kCaptured;
  const AttemptState started = started_attempt();
  // Optional members missing or "execution": null read as a fresh attempt.
  EXPECT_EQ(read<AttemptState>("{" + captured + R"(,"revision":0})"), started);
  // The unknown member "extra" is passed over together with its nested value and leaves no trace
  // in the record.
  EXPECT_EQ(read<AttemptState>("{" + captured + R"(,"revision":0,"execution":null,"extra":{"x":[]}})"), started);
  // A repeated key in a map keeps the later value.
  const AttemptState later = read<AttemptState>(
      "{" + captured + R"(,"revision":1,"tools":{"prt_1":)" + text_of(tool_record("prt_1", ToolEvidence::None)) +
      R"(,"prt_1":)" + text_of(tool_record("prt_1", ToolEvidence::Uncertain)) + "}}");
  // Must be an ASSERT: on an empty map the next line would dereference begin() with nothing there.
  ASSERT_EQ(later.tools.size(), 1u);
  EXPECT_EQ(later.tools.begin()->second.evidence, ToolEvidence::Uncertain);
  // Maps read in descending key order are written ascending.
  const std::string descending = "{" + captured + R"(,"revision":3,"tools":{"prt_b":)" +
                                 text_of(tool_record("prt_b", ToolEvidence::None)) + R"(,"prt_a":)" +
                                 text_of(tool_record("prt_a", ToolEvidence::None)) + "}}";
  const std::string written = text_of(read<AttemptState>(descending));
  // The colon in the search text picks out the map key. The same id also occurs as a value inside
  // the part, but there a comma follows it.
  EXPECT_LT(written.find(R"("prt_a":)"), written.find(R"("prt_b":)")) << written;

  // members is the object's body without its braces, and error is the message up to its position.
  struct Case {
    std::string_view name;
    std::string members;
    std::string_view error;
  };
  // Each body breaks one rule. Null is refused for partial, tools and approvals although execution
  // accepts it. A revision is judged by its spelling: 1e3 is a whole number but counts as floating
  // point, and so does 18446744073709551616, one past the largest u64. Writing the same value
  // twice is still a duplicate, unlike a repeated key inside the tools map, where the later one
  // wins.
  const Case cases[] = {
      {"no revision", captured, "missing field `revision`"},
      {"no captured", R"("revision":0)", "missing field `captured`"},
      {"null partial", captured + R"(,"revision":0,"partial":null)", "invalid type: null, expected a string"},
      {"null tools", captured + R"(,"revision":0,"tools":null)", "invalid type: null, expected a map"},
      {"null approvals", captured + R"(,"revision":0,"approvals":null)", "invalid type: null, expected a map"},
      {"negative revision", captured + R"(,"revision":-1)", "invalid value: integer `-1`, expected u64"},
      {"fractional revision", captured + R"(,"revision":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {"exponent revision", captured + R"(,"revision":1e3)", "invalid type: floating point `1e3`, expected u64"},
      {"revision 2^64", captured + R"(,"revision":18446744073709551616)",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {"repeated revision", captured + R"(,"revision":0,"revision":0)", "duplicate field `revision`"},
      {"execution without node", captured + R"(,"revision":0,"execution":{"config":{},"heads":[]})",
       "missing field `node`"},
      {"tool without evidence",
       captured + R"(,"revision":0,"tools":{"p":{"part":)" + json::write_text(tool_record("p", ToolEvidence::None).part) +
           "}}",
       "missing field `evidence`"},
      {"evidence in other case",
       captured + R"(,"revision":0,"tools":{"p":)" +
           [] {
             // The search text with its quotes is 11 characters long, the count that is replaced.
             // It occurs just once, as the evidence; the part's status is "completed".
             std::string t = json::write_text(tool_record("p", ToolEvidence::Confirmed));
             return t.replace(t.find("\"confirmed\""), 11, "\"Confirmed\"");
           }() +
           "}",
       "unknown variant `Confirmed`, expected one of `none`, `proven_unexecuted`, `confirmed`, `uncertain`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = json::read_text<AttemptState>("{" + c.members + "}");
    ASSERT_FALSE(r);
    // The column is left open because it depends on the length of kCaptured, while the line is 1
    // since none of the texts holds a line break.
    EXPECT_TRUE(r.error().message().starts_with(std::string(c.error) + " at line 1 column ")) << r.error().message();
  }
}

// Each copy differs from base in one place, so an equality that left out the order of heads, a
// nested configuration member or the node fails on its own line. The first check compares two
// separately built contexts.
TEST(LedgerRecords, ExecutionContextEquality) {
  const ExecutionContext base = execution();
  ExecutionContext swapped = base;
  std::swap(swapped.heads[0], swapped.heads[1]);
  ExecutionContext effort = base;
  effort.config.observer.effort = "high";
  ExecutionContext node = base;
  node.node = "uD";
  EXPECT_EQ(base, execution());
  EXPECT_NE(base, swapped) << "heads order counts";
  EXPECT_NE(base, effort) << "one configuration member";
  EXPECT_NE(base, node);
}

TEST(LedgerRecords, StageWorkReading) {
  // The edits below search this text for exact spellings, so they depend on the writer's compact
  // form and on its member order.
  const std::string work = json::write_text(captured_work());
  StageWorkState queued;
  queued.captured = captured_work();
  EXPECT_EQ(read<StageWorkState>(R"({"captured":)" + work + R"(,"revision":0,"phase":"Queued"})"), queued);
  // A result of null cannot be told from none.
  EXPECT_EQ(read<StageWorkState>(R"({"captured":)" + work + R"(,"revision":0,"phase":"Queued","result":null})"),
            queued);

  // A null request stays the value null; numbers and member order as read.
  std::string null_request = work;
  // Cuts from the request to the end of the text, which works because request is the record's last
  // member; the replacement brings its own closing brace. The search cannot stop at
  // "request_format", where the closing quote comes later.
  null_request.replace(null_request.find(R"("request":{)"), std::string::npos, R"("request":null})");
  const CapturedStageWork with_null = read<CapturedStageWork>(null_request);
  EXPECT_TRUE(with_null.request.is_null());
  EXPECT_EQ(json::write_text(with_null), null_request);
  // The members come out as stage, then messages, the order they were read in and not the
  // alphabetical one.
  EXPECT_NE(work.find(R"("request":{"stage":"observer","messages")"), std::string::npos) << work;
  EXPECT_NE(work.find(R"("temperature":0.50)"), std::string::npos) << work;

  // Edits a fresh copy on each call, so the cases do not affect one another. The 18 is the length
  // of the searched text, from its first quote to the digit 1.
  auto with_format = [&](std::string_view format) {
    std::string t = work;
    t.replace(t.find(R"("request_format":1)"), 18, std::string(R"("request_format":)") + std::string(format));
    return t;
  };
  EXPECT_EQ(read<CapturedStageWork>(with_format("0")).request_format, 0) << "validation is not the reader's";

  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  // 65536 is one past the largest u16, 65535. The phase names are capitalised, unlike the
  // lower-case evidence names in attempts, so "queued" is refused.
  const Case cases[] = {
      {"format 65536", with_format("65536"), "invalid value: integer `65536`, expected u16"},
      {"format -1", with_format("-1"), "invalid value: integer `-1`, expected u16"},
      {"no request", [&] {
         // The search begins at the comma before the last member, so that cutting to the end and
         // adding one brace leaves a valid object.
         std::string t = work;
         return t.replace(t.find(R"(,"request":{)"), std::string::npos, "}");
       }(), "missing field `request`"},
      {"state without phase", R"({"captured":)" + work + R"(,"revision":0})", "missing field `phase`"},
      {"phase in other case", R"({"captured":)" + work + R"(,"revision":0,"phase":"queued"})",
       "unknown variant `queued`, expected one of `Queued`, `Running`, `AwaitingApproval`, `Stopped`, `Completed`, "
       "`Failed`, `Interrupted`"},
      {"null heads", [&] {
         std::string t = work;
         // 19 is the length of the searched list with its key, so just the value of heads changes.
         return t.replace(t.find(R"("heads":["uA","uB"])"), 19, R"("heads":null)");
       }(), "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A text that begins with "captured" is a whole state and is read as it stands. The others are
    // bare captured work and are first wrapped in a valid queued state, so the fault lies in the
    // work alone.
    const auto r = json::read_value<StageWorkState>(*json::parse(c.text.starts_with(R"({"captured")")
                                                                      ? c.text
                                                                      : R"({"revision":0,"phase":"Queued","captured":)" +
                                                                            c.text + "}"));
    ASSERT_FALSE(r);
    // The whole message is compared: reading from a parsed value gives no line or column, unlike
    // reading from text.
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(LedgerRecords, StageWorkIdentity) {
  const CapturedStageWork work = captured_work();
  EXPECT_EQ(work.request_format, 1);
  EXPECT_EQ(work.id, work.identity());
  // The id from its definition.
  json::Array inputs{json::Value("mem_1"), json::write_value(Binding{"ostrel", "conn_1"}),
                     json::write_value(config::MemoryConfig{}), json::Value(1), request()};
  // Builds the id by hand, apart from the code under test: the array of memory id, binding,
  // configuration, format and request is put into canonical JSON, hashed with BLAKE3, written as
  // hex and prefixed. The order of the elements is part of the definition, so moving one would
  // change the ids.
  EXPECT_EQ(work.id, "stage_" + platform::crypto::to_hex(platform::crypto::blake3(
                                    brenvik_protocol::json_value::canonical_json(json::Value(std::move(inputs))))));
  // The same definition for repeat captures and for requests whose text, hashed
  // after the shared head, runs over many hash chunks from an unaligned start.
  const json::Value long_request =
      *json::parse(R"({"stage":"observer","messages":[{"role":"user","content":")" + std::string(5000, 'x') +
                   R"(\n\u00e9"}]})");
  // A BLAKE3 chunk is 1024 bytes, so the 5000 letters in long_request alone fill more than four.
  // Short and long requests are each tried with and without a stopped count, or with two different
  // ones, up to the largest u64.
  const struct {
    std::string_view name;
    json::Value request;
    std::uint64_t stopped;
  } definitions[] = {
      {"repeat", request(), 2},
      {"most repeats", request(), std::numeric_limits<std::uint64_t>::max()},
      {"long", long_request, 0},
      {"long repeat", long_request, 1},
  };
  for (const auto& d : definitions) {
    SCOPED_TRACE(d.name);
    json::Array array{json::Value("mem_1"), json::write_value(Binding{"ostrel", "conn_1"}),
                      json::write_value(config::MemoryConfig{}), json::Value(1), d.request};
    // A count of 0 adds nothing and leaves the five-element definition of the plain id. A positive
    // count becomes a sixth element, so a stopped value of 2 hashes the five parts followed by 2.
    if (d.stopped > 0) array.push_back(json::Value(d.stopped));
    const std::string expected = "stage_" + platform::crypto::to_hex(platform::crypto::blake3(
                                                 brenvik_protocol::json_value::canonical_json(json::Value(array))));
    // Just the request is replaced, and the copied id stays that of the old one. identity must
    // therefore work from the members and not from the stored id.
    CapturedStageWork repeated = work;
    repeated.request = d.request;
    EXPECT_EQ(repeated.identity(d.stopped), expected);
    // The prefix takes the four parts that come before the request, and the request and count
    // follow in a separate call. Hashing in two steps has to give the same id as hashing the whole
    // array at once.
    EXPECT_EQ(stage_work::IdentityPrefix("mem_1", Binding{"ostrel", "conn_1"}, {}, 1)
                  .identity(d.request, d.stopped),
              expected);
  }

  // The members are reordered inside the nested message as well as at the top, and the heads
  // differ. The number keeps its 0.50 spelling because that does count, as the "number text" case
  // shows.
  const CapturedStageWork shuffled = CapturedStageWork::create(
      "mem_1", Binding{"ostrel", "conn_1"}, config::MemoryConfig{}, {"uZ"},
      *json::parse(R"({"temperature":0.50,"messages":[{"content":"hi","role":"user"}],"stage":"observer"})"));
  EXPECT_EQ(shuffled.id, work.id) << "key order and heads play no part";

  config::MemoryConfig effort;
  effort.reflector.effort = "high";
  struct Case {
    std::string_view name;
    CapturedStageWork other;
  };
  // Each capture changes one hashed input and keeps the rest, so an equal id would point to the
  // part left out of the hash. In "number text" the values are numerically equal, 0.5 against
  // 0.50, and still give different ids.
  const Case cases[] = {
      {"effort", CapturedStageWork::create("mem_1", Binding{"ostrel", "conn_1"}, effort, {"uA", "uB"}, request())},
      {"memory", CapturedStageWork::create("mem_2", Binding{"ostrel", "conn_1"}, {}, {"uA", "uB"}, request())},
      {"binding", CapturedStageWork::create("mem_1", Binding{"ostrel", "conn_2"}, {}, {"uA", "uB"}, request())},
      {"number text", CapturedStageWork::create("mem_1", Binding{"ostrel", "conn_1"}, {}, {"uA", "uB"},
                                                *json::parse(R"({"stage":"observer","messages":[{"role":"user",)"
                                                             R"("content":"hi"}],"temperature":0.5})"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.other.id, work.id);
    // Six characters for "stage_" and 64 hex digits for the 32-byte digest.
    EXPECT_EQ(c.other.id.size(), 6u + 64u);
  }
  CapturedStageWork format2 = work;
  format2.request_format = 2;
  EXPECT_NE(format2.identity(), work.id) << "the format is hashed as held";
}

TEST(LedgerRecords, DraftAndNoteReading) {
  // Null optional members read as absent and are written back without them.
  EXPECT_EQ(json::write_text(read<MessageNote>(R"({"charge":null,"context_tokens":null,"message_id":"m"})")),
            R"({"message_id":"m"})");
  EXPECT_EQ(read<MessageNote>(R"({"message_id":"m","lookups":[]})").lookups, std::vector<std::string>{});
  // Any number reads as a float and is written in its shortest form.
  struct Float {
    std::string_view in;
    std::string_view out;
  };
  // The pairs sit where the written form changes: 0.00001 stays decimal but 0.000001 becomes 1e-6,
  // a large exponent gains a plus sign, and a whole number gains ".0". These fields are held as
  // floats, so -2.50 loses its zero, while a number inside a request keeps its text.
  for (const Float& f : {Float{"1", "1.0"}, Float{"0", "0.0"}, Float{"0.000001", "1e-6"}, Float{"0.00001", "0.00001"},
                         Float{"1e16", "1e+16"}, Float{"123", "123.0"}, Float{"-2.50", "-2.5"}, Float{"1.5E-7", "1.5e-7"}}) {
    SCOPED_TRACE(f.in);
    const auto d = read<ObservationDraft>(R"({"text":"t","kind":"fact","speaker":"user","source_message_ids":[],)"
                                          R"("certainty":)" + std::string(f.in) + "}");
    // Certainty is read last but written before the ids: the writer uses its own member order, not
    // that of the input.
    EXPECT_EQ(json::write_text(d), R"({"text":"t","kind":"fact","speaker":"user","certainty":)" + std::string(f.out) +
                                       R"(,"source_message_ids":[]})");
  }
  // Members may come in any order, and the unknown status is skipped. The parentheses around the
  // expected record keep the macro from splitting it at its commas.
  EXPECT_EQ(read<PolicyDecision>(R"({"status":"x","reason":"r","promote":true,"id":"ref_1"})"),
            (PolicyDecision{"ref_1", true, "r"}));
  EXPECT_EQ(read<NoteCharge>(R"({"stage":"s","input_tokens":0,"output_tokens":18446744073709551615,"calls":1})")
                .output_tokens,
            std::numeric_limits<std::uint64_t>::max());

  // Both fragments are left open. obs lacks kind and its braces, and note lacks calls and the
  // braces that close the charge and the note; each case adds what it wants to test.
  const std::string obs = R"("text":"t","speaker":"user","certainty":0.5,"source_message_ids":["msg_1"])";
  const std::string note = R"("message_id":"m","charge":{"stage":"s","input_tokens":1,"output_tokens":2)";
  // record names the type to read the text as. Each text has to be one that does not read, since
  // the loop goes straight to its error.
  struct Case {
    std::string_view name;
    std::string_view record;
    std::string text;
    std::string_view error;
  };
  // Columns count from 1 and name the last character read. For "kind Fact" the brace and obs take
  // 75 characters and the kind member with its comma 14 more, giving 89, the closing quote of
  // "Fact". A missing field is reported at the brace that closes its object, so "charge without
  // calls" gives 75, the inner brace. Changing the length of obs or note shifts these numbers.
  const Case cases[] = {
      {"kind Fact", "obs", "{" + obs + R"(,"kind":"Fact"})",
       "unknown variant `Fact`, expected one of `fact`, `preference`, `decision`, `event`, `task`, `correction`, "
       "`deletion`, `confirmation` at line 1 column 89"},
      {"kind facts", "obs", "{" + obs + R"(,"kind":"facts"})", "unknown variant `facts`"},
      {"speaker System", "obs", R"({"text":"t","kind":"fact","speaker":"System","certainty":1,"source_message_ids":[]})",
       "unknown variant `System`, expected one of `user`, `assistant`, `tool`, `system` at line 1 column 44"},
      {"no certainty", "obs", R"({"text":"t","kind":"fact","speaker":"user","source_message_ids":[]})",
       "missing field `certainty` at line 1 column 67"},
      {"no speaker", "obs", R"({"text":"t","kind":"fact","certainty":1,"source_message_ids":[]})",
       "missing field `speaker` at line 1 column 64"},
      {"string certainty", "obs", R"({"text":"t","kind":"fact","speaker":"user","certainty":"1","source_message_ids":[]})",
       "invalid type: string \"1\", expected f64"},
      {"null text", "obs", R"({"text":null,"kind":"fact","speaker":"user","certainty":1,"source_message_ids":[]})",
       "invalid type: null, expected a string at line 1 column 12"},
      {"repeated text", "obs", "{" + obs + R"(,"kind":"fact","text":"u"})", "duplicate field `text` at line 1 column 96"},
      {"not an object", "obs", R"("fact")", "invalid type: string \"fact\", expected struct ObservationDraft at line 1 column 6"},
      {"fractional input tokens", "note", R"({"message_id":"m","charge":{"stage":"s","input_tokens":1.0,"output_tokens":2,"calls":1}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 58"},
      {"negative calls", "note", "{" + note + R"(,"calls":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 85"},
      {"charge without calls", "note", "{" + note + "}}", "missing field `calls` at line 1 column 75"},
      {"no message id", "note", R"({"context_tokens":5})", "missing field `message_id` at line 1 column 20"},
      {"promote as text", "decision", R"({"id":"ref_1","promote":"yes","reason":"r"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 29"},
      {"summary without key", "summary", R"({"summary":"s"})", "missing field `key` at line 1 column 15"},
      {"reflection without reason", "reflection",
       R"({"text":"t","kind":"fact","observation_ids":[],"confidence":1.5,"promote":false})",
       "missing field `reason` at line 1 column 80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // A name that matches none of the four tested here is read as a ReflectionDraft.
    if (c.record == "obs") error = json::read_text<ObservationDraft>(c.text).error().message();
    else if (c.record == "note") error = json::read_text<MessageNote>(c.text).error().message();
    else if (c.record == "decision") error = json::read_text<PolicyDecision>(c.text).error().message();
    else if (c.record == "summary") error = json::read_text<TurnSummary>(c.text).error().message();
    else error = json::read_text<ReflectionDraft>(c.text).error().message();
    // Just the start is compared, so a case may leave out the position or the list of accepted
    // names, as "kind facts" does.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST(StageAnswers, ObserverAndReflectorAnswersReadIntoDrafts) {
  // Unknown members are skipped at both levels, priority inside a draft and note beside the list.
  // The whole number 1 is accepted as the certainty 1.0.
  const auto observed = payload::read_observer_answer(
      R"({"observations":[{"text":"t","kind":"confirmation","speaker":"system","certainty":1,)"
      R"("source_message_ids":["msg_1"],"priority":"high"}],"note":"ignored"})");
  ASSERT_TRUE(observed) << observed.error().message();
  EXPECT_EQ(*observed, (std::vector<ObservationDraft>{{"t", models::ObservationKind::kConfirmation,
                                                        models::Speaker::kSystem, 1.0, {"msg_1"}}}));

  // Out-of-range values read; the stage tests the range.
  const auto reflected = payload::read_reflector_answer(
      R"({"reflections":[{"text":"a","kind":"fact","observation_ids":["obs_1"],"confidence":0.9,"promote":true,)"
      R"("reason":"r"},{"text":"b","kind":"deletion","observation_ids":[],"confidence":1.5,"promote":false,)"
      R"("reason":"s"}],"discard_observation_ids":["obs_2"]})");
  ASSERT_TRUE(reflected) << reflected.error().message();
  // Must be an ASSERT, as the next line indexes the second reflection.
  ASSERT_EQ(reflected->reflections.size(), 2u);
  EXPECT_EQ(reflected->reflections[1].confidence, 1.5);
  EXPECT_EQ(reflected->discard_observation_ids, std::vector<std::string>{"obs_2"});

  // observer picks which of the two answer readers gets the text.
  struct Case {
    std::string_view name;
    bool observer;
    std::string_view text;
    std::string_view error;
  };
  // Positions count through the whole answer, not within one draft. The opening takes 17
  // characters, the first draft 81, the comma 1 and the second draft 64, so the missing speaker is
  // reported at 163, the second draft's closing brace. The cut-off text ends at column 17, right
  // after the opening bracket.
  const Case cases[] = {
      {"kind Fact", true,
       R"({"observations":[{"text":"t","kind":"Fact","speaker":"user","certainty":1,"source_message_ids":[]}]})",
       "unknown variant `Fact`, expected one of `fact`, `preference`, `decision`, `event`, `task`, `correction`, "
       "`deletion`, `confirmation` at line 1 column 42"},
      {"second draft without speaker", true,
       R"({"observations":[{"text":"t","kind":"fact","speaker":"user","certainty":1,"source_message_ids":[]},)"
       R"({"text":"t","kind":"fact","certainty":1,"source_message_ids":[]}]})",
       "missing field `speaker` at line 1 column 163"},
      {"no list", true, R"({"drafts":[]})", "missing field `observations` at line 1 column 13"},
      {"not JSON", true, R"({"observations":[)", "EOF while parsing a value at line 1 column 17"},
      {"no discard list", false, R"({"reflections":[]})", "missing field `discard_observation_ids` at line 1 column 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = c.observer ? payload::read_observer_answer(c.text).error().message()
                                         : payload::read_reflector_answer(c.text).error().message();
    // Unlike the draft cases above, the message must match in full, position included.
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace memory_domain::dag
