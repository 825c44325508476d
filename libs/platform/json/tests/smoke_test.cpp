/*
 * Parses a small document and expects identical text back, 2.50 included.
 */
#include <gtest/gtest.h>

#include <platform/json/json.hpp>

TEST(Smoke, Parses) {
  auto v = platform::json::parse(R"({"a":[1,2.50,"x"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(platform::json::to_text(*v), R"({"a":[1,2.50,"x"]})");
}
