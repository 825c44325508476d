#pragma once
// `ObservationParser`: reads the observation log the observer and reflector
// models write ("Date: 2026-03-05" headers, then bullets "- 🔴 14:22 text",
// children indented by two or more white-space characters) into observations
// grouped by date. It never fails: what it cannot use it skips or fills with
// defaults.
//
// Date headers take a 4-digit year and a month and day of 1 or 2 digits with
// nothing after them; a bullet's time is exactly "HH:MM" (00-23, 00-59) in its
// first five bytes. A note is dated on the day it is parsed (UTC) at its
// "HH:MM"; the group's date is not applied to it.
//
// Stateless apart from its confidence; any thread.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "brenvik_observational_memory/observation.hpp"

namespace brenvik_observational_memory {

struct DateGroup {
  std::chrono::year_month_day date;
  std::vector<Observation> observations;
  friend bool operator==(const DateGroup&, const DateGroup&) = default;
};

class ObservationParser {
 public:
  explicit ObservationParser(float confidence) : confidence_(confidence) {}

  float confidence() const { return confidence_; }

  // Notes are created at the current time.
  std::vector<DateGroup> parse(std::string_view text) const;
  // Notes are created at `at`.
  std::vector<DateGroup> parse(std::string_view text, Time at) const;

 private:
  float confidence_;
};

// "2026-03-05" (after trimming is the caller's); none for anything else.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);
// Minutes since midnight of exactly "HH:MM"; none for anything else.
std::optional<int> parse_clock_time(std::string_view text);

// The category that keywords of `content` suggest (never Fact).
ObservationCategory infer_category(std::string_view content);

}  // namespace brenvik_observational_memory
