#pragma once
// The tools and connections dialog. For now it renders nothing; the frame places it already.

#include <platform/reactive/component.hpp>

namespace ostrel_vovi::tools_ui {

class ToolsDialog final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps&) override { return {}; }
};

}  // namespace ostrel_vovi::tools_ui
