#pragma once
// `MemoryTools`: the application's native tools of one memory answer attempt,
// offered to the memory's bounded tool loop as its outside `Toolbox`. It
// offers the conversation's registered tools (never one named "subagent")
// and, when the attempt asks for subagents, the `subagent` tool last. Every
// call runs through `dispatch`: checked against the offer and the call the
// model issued, recorded in the attempt before it runs, executed with a
// `journal::Journal` that records the approval and the moment the effect is
// admitted, bounded to 300 s, and saved with what is known of whether the
// tool acted.
//
// Budgets: 12 recorded steps, 262,144 bytes of returned results, 3 subagent
// calls (none in a subagent's own toolbox). Every error the tools make
// themselves is a rejected `LlmError`, which ends the loop; a failure told in
// a result text lets it go on. A call the tool refused before anything ran
// (arguments it does not take, a file that is not there, a path outside the
// working folder) is told to the model ("The tool did not run: …") so that
// it can correct it; a call the user denied ends the loop.
//
// One object serves one attempt (or one subagent run) and is driven by one
// thread at a time, as the loop drives it. A subagent's child shares the
// parent's read-only handles, the cancellation tree and the atomic part
// counter; calls block the calling thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_agent_loop/context.hpp>
#include <brenvik_message/attempt_record.hpp>
#include <brenvik_message/conversation.hpp>
#include <brenvik_message/session_record/tool.hpp>
#include <brenvik_tools_core/error.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_retrieval/navigation.hpp>
#include <memory_service/memory.hpp>
#include <memory_service/memory/attempt_observer.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>

namespace brenvik_tools::registry {
class ToolRegistry;
}
namespace brenvik_util::file_time {
class FileTimeState;
}

namespace ostrel_vovi_memory_tools {

namespace bounded {
class DeadlineTimer;
}

using memory_llm::LlmError;
using memory_retrieval::navigation::ExecResult;
using memory_retrieval::navigation::Executed;
using memory_retrieval::navigation::NavStep;

inline constexpr std::size_t kMaxSteps = 12;
inline constexpr std::uint64_t kLoadedBudget = 262'144;
inline constexpr std::uint64_t kMaxDelegations = 3;
inline constexpr std::uint64_t kCitationsBudget = 262'144;
inline constexpr std::uint64_t kFailureBytes = 600;
inline constexpr std::uint64_t kOutputBytes = 65'536;
inline constexpr std::chrono::seconds kToolTimeLimit{300};

// The metadata stored with a completed call: {"output_truncated": truncated}
// and, when `metadata` is an object whose "citations" is an array of at most
// 262,144 compact JSON bytes, "citations" after it. Nothing else survives.
platform::json::Value kept_metadata(const platform::json::Value& metadata, bool truncated);

// What `issued` found: the loop's messages as the provider sees them and the
// attempt the call belongs to.
struct Issued {
  std::vector<brenvik_message::conversation::Message> messages;
  brenvik_message::attempt_record::CapturedAttempt captured;
};

class MemoryTools final : public memory_retrieval::navigation::Toolbox {
 public:
  using Memory = memory_service::memory::Memory;
  using AttemptObserver = memory_service::memory::attempt_observer::AttemptObserver;

  // The attempt's toolbox, or a rejected error: "Missing captured execution",
  // "External tools are disabled for this captured attempt" (another memory's
  // attempt, or nothing switched on), "Explicit absolute tool context
  // required". The working folder is the attempt's, else `fallback_folder`.
  // `runtime` runs each call's work and times it on its clock.
  // `keep_open` is held by the toolbox and every child of it, so that a
  // subagent run left to end on its own after its grace keeps the tools it
  // uses open: their owner closes them when the last holder lets go.
  static tl::expected<std::unique_ptr<MemoryTools>, LlmError> create(
      Memory memory, AttemptObserver observer, std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry,
      std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals,
      std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times, platform::async::CancellationToken cancel,
      std::filesystem::path fallback_folder, platform::async::RuntimeHandle runtime,
      std::shared_ptr<const void> keep_open = nullptr);

  // ---- Toolbox ----------------------------------------------------------------
  // Nothing at 12 steps, at 262,144 loaded bytes or once cancelled; else the
  // specs, without "subagent" in a child or after 3 delegations.
  std::vector<memory_llm::ToolSpec> tools() const override;
  // "Context required", step 0, nothing recorded.
  Executed execute(const memory_llm::ToolCall& call) override;
  // Always "Actual tool loop frame required".
  ExecResult execute_checked(const memory_llm::ToolCall& call, const platform::async::CancellationToken& token,
                             platform::async::Deadline deadline) override;
  // `dispatch`; the adapter's own token and limits govern the call.
  ExecResult execute_in_context(const memory_llm::ToolCall& call,
                                std::span<const memory_llm::ChatMessage> conversation,
                                const platform::async::CancellationToken& token,
                                platform::async::Deadline deadline) override;
  const std::vector<NavStep>& trail() const override { return trail_; }
  std::uint64_t loaded_chars() const override { return 0; }
  // `budget`, then `max_steps`; never `answered`.
  std::optional<memory_retrieval::navigation::StopReason> stop_reason() const override;
  memory_llm::Usage tool_usage() const override { return usage_; }

  // ---- one call (dispatch.cpp) -------------------------------------------------
  ExecResult dispatch(const memory_llm::ToolCall& call, std::span<const memory_llm::ChatMessage> messages);

  // ---- shared by dispatch and the subagent tool --------------------------------
  // Whether `tools()` offers a tool named `name` now (without copying the
  // offer).
  bool offers(std::string_view name) const;
  // The converted messages and the captured attempt when `call` is the pending
  // call of the last assistant message; else the projection's error, "Missing
  // captured execution" or "Tool call does not match the actual pending
  // issuer".
  tl::expected<Issued, LlmError> issued(const memory_llm::ToolCall& call,
                                        std::span<const memory_llm::ChatMessage> messages) const;
  // A new pending part of `call`, numbered by the shared counter.
  brenvik_message::session_record::ToolPart part(const brenvik_message::attempt_record::AttemptScope& scope,
                                                 const memory_llm::ToolCall& call) const;
  // Records one step: characters in `chars`, loaded bytes in `total_chars`.
  Executed step(const memory_llm::ToolCall& call, std::string text, bool ok);
  // The text of a failed call: three fixed texts, else the display text cut
  // to 600 bytes.
  static std::string failure(const brenvik_tools_core::ToolError& error);

  // ---- the subagent tool (subagent.cpp) ----------------------------------------
  // The child toolbox of the `subagent` call `parent_call`, on `cancel`.
  std::unique_ptr<MemoryTools> child(std::string parent_call, platform::async::CancellationToken cancel) const;
  ExecResult delegate(const memory_llm::ToolCall& call, std::span<const memory_llm::ChatMessage> messages);

  // ---- reads --------------------------------------------------------------------
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& source_identity() const { return source_identity_; }
  const std::vector<memory_llm::ToolSpec>& specs() const { return specs_; }
  const std::optional<std::string>& parent_call() const { return parent_call_; }
  std::uint64_t loaded() const { return loaded_; }
  std::uint64_t delegations() const { return delegations_; }
  const platform::async::CancellationToken& cancel() const { return cancel_; }

 private:
  MemoryTools(AttemptObserver observer, std::filesystem::path folder, std::string source_identity,
              std::vector<memory_llm::ToolSpec> specs, Memory memory,
              std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry,
              std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals,
              std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times,
              platform::async::CancellationToken cancel, std::shared_ptr<std::atomic<std::uint32_t>> order,
              platform::async::RuntimeHandle runtime, std::shared_ptr<bounded::DeadlineTimer> deadlines,
              std::shared_ptr<const void> keep_open);

  // When nothing is offered at all, and when one tool is held back.
  bool closed() const;
  bool withheld(std::string_view name) const;

  // Keeps the attempt's tools open while this toolbox lives (see `create`).
  // First, so that it goes last: the tools close after the handles below on
  // them are released.
  const std::shared_ptr<const void> keep_open_;
  // Constant after construction.
  AttemptObserver observer_;
  const std::filesystem::path folder_;
  const std::string source_identity_;
  const std::vector<memory_llm::ToolSpec> specs_;
  std::optional<std::string> parent_call_;
  const Memory memory_;
  const std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry_;
  const std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals_;
  const std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times_;
  const platform::async::CancellationToken cancel_;
  // Shared with every child; raised with one fetch-add per part.
  const std::shared_ptr<std::atomic<std::uint32_t>> order_;
  platform::async::RuntimeHandle runtime_;
  // The deadlines of every call, shared with each journal and child.
  const std::shared_ptr<bounded::DeadlineTimer> deadlines_;

  // Owned by the thread that drives the object; they only grow.
  std::vector<NavStep> trail_;
  std::uint64_t loaded_ = 0;
  std::uint64_t delegations_ = 0;
  memory_llm::Usage usage_;
};

}  // namespace ostrel_vovi_memory_tools
