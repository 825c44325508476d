// The published JSON parsing suite: every "y_" document reads, every "n_"
// document is refused, and "i_" documents either way without a crash; the
// buffered form agrees with the Value reader on each.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/json/buffered.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

TEST(Conformance, JsonTestSuite) {
  const fs::path dir = fs::path(OV_SHARED_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 300u);
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string document = text.str();
    auto value = json::parse(document);
    auto buffered = json::Buffered::parse(document);
    EXPECT_EQ(value.has_value(), buffered.has_value());
    if (name.starts_with("y_")) {
      EXPECT_TRUE(value) << (value ? "" : value.error().message());
    }
    if (name.starts_with("n_")) {
      EXPECT_FALSE(value);
    }
    if (value && buffered) {
      EXPECT_EQ(json::to_text(buffered->root().to_value()), json::to_text(*value));
    }
  }
}

}  // namespace
