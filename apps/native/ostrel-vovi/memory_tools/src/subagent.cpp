// The subagent tool: its spec and arguments, the child toolbox and one
// delegated run raced against the parent's stop and 900 s.
#include "ostrel_vovi_memory_tools/subagent.hpp"

#include <brenvik_tools/context_limits.hpp>
#include <memory_retrieval/tool_loop.hpp>
#include <platform/async/select.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_vovi_memory_tools/journal.hpp"
#include "ostrel_vovi_memory_tools/memory_tools.hpp"

namespace ostrel_vovi_memory_tools {

namespace subagent {

// The limits stated here mirror the code: the run is given a prompt and a task but no messages,
// and child() takes the subagent spec away. The tests pin the length, so a change of wording has
// to be made there too.
const std::string_view kSystemPrompt =
    "You are a subagent working for another assistant. Complete the one task you are given with the tools offered, "
    "then reply with only what the assistant needs: the answer, findings, file paths or what failed. Be brief, "
    "because the assistant reads all of it. You cannot see the conversation, ask questions or start subagents.";

memory_llm::ToolSpec spec() {
  namespace json = platform::json;
  json::Object task;
  task.insert_or_assign("type", "string");
  task.insert_or_assign("description", "The task, with all the context the subagent needs.");
  json::Object instructions;
  instructions.insert_or_assign("type", "string");
  instructions.insert_or_assign("description", "Optional: how to work or what to return.");
  json::Object properties;
  properties.insert_or_assign("task", json::Value(std::move(task)));
  properties.insert_or_assign("instructions", json::Value(std::move(instructions)));
  json::Object schema;
  schema.insert_or_assign("type", "object");
  schema.insert_or_assign("properties", json::Value(std::move(properties)));
  schema.insert_or_assign("required", json::Value(json::Array{json::Value("task")}));
  // Tells the model that no other keys are expected; arguments() itself passes over extra keys
  // without refusing them.
  schema.insert_or_assign("additionalProperties", false);
  return {"subagent",
          "Hand one self-contained task to a subagent. It has this chat's other tools, but not this conversation or "
          "memory, so put everything it needs in the task. It returns a short result. Use it for focused research or "
          "multi-step tool work whose details the reply does not need.",
          json::Value(std::move(schema))};
}

// The error is a plain text and not an LlmError, because delegate() hands it back as the call's
// result, where the model can read it and try again.
tl::expected<Arguments, std::string> arguments(const platform::json::Value& given) {
  // A value that is not an object leaves task null and is refused just below, so the later lookup
  // of instructions runs on objects only.
  const platform::json::Value* task = given.is_object() ? given.find("task") : nullptr;
  if (!task || !task->is_string() || platform::text::is_blank(task->string()))
    return tl::unexpected(std::string("The subagent needs a non-empty task."));
  Arguments out;
  out.task = std::string(platform::text::trim(task->string()));
  // Instructions are optional, so a wrong type or blank text counts as none and does not refuse
  // the call.
  if (const auto* instructions = given.find("instructions"); instructions && instructions->is_string()) {
    const std::string_view trimmed = platform::text::trim(instructions->string());
    if (!trimmed.empty()) out.instructions = std::string(trimmed);
  }
  // Each text is measured by itself, in bytes and after trimming, so surrounding white space does
  // not count. Exactly kMaxArgumentBytes still passes.
  if (out.task.size() > kMaxArgumentBytes || (out.instructions && out.instructions->size() > kMaxArgumentBytes))
    return tl::unexpected(std::string("The subagent's task is too long. Shorten it and try again."));
  return out;
}

// Instructions join the system prompt, while the task is passed to the run separately. Without
// them the prompt is kSystemPrompt unchanged.
std::string system_prompt(const std::optional<std::string>& instructions) {
  std::string prompt(kSystemPrompt);
  if (instructions) prompt += "\n\nInstructions from the assistant:\n" + *instructions;
  return prompt;
}

}  // namespace subagent

namespace {

namespace sr = brenvik_message::session_record;
using brenvik_protocol::execution::ToolEvidence;
using platform::async::CancellationToken;
using LoopOutcome = tl::expected<memory_retrieval::tool_loop::ToolLoopResult, LlmError>;

tl::unexpected<LlmError> subagent_refusal(std::string text) {
  return tl::unexpected(LlmError::rejected(std::move(text)));
}

// Takes the start of a fresh ToolTime, so that end times come from the same source as start times.
std::int64_t now_ms() { return sr::ToolTime::started().start; }

}  // namespace

// Shares the order counter, registry, approvals, file times and timer with the parent, but not its
// trail, loaded bytes or delegation count, so the child's steps do not use up the parent's limits.
// Leaving out the spec and setting parent_call_ each keep a child from delegating.
std::unique_ptr<MemoryTools> MemoryTools::child(std::string parent_call, CancellationToken cancel) const {
  std::vector<memory_llm::ToolSpec> specs;
  for (const auto& spec : specs_)
    if (spec.name != "subagent") specs.push_back(spec);
  std::unique_ptr<MemoryTools> made(new MemoryTools(observer_, folder_, source_identity_, std::move(specs), memory_,
                                                    registry_, approvals_, file_times_, std::move(cancel), order_,
                                                    runtime_, deadlines_, keep_open_));
  made->parent_call_ = std::move(parent_call);
  return made;
}

// Saves the call's state around each stage: pending before anything happens, running before the
// run is spawned, then completed or failed. A save that fails ends the call with an error, so the
// run does not start without its record. Whatever reaches step() is a result the model sees, even
// when ok is false.
ExecResult MemoryTools::delegate(const memory_llm::ToolCall& call, std::span<const memory_llm::ChatMessage> messages) {
  if (!offers("subagent")) return subagent_refusal("Tool is outside the captured active catalog");

  auto found = issued(call, messages);
  if (!found) return tl::unexpected(std::move(found.error()));
  sr::ToolPart pending = part(found->captured.scope, call);
  if (!observer_.record_tool({pending, ToolEvidence::ProvenUnexecuted}))
    return subagent_refusal("Tool journal could not be saved");
  // From here the call counts against the limit, refused or not.
  ++delegations_;

  journal::Journal journal(memory_, observer_, pending, source_identity_, approvals_, cancel_,
                           journal::Declaration{subagent::spec(), false}, runtime_, deadlines_);

  auto given = subagent::arguments(call.arguments);
  if (!given) {
    // The run did not start, so start and end are the same moment and the evidence stays
    // ProvenUnexecuted. The message is copied into the state because it is moved into the step
    // afterwards.
    sr::ToolPart refused = pending;
    const std::int64_t now = now_ms();
    refused.state = sr::ToolState::Error{call.arguments, given.error(), std::nullopt, {now, now, std::nullopt}};
    if (!journal.save_tool({std::move(refused), ToolEvidence::ProvenUnexecuted}))
      return subagent_refusal("Tool journal could not be saved");
    return step(call, std::move(given.error()), false);
  }

  sr::ToolPart running = pending;
  const sr::ToolTime started = sr::ToolTime::started();
  running.state = sr::ToolState::Running{call.arguments, std::nullopt, std::nullopt, started};
  // Uncertain is recorded before the spawn: should nothing more be saved, the record does not
  // claim that the run had no effect.
  if (!observer_.record_tool({running, ToolEvidence::Uncertain})) return subagent_refusal("Tool journal could not be saved");

  // The run owns what it borrows, so that a run that overstays its 30 s
  // grace can be left to end on its own; its toolbox keeps the attempt's
  // tools open until then.
  struct Run {
    std::unique_ptr<MemoryTools> toolbox;
    subagent::Quiet quiet;
    Memory memory;
    std::string prompt;
    std::string task;
    std::uint64_t number;
  };
  // A token of its own lets a time-out stop the run without cancelling cancel_, which is read
  // again below to tell a stop from a time-out.
  const CancellationToken child_token = cancel_.child();
  // The task is moved out of given, which must not be read for it afterwards. delegations_ was
  // raised above, so the number includes this run.
  auto run = std::make_shared<Run>(Run{child(call.id, child_token), subagent::Quiet(observer_), memory_,
                                       subagent::system_prompt(given->instructions), std::move(given->task),
                                       delegations_});
  // The lambda captures the shared pointer by value, which keeps the toolbox, the prompt and the
  // rest alive even after delegate() has returned.
  auto task = runtime_.spawn("memory.subagent", child_token, [run](const CancellationToken& token) -> LoopOutcome {
    return run->memory.run_subagent(run->prompt, run->task, *run->toolbox, run->quiet, run->number, token);
  });
  auto joined = task.join_op();
  std::optional<LoopOutcome> outcome;
  if (auto which = platform::async::select(
          cancel_, platform::async::Deadline::after(runtime_.clock(), subagent::kRunLimit), joined);
      which) {
    auto done = joined.take();
    // Two layers can fail: the task itself, turned into an LlmError here, and the loop inside it,
    // whose error is already in the outcome. Both then take the same path below.
    outcome = done ? std::move(*done) : LoopOutcome(tl::unexpected(LlmError::other(done.error().message())));
  } else {
    // The wait uses an empty token because cancel_ may be the very reason for being here and would
    // end the wait at once. The join's result is dropped; the outcome is set below whether or not
    // the run ended in time.
    child_token.cancel();
    (void)task.join(CancellationToken::none(),
                    platform::async::Deadline::after(runtime_.clock(), subagent::kStopGrace));
    outcome = subagent_refusal(cancel_.is_cancelled() ? "Subagent cancelled" : "Subagent timed out");
  }

  // Looks at the stop again after the race, so that an answer arriving together with a stop is not
  // reported as completed. A failed checkpoint counts as a stop too.
  bool stopped = cancel_.is_cancelled();
  if (!stopped && !observer_.checkpoint()) stopped = true;

  sr::ToolPart final_part = running;
  sr::ToolTime time = started;
  time.end = now_ms();
  std::string result_text;
  bool ok = false;
  ToolEvidence evidence = ToolEvidence::Uncertain;
  // Both branches of the race fill outcome, so the first dereference holds; the second test asks
  // whether the loop succeeded. Usage is added on this path alone, as an error carries no
  // response.
  if (!stopped && *outcome) {
    const auto& response = (*outcome)->response;
    usage_ += response.usage;
    std::string reply(platform::text::trim(response.text));
    if (reply.empty()) reply = "The subagent finished without a result.";
    // kept is a view into reply, so reply has to stay unchanged while it is used. The notice is
    // added after the cut and comes on top of kReplyBytes.
    const std::string_view kept = brenvik_tools::context_limits::line_safe_prefix(reply, subagent::kReplyBytes);
    const bool truncated = kept.size() < reply.size();
    result_text = truncated ? std::string(kept) + "\n[The subagent's result was shortened.]" : reply;
    platform::json::Object metadata;
    metadata.insert_or_assign("output_truncated", truncated);
    metadata.insert_or_assign("tool_calls", static_cast<std::uint64_t>((*outcome)->trail.size()));
    final_part.state = sr::ToolState::Completed{call.arguments, result_text, "Subagent",
                                                platform::json::Value(std::move(metadata)), time, std::nullopt};
    evidence = ToolEvidence::Confirmed;
    ok = true;
  } else {
    // The outcome's error is read only when not stopped, since a stopped call may hold a
    // successful outcome that has no error.
    const std::string text =
        stopped ? std::string("Subagent cancelled")
                : std::string(brenvik_tools::context_limits::line_safe_prefix(outcome->error().message(), kFailureBytes));
    final_part.state = sr::ToolState::Error{call.arguments, text, std::nullopt, time};
    result_text = "The subagent did not complete: " + text;
  }

  // Saved before the stop is reported, so that a cancelled call does not stay recorded as running.
  if (!journal.save_tool({std::move(final_part), evidence})) return subagent_refusal("Tool journal could not be saved");
  if (stopped) return subagent_refusal("Subagent cancelled");
  // Checked once more after the save; a failure here returns its own error and adds no step.
  if (auto checked = observer_.checkpoint(); !checked) return tl::unexpected(std::move(checked.error()));
  // The parent is charged for the text it receives, not for what the child loaded on the way.
  return step(call, std::move(result_text), ok);
}

}  // namespace ostrel_vovi_memory_tools
