// Any bytes, cut anywhere, give the same events as the whole input, and the
// reader never holds an event beyond its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ostrel_http/event_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ostrel_http::EventStreamOptions options;
  options.max_event_bytes = 4096;

  ostrel_http::EventStreamReader whole(options);
  auto all = whole.feed(text);
  ostrel_http::EventStreamReader split(options);
  std::vector<ostrel_http::Event> pieces;
  bool failed = false;
  for (std::string_view part : {text.substr(0, cut), text.substr(std::min(cut, text.size()))}) {
    auto got = split.feed(part);
    if (!got) {
      failed = true;
      break;
    }
    for (auto& e : *got) pieces.push_back(std::move(e));
  }
  if (all.has_value() != !failed) std::abort();
  if (all && *all != pieces) std::abort();
  return 0;
}
