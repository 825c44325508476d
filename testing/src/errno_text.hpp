#pragma once

#include <string>
#include <system_error>

namespace testing_support {

// The system's message for an errno value.
inline std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace testing_support
