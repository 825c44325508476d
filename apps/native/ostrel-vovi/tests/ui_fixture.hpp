#pragma once
// An interface context of fresh signals for the views' and controllers' tests:
// the given memory connection, access profile and memory route, everything
// else at its start value (chats page, no native conversation, no modal).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/reactive/scope.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::ui_testing {

inline app::Ui fresh_ui(platform::reactive::Scope& scope,
                        std::shared_ptr<const memory_ui::MemoryConnection> memory = nullptr,
                        std::shared_ptr<native_access::AccessProfile> access = nullptr,
                        std::shared_ptr<app::MemoryRoute> memory_route = nullptr) {
  return app::Ui{
      scope.signal(std::move(memory)),
      scope.signal(memory_ui::MemoryUiState{}),
      scope.signal(state::Workspace{}),
      scope.signal(app::Page::kChats),
      scope.signal(std::string()),
      scope.signal(false),
      scope.signal(false),
      scope.signal(std::optional<std::uint64_t>()),
      scope.signal(app::Modal{}),
      scope.signal(std::string()),
      scope.signal(false),
      scope.signal(std::shared_ptr<const native_bridge::NativeConfig>()),
      scope.signal(std::move(access)),
      scope.signal(std::shared_ptr<const std::vector<native_access::Connection>>()),
      scope.signal(std::uint64_t{0}),
      scope.signal(std::shared_ptr<const native_session::View>()),
      scope.signal(std::vector<std::shared_ptr<native_session::NativeSession>>()),
      scope.signal(std::shared_ptr<native_session::NativeSession>()),
      nullptr,
      std::move(memory_route),
      &scope.reactor(),
      nullptr,
  };
}

}  // namespace ostrel_vovi::ui_testing
