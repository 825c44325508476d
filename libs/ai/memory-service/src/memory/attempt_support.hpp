#pragma once
// Helpers the attempt sources share.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <platform/log/log.hpp>

#include "memory_service/error.hpp"

namespace memory_service::memory::attempt_support {

// Runs one piece of an attempt's ledger work. An exception escaping it (the
// work did not end) is logged with `failure` and gives none; the caller turns
// that into its own hand-off error.
template <class F>
auto handed_off(std::string_view failure, F&& work) -> std::optional<std::remove_cvref_t<decltype(work())>> {
  static const platform::log::Logger log{"memory_service::memory::attempts"};
  try {
    return work();
  } catch (const std::exception& e) {
    log.error(std::string(failure) + ": " + e.what());
  } catch (...) {
    log.error(std::string(failure) + ": unknown exception");
  }
  return std::nullopt;
}

// `handed_off` with the hand-off failure as an internal error.
template <class F>
auto handed_off_or(std::string_view failure, F&& work) -> std::remove_cvref_t<decltype(work())> {
  auto done = handed_off(failure, std::forward<F>(work));
  if (!done) return error::fail(error::ServiceError::internal(std::string(failure)));
  return std::move(*done);
}

}  // namespace memory_service::memory::attempt_support
