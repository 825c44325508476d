// The operations table: each case starts from a named wiki, applies its
// operations in order with one turn inside a seeded identifier scope, checks
// each result slug or rejection text (a rejection leaves the wiki's text
// byte-identical), and compares the wiki's compact text at the end.
// OV_UPDATE_GOLDEN=1 rewrites the "after" texts from what the code gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <platform/json/json.hpp>

#include "memory_domain/ids.hpp"
#include "memory_domain/wiki/ops.hpp"

namespace memory_domain {
namespace {

namespace json = platform::json;
using wiki::Wiki;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

ids::Seed seed_at(std::uint64_t counter) {
  ids::Seed s;
  for (std::size_t i = 0; i < s.seed.size(); ++i) s.seed[i] = static_cast<std::uint8_t>(7 * i + 1);
  s.counter = counter;
  return s;
}

std::uint64_t number(const json::Value& v) { return std::stoull(std::string(v.number_text())); }

void run_file(const std::filesystem::path& path) {
  SCOPED_TRACE(path.filename().string());
  auto document = json::parse(read_file(path));
  ASSERT_TRUE(document) << document.error().message();
  std::map<std::string, Wiki> wikis;
  for (const json::Member& member : document->object().find("wikis")->object()) {
    const std::string& name = member.key();
    auto w = json::read_value<Wiki>(member.value());
    ASSERT_TRUE(w) << name << ": " << w.error().message();
    // Fixture wikis keep every page under its own slug.
    for (const auto& [slug, page] : w->pages) ASSERT_EQ(slug, page.slug) << name;
    wikis.emplace(name, std::move(*w));
  }
  bool updated = false;
  for (json::Value& c : document->object().find("cases")->array()) {
    const std::string name = c.object().find("name")->string();
    SCOPED_TRACE(name);
    const auto base = wikis.find(c.object().find("before")->string());
    ASSERT_NE(base, wikis.end());
    Wiki w = base->second;
    const std::uint64_t turn = number(*c.object().find("turn"));
    ids::SeedScope scope(seed_at(number(*c.object().find("seed"))));
    int step_number = 0;
    for (const json::Value& step : c.object().find("steps")->array()) {
      SCOPED_TRACE("step " + std::to_string(++step_number));
      auto op = json::read_value<models::WikiOp>(*step.object().find("op"));
      ASSERT_TRUE(op) << op.error().message();
      const std::string before = json::write_text(w);
      const auto result = w.apply(*op, turn);
      if (const json::Value* rejected = step.object().find("rejected")) {
        ASSERT_FALSE(result) << "accepted as " << *result;
        EXPECT_EQ(result.error(), rejected->string());
        EXPECT_EQ(json::write_text(w), before);
      } else {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, step.object().find("result")->string());
      }
    }
    const std::string after = json::write_text(w);
    // Whatever an operation leaves reads back equal and writes the same bytes.
    auto again = json::read_text<Wiki>(after);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, w);
    EXPECT_EQ(json::write_text(*again), after);
    if (std::getenv("OV_UPDATE_GOLDEN") != nullptr) {
      c.object().insert_or_assign("after", json::Value(after));
      updated = true;
    } else {
      EXPECT_EQ(after, c.object().find("after")->string());
    }
  }
  if (updated)
    std::ofstream(path, std::ios::binary) << json::to_text(*document, {.layout = json::Layout::kIndented}) << "\n";
}

TEST(WikiOpsGoldenTest, EveryCaseOfTheTable) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(OV_FIXTURES_DIR "/wiki_ops"))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 3u);
  for (const auto& file : files) run_file(file);
}

}  // namespace
}  // namespace memory_domain
