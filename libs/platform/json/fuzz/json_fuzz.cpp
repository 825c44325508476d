#include <cstddef>
#include <cstdint>
#include <string_view>

#include <platform/json/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::json::parse(text);
  return 0;
}
