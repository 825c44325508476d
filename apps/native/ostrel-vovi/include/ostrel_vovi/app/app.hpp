#pragma once
// The application frame. For now an empty placeholder that Root mounts once
// the profile is open; the frame's pages come with the interface.

#include <platform/reactive/component.hpp>

namespace ostrel_vovi::app {

class App final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;
};

}  // namespace ostrel_vovi::app
