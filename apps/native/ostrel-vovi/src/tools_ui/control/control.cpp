/*
 * Finds out who holds the tool settings of the open conversation, and applies a changed choice of
 * tools to it. An Owner wraps either a memory connection's config, a native session or nothing,
 * and its methods pick the matching source. A change made through apply takes one of two paths: a
 * native session is given the new tools on the runtime while the view waits, and a memory chat has
 * them checked first and selected afterwards. On both paths a failure ends up as a notice.
 */
#include "ostrel_vovi/tools_ui/control.hpp"

#include <exception>
#include <utility>

#include <platform/async/runtime.hpp>
#include <platform/text/utf8.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/tooling.hpp"

namespace ostrel_vovi::tools_ui::control {

namespace {

// For display only: a path that is not valid UTF-8 does not survive the conversion, so the text
// must not be turned back into a path.
std::string folder_text(const std::filesystem::path& path) {
  std::string out;
  platform::text::append_lossy_utf8(out, path.native());
  return out;
}

}  // namespace

Owner Owner::native(std::shared_ptr<native_session::NativeSession> session) {
  Owner owner;
  owner.kind_ = Kind::kNative;
  owner.session_ = std::move(session);
  return owner;
}

// The config may be empty. The kind is still memory then, which is why the methods test both.
Owner Owner::memory(ToolConfig config) {
  Owner owner;
  owner.kind_ = Kind::kMemory;
  owner.config_ = std::move(config);
  return owner;
}

// Only a memory owner with a config has a sourcebook runtime. Null tells callers to leave
// sourcebooks out.
std::shared_ptr<const zizo_diruzuzoro_vadivad::SourcebookRuntime> Owner::sourcebooks() const {
  if (kind_ != Kind::kMemory || !config_) return nullptr;
  return config_->sourcebooks();
}

// Having no config counts as having no servers, not as a failure, so an error from here means that
// a real lookup went wrong.
tl::expected<std::vector<McpConnection>, std::string> Owner::connections() const {
  if (kind_ == Kind::kNative && session_ && session_->tool_config()) return session_->tool_config()->connections();
  if (kind_ == Kind::kMemory && config_) return config_->connections();
  return std::vector<McpConnection>();
}

tl::expected<ServerListing, std::string> Owner::listing() const {
  if (kind_ == Kind::kNative && session_ && session_->tool_config()) return session_->tool_config()->listing();
  if (kind_ == Kind::kMemory && config_) return config_->listing();
  return ServerListing{};
}

// Unlike the two lookups above, adding with nowhere to store the server is an error. A native
// owner goes through its session here, not through the session's config.
tl::expected<McpConnection, std::string> Owner::add(std::string_view name, std::string_view address,
                                                    const std::vector<std::string>& arguments) const {
  if (kind_ == Kind::kNative && session_) return native_session::tooling::add_mcp(*session_, name, address, arguments);
  if (kind_ == Kind::kMemory && config_) return config_->add(name, address, arguments);
  return tl::unexpected(std::string(kNoConfigText));
}

// An empty result means there is no conversation to describe; a Selection without a folder means
// there is one, but with no working folder. The tools are copied, so callers may change them
// freely.
std::optional<Selection> selection(const app::Ui& ui) {
  if (ui.memory.get()) {
    auto execution = memory_ui::selection::selected_execution(ui);
    if (!execution) return std::nullopt;
    return Selection{execution->tools, execution->folder};
  }
  return ui.session_view.with([](const std::shared_ptr<const native_session::View>& view) -> std::optional<Selection> {
    if (!view) return std::nullopt;
    Selection out{view->tools, std::nullopt};
    if (view->folder) out.folder = folder_text(*view->folder);
    return out;
  });
}

// Memory is asked first and wins if a session is set as well. apply below decides in the same
// order.
Owner owner(const app::Ui& ui) {
  if (const auto connection = ui.memory.get()) return Owner::memory(connection->tool_config);
  if (auto session = ui.session.get()) return Owner::native(std::move(session));
  return Owner::none();
}

// folder_check is the flag that set_busy raises, so a memory tool change under way locks the
// controls just as a running reply does.
bool locked(const app::Ui& ui) {
  if (ui.memory.get() && ui.memory_state.with([](const memory_ui::MemoryUiState& s) { return s.folder_check; })) return true;
  return ui.busy.get();
}

// Without a config a choice passes as long as it names no server and no sourcebook. Turning on
// reads alone passes; one id in mcp gives kNoConfigText.
tl::expected<void, std::string> check_memory(const ToolConfig& config, const ToolPreferences& tools) {
  if (config) return config->validate(tools);
  if (!tools.mcp.empty() || !tools.sourcebooks.empty()) return tl::unexpected(std::string(kNoConfigText));
  return {};
}

}  // namespace ostrel_vovi::tools_ui::control

namespace ostrel_vovi::tools_ui {

namespace {

using platform::reactive::TaskLink;

void set_busy(const app::Ui& ui, bool busy) {
  ui.memory_state.update([busy](memory_ui::MemoryUiState& s) { s.folder_check = busy; });
}

void apply_native(const app::Ui& ui, control::ToolPreferences tools, platform::reactive::Signal<bool> pending,
                  platform::reactive::Scope& scope) {
  std::shared_ptr<native_session::NativeSession> session = ui.session.peek();
  if (!session || ui.reactor == nullptr) return;
  pending.set(true);
  // The worker is the runtime's: closing the view drops only the waiter.
  auto worker = ui.reactor->runtime().spawn(
      "tool selection", [session = std::move(session), tools = std::move(tools)](
                            const platform::async::CancellationToken& token) mutable -> tl::expected<void, std::string> {
        auto done = native_session::tooling::set_tools(*session, std::move(tools), token);
        // Only a failure is reworded after a cancel. If the tools were set before the cancel was
        // noticed, the success stands.
        if (token.is_cancelled() && !done) return tl::unexpected(std::string(control::kInterruptedText));
        return done;
      });
  scope.spawn("tool selection wait", [worker = std::move(worker), ui, pending](TaskLink& link) mutable {
    auto outcome = worker.join(link.token());
    // The view is gone, so there is nobody to tell and its signals are left alone.
    if (link.token().is_cancelled()) return;
    std::optional<std::string> failure;
    // There are two layers of result: no outer value means the worker never finished, while an
    // inner error is the session's own reason.
    if (!outcome) failure = std::string(control::kInterruptedText);
    else if (!*outcome) failure = std::move(outcome->error());
    link.post([ui, pending, failure = std::move(failure)] {
      pending.set(false);
      if (failure) ui.notice.set(*failure);
    });
  });
}

// The address and the generation are taken now and handed to select_tools later, so the change is
// tied to the conversation it was made in and not to one opened during the check.
void apply_memory(const app::Ui& ui, control::ToolPreferences tools) {
  auto address = memory_ui::selection::selection_address(ui);
  if (!address || !memory_ui::ready(ui) || ui.reactor == nullptr) return;
  const std::uint64_t generation = ui.generation.peek();
  const control::Owner owner = control::owner(ui);
  set_busy(ui, true);
  // The root scope's task outlives the control that started it.
  platform::async::RuntimeHandle runtime = ui.reactor->runtime();
  ui.reactor->root().spawn("memory tool selection", [ui, owner, runtime, address = std::move(*address), generation,
                                                     tools = std::move(tools)](TaskLink& link) mutable {
    auto check = runtime.spawn_blocking("memory tool check", [owner, tools]() -> tl::expected<void, std::string> {
      // The owner was read separately from the address. If it is no longer a memory owner, there
      // is no config to check.
      if (owner.kind() != control::Owner::Kind::kMemory) return {};
      return control::check_memory(owner.memory_config(), tools);
    });
    auto checked = check.get(link.token());
    std::optional<std::string> failure;
    if (!checked) failure = std::string(control::kInterruptedText);
    else if (!*checked) failure = std::move(checked->error());
    link.post([ui, address = std::move(address), generation, tools = std::move(tools),
               failure = std::move(failure)]() mutable {
      // Cleared before the outcome is looked at, so that a failed check does not leave the
      // controls locked.
      set_busy(ui, false);
      if (failure) {
        ui.notice.set(*failure);
        return;
      }
      // A returned text is the reason for a refusal; an empty result means the tools were
      // selected.
      if (auto refused = memory_ui::selection::select_tools(ui, address, generation, std::move(tools))) {
        ui.notice.set(*refused);
      }
    });
  });
}

}  // namespace

// pending serves the native path only, since the memory path shows its progress through
// folder_check.
void apply(const app::Ui& ui, control::ToolPreferences tools, platform::reactive::Signal<bool> pending,
           platform::reactive::Scope& scope) {
  if (ui.memory.peek()) {
    apply_memory(ui, std::move(tools));
    return;
  }
  apply_native(ui, std::move(tools), std::move(pending), scope);
}

}  // namespace ostrel_vovi::tools_ui
