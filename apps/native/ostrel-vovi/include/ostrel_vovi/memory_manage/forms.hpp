#pragma once
// The dialog forms of the memory menu, each acting on one memory: rename it,
// forget it on every device, or absorb it into another memory (its chats are
// replayed there; it is forgotten once that is done).
//
// Each form checks its input and hands the work to the memory runtime in a
// task of the root scope, so a call once begun runs to its end even when the
// dialog is closed meanwhile; the form's own signals are written back only
// while it lives. On success the dialog is dismissed (when still open), the
// memory views are refreshed and one account sync pass starts; a failure
// shows the runtime's text in `notice` and leaves the dialog open.
//
// Every memory name enters the page as a text node.
//
// Interface thread only.

#include <string>

#include <platform/reactive/component.hpp>
#include <platform/reactive/signal.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::memory_manage {

inline constexpr std::string_view kMemoryForgotten = "Memory forgotten";

struct RenameMemoryFormProps {
  std::string memory_id;
  bool operator==(const RenameMemoryFormProps&) const = default;
};
struct ForgetMemoryFormProps {
  std::string memory_id;
  bool operator==(const ForgetMemoryFormProps&) const = default;
};
struct AbsorbMemoryFormProps {
  std::string memory_id;
  bool operator==(const AbsorbMemoryFormProps&) const = default;
};

class RenameMemoryForm final : public platform::reactive::Component<RenameMemoryFormProps> {
 public:
  explicit RenameMemoryForm(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const RenameMemoryFormProps& props) override;

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Signal<std::string> new_name_;
  platform::reactive::Signal<bool> working_;
  bool started_ = false;
};

class ForgetMemoryForm final : public platform::reactive::Component<ForgetMemoryFormProps> {
 public:
  explicit ForgetMemoryForm(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const ForgetMemoryFormProps& props) override;

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Signal<bool> working_;
};

class AbsorbMemoryForm final : public platform::reactive::Component<AbsorbMemoryFormProps> {
 public:
  explicit AbsorbMemoryForm(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const AbsorbMemoryFormProps& props) override;

 private:
  platform::reactive::Scope* scope_;
  // The receiving memory's id; empty when there is no other memory.
  platform::reactive::Signal<std::string> into_;
  platform::reactive::Signal<bool> working_;
  bool started_ = false;
};

}  // namespace ostrel_vovi::memory_manage
