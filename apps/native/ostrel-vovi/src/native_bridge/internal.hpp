#pragma once
// Helpers shared by the native bridge's sources. Interface thread only.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <platform/reactive/reactor.hpp>
#include <platform/reactive/scope.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/native_bridge/native_bridge.hpp"

namespace ostrel_vovi::native_bridge {

// The place of the session `session_id` in the session list.
std::optional<std::size_t> session_index(const app::Ui& ui, const std::string& session_id);
// The session of conversation `number` (0 counts as 1), or null.
std::shared_ptr<native_session::NativeSession> session_at(const app::Ui& ui, std::uint64_t number);

// Runs `work(link)` as a task of the reactor's root scope, so that it
// outlives the component that asked.
template <class Work>
void root_task(const app::Ui& ui, std::string name, Work work) {
  if (ui.reactor == nullptr) return;
  ui.reactor->root().spawn(std::move(name), [work = std::move(work)](platform::reactive::TaskLink& link) mutable {
    work(link);
  });
}

// The text a task's exception stands for.
inline std::string ended_abnormally(std::string_view task, const std::exception_ptr& thrown) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return std::string(task) + " panicked: " + what;
}

}  // namespace ostrel_vovi::native_bridge
