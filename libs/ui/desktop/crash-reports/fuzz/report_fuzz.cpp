// Any bytes read as a crash report: a report or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ostrel_crash_reports/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = ostrel_crash_reports::report::from_json(text);
  if (read) {
    // A report that was read writes and reads back to the same report.
    auto again = ostrel_crash_reports::report::from_json(ostrel_crash_reports::report::to_pretty_json(*read));
    if (!again || !(*again == *read)) __builtin_trap();
  }
  return 0;
}
