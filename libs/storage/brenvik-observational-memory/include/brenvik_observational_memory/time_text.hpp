#pragma once
// The fixed UTC texts of observational memory, never shaped by the locale:
// "14:22", "2026-03-05", "2026-03-05 14:22:07 UTC" and "March 05" (English
// month names from a fixed table).

#include <string>

#include "brenvik_observational_memory/observation.hpp"

namespace brenvik_observational_memory::time_text {

std::string clock_time(Time time);      // "%H:%M"
std::string calendar_date(Time time);   // "%Y-%m-%d"
std::string date_time_utc(Time time);   // "%Y-%m-%d %H:%M:%S UTC"
std::string month_day(Time time);       // "%B %d"

}  // namespace brenvik_observational_memory::time_text
