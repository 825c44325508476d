#pragma once
// The settings page. For now it renders nothing; the frame places it already.

#include <platform/reactive/component.hpp>

namespace ostrel_vovi::settings {

class SettingsView final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps&) override { return {}; }
};

}  // namespace ostrel_vovi::settings
