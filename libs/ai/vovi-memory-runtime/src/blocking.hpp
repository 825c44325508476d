#pragma once
// One job on the blocking pool, waited for: its Result, or `failed` when the
// job did not complete (it threw, was refused, or the wait was cancelled).

#include <string>
#include <string_view>
#include <utility>

#include <memory_service/error.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <tl/expected.hpp>

namespace vovi_memory_runtime::detail {

template <class F>
auto on_pool(const platform::async::RuntimeHandle& runtime, std::string_view failed,
             const platform::async::CancellationToken& token, F fn) -> std::invoke_result_t<F&> {
  platform::async::RuntimeHandle pool = runtime;
  auto job = pool.spawn_blocking(std::string(failed), std::move(fn));
  auto got = job.get(token);
  if (!got) return tl::unexpected(std::string(failed));
  return std::move(*got);
}

// A service result with its error as the display text.
template <class T>
tl::expected<T, std::string> texted(memory_service::error::Result<T> result) {
  if (!result) return tl::unexpected(result.error().message());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace vovi_memory_runtime::detail
