#pragma once
// `LoopContext`: what a caller lends to one turn (history, model, tools,
// cancellation, the update channel and the optional services of the tool
// executor and of observational memory), and `PermissionChecker`, the host's
// answer to "may this tool call proceed".
//
// The context is built by the caller for one run and used by the turn's own
// task only; `send_update` may be called from any thread that holds it.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>
#include <brenvik_message/inference.hpp>
#include <brenvik_protocol/approval.hpp>
#include <brenvik_tools_core/context.hpp>
#include <brenvik_tools_core/error.hpp>
#include <brenvik_tools_core/prepared.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/mpsc.hpp>
#include <platform/async/runtime.hpp>

#include "brenvik_agent_loop/context/update.hpp"
#include "brenvik_agent_loop/image_input_adapter.hpp"

namespace brenvik_tools::registry {
class ToolRegistry;
}
namespace brenvik_provider {
class LanguageModel;
}
namespace brenvik_observational_memory {
class MemoryState;
class TokenStateMachine;
}  // namespace brenvik_observational_memory

namespace brenvik_agent_loop::context {

using brenvik_message::conversation::Message;
using brenvik_protocol::approval::PermissionCheckRequest;
using PermissionTimeout = std::optional<std::chrono::milliseconds>;

// What the executor tells the checker about a call, beside the request. The
// borrowed members live as long as the check.
struct PermissionContext {
  const brenvik_tools_core::prepared::FileReviewSource* full_review = nullptr;  // of a prepared call
  std::span<const Message> messages;
  platform::json::Value model_arguments;  // as the model gave them, before any path rewriting
  const brenvik_tools_core::prepared::FileMutationReview* review = nullptr;  // of a prepared call
  brenvik_message::inference::ToolDefinition definition;
  bool source_owned = false;  // an attached tool source owns the tool
};

// The host's permission authority. Calls block the calling thread until the
// host answers; `token` is the turn's: an implementation that waits for the
// user stops waiting when it fires, and `check_permission_outcome` then
// answers `Cancelled` whatever the check said. May be called from several
// threads at once.
//
// Implementors define `check_permission` and `is_sandbox_running`; the
// defaults pass the request and time-out through unchanged.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;

  virtual bool check_permission(std::string_view session_id, const PermissionCheckRequest& request,
                                PermissionTimeout timeout, const platform::async::CancellationToken& token) = 0;
  // Default: ignores the context, answers `check_permission`.
  virtual bool check_permission_with_context(std::string_view session_id, const PermissionCheckRequest& request,
                                             PermissionTimeout timeout, const PermissionContext& context,
                                             const platform::async::CancellationToken& token);
  // Default: `check_permission_with_context` when a context is given, else
  // `check_permission`; `Cancelled` when the token fired meanwhile, never
  // another error.
  virtual tl::expected<bool, brenvik_tools_core::ToolError> check_permission_outcome(
      std::string_view session_id, const PermissionCheckRequest& request, PermissionTimeout timeout,
      const PermissionContext* context, const platform::async::CancellationToken& token);
  // Whether the call may be prepared (its change worked out for review)
  // before permission is asked. Default: true.
  virtual bool allows_preparation(const PermissionCheckRequest& request,
                                  const platform::async::CancellationToken& token);
  virtual bool is_sandbox_running() const = 0;
};

// Gives the system prompt of a turn; a blocking call that stops when `token`
// fires.
class SystemPromptSource {
 public:
  virtual ~SystemPromptSource() = default;
  virtual std::optional<std::string> system_prompt(const platform::async::CancellationToken& token) = 0;
};

// The generation settings of a turn.
struct ModelSettings {
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
};

// Handed unchanged to every tool call's context by the executor.
struct ExecutorHandles {
  std::shared_ptr<brenvik_util::file_time::FileTimeState> file_time_state;
  std::shared_ptr<brenvik_snapshot::SnapshotStore> snapshot_store;
  std::shared_ptr<brenvik_sandbox::SandboxRuntime> sandbox;
  std::optional<platform::async::mpsc::UnboundedSender<brenvik_tools_core::context::ToolEvent>> events;
  brenvik_tools_core::ToolContext::PassThrough pass_through;
};

// Four counts a caller hands every turn, kept in the order given (the desktop
// session gives 100, 100000, 10, 5). The turn carries them for its caller;
// none of its steps consults them.
using LoopLimits = std::array<std::uint64_t, 4>;

struct LoopContext {
  // The definitions offered to the model; the turn replaces them each iteration.
  std::vector<brenvik_message::inference::ToolDefinition> tools;
  std::string session_id;
  std::vector<image_input_adapter::ImageInput> images;  // attached to the prompt
  std::optional<std::filesystem::path> project_dir;     // observational-memory files
  std::filesystem::path working_directory;              // the project root of tool calls
  std::vector<Message>* messages = nullptr;             // borrowed history, appended to in place
  std::shared_ptr<const brenvik_provider::LanguageModel> provider;
  std::shared_ptr<brenvik_tools::registry::ToolRegistry> tool_registry;
  platform::async::CancellationToken cancel;
  ModelSettings model_settings;
  LoopLimits limits{};
  // Mutable: sending changes nothing the context promises.
  mutable std::optional<platform::async::mpsc::UnboundedSender<LoopUpdate>> updates;
  std::shared_ptr<PermissionChecker> permission_checker;
  std::optional<std::string> system_prompt;  // used when there is no source
  std::shared_ptr<SystemPromptSource> system_prompt_source;
  brenvik_observational_memory::MemoryState* memory_state = nullptr;               // borrowed, optional
  brenvik_observational_memory::TokenStateMachine* token_state_machine = nullptr;  // borrowed, optional
  std::uint64_t persisted_message_count = 0;
  bool observational_memory_enabled = false;
  ExecutorHandles executor;
  // Runs the turn's tool calls, catalog refreshes and status reads as tasks;
  // without it they run on the turn's own thread (and a registry with
  // attached sources cannot be refreshed). Its clock times the turn's waits.
  std::optional<platform::async::RuntimeHandle> runtime;

  // Queues the update without waiting; dropped silently when nobody listens.
  void send_update(LoopUpdate update) const;
};

}  // namespace brenvik_agent_loop::context

namespace brenvik_agent_loop {
using context::LoopContext;
using context::PermissionChecker;
}  // namespace brenvik_agent_loop
