#pragma once
// What is known of a run's log: its lines (oldest first) or why there are none.

#include <string>
#include <variant>
#include <vector>

namespace ostrel_crash_reports {

using LogEvidence = std::variant<std::vector<std::string>, std::string>;

}  // namespace ostrel_crash_reports
