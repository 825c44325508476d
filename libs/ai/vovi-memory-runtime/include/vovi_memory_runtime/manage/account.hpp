#pragma once
// The account-state document's JSON form and the check of memory names.
// The document: {"personal": text or null, "personal_set": bool,
// "forgotten": [ids], "absorbing": [[source, target], ...]}, written pretty
// with two spaces; on reading every key is optional, unknown keys are
// ignored and the array of the four values is accepted too. Plain functions;
// any thread.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vovi_memory_runtime/manage/host.hpp"

namespace vovi_memory_runtime::manage {

inline constexpr std::string_view kInvalidName = "Enter a memory name between 1 and 80 characters";
inline constexpr std::string_view kAccountUnreadable = "Memory account state is unreadable";
inline constexpr std::string_view kAccountNotSaved = "Could not persist memory account state";

// The name without the white space around it, when it then holds 1 to 80
// characters (scalar values) and no control character; else kInvalidName.
Result<std::string> valid_name(std::string_view name);

// The document read; the reader's text when it is not an account state.
tl::expected<AccountState, std::string> decode_account(std::string_view text);
// The document's pretty text.
std::string encode_account(const AccountState& state);

}  // namespace vovi_memory_runtime::manage
