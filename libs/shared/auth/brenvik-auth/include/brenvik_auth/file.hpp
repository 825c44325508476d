#pragma once
// `patch`: puts and removes slots of the credential document in one locked
// read-change-write (`persistence::mutate`). Blocking: run on the blocking pool.

#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>

#include "brenvik_auth/error.hpp"
#include "brenvik_auth/file/persistence.hpp"
#include "brenvik_auth/secret_backend.hpp"

namespace brenvik_auth::file {

// Slot name to the value to put, or none to remove the slot; applied in key order.
using Changes = std::map<std::string, std::optional<platform::json::Value>>;

// True when at least one of the named slots was present before its entry was
// applied.
tl::expected<bool, AuthError> patch(const secret_backend::Target& target, const Changes& changes);

}  // namespace brenvik_auth::file
