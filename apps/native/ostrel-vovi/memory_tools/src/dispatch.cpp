// One tool call of a memory answer attempt: the offer and issue checks, the
// first record, the executor raced against the stop and 300 s, the closing of
// a review left open, the output cut for the model and the final record.
#include <brenvik_agent_loop/standard/tools.hpp>
#include <brenvik_tools/context_limits.hpp>
#include <brenvik_tools/registry.hpp>
#include <platform/log/log.hpp>

#include "bounded.hpp"
#include "ostrel_vovi_memory_tools/journal.hpp"
#include "ostrel_vovi_memory_tools/memory_tools.hpp"

namespace ostrel_vovi_memory_tools {

namespace {

namespace sr = brenvik_message::session_record;
using brenvik_protocol::execution::ToolEvidence;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::tool::ToolResult;
using platform::async::CancellationToken;

const platform::log::Logger kLog{"ostrel_vovi_memory_tools::dispatch"};

tl::unexpected<LlmError> dispatch_refusal(std::string text) {
  return tl::unexpected(LlmError::rejected(std::move(text)));
}

// A permission refusal the journal did not give (a path outside the working
// folder): the tool's own, made of the call as the model wrote it; no one
// denied anything.
bool tools_own_refusal(const ToolError& error, const journal::Journal& journal) {
  return error.kind() == ToolError::Kind::PermissionDenied && !journal.refused();
}

// A call the tool refused as the model wrote it (arguments it does not take,
// a file that is not there, a path it may not reach) before anything ran: the
// model reads why and may call again, as it would after any failure told in a
// result.
bool correctable(const ToolError& error, const journal::Journal& journal) {
  return error.kind() == ToolError::Kind::Validation || error.kind() == ToolError::Kind::FileNotFound ||
         tools_own_refusal(error, journal);
}

bool interrupting(const ToolResult& result) {
  return !result && (result.error().kind() == ToolError::Kind::Timeout ||
                     result.error().kind() == ToolError::Kind::Cancelled);
}

// The call's time: from the running state's start (its compacted moment kept)
// when the effect was admitted, else from now; ending now.
sr::ToolTime final_time(const sr::ToolPart& part) {
  sr::ToolTime time = sr::ToolTime::started();
  if (const auto* running = std::get_if<sr::ToolState::Running>(&part.state.kind)) {
    time.start = running->time.start;
    time.compacted = running->time.compacted;
  }
  time.end = sr::ToolTime::started().start;
  return time;
}

}  // namespace

ExecResult MemoryTools::dispatch(const memory_llm::ToolCall& call, std::span<const memory_llm::ChatMessage> messages) {
  if (auto checked = observer_.checkpoint(); !checked) return tl::unexpected(std::move(checked.error()));
  if (call.name == "subagent" && !parent_call_) return delegate(call, messages);

  // Catalogue: what is offered now and still registered.
  const bool offered = offers(call.name) && registry_ && registry_->get(call.name) != nullptr;
  if (!offered) return dispatch_refusal("Tool is outside the captured active catalog");

  auto found = issued(call, messages);
  if (!found) return tl::unexpected(std::move(found.error()));
  const auto& scope = found->captured.scope;

  // The pending record is not synced on its own: the call's next synced
  // record (the running part before the tool may act, or the final record)
  // is appended after it and its sync covers it. Until then nothing has run,
  // so a crash that drops it drops only a call that provably did not act.
  sr::ToolPart pending = part(scope, call);
  if (!observer_.record_tool({pending, ToolEvidence::ProvenUnexecuted},
                             memory_domain::dag::ledger::Durability::kWithNextCommit))
    return dispatch_refusal("Tool journal could not be saved");

  const memory_llm::ToolSpec* declared = nullptr;
  for (const auto& spec : specs_)
    if (spec.name == call.name) {
      declared = &spec;
      break;
    }
  if (!declared) return dispatch_refusal("Captured declaration unavailable");

  auto journal = std::make_shared<journal::Journal>(memory_, observer_, pending, source_identity_, approvals_, cancel_,
                                                    journal::Declaration{*declared, registry_->source_owns(call.name)},
                                                    runtime_, deadlines_);

  brenvik_agent_loop::standard::tools::ToolExecutor executor;
  executor.registry = registry_;
  executor.permission_checker = journal;
  executor.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kToolTimeLimit);
  executor.prepare_writes = true;
  executor.prepare_reads = true;
  executor.handles.file_time_state = file_times_;

  // The execution runs on this thread under a child token; the stop is
  // tried first, then the execution, then the 300 s (bounded.hpp).
  const std::span<const brenvik_message::conversation::Message> history(found->messages);
  auto bounded = bounded::run(
      *deadlines_, "memory.tool", cancel_, platform::async::Deadline::after(runtime_.clock(), kToolTimeLimit),
      [&](const CancellationToken& token) {
        brenvik_agent_loop::standard::tools::ToolCall run;
        run.tool_name = call.name;
        run.root = folder_;
        run.session_id = scope.conversation_id;
        run.token = token;
        run.call_id = call.id;
        run.messages = history;
        run.admission = journal.get();
        return executor.execute_with_effect_admission(call.arguments, run);
      });
  ToolResult result = tl::unexpected(ToolError::cancelled());
  if (bounded.ended == bounded::Ended::kTimedOut) result = tl::unexpected(ToolError::timeout(kToolTimeLimit));
  else if (bounded.ended == bounded::Ended::kAnswered)
    result = bounded.answer ? std::move(*bounded.answer)
                            : ToolResult(tl::unexpected(ToolError::execution_failed(bounded.failure)));

  if (interrupting(result)) {
    const auto decision = result.error().kind() == ToolError::Kind::Timeout
                              ? brenvik_protocol::approval::ApprovalDecision::TimedOut
                              : brenvik_protocol::approval::ApprovalDecision::Cancelled;
    if (!journal->settle_cancelled_review(decision)) return dispatch_refusal("Tool review settlement could not be saved");
  }

  const bool admitted = journal->effect_admitted();
  const ToolEvidence evidence = admitted && interrupting(result) ? ToolEvidence::Uncertain
                                : admitted                       ? ToolEvidence::Confirmed
                                                                 : ToolEvidence::ProvenUnexecuted;

  sr::ToolPart final_part = journal->part();
  const sr::ToolTime time = final_time(final_part);
  tl::expected<std::pair<std::string, bool>, LlmError> outcome = tl::unexpected(LlmError::rejected(""));
  if (result) {
    const std::string_view kept = brenvik_tools::context_limits::line_safe_prefix(result->output, kOutputBytes);
    const bool truncated = kept.size() < result->output.size();
    final_part.state = sr::ToolState::Completed{call.arguments,  std::string(kept), result->title,
                                                kept_metadata(result->metadata, truncated), time, std::nullopt};
    outcome = std::pair<std::string, bool>(std::string(kept), true);
  } else {
    // The whole text, paths included, for the log: the page shows it without them.
    kLog.info("Tool call failed", {{"tool", call.name}, {"error", result.error().message()}});
    // The tool's own refusal keeps its reason: "Tool permission denied"
    // would read as the user's denial.
    std::string text = tools_own_refusal(result.error(), *journal)
                           ? std::string(brenvik_tools::context_limits::line_safe_prefix(result.error().message(),
                                                                                         kFailureBytes))
                           : failure(result.error());
    final_part.state = sr::ToolState::Error{call.arguments, text, std::nullopt, time};
    if (admitted && result.error().kind() != ToolError::Kind::Cancelled)
      outcome = std::pair<std::string, bool>("The tool did not complete: " + text, false);
    else if (!admitted && correctable(result.error(), *journal))
      outcome = std::pair<std::string, bool>("The tool did not run: " + text, false);
    else
      outcome = tl::unexpected(LlmError::rejected(std::move(text)));
  }

  if (!journal->save_tool({std::move(final_part), evidence})) return dispatch_refusal("Tool journal could not be saved");
  if (!outcome) return tl::unexpected(std::move(outcome.error()));
  if (auto checked = observer_.checkpoint(); !checked) return tl::unexpected(std::move(checked.error()));
  return step(call, std::move(outcome->first), outcome->second);
}

}  // namespace ostrel_vovi_memory_tools
