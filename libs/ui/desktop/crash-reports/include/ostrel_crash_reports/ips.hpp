#pragma once
// The system's crash note (an ".ips" file): a header line of JSON, then the
// report body as one JSON document. On this platform the note is written by
// our own signal handler (system_note.hpp) in the same layout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel_crash_reports::ips {

// A note is read only up to this size; a larger one counts as damaged.
inline constexpr std::size_t kMaxNoteBytes = 1 << 20;

struct MacosCrash {
  std::vector<std::string> frames;  // at most 16, rendered
  std::optional<std::string> exception;
  std::optional<std::string> thread;
  std::optional<std::uint32_t> pid;

  // "the system recorded SIGSEGV (SEGV_MAPERR) on thread 'main' in a ← b ← c (stack overflow)".
  std::string headline() const;
  // A known kind of crash named by a frame, the first rule that matches.
  std::optional<std::string> cause() const;
};

// Errors: file + ": not a crash report (one line only)", file + ": the header
// is not JSON: " + reason, file + ": the report is not JSON: " + reason.
tl::expected<MacosCrash, std::string> parse(std::string_view file_name, std::string_view text);

}  // namespace ostrel_crash_reports::ips
