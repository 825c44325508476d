#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>

namespace platform::json::testing {

// The value of a text the test expects to be valid JSON (a failure otherwise).
inline Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

}  // namespace platform::json::testing
