// The observation log parser on arbitrary bytes: it never fails, and every
// note it makes encodes as JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <platform/json/codec.hpp>

#include "brenvik_observational_memory/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const brenvik_observational_memory::ObservationParser parser(0.8f);
  for (const auto& group : parser.parse(text)) {
    for (const auto& note : group.observations) (void)platform::json::write_text(note);
  }
  return 0;
}
