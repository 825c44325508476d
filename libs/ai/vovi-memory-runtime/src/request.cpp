// One memory turn as a task: the chat resolved (or started), projected and
// the user's text captured; the preparation published; then the attempt
// runner answers on one blocking-pool thread.
#include "vovi_memory_runtime/request.hpp"

#include <memory_domain/state.hpp>
#include <memory_service/memory/attempt_observer.hpp>
#include <memory_service/memory/attempt_tools.hpp>

#include "blocking.hpp"
#include "vovi_memory_runtime/runtime.hpp"

namespace vovi_memory_runtime::request {
namespace {

namespace ar = brenvik_message::attempt_record;
namespace sr = brenvik_message::session_record;
using memory_service::error::ServiceError;
using memory_service::memory::attempt_observer::AttemptObserver;
using memory_service::memory::attempt_tools::AttemptToolOwner;
using TurnResult = tl::expected<AttemptView, std::string>;
using OwnerResult = memory_service::error::Result<AttemptToolOwner>;

// The factory the attempt runner calls once with the attempt's observer: it
// loads the attempt's memory and asks the tool host for the tools' owner.
Memory::ToolOwnerFactory tool_owner_factory(std::shared_ptr<MemoryRuntime> runtime, ToolHostFn host) {
  // The first call moves `runtime` and `host` on into the pool job, so the returned callable is
  // good for one call; a second would find a null `runtime`.
  return [runtime = std::move(runtime), host = std::move(host)](AttemptObserver observer,
                                                                CancellationToken cancel) mutable {
    auto pool = runtime->runtime();
    return pool.spawn_blocking("memory tool owner", [runtime = std::move(runtime), host = std::move(host),
                                                     observer = std::move(observer),
                                                     cancel = std::move(cancel)]() mutable -> OwnerResult {
      // An attempt with nothing captured is refused first, since its scope is what names the
      // memory to load.
      auto captured = observer.captured_attempt();
      if (!captured) return memory_service::error::fail(ServiceError::bad_request(std::string(kMissingCaptured)));
      // The load gets the none token; `cancel` goes to the host's maker alone.
      auto memory = runtime->get(captured->scope.memory_id, CancellationToken::none());
      // The shared reference is dropped before the result is looked at, so on either path this job
      // no longer keeps the runtime alive while it waits for the tool owner below.
      runtime.reset();
      if (!memory) return memory_service::error::fail(ServiceError::bad_request(std::move(memory.error())));
      auto make = host(std::move(*memory), std::move(*captured));
      auto future = make(std::move(observer), std::move(cancel));
      // Clearing the maker releases whatever it captured before this thread blocks on the future.
      make = {};
      auto owner = future.get(CancellationToken::none());
      // Two layers of failure: a task that gave no result becomes an internal error here, while an
      // error the owner itself reports passes through the return below unchanged.
      if (!owner) return memory_service::error::fail(ServiceError::internal("Tool owner task failed"));
      return std::move(*owner);
    });
  };
}

// Runs the captured attempt once the chat is still open.
TurnResult run_owned(const std::shared_ptr<MemoryRuntime>& runtime, ar::CapturedAttempt captured,
                     sr::MessageWithParts record, CancellationToken token,
                     std::optional<Memory::ToolOwnerFactory> factory, const CancellationToken& wait) {
  // A memory set aside at opening is refused by `get` with the reason it did not load.
  auto memory = runtime->get(captured.scope.memory_id, wait);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // The chat may have gone or been archived since its text was captured: one
  // look at its conversation, not a projection of the whole chat.
  const std::optional<std::string_view> refused =
      memory->state().read([&](const memory_domain::state::MemoryState& s) -> std::optional<std::string_view> {
        const auto* conversation = s.conversation(captured.scope.conversation_id);
        if (conversation == nullptr) return commands::kConversationNotFound;
        if (conversation->archived) return kRestoreFirst;
        return std::nullopt;
      });
  if (refused) return tl::unexpected(std::string(*refused));
  // The job never reads `keep`; it holds a reference so that the runtime lives as long as the
  // attempt runs. `wait` governs the waiting for this job, while `token` is the one handed to the
  // attempt itself.
  return detail::on_pool(
      runtime->runtime(), "Memory request task failed", wait,
      [keep = runtime, memory = std::move(*memory), captured = std::move(captured), record = std::move(record),
       token = std::move(token), factory = std::move(factory)]() mutable -> TurnResult {
        Memory::ToolOwnerFactory tools;
        if (factory) tools = std::move(*factory);
        return detail::texted(memory.run_attempt_with_owned_tools(std::move(captured), std::move(record),
                                                                  std::move(token), {}, std::move(tools)));
      });
}

}  // namespace

// Returns at once; the work runs in the spawned task. The task and the returned turn hold copies
// of one token. A failure before the preparation is published reaches both the receiver and the
// task's result; a failure in `run_owned` comes later, so it shows only in the task's result.
StartedTurn start_text_with_tools(std::shared_ptr<MemoryRuntime> runtime, std::string memory_id,
                                  std::optional<commands::ChatRef> chat, std::string text,
                                  capture::MemoryExecution execution, ToolHostFn tool_host) {
  CancellationToken token;
  auto [sender, receiver] = platform::async::oneshot::channel<tl::expected<PreparedText, std::string>>();
  // The handle is taken out first because the capture list below moves `runtime` away.
  auto pool = runtime->runtime();
  auto task = pool.spawn(
      "memory turn",
      [runtime = std::move(runtime), memory_id = std::move(memory_id), chat = std::move(chat), text = std::move(text),
       execution = std::move(execution), tool_host = std::move(tool_host), token, sender = std::move(sender)](
          const CancellationToken& wait) mutable -> TurnResult {
        // The channel gets a copy of the message and only then is the message moved into the
        // result; the other order would send an emptied text.
        auto early = [&](std::string message) -> TurnResult {
          (void)sender.send(tl::unexpected(message));
          return tl::unexpected(std::move(message));
        };
        // The held binding is copied out of the state, so the chooser, which may wait, runs
        // outside the read. Its choice must be stored before `capture_text` is called on the same
        // `execution`.
        if (execution.choose_binding) {
          auto memory = runtime->get(memory_id, wait);
          if (!memory) return early(std::move(memory.error()));
          const auto held = memory->state().read(
              [](const memory_domain::state::MemoryState& state) { return state.memory_binding; });
          auto chosen = execution.choose_binding(held, wait);
          if (!chosen) return early(std::move(chosen.error()));
          execution.binding = std::move(*chosen);
        }
        commands::ChatRef ref;
        if (chat) {
          // A chat must belong to the memory asked for: with `memory_id` "a", a chat whose
          // `memory_id` is "b" is refused before anything is projected or captured.
          if (chat->memory_id != memory_id) return early(std::string(kOtherMemory));
          ref = std::move(*chat);
        } else {
          auto created = runtime->create_chat(memory_id, wait);
          if (!created) return early(std::move(created.error()));
          ref = std::move(*created);
        }
        auto view = runtime->chat(ref, wait);
        if (!view) return early(std::move(view.error()));
        auto captured = execution.capture_text(*view, text);
        if (!captured) return early(std::move(captured.error()));
        // These names refer into `captured`, and both parts are moved into `run_owned` at the end,
        // so the attempt's id and its tool settings have to be read before that.
        auto& [attempt, record] = *captured;
        (void)sender.send(PreparedText{std::move(*view), attempt.attempt.id});

        std::optional<Memory::ToolOwnerFactory> factory;
        // Tools need both a host and settings that enable them, judged with whether the attempt
        // has a folder. Otherwise `factory` stays empty and the runner gets a default-constructed
        // one.
        const bool tools_on = attempt.attempt.tools.enabled(attempt.attempt.folder.has_value());
        if (tool_host && tools_on) factory = tool_owner_factory(runtime, std::move(tool_host));
        // The task lets go of its own copy of the host here, so that while the attempt runs only
        // the factory, if there is one, holds it.
        tool_host = {};
        return run_owned(runtime, std::move(attempt), std::move(record), token, std::move(factory), wait);
      });
  return StartedTurn{std::move(token), std::move(task), std::move(receiver)};
}

}  // namespace vovi_memory_runtime::request
