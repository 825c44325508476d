#pragma once
// Reading fixture files and comparing records with golden texts, for every
// memory-domain test.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace memory_domain::testing {

// A fixture's bytes as they are.
inline std::string fixture_bytes(std::string_view path) {
  std::ifstream file(std::string(OV_FIXTURES_DIR "/") + std::string(path), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_FALSE(text.str().empty()) << path;
  return text.str();
}

// A fixture's text without its final newlines.
inline std::string fixture_text(std::string_view path) {
  std::string s = fixture_bytes(path);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline std::string fixture_text(std::string_view folder, std::string_view name) {
  return fixture_text(std::string(folder) + "/" + std::string(name));
}

// A record written both ways gives the golden text, and the text read both
// ways gives the record back.
template <class T>
void expect_record_golden(const T& value, std::string_view path, const platform::json::WriteOptions& options = {}) {
  namespace json = platform::json;
  SCOPED_TRACE(path);
  const std::string golden = fixture_text(path);
  EXPECT_EQ(json::write_text(value, options), golden);
  EXPECT_EQ(json::to_text(json::write_value(value), options), golden);
  auto back = json::read_text<T>(golden);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, value);
  EXPECT_EQ(json::read_value<T>(*json::parse(golden)), value) << "a parsed value reads the same";
}

}  // namespace memory_domain::testing
