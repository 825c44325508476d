#pragma once
// The interface's handle on crash reporting, made by the crash-reporting host
// at start-up and given to the interface as a root context. Its callbacks are
// for the interface thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel_vovi_diagnostics {

struct Diagnostics {
  // The crash reports' folder, in display form.
  std::string crash_folder;
  // The message of the report written at this start about an unclean end of
  // the previous run; none when the previous run ended cleanly.
  std::optional<std::string> notice;
  // Logs an interface error and records it as a "js_error" report.
  std::function<void(std::string_view surface, std::string_view message, std::string_view stack)> record_ui_error;
  // The number of stored crash reports; 0 on any failure.
  std::function<std::size_t()> crash_count;
  // Saves a support bundle (blocking: call it off the interface thread); the
  // bundle's path in display form, or the error text.
  std::function<tl::expected<std::string, std::string>()> save_support_bundle;
};

}  // namespace ostrel_vovi_diagnostics
