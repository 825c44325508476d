// Feeds arbitrary bytes through the line splitter and the stream decoder, in
// plain and strict mode, then ends the stream: nothing may crash, and no input
// may make the decoder hold memory out of proportion to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brenvik_provider/chat_completion_wire.hpp"
#include "line_splitter.hpp"

namespace wire = brenvik_provider::chat_completion_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool strict : {false, true}) {
    wire::detail::LineSplitter splitter;
    wire::StreamDecoder decoder(strict);
    // Two pieces, split where the first byte says, as a body arrives in chunks.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    splitter.feed(bytes.substr(0, cut));
    bool more = true;
    for (int piece = 0; more; ++piece) {
      for (;;) {
        auto next = splitter.next();
        if (next.status == wire::detail::LineSplitter::Status::kLine) {
          (void)decoder.line(next.line);
          continue;
        }
        more = next.status == wire::detail::LineSplitter::Status::kNeedMore;
        break;
      }
      if (!more) break;
      if (piece == 0) {
        splitter.feed(bytes.substr(cut));
      } else {
        splitter.finish();
      }
    }
    (void)decoder.end();
  }
  return 0;
}
