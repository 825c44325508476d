#pragma once
// Checks that a record's every JSON form agrees: writing it directly and
// writing its Value give the golden bytes, and both read back to the record.

#include <gtest/gtest.h>

#include <string_view>

#include <platform/json/codec.hpp>
#include <platform/json/write.hpp>

template <class T>
void expect_json_forms(const T& record, std::string_view golden) {
  namespace json = platform::json;
  EXPECT_EQ(json::write_text(record), golden);
  const json::Value value = json::write_value(record);
  EXPECT_EQ(json::to_text(value), golden);
  const auto from_text = json::read_text<T>(golden);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
  EXPECT_TRUE(*from_text == record);
  const auto from_value = json::read_value<T>(value);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().message();
  EXPECT_TRUE(*from_value == record);
}

// The read of `text` fails with exactly `message` (compared with the position
// when `message` has one).
template <class T>
void expect_text_read_error(std::string_view text, std::string_view message) {
  namespace json = platform::json;
  const auto from_text = json::read_text<T>(text);
  ASSERT_FALSE(from_text.has_value()) << text;
  if (message.find(" at line ") != std::string_view::npos) {
    EXPECT_EQ(from_text.error().message(), message);
  } else {
    EXPECT_EQ(from_text.error().text(), message);
  }
}

// The same, and the read of the text's parsed Value fails with the same text
// and no position. (Not for repeated keys: a Value holds each key once.)
template <class T>
void expect_read_error(std::string_view text, std::string_view message) {
  namespace json = platform::json;
  expect_text_read_error<T>(text, message);
  const auto from_text = json::read_text<T>(text);
  if (from_text.has_value()) return;
  const auto value = json::parse(text);
  ASSERT_TRUE(value.has_value());
  const auto from_value = json::read_value<T>(*value);
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().message(), from_text.error().text());
}
