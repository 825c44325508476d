#pragma once
// The I/O error of the crash repository and the support bundle: a kind to
// decide on and the system's text to show ("No such file or directory").

#include <string>

namespace ostrel_crash_reports {

struct IoError {
  enum class Kind { kNotFound, kAlreadyExists, kPermissionDenied, kInvalidData, kOther };
  Kind kind = Kind::kOther;
  std::string text;

  static IoError from_errno(int error_number);
  static IoError invalid_data(std::string text) { return {Kind::kInvalidData, std::move(text)}; }
  static IoError not_found(std::string text) { return {Kind::kNotFound, std::move(text)}; }
  static IoError other(std::string text) { return {Kind::kOther, std::move(text)}; }

  const std::string& message() const { return text; }
};

}  // namespace ostrel_crash_reports
