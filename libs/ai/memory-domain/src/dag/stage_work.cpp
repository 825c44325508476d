/*
 * Checks and applies the payloads that capture stage work or change its phase. validate compares a
 * payload with the current state and changes nothing; apply then folds it into state.stage_work.
 * apply repeats none of the checks, so a payload has to pass validate against the same state
 * first. Captures are checked for identity, size, configuration and memory binding, and changes
 * for revision, phase move and evidence. A base payload must carry exactly the stage work already
 * in the state, and apply does nothing with it. Other payloads pass through both functions
 * untouched.
 */
#include "memory_domain/dag/stage_work_rules.hpp"

#include <array>
#include <limits>

#include <platform/json/write.hpp>
#include <platform/text/utf8.hpp>

#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::dag::stage_work {

namespace {

namespace p = payload;
using brenvik_message::attempt_record::Phase;
using Check = tl::expected<void, std::string>;

tl::unexpected<std::string> refuse(std::string_view text) { return tl::unexpected(std::string(text)); }

// A single interrupted work holds up the whole memory: new captures and moves to Running are
// refused until it has been moved to Stopped.
bool any_interrupted(const state::MemoryState& state) {
  for (const auto& [id, work] : state.stage_work)
    if (work.phase == Phase::Interrupted) return true;
  return false;
}

bool blank(std::string_view text) { return platform::text::trim(text).empty(); }

// Queued work cannot go straight to Completed; it has to pass through Running. Interrupted work
// can only be stopped, and Stopped, Completed and Failed are final. No move leads to Queued or
// AwaitingApproval.
bool allowed_move(Phase from, Phase to) {
  switch (from) {
    case Phase::Queued:
    case Phase::AwaitingApproval:
      return to == Phase::Running || to == Phase::Stopped || to == Phase::Failed || to == Phase::Interrupted;
    case Phase::Running:
      return to == Phase::Stopped || to == Phase::Completed || to == Phase::Failed || to == Phase::Interrupted;
    case Phase::Interrupted:
      return to == Phase::Stopped;
    case Phase::Stopped:
    case Phase::Completed:
    case Phase::Failed:
      return false;
  }
  return false;
}

// The configuration's stage model for a stage name of format 1.
const config::StageModel* stage_model(const config::MemoryConfig& config, std::string_view stage) {
  if (stage == "observer") return &config.observer;
  if (stage == "reflector") return &config.reflector;
  // Three stages share the promoter's model settings. A name not listed here gives null, which
  // check_request turns into a refusal.
  if (stage == "promoter" || stage == "splitter" || stage == "gardener") return &config.promoter;
  if (stage == "summariser") return &config.summariser;
  return nullptr;
}

// Takes the pointer straight from find(): a missing key arrives as null and counts as unequal, as
// does a value that is not a string.
bool text_equal(const json::Value* value, std::string_view expected) {
  return value && value->is_string() && value->string() == expected;
}

// Checks the request's shape before its content, since object() and string() may be used only once
// the value is known to have that type.
Check check_request(const CapturedStageWork& work) {
  if (!work.request.is_object()) return refuse("Stage work needs a request object");
  const json::Object& request = work.request.object();
  static constexpr std::array<std::string_view, 8> kKeys = {"stage",       "system", "messages", "schema_name",
                                                           "json_schema", "tools",  "model",    "effort"};
  for (const auto& member : request)
    if (std::find(kKeys.begin(), kKeys.end(), member.key()) == kKeys.end())
      return refuse("Stage request contains fields outside its owned format");
  const json::Value* stage = request.find("stage");
  if (!stage || !stage->is_string()) return refuse("Stage name is missing");
  const config::StageModel* model = stage_model(work.config, stage->string());
  if (!model) return refuse("Only memory processing stages use stage work");
  const json::Value* system = request.find("system");
  const json::Value* messages = request.find("messages");
  const json::Value* schema = request.find("json_schema");
  const json::Value* tools = request.find("tools");
  // The model and effort must equal those of the configuration captured with the request, so the
  // two cannot disagree. messages needs at least one entry, while tools may be an empty array.
  if (!text_equal(request.find("model"), model->model) || !text_equal(request.find("effort"), model->effort) ||
      !system || !system->is_string() || !messages || !messages->is_array() || messages->array().empty() ||
      !schema || !schema->is_object() || !tools || !tools->is_array())
    return refuse("Stage request does not match its captured configuration");
  return {};
}

Check validate_captured(const state::MemoryState& state, const CapturedStageWork& work) {
  if (any_interrupted(state)) return refuse("Memory processing has an uncertain request and requires explicit recovery");
  // The id must include the number of stopped captures of the same request. After two stopped ones
  // it has to be identity(2), which keeps a renewed capture from reusing an earlier id.
  if (work.request_format != 1 || work.id != work.identity(stopped_captures(state, work)) || blank(work.memory_id) ||
      blank(work.binding.provider) || blank(work.binding.account_ref))
    return refuse("Stage work identity or format is invalid");
  {
    // The limit covers the whole record, configuration and heads included, not just the request.
    // The block frees the text before the remaining checks run.
    auto text = json::try_write_text(work);
    if (!text) return tl::unexpected(text.error().message());
    if (text->size() > kRetainedLimit) return refuse("Stage work exceeds the retained-record limit");
  }
  // These two calls return the error itself, so a set value means failure, the reverse of the
  // tl::expected result below.
  if (auto failed = work.config.validate()) return tl::unexpected(std::move(*failed));
  if (auto failed = work.config.require_inference()) return tl::unexpected(std::move(*failed));
  if (auto checked = check_request(work); !checked) return checked;
  // The tests for a missing memory id and binding come first in the chain, so the dereferences
  // after them are reached only when the values exist. The last two tests refuse an id already in
  // use.
  if (!state.memory_id || *state.memory_id != work.memory_id || !state.memory_binding ||
      state.memory_binding->provider != work.binding.provider ||
      state.memory_binding->account_ref != work.binding.account_ref || state.node_of.contains(work.id) ||
      attempt::reserved(state, work.id))
    return refuse("Stage work does not match the saved memory authority or identity");
  return {};
}

Check validate_changed(const state::MemoryState& state, const p::StageWorkChanged& change) {
  // Only a move to Running is held up here. Blocking the other moves would also block the one to
  // Stopped that clears an interrupted work.
  if (change.phase == Phase::Running && any_interrupted(state))
    return refuse("Memory processing has an uncertain request and requires explicit recovery");
  const StageWorkState* work = state.stage_work.find(change.work_id);
  if (!work) return refuse("Unknown stage work");
  // The change must name the stored revision: if that is 4, a change made against 3 is refused.
  // The largest revision is refused too, because apply could not raise it any further.
  if (work->revision != change.expected_revision || work->revision == std::numeric_limits<std::uint64_t>::max() ||
      change.phase == Phase::AwaitingApproval || !allowed_move(work->phase, change.phase))
    return refuse("Stage work revision or phase transition is invalid");
  // Completed must bring a result and no error, Failed and Interrupted an error and no result, and
  // Running and Stopped neither.
  const bool wants_result = change.phase == Phase::Completed;
  const bool wants_error = change.phase == Phase::Failed || change.phase == Phase::Interrupted;
  if (change.result.has_value() != wants_result || change.error.has_value() != wants_error ||
      (change.error && (blank(*change.error) || change.error->size() > 16'384)))
    return refuse("Stage work terminal evidence is inconsistent");
  // Past this line the phase is Completed, as a result is accepted with no other.
  if (!change.result) return {};
  if (auto checked = bounded(*change.result); !checked) return checked;
  const json::Value* result_model = change.result->is_object() ? change.result->object().find("model") : nullptr;
  const json::Value* request_model =
      work->captured.request.is_object() ? work->captured.request.object().find("model") : nullptr;
  // Two absent models count as equal, but a model on one side only does not.
  const bool same_model = (!result_model && !request_model) ||
                          (result_model && request_model && *result_model == *request_model);
  const json::Value* text = change.result->is_object() ? change.result->object().find("text") : nullptr;
  const json::Value* usage = change.result->is_object() ? change.result->object().find("usage") : nullptr;
  if (!change.result->is_object() || !same_model || !text || !text->is_string() || !usage || !usage->is_object())
    return refuse("Stage result does not match its request");
  return {};
}

// Equal sizes, and every entry of the state found unchanged in the base, together mean that the
// base has no additional work either.
Check validate_base(const state::MemoryState& state, const state::MemoryState& base) {
  if (state.stage_work.size() != base.stage_work.size())
    return refuse("Base cannot fabricate or alter committed stage work");
  for (const auto& [id, work] : state.stage_work) {
    const StageWorkState* other = base.stage_work.find(id);
    if (!other || !(*other == work)) return refuse("Base cannot fabricate or alter committed stage work");
  }
  return {};
}

// Compares the same fields that IdentityPrefix hashes, leaving out the heads and the id. The two
// lists must stay in step, or the stopped count would no longer fit the ids it feeds.
bool same_request(const CapturedStageWork& a, const CapturedStageWork& b) {
  return a.memory_id == b.memory_id && a.binding == b.binding && a.config == b.config &&
         a.request_format == b.request_format && a.request == b.request;
}

}  // namespace

// Writes the value out to measure it; a text of exactly kRetainedLimit bytes still passes.
tl::expected<void, std::string> bounded(const json::Value& value) {
  const std::string text = json::to_text(value);
  if (text.size() > kRetainedLimit) return refuse("Stage work exceeds the retained-record limit");
  return {};
}

// Only Stopped works count: with two stopped captures of this request and one failed, the result
// is 2.
std::uint64_t stopped_captures(const state::MemoryState& state, const CapturedStageWork& work) {
  std::uint64_t count = 0;
  for (const auto& [id, known] : state.stage_work)
    if (known.phase == Phase::Stopped && same_request(known.captured, work)) ++count;
  return count;
}

tl::expected<void, std::string> validate(const state::MemoryState& state, const payload::Payload& payload) {
  if (const auto* captured = std::get_if<p::StageWorkCaptured>(&payload))
    return validate_captured(state, captured->captured);
  if (const auto* changed = std::get_if<p::StageWorkChanged>(&payload)) return validate_changed(state, *changed);
  if (const auto* base = std::get_if<p::Base>(&payload)) return validate_base(state, base->state);
  return {};
}

fold::Folded apply(state::MemoryState& state, const payload::Payload& payload) {
  if (const auto* captured = std::get_if<p::StageWorkCaptured>(&payload)) {
    StageWorkState work;
    work.captured = captured->captured;
    // An entry already held under this id would be replaced, so validate's identity checks matter
    // here. The fields other than captured keep their defaults.
    state.stage_work.insert_or_assign(captured->captured->id, std::move(work));
  } else if (const auto* changed = std::get_if<p::StageWorkChanged>(&payload)) {
    if (StageWorkState* work = state.stage_work.find(changed->work_id)) {
      // Each change raises the revision by one, so the next change must expect the new number. The
      // guard keeps the largest value from wrapping round to 0.
      if (work->revision != std::numeric_limits<std::uint64_t>::max()) ++work->revision;
      work->phase = changed->phase;
      // Both are overwritten on every change, also with nothing: moving an Interrupted work to
      // Stopped drops its error.
      work->result = changed->result;
      work->error = changed->error;
    }
  }
  return {};
}

}  // namespace memory_domain::dag::stage_work
