// Any bytes read as a system crash note: a note or one of the three errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ostrel_crash_reports/ips.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto crash = ostrel_crash_reports::ips::parse("fuzz.ips", text);
  if (crash) {
    if (crash->frames.size() > 16) __builtin_trap();
    (void)crash->headline();
  }
  return 0;
}
