// The importers' text readers and utilities over arbitrary bytes. The first
// byte picks the entry point, the rest is its input. Nothing crashes, every
// text that comes out is valid UTF-8, and the utilities keep their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <platform/json/parse.hpp>
#include <platform/text/utf8.hpp>

#include "memory_importers/claude_ai.hpp"
#include "memory_importers/claude_code.hpp"
#include "memory_importers/codex.hpp"
#include "memory_importers/simple.hpp"
#include "memory_importers/util.hpp"

namespace {

namespace mi = memory_importers;
namespace util = memory_importers::util;

void check(bool ok) {
  // abort also fires in builds with NDEBUG, where an assert would vanish, and the fuzzer records
  // it as a crash.
  if (!ok) std::abort();
}

void check_text(std::string_view text) { check(platform::text::is_valid_utf8(text)); }

void check_transcript(const mi::Transcript& t) {
  check_text(t.title);
  check_text(t.source);
  if (t.path) check_text(*t.path);
  for (const auto& m : t.messages) check_text(m.content);
}

void check_notes(const std::vector<mi::ImportNote>& notes) {
  for (const auto& n : notes) {
    check_text(n.path);
    check_text(n.place);
    check_text(n.reason);
    // Compares byte sizes to test a character count: a reason over 200 characters would come back
    // from first_chars as a shorter prefix.
    check(platform::text::first_chars(n.reason, 200).size() == n.reason.size());
  }
}

void check_loaded(const mi::Loaded& loaded) {
  check_transcript(loaded.transcript);
  check_notes(loaded.notes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a selector byte, data[0] would be out of bounds and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::filesystem::path path = "fuzz/session.jsonl";
  // The remainder maps every byte to a case: 23 % 10 is 3, which reads the rest as JSON Lines.
  switch (data[0] % 10) {
    case 0:
      check_loaded(mi::claude_code::transcript_of(input, path));
      break;
    case 1:
      check_loaded(mi::codex::transcript_of(input, path));
      break;
    case 2:
    case 3: {
      const auto form = data[0] % 10 == 2 ? mi::simple::Form::kDocument : mi::simple::Form::kLines;
      // A returned error is an accepted outcome; only a successful load is checked.
      if (auto r = mi::simple::transcript_of(input, path, form)) check_loaded(*r);
      break;
    }
    case 4:
      if (auto r = mi::claude_ai::transcripts_of(input, "fuzz/export.json")) {
        for (const auto& t : r->transcripts) check_transcript(t);
        check_notes(r->notes);
      }
      break;
    case 5: {
      std::size_t total = 0;
      for (std::string_view line : util::py_splitlines(input)) {
        // Each piece must be a view inside the input, not into a copy.
        check(line.data() >= input.data() && line.data() + line.size() <= input.data() + input.size());
        total += line.size();
      }
      // Catches overlapping pieces, which the check on each line would miss. Line breaks are
      // dropped, so "a\r\nb" has 4 bytes but totals 2.
      check(total <= input.size());
      break;
    }
    case 6:
      if (platform::text::is_valid_utf8(input)) {
        const std::string cleaned = util::clean_text(input);
        check_text(cleaned);
        check(cleaned.size() <= input.size());
      }
      break;
    case 7:
      // The byte after the selector is the limit, the rest the text.
      if (!input.empty() && platform::text::is_valid_utf8(input.substr(1))) {
        // Where char is signed, byte 0xFF would become a huge size_t without the cast; with it the
        // limit is 0 to 255.
        const std::size_t limit = static_cast<unsigned char>(input[0]);
        const std::string p = util::preview(input.substr(1), limit);
        check_text(p);
        std::size_t chars = 0;
        // Counts characters, not bytes, since "…" alone takes three bytes. The text was checked as
        // UTF-8 just before, so decoding starts at character boundaries.
        for (std::size_t at = 0; at < p.size(); at += platform::text::decode_at(p, at).length) ++chars;
        // At limit 0 a shortened text may still be the lone "…", hence the minimum of 1.
        check(chars <= std::max<std::size_t>(limit, 1));
      }
      break;
    case 8: {
      const platform::json::Value text = std::string(input);
      (void)util::parse_stamp(&text);
      // The same bytes go in a second time as parsed JSON, so 1700000000 is tried as a text and as
      // a number.
      if (auto v = platform::json::parse(input)) (void)util::parse_stamp(&*v);
      break;
    }
    case 9:
      if (auto v = platform::json::parse(input)) {
        check_text(util::py_repr(*v));
        (void)util::truthy(&*v);
      }
      break;
  }
  return 0;
}
