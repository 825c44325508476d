#include "ostrel_services/overrides.hpp"

namespace ostrel_services::overrides {

// A release reads no override file: the build's values are the process's.
tl::expected<bool, std::string> apply_from_environment() { return false; }

}  // namespace ostrel_services::overrides
