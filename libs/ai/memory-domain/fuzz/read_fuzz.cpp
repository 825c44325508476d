// The memory-domain readers over arbitrary bytes. The first byte picks the
// reader, the rest is its input. Reading never crashes, and whatever reads
// writes back to a text that reads to an equal value. Times are written in
// whole microseconds, so a value is compared after its first write: reading
// that text back and writing again gives the same bytes and an equal value.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <platform/json/parse.hpp>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "memory_domain/audience.hpp"
#include "memory_domain/config.hpp"
#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/dag/attempt_rules.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/node.hpp"
#include "memory_domain/dag/payload.hpp"
#include "memory_domain/dag/stage_work.hpp"
#include "memory_domain/dag/stage_work_rules.hpp"
#include "memory_domain/dag/tool_record.hpp"
#include "memory_domain/dag/viewer_notes.hpp"
#include "memory_domain/events.hpp"
#include "memory_domain/ids.hpp"
#include "memory_domain/memory.hpp"
#include "memory_domain/models.hpp"
#include "memory_domain/state.hpp"
#include "memory_domain/transcript.hpp"
#include "memory_domain/wiki/op.hpp"
#include "memory_domain/wiki/records.hpp"
#include "memory_domain/wiki/split.hpp"

namespace {

namespace json = platform::json;
namespace ids = memory_domain::ids;
namespace config = memory_domain::config;

// Records whose write can fail (a folder that is not UTF-8) are skipped when
// it does; what is written must then read back.
template <class T>
std::optional<std::string> text_of(const T& value) {
  // The branch is picked at compile time. A type whose write cannot fail gives an engaged
  // optional, so for it an empty result never appears and the callers' skip applies only to the
  // other types.
  if constexpr (json::write_can_fail<T>()) {
    auto text = json::try_write_text(value);
    if (!text) return std::nullopt;
    // The text is moved out of the local result into the returned optional, so a long record is
    // not copied.
    return std::move(*text);
  } else {
    return json::write_text(value);
  }
}

// Counterpart of text_of for the parsed form. round_trip writes the same value through both and
// compares them, so the two helpers must choose the failing or non-failing writer by the same
// test.
template <class T>
std::optional<json::Value> value_of(const T& value) {
  if constexpr (json::write_can_fail<T>()) {
    auto v = json::try_write_value(value);
    if (!v) return std::nullopt;
    return std::move(*v);
  } else {
    return json::write_value(value);
  }
}

// Returns the value of the first read, not the one read back, so a caller can still see precision
// that writing drops. None means the text did not read or the value could not be written; neither
// is an error. A broken rule aborts instead of returning.
template <class T>
std::optional<T> round_trip(std::string_view text) {
  auto first = json::read_text<T>(text);
  if (!first) return std::nullopt;
  // From here on this text is the reference for every byte comparison below.
  const std::optional<std::string> written = text_of(*first);
  if (!written) return std::nullopt;
  auto again = json::read_text<T>(*written);
  // Both sides are optionals. A second write that fails gives none, which differs from the engaged
  // first text, so it aborts just as different bytes do.
  if (!again || text_of(*again) != written) std::abort();
  const std::optional<json::Value> value = value_of(*first);
  // The direct text writer and the value writer followed by to_text must agree byte for byte, in
  // key order and in which keys are left out.
  if (!value || json::to_text(*value) != *written) std::abort();
  auto from_value = json::read_value<T>(*value);
  // The comparison is with the value read back and not with the first one, which may hold a time
  // finer than the written microseconds and so differ rightly.
  if (!from_value || !(*from_value == *again)) std::abort();
  // The inner optional can be dereferenced without a test because the check above has already
  // shown that this write succeeds and equals the first text.
  auto twice = json::read_text<T>(*text_of(*again));
  if (!twice || !(*twice == *again)) std::abort();
  // This is the last use of the first value, so it can be moved out; every check above needed it
  // or its text intact.
  return std::move(*first);
}

// The state reads with its own nesting limit, through its own entry points.
void round_trip_state(std::string_view text) {
  namespace state = memory_domain::state;
  // Same sequence as round_trip, with the state's own functions in place of the generic readers
  // and writers. A text that is refused or a state that cannot be written ends the run quietly.
  auto first = state::read_text(text);
  if (!first) return;
  auto written = state::write_text(*first);
  if (!written) return;
  auto again = state::read_text(*written);
  // The whole results are compared, not just their texts, so a state that was written once but
  // fails to write after being read back also aborts.
  if (!again || state::write_text(*again) != written) std::abort();
  auto value = state::write_value(*first);
  if (!value || json::to_text(*value) != *written) std::abort();
  auto from_value = state::read_value(*value);
  // As in round_trip, equality is asked of the two values that both went through a write, never of
  // the first read.
  if (!from_value || !(*from_value == *again)) std::abort();
}

// Node lines: what reads writes a line that reads equal and writes the same
// bytes; both hashed texts and verification take any node read.
void round_trip_node(std::string_view text) {
  namespace node = memory_domain::dag::node;
  // Nodes are compared here by their written line and their content hash; no node equality is
  // used.
  auto first = node::read_line(text);
  if (!first) return;
  (void)first->verify();
  // Works on a copy, so the node written below keeps the schema it was read with. Schema 1 becomes
  // 2 and anything else becomes 1, so one input hashes the node under the other schema as well as
  // verifying it under its own.
  node::Node other = *first;
  other.schema = first->schema == 1 ? 2 : 1;
  (void)other.content_hash();
  auto written = node::write_line(*first);
  // Not every node that reads can be written, so a failed write is skipped here, while a failure
  // after a first success aborts below.
  if (!written) return;
  auto again = node::read_line(*written);
  if (!again || node::write_line(*again) != written) std::abort();
  // Both dereferences rest on the line above: writing this node gave the same bytes that were just
  // read successfully. The hash of a third node read from them must then match.
  if (again->content_hash() != node::read_line(*node::write_line(*again))->content_hash()) std::abort();
}

// Follows round_trip through the payload's own functions, but without its last extra read, and
// returns nothing because no caller needs the payload.
void round_trip_payload(std::string_view text) {
  namespace payload = memory_domain::dag::payload;
  auto first = payload::read_text(text);
  if (!first) return;
  (void)payload::schema(*first);
  auto written = payload::write_text(*first);
  if (!written) return;
  auto again = payload::read_text(*written);
  if (!again || payload::write_text(*again) != written) std::abort();
  auto value = payload::write_value(*first);
  if (!value || json::to_text(*value) != *written) std::abort();
  auto from_value = payload::read_value(*value);
  // The payload built from the JSON value and the one read from the text must be equal, so neither
  // reading path may accept or default a member differently from the other.
  if (!from_value || !(*from_value == *again)) std::abort();
}

// A small folded state: a conversation with one message, its observation
// and reflection, and an answer attempt running with one tool call admitted.
const memory_domain::state::MemoryState& fixture_state() {
  namespace dag = memory_domain::dag;
  namespace sr = brenvik_message::session_record;
  // Built once, on the first call, and shared by all later inputs. It is handed out as const, so
  // folding must work on copies; otherwise one input would change the result of the next.
  static const memory_domain::state::MemoryState state = [] {
    memory_domain::state::MemoryState s;
    std::vector<dag::node::NodeId> heads;
    // A fixed start rather than the clock keeps the fixture the same in every run. Each added node
    // takes the next microsecond, so their times strictly rise.
    std::int64_t micros = 1741529107250000;
    // Makes a node whose parents are the current heads, folds it into the state and leaves it as
    // the only head. The payloads therefore form one chain, and each step can refer to what the
    // earlier ones created.
    const auto add = [&](dag::payload::Payload p) {
      auto node = dag::node::Node::create(heads, "fuzz", {micros++, 0}, dag::fold::inputs(s, p), std::move(p));
      dag::fold::apply(s, node);
      heads = {node.id};
    };
    add(dag::payload::ConversationStarted{"Chat", "live", std::nullopt, std::nullopt});
    // The id is read back from the folded state because the payload does not supply one. It is a
    // copy, so later folds that change the list of conversations cannot leave it dangling.
    const std::string c = s.conversations.back().id;
    add(dag::payload::Message{c, memory_domain::models::Speaker::kUser, "hi", std::nullopt, true});
    // The draft cites the same message that the payload lists as its input, and the reflection
    // below cites this observation in the same way, so each step depends on the previous one
    // having been folded.
    add(dag::payload::Observations{{s.messages.back().id},
                                   {{"Says hi", memory_domain::models::ObservationKind::kFact,
                                     memory_domain::models::Speaker::kUser, 0.5, {s.messages.back().id}}}});
    add(dag::payload::Reflections{{s.observations.back().id},
                                  {{"Greets", memory_domain::models::ObservationKind::kFact,
                                    {s.observations.back().id}, 0.5, true, "seen"}},
                                  {}});

    // The ids in this text are tied to the scope filled in below: the message id "u_1" and turn id
    // "in_1" must equal the scope's user message id and input id, or the attempt's input check
    // refuses the record.
    auto user = json::read_text<sr::MessageWithParts>(
        R"({"message":{"role":"user","id":"u_1","session_id":")" + c +
        R"(","turn_id":"in_1","time":{"created":1700000000123},"agent":"a","model":{"provider_id":"p","model_id":"x"}},)"
        R"("parts":[{"type":"text","id":"u_1_p","session_id":")" + c +
        R"(","message_id":"u_1","text":"read n.txt"}]})");
    if (!user) std::abort();
    brenvik_message::attempt_record::CapturedAttempt captured;
    captured.attempt.id = "att_1";
    captured.attempt.model = config::MemoryConfig{}.responder.model;
    captured.attempt.binding = {"ostrel", "conn_1"};
    captured.attempt.folder = std::filesystem::path("/work");
    auto& scope = captured.scope;
    // The fingerprint is taken from the very record that is stored with the attempt. Changing the
    // message text above needs no edit here, but using a different record would break the match.
    scope = {"mem_1", c, "req_1", "u_1", "a_1", {}, *dag::attempt::input_fingerprint(*user), {heads[0].text()},
             {"ostrel", captured.attempt.model, "route", "account", "sam"}};
    // The input id repeats the message's turn id "in_1"; the scope's own turn id "turn_1" is a
    // separate value and is not the one compared with the message.
    scope.input.input_id = "in_1";
    scope.input.turn_id = "turn_1";
    add(dag::payload::AttemptStarted{captured, *user});
    // The number is the revision the step expects. A new attempt stands at 0, this step takes it
    // to 1, and the tool update below names 1 and leaves it at 2. By now heads[0] is the node that
    // started the attempt.
    add(dag::payload::AttemptExecutionStarted{"att_1", 0, {}, {heads[0].text()}});
    sr::ToolPart part;
    part.id = "tp_1";
    part.session_id = c;
    // The tool call belongs to the assistant message "a_1" named in the scope, not to the user
    // message "u_1".
    part.message_id = "a_1";
    part.call_id = "call_1";
    part.tool = "read_file";
    part.state = sr::ToolState::Pending{*json::parse(R"({"path":"n.txt"})"), R"({"path":"n.txt"})"};
    add(dag::payload::AttemptToolUpdated{
        "att_1", 1, dag::tool_record::ToolRecord{part, brenvik_protocol::execution::ToolEvidence::ProvenUnexecuted}});
    const auto* attempt = s.attempts.find("att_1");
    // Folding does not report a refused step by failing, so the result is checked here. If a
    // payload above stopped being accepted, the revision, the tool or the reflection would be
    // missing, and the fuzzer would otherwise go on with a poorer state unnoticed.
    if (!attempt || attempt->revision != 2 || attempt->tools.size() != 1 || s.reflections.size() != 1) std::abort();
    return s;
  }();
  return state;
}

// A node that reads is checked by the validators against the fixture state,
// never crashing them, and folds (accepted or not: the fold never fails)
// into two copies of it with equal results.
void validate_and_fold(std::string_view text) {
  namespace dag = memory_domain::dag;
  // The validators below run for every node that reads, with their results dropped: a refusal is
  // fine, and the fold is run regardless of it.
  auto node = dag::node::read_line(text);
  if (!node) return;
  const auto& state = fixture_state();
  (void)dag::attempt::validate_parents(node->payload, node->parents);
  (void)dag::canonical_message::validate_payload(state, node->payload);
  (void)dag::attempt::validate(state, node->payload);
  (void)dag::viewer_notes::validate(state, node->payload);
  (void)dag::stage_work::validate(state, node->payload);
  (void)dag::fold::inputs(state, node->payload);
  (void)dag::attempt::input_provenance(state, "u_1");
  // Two separate copies leave the shared fixture untouched and let the same node be folded twice
  // from the same start.
  auto one = state;
  auto two = state;
  const auto first = dag::fold::apply(one, *node);
  const auto second = dag::fold::apply(two, *node);
  // Both the resulting states and the returned results must match, which would expose a fold that
  // depends on addresses, the clock or leftover data.
  if (!(one == two) || !(first == second)) std::abort();
  // The count rises by exactly one even for a node whose payload is refused.
  if (one.dag_folded != state.dag_folded + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, so reading data[0] below would be out of bounds.
  if (size == 0) return 0;
  // The view borrows the fuzzer's buffer without copying. An input of one byte gives an empty
  // text, which the readers must cope with too.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The labels cover 0 to 41 without a gap, so no default is needed. For example, a first byte of
  // 123 gives 123 % 42 = 39, the node lines. Changing the modulus or a label changes which reader
  // saved inputs reach.
  switch (data[0] % 42) {
    case 0:
      if (auto time = ids::parse_time(text)) {
        // Formatting keeps whole microseconds, so the time parsed back is compared with the
        // truncated one. A failed parse is unequal to any time and aborts as well.
        if (ids::parse_time(ids::format_time(*time)) != time->truncated_to_micros()) std::abort();
        // For this second format only parsing is required; the value is not compared.
        if (!ids::parse_time(ids::isoformat(*time))) std::abort();
      }
      break;
    case 1:
      if (auto time = round_trip<ids::Time>(text)) {
        // Uses the untruncated time that round_trip returns, to show that the JSON form loses
        // exactly what truncated_to_micros drops and nothing more.
        if (json::read_text<ids::Time>(json::write_text(*time)) != time->truncated_to_micros()) std::abort();
      }
      break;
    case 2: round_trip<std::optional<ids::Time>>(text); break;
    case 3: round_trip<config::MemoryConfig>(text); break;
    case 4: round_trip<config::Thresholds>(text); break;
    case 5: round_trip<config::RetrievalConfig>(text); break;
    case 6: round_trip<memory_domain::models::Conversation>(text); break;
    case 7: round_trip<memory_domain::models::Message>(text); break;
    case 8: round_trip<memory_domain::models::Observation>(text); break;
    case 9: round_trip<memory_domain::models::Reflection>(text); break;
    case 10: round_trip<memory_domain::audience::Audience>(text); break;
    case 11: round_trip<memory_domain::audience::ViewerNote>(text); break;
    case 12: round_trip<memory_domain::memory::MemoryMeta>(text); break;
    case 13: round_trip<memory_domain::memory::SnapshotRecord>(text); break;
    case 14: round_trip<memory_domain::memory::QueueItem>(text); break;
    case 15: round_trip<memory_domain::transcript::Transcript>(text); break;
    case 16: round_trip<memory_domain::events::Event>(text); break;
    case 17: round_trip<memory_domain::state::CompactionStats>(text); break;
    case 19: round_trip<memory_domain::dag::node::Hlc>(text); break;
    case 20: round_trip<memory_domain::dag::tool_record::ToolRecord>(text); break;
    case 21: round_trip<memory_domain::dag::attempt::ExecutionContext>(text); break;
    case 22: round_trip<memory_domain::dag::attempt::AttemptState>(text); break;
    case 23: round_trip<memory_domain::dag::stage_work::CapturedStageWork>(text); break;
    case 24: round_trip<memory_domain::dag::stage_work::StageWorkState>(text); break;
    case 25: round_trip<memory_domain::dag::payload::ObservationDraft>(text); break;
    case 26: round_trip<memory_domain::dag::payload::ReflectionDraft>(text); break;
    case 27: round_trip<memory_domain::dag::payload::PolicyDecision>(text); break;
    case 28: round_trip<memory_domain::dag::payload::NoteCharge>(text); break;
    case 29: round_trip<memory_domain::dag::payload::MessageNote>(text); break;
    case 30: round_trip<memory_domain::dag::payload::TurnSummary>(text); break;
    case 31:
      if (auto drafts = memory_domain::dag::payload::read_observer_answer(text)) {
        // Each accepted draft is written on its own and that text goes through the full check,
        // since the answer as a whole is only read.
        for (const auto& d : *drafts) round_trip<memory_domain::dag::payload::ObservationDraft>(json::write_text(d));
      }
      break;
    case 32: round_trip<memory_domain::dag::payload::ReflectorAnswer>(text); break;
    case 33:
      // A text that parses keeps its exact text and its short form; any other
      // comes back unchanged from the short form.
      if (auto id = memory_domain::dag::node::NodeId::parse(text)) {
        // Parsing must not normalise: the id gives back exactly the text it was read from. The
        // short form has 11 characters for any id that parses.
        if (id->text() != text || id->short_form().size() != 11) std::abort();
        if (memory_domain::dag::node::NodeId::from_hash(*id->hash()) != *id) std::abort();
      } else if (memory_domain::dag::node::short_id(text) != text) {
        std::abort();
      }
      break;
    case 18:
      if (auto audience = json::read_text<memory_domain::audience::Audience>(text)) {
        (void)memory_domain::audience::same_viewer(text, text);
        (void)memory_domain::audience::validate_note(text, text);
      }
      break;
    case 34: round_trip<memory_domain::wiki::Wiki>(text); break;
    case 35: round_trip<memory_domain::models::WikiPage>(text); break;
    case 36: round_trip<std::vector<memory_domain::models::WikiOp>>(text); break;
    // The same list form that the wiki operations fuzzer accepts as JSON; here it is only read and
    // written, not applied.
    case 37: round_trip_state(text); break;
    case 38: round_trip<std::vector<memory_domain::wiki::split::PartPlan>>(text); break;
    case 39: round_trip_node(text); break;
    case 40: round_trip_payload(text); break;
    case 41: validate_and_fold(text); break;
  }
  // Refused inputs end here like accepted ones. Only an abort or a crash is reported as a finding.
  return 0;
}
