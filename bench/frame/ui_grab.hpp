#pragma once
// A component that hands the frame's interface state to the bench the first
// time it renders, placed in one of the frame's slots.
#include <optional>

#include <ostrel_vovi/app/ui.hpp>
#include <platform/reactive/component.hpp>

namespace frame_bench {

struct UiGrabProps {
  std::optional<ostrel_vovi::app::Ui>* out = nullptr;
  bool operator==(const UiGrabProps&) const = default;
};

class UiGrab final : public platform::reactive::Component<UiGrabProps> {
 public:
  explicit UiGrab(platform::reactive::Scope& scope) : scope_(&scope) {}
  platform::reactive::VNode render(const UiGrabProps& p) override {
    if (!*p.out) *p.out = ostrel_vovi::app::ui_of(*scope_);
    return {};
  }

 private:
  platform::reactive::Scope* scope_;
};

}  // namespace frame_bench
