// The font-size device on synthetic characters: sizes are rounded to one
// decimal and the title candidate, when any, has 3 to 200 characters.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sb_ingest/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sb_ingest::pdf::Sizes sizes;
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::uint8_t op = data[at];
    const double font = 1.0 + data[at + 1] / 4.0 + data[at + 2] / 1024.0;
    const double x = data[at + 3];
    at += 4;
    switch (op % 4) {
      case 0: sizes.start_word(); break;
      case 1: sizes.end_line(); break;
      case 2: sizes.character(1, 0.0, 0.0, 1, x, 0, 0.5, font, std::string(1, static_cast<char>('a' + op % 26))); break;
      default: sizes.character(op % 3, 0.0, (op & 8) ? 1.0 : 0.0, 1, x, 0, 0.5, font, "Z"); break;
    }
  }
  for (const auto& run : sizes.runs()) {
    if (std::abs(run.size * 10 - std::round(run.size * 10)) > 1e-6) std::abort();
  }
  if (auto title = sizes.title()) {
    if (title->size() < 3 || title->size() > 200) std::abort();
  }
  return 0;
}
