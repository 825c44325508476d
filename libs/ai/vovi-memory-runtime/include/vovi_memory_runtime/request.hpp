#pragma once
// Starting one memory turn: the user's text is captured as a session record
// with its answer attempt, the caller hears of the captured turn before any
// model is called, and the attempt runner answers it on a blocking-pool
// thread. Any thread but the interface's; the call itself never blocks.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <brenvik_message/attempt_record.hpp>
#include <memory_service/memory.hpp>
#include <memory_service/memory/attempt_observer.hpp>
#include <memory_service/memory/attempt_tools.hpp>
#include <memory_service/memory/attempts.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/future.hpp>
#include <platform/async/oneshot.hpp>
#include <tl/expected.hpp>

#include "vovi_memory_runtime/capture.hpp"
#include "vovi_memory_runtime/commands.hpp"

namespace vovi_memory_runtime {
class MemoryRuntime;
}

namespace vovi_memory_runtime::request {

inline constexpr std::string_view kOtherMemory = "Conversation belongs to another memory";
inline constexpr std::string_view kRestoreFirst = "Restore this conversation before sending";
inline constexpr std::string_view kMissingCaptured = "Missing captured execution";

// What the caller learns once the turn is captured: the chat as it was just
// before the user's message, and the id of the attempt answering it.
struct PreparedText {
  commands::ChatView chat;
  std::string attempt_id;
};

// Makes the owner of an attempt's tools: called with the loaded memory and
// the captured attempt, it gives the one-shot factory the attempt runner
// calls with the attempt's observer and stop token.
using ToolHostFn = std::function<memory_service::memory::Memory::ToolOwnerFactory(
    memory_service::memory::Memory, brenvik_message::attempt_record::CapturedAttempt)>;

struct StartedTurn {
  // Cancelling it stops the turn.
  platform::async::CancellationToken token;
  // The finished attempt's view, or a user-facing text.
  platform::async::JoinHandle<tl::expected<memory_service::memory::attempts::AttemptView, std::string>> task;
  // Answered once, before any model call.
  platform::async::oneshot::Receiver<tl::expected<PreparedText, std::string>> prepared;
};

// Starts the turn as a task on the runtime's runtime. Without `chat` a new
// live conversation is started first. Tools are offered only through
// `tool_host`, and only when the execution switches some family on.
StartedTurn start_text_with_tools(std::shared_ptr<MemoryRuntime> runtime, std::string memory_id,
                                  std::optional<commands::ChatRef> chat, std::string text,
                                  capture::MemoryExecution execution, ToolHostFn tool_host = {});

}  // namespace vovi_memory_runtime::request
