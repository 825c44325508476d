// Parsing never crashes, and a parsed URL parses again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel_http/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = ostrel_http::Url::parse(text);
  if (!url) return 0;
  auto again = ostrel_http::Url::parse(url->str());
  if (!again || again->str() != url->str()) std::abort();
  (void)url->join(text);
  return 0;
}
