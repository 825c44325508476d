#pragma once
// The native bridge: how the interface context (`app::Ui`) drives native
// conversations. The interface renders its own workspace; each session's
// published view is projected into it (`project`), and a conversation is
// addressed by its number, its 1-based place in the session list (0 counts
// as 1). `NativeBridge` is the invisible component that loads the stored
// conversations when it mounts and follows the open one's view; the other
// operations are what `route()` forwards the interface's calls to.
//
// Everything here runs on the interface thread and returns at once: slow
// work runs as tasks of the reactor's root scope (or the component's), which
// post their results back; late results are dropped when the user has moved
// on (the switch counter `generation`, the active session's identity, the
// open dialog).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/native_session/navigation_repository.hpp"

namespace brenvik_provider {
class LanguageModel;
}

namespace ostrel_vovi::native_bridge {

// Lets the bridge run without an access profile: sessions under `root`,
// bound to (`provider`, `connection`), answered by `model`.
class NativeConfig {
 public:
  std::filesystem::path root;
  std::string provider;
  std::string connection;
  // (choice shown and stored, model id used), in order.
  std::vector<std::pair<std::string, std::string>> models;
  std::shared_ptr<const brenvik_provider::LanguageModel> model;
};

using Choices = std::vector<std::pair<std::string, std::string>>;

// Copies `view` into the interface: the native view when it is the active
// session's, and its conversation record in the workspace.
void project(const app::Ui& ui, const native_session::View& view);
// The model choices of a saved connection (or of the configuration).
Choices models_for(const app::Ui& ui, std::string_view connection_id);
// The model choices of the active session's connection.
Choices model_choices(const app::Ui& ui);

void send(const app::Ui& ui);
void open(const app::Ui& ui, std::uint64_t number);
void new_chat(const app::Ui& ui);
// A new session on the saved connection `connection_id`, opened when made.
void begin(const app::Ui& ui, std::string connection_id);
void stop(const app::Ui& ui);
void folder(const app::Ui& ui, std::uint64_t number, std::optional<std::string> text);
void manage(const app::Ui& ui, std::uint64_t number, native_session::navigation_repository::ConversationAction action);

// The texts of a history load that skipped conversations it could not open.
inline constexpr std::string_view kHistoryFailure = "Could not open native history: ";
inline constexpr std::string_view kSkippedConversation = "Could not open saved conversation ";
inline constexpr std::string_view kStoppedNotice = "Stopped. Partial response saved on this device.";

class NativeBridge final : public platform::reactive::Component<> {
 public:
  explicit NativeBridge(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The interface's native route over these operations.
std::shared_ptr<app::NativeRoute> route();

}  // namespace ostrel_vovi::native_bridge
