// The memory tools adapter: construction, the Toolbox operations and the
// pieces dispatch and the subagent tool share.
#include "ostrel_vovi_memory_tools/memory_tools.hpp"

#include <brenvik_protocol/identity.hpp>
#include <brenvik_tools/context_limits.hpp>
#include <brenvik_tools/registry.hpp>
#include <memory_llm/message_projection.hpp>
#include <platform/json/write.hpp>

#include "bounded.hpp"
#include "ostrel_vovi_memory_tools/subagent.hpp"

namespace ostrel_vovi_memory_tools {

namespace {

namespace sr = brenvik_message::session_record;
using brenvik_tools_core::ToolError;

// Returning the tl::unexpected wrapper, not a bare LlmError, lets one helper serve functions whose
// success types differ.
tl::unexpected<LlmError> refused(std::string text) { return tl::unexpected(LlmError::rejected(std::move(text))); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one for each
// scalar in valid text: "é" is C3 A9, A9 is passed over, and the count is 1. The text is not
// validated here, and empty text gives 0.
std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

// Builds a new object rather than editing the one given, so that other keys fall away and an
// output_truncated already in the metadata cannot replace the argument. Null or non-object
// metadata still yields the flag.
platform::json::Value kept_metadata(const platform::json::Value& metadata, bool truncated) {
  platform::json::Object kept;
  kept.insert_or_assign("output_truncated", truncated);
  if (metadata.is_object()) {
    if (const auto* citations = metadata.find("citations"); citations && citations->is_array()) {
      // The budget is compared with the size in bytes of the written JSON and includes the limit
      // itself. Citations that do not fit are dropped whole, so that what is kept is still the
      // complete array.
      if (platform::json::to_text(*citations).size() <= kCitationsBudget)
        kept.insert_or_assign("citations", *citations);
    }
  }
  return kept;
}

MemoryTools::MemoryTools(AttemptObserver observer, std::filesystem::path folder, std::string source_identity,
                         std::vector<memory_llm::ToolSpec> specs, Memory memory,
                         std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry,
                         std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals,
                         std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times,
                         platform::async::CancellationToken cancel, std::shared_ptr<std::atomic<std::uint32_t>> order,
                         platform::async::RuntimeHandle runtime, std::shared_ptr<bounded::DeadlineTimer> deadlines,
                         std::shared_ptr<const void> keep_open)
    : keep_open_(std::move(keep_open)),
      observer_(std::move(observer)),
      folder_(std::move(folder)),
      source_identity_(std::move(source_identity)),
      specs_(std::move(specs)),
      memory_(std::move(memory)),
      registry_(std::move(registry)),
      approvals_(std::move(approvals)),
      file_times_(std::move(file_times)),
      cancel_(std::move(cancel)),
      order_(std::move(order)),
      runtime_(std::move(runtime)),
      deadlines_(std::move(deadlines)) {}

tl::expected<std::unique_ptr<MemoryTools>, LlmError> MemoryTools::create(
    Memory memory, AttemptObserver observer, std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry,
    std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals,
    std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times, platform::async::CancellationToken cancel,
    std::filesystem::path fallback_folder, platform::async::RuntimeHandle runtime,
    std::shared_ptr<const void> keep_open) {
  const auto captured = observer.captured_attempt();
  if (!captured) return refused("Missing captured execution");
  // The memory handed in must be the one the attempt was captured for; a mismatch gets the same
  // answer as disabled tools.
  if (captured->scope.memory_id != memory.id()) return refused("External tools are disabled for this captured attempt");
  const auto& attempt = captured->attempt;
  // Passes whether the attempt has a folder of its own; the fallback folder plays no part in this
  // decision.
  if (!attempt.tools.enabled(attempt.folder.has_value()))
    return refused("External tools are disabled for this captured attempt");
  // The attempt's folder wins over the fallback. Whichever is taken must be absolute, so a
  // relative or empty path is refused instead of depending on the process's working directory.
  std::filesystem::path folder = attempt.folder ? *attempt.folder : std::move(fallback_folder);
  if (!folder.is_absolute()) return refused("Explicit absolute tool context required");

  std::vector<memory_llm::ToolSpec> specs;
  // A null registry is accepted and adds nothing, which can leave the subagent as the sole tool,
  // or none at all.
  if (registry) {
    for (auto& definition : registry->definitions()) {
      // The name is reserved for the spec added below, and withheld() goes by the name alone. A
      // registry tool of that name would otherwise be listed beside it.
      if (definition.name == "subagent") continue;
      specs.push_back({std::move(definition.name), std::move(definition.description), definition.parameters.get()});
    }
  }
  if (attempt.tools.subagents) specs.push_back(subagent::spec());

  // The source identity and the order counter are made once here and handed on by child(), so
  // parent and child share them. The runtime is copied, not moved, because two arguments use it
  // and their evaluation order is unspecified.
  return std::unique_ptr<MemoryTools>(new MemoryTools(
      std::move(observer), std::move(folder), brenvik_protocol::identity::Identifier::message(), std::move(specs),
      std::move(memory), std::move(registry), std::move(approvals), std::move(file_times), std::move(cancel),
      std::make_shared<std::atomic<std::uint32_t>>(0), runtime,
      std::make_shared<bounded::DeadlineTimer>(runtime), std::move(keep_open)));
}

// Nothing is offered once the step limit or the loaded budget is reached or
// the toolbox is cancelled; the subagent tool is withheld from a child and
// after the last delegation.
bool MemoryTools::withheld(std::string_view name) const {
  // False here does not mean that a tool exists, since an unknown name also passes; offers() still
  // has to search specs_.
  return name == "subagent" && (parent_call_.has_value() || delegations_ >= kMaxDelegations);
}

// Both limits are tested before a call, not while its text is added, so the last result may carry
// loaded_ past the budget. A call that ends in an LlmError without reaching step() adds nothing to
// either count.
bool MemoryTools::closed() const {
  return trail_.size() >= kMaxSteps || loaded_ >= kLoadedBudget || cancel_.is_cancelled();
}

// Filters anew on each request, because the answer changes as steps, loaded bytes and delegations
// add up.
std::vector<memory_llm::ToolSpec> MemoryTools::tools() const {
  if (closed()) return {};
  std::vector<memory_llm::ToolSpec> offered;
  offered.reserve(specs_.size());
  for (const auto& spec : specs_)
    if (!withheld(spec.name)) offered.push_back(spec);
  return offered;
}

// Applies the same rules as tools() to one name. delegate() asks again when the call arrives,
// since a tool offered earlier may have been withheld since.
bool MemoryTools::offers(std::string_view name) const {
  if (closed() || withheld(name)) return false;
  for (const auto& spec : specs_)
    if (spec.name == name) return true;
  return false;
}

// Without the conversation a call cannot be matched to its issuer, so nothing runs. The step gets
// number 0, which step() does not give out, and trail_ and loaded_ stay as they were.
Executed MemoryTools::execute(const memory_llm::ToolCall& call) {
  Executed skipped;
  skipped.text = "Context required";
  skipped.step.step = 0;
  skipped.step.tool = call.name;
  skipped.step.args = call.arguments;
  skipped.step.ok = false;
  skipped.step.note = "skipped";
  return skipped;
}

// Refuses for the same reason as execute(), but as an error instead of a skipped step.
ExecResult MemoryTools::execute_checked(const memory_llm::ToolCall&, const platform::async::CancellationToken&,
                                        platform::async::Deadline) {
  return refused("Actual tool loop frame required");
}

// The token and deadline given here are not passed on; the stop this toolbox watches is the
// cancel_ it was built with.
ExecResult MemoryTools::execute_in_context(const memory_llm::ToolCall& call,
                                           std::span<const memory_llm::ChatMessage> conversation,
                                           const platform::async::CancellationToken&, platform::async::Deadline) {
  return dispatch(call, conversation);
}

// The budget is tested first, so a step that reaches both limits at once reports kBudget. A
// cancelled toolbox gives no reason here, although closed() is true for it.
std::optional<memory_retrieval::navigation::StopReason> MemoryTools::stop_reason() const {
  if (loaded_ >= kLoadedBudget) return memory_retrieval::navigation::StopReason::kBudget;
  if (trail_.size() >= kMaxSteps) return memory_retrieval::navigation::StopReason::kMaxSteps;
  return std::nullopt;
}

// Ties a call to the conversation: id, name and arguments must all match a pending tool call in
// the projected messages. The attempt is read again from the observer, and both are returned so
// that the caller works from what was checked.
tl::expected<Issued, LlmError> MemoryTools::issued(const memory_llm::ToolCall& call,
                                                   std::span<const memory_llm::ChatMessage> messages) const {
  auto converted = memory_llm::message_projection::project_all(messages);
  if (!converted) return tl::unexpected(std::move(converted.error()));
  auto captured = observer_.captured_attempt();
  if (!captured) return refused("Missing captured execution");
  if (!brenvik_message::conversation::pending_tool_call(*converted, call.id, call.name, call.arguments))
    return refused("Tool call does not match the actual pending issuer");
  return Issued{std::move(*converted), std::move(*captured)};
}

sr::ToolPart MemoryTools::part(const brenvik_message::attempt_record::AttemptScope& scope,
                               const memory_llm::ToolCall& call) const {
  sr::ToolPart made = sr::ToolPart::create(scope.conversation_id, scope.assistant_message_id, call.id, call.name,
                                           call.arguments, platform::json::to_text(call.arguments));
  // The counter is shared with child toolboxes, so their parts fall into one sequence: if a
  // delegation takes 4, the next part made by either takes 5. Relaxed order is enough because just
  // the number matters and no other data is published through it.
  made.order = order_->fetch_add(1, std::memory_order_relaxed);
  platform::json::Object metadata;
  metadata.insert_or_assign("source_identity", source_identity_);
  if (parent_call_) metadata.insert_or_assign("parent_call", *parent_call_);
  made.metadata = platform::json::Value(std::move(metadata));
  return made;
}

// Adds the text to loaded_ first, so that total_chars includes this result. The budget is counted
// in bytes, hence text.size().
Executed MemoryTools::step(const memory_llm::ToolCall& call, std::string text, bool ok) {
  loaded_ += text.size();
  Executed executed;
  // Read before the push below, so the first step is number 1.
  executed.step.step = trail_.size() + 1;
  executed.step.tool = call.name;
  executed.step.args = call.arguments;
  executed.step.chars = scalar_count(text);
  executed.step.total_chars = loaded_;
  executed.step.ok = ok;
  executed.step.note = "skipped";
  trail_.push_back(executed.step);
  // Moved last, because the size and the scalar count above are read from it; the trail entry does
  // not hold the text.
  executed.text = std::move(text);
  return executed;
}

// Three kinds get fixed texts, which leaves out the error's own message. Other kinds show their
// message, cut to at most kFailureBytes.
std::string MemoryTools::failure(const ToolError& error) {
  switch (error.kind()) {
    case ToolError::Kind::PermissionDenied: return "Tool permission denied";
    case ToolError::Kind::Timeout: return "Tool timed out";
    case ToolError::Kind::Cancelled: return "Tool cancelled";
    default: break;
  }
  return std::string(brenvik_tools::context_limits::line_safe_prefix(error.message(), kFailureBytes));
}

}  // namespace ostrel_vovi_memory_tools
