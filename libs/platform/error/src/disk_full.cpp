/*
 * Recognises the errno values for a full file system and adds the matching advice to a user's
 * text.
 */
#include "platform/error/disk_full.hpp"

#include <cerrno>

namespace platform {

bool is_disk_full(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

bool is_disk_full(std::error_code code) {
  // Other categories number their errors independently, so an equal value there proves nothing.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  return is_disk_full(code.value());
}

std::string with_disk_full_advice(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (!text.empty()) text += text.back() == '.' ? " " : ". ";
  text += kDiskFullAdvice;
  return text;
}

}  // namespace platform
