#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>

namespace brenvik_message {

// The value of a text the test expects to be valid JSON (a failure otherwise).
inline platform::json::Value parsed(std::string_view text) {
  auto value = platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : platform::json::Value();
}

}  // namespace brenvik_message
