#pragma once
// Who owns the open conversation's tool selection, what it is, whether it may
// change now, the owner's saved MCP servers, and `apply`, the one way any view
// changes the selection:
//   - the memory route whenever the memory connection is present (its tool
//     configuration may be absent);
//   - else the native session of the open native conversation;
//   - else nobody.
//
// `selection`, `owner`, `locked` and `apply` run on the interface thread and
// read the context's signals (tracked). `Owner::connections` and `Owner::add`
// block: call them from a runtime task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/attempt_record.hpp>
#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/reactive/scope.hpp>
#include <platform/reactive/signal.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace zizo_diruzuzoro_vadivad {
class SourcebookRuntime;
}

namespace ostrel_vovi::tools_ui::control {

using brenvik_message::attempt_record::ToolPreferences;
using ostrel_vovi_native_resources::native_tool_config::McpConnection;
using ostrel_vovi_native_resources::native_tool_config::ServerListing;
using ToolConfig = std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig>;

inline constexpr std::string_view kNoConfigText = "Native tool configuration is unavailable";
inline constexpr std::string_view kInterruptedText = "Tool selection was interrupted";

// The selection and the conversation's working folder.
struct Selection {
  ToolPreferences tools;
  std::optional<std::string> folder;
  bool operator==(const Selection&) const = default;
};

class Owner {
 public:
  enum class Kind : std::uint8_t { kNative, kMemory, kNone };

  static Owner native(std::shared_ptr<native_session::NativeSession> session);
  static Owner memory(ToolConfig config);
  static Owner none() { return Owner(); }

  Kind kind() const { return kind_; }
  const std::shared_ptr<native_session::NativeSession>& session() const { return session_; }
  // The memory connection's configuration (none for the other cases).
  const ToolConfig& memory_config() const { return config_; }
  // The SourceBooks runtime when the owner is the memory connection with a
  // configuration that carries one; else none.
  std::shared_ptr<const zizo_diruzuzoro_vadivad::SourcebookRuntime> sourcebooks() const;

  // The saved MCP servers by name; empty for no owner or no configuration.
  tl::expected<std::vector<McpConnection>, std::string> connections() const;
  // The same with the ids of the saved servers that could not be read.
  tl::expected<ServerListing, std::string> listing() const;
  // Saves one MCP server (name and address untrimmed).
  tl::expected<McpConnection, std::string> add(std::string_view name, std::string_view address,
                                               const std::vector<std::string>& arguments) const;

  bool operator==(const Owner&) const = default;

 private:
  Kind kind_ = Kind::kNone;
  std::shared_ptr<native_session::NativeSession> session_;
  ToolConfig config_;
};

std::optional<Selection> selection(const app::Ui& ui);
Owner owner(const app::Ui& ui);
bool locked(const app::Ui& ui);

// The memory owner's check of a selection: its configuration's, or, without
// one, only empty MCP and SourceBooks lists. Blocking.
tl::expected<void, std::string> check_memory(const ToolConfig& config, const ToolPreferences& tools);

}  // namespace ostrel_vovi::tools_ui::control

namespace ostrel_vovi::tools_ui {

// Changes the open conversation's selection to `tools` and returns at once;
// failures reach the context's notice. On the native route `pending` is true
// while the change runs and the waiter belongs to `scope` (the caller's); on
// the memory route the controller's busy flag stands in and the check runs
// in the root scope.
void apply(const app::Ui& ui, control::ToolPreferences tools, platform::reactive::Signal<bool> pending,
           platform::reactive::Scope& scope);

}  // namespace ostrel_vovi::tools_ui
