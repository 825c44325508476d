#pragma once
// A write that failed because the file system has no room left: the error
// number says so (ENOSPC, or EDQUOT when the user's quota is used up), and
// the texts the user sees for such a failure end with one piece of advice.
// Components decide on the number they kept, never on a message's words.

#include <string>
#include <string_view>
#include <system_error>

namespace platform {

inline constexpr std::string_view kDiskFullAdvice = "The disk is full; free some space and try again.";

// Whether `error_number` (an errno value) means the file system is full.
bool is_disk_full(int error_number);
// The same for an error code of the generic or the system category.
bool is_disk_full(std::error_code code);

// `text` followed by the advice, as a sentence of its own.
std::string with_disk_full_advice(std::string text);

}  // namespace platform
