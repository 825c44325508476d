// The vector set against a plain stable sort, and its edge cases.

#include <sb_store/vectors.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

using sb_store::vectors::VectorSet;
using Rows = std::vector<std::pair<std::string, std::vector<float>>>;

// The reference: every score in index order, then a stable sort by total order.
std::vector<std::pair<std::string, float>> naive_top(const Rows& rows, const std::vector<float>& q, std::size_t k) {
  std::vector<std::pair<std::size_t, float>> scored;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    float s = 0;
    for (std::size_t j = 0; j < q.size(); ++j) {
      const volatile float product = q[j] * rows[i].second[j];  // no fused multiply-add
      s += product;
    }
    scored.emplace_back(i, s);
  }
  auto key = [](float f) {
    const auto b = std::bit_cast<std::int32_t>(f);
    return b < 0 ? static_cast<std::int32_t>(b ^ 0x7fffffff) : b;
  };
  std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) { return key(a.second) > key(b.second); });
  std::vector<std::pair<std::string, float>> out;
  for (std::size_t i = 0; i < std::min(k, scored.size()); ++i) out.emplace_back(rows[scored[i].first].first, scored[i].second);
  return out;
}

TEST(VectorSet, MatchesAStableTotalOrderSortOnRandomSetsWithNanZerosAndTies) {
  std::mt19937 rng(11);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), 0.0f,
                            -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::infinity()};
  // The sign of a NaN that arithmetic makes is up to the machine, so NaNs
  // enter as scores: in even rounds the query is [1] and each score is the
  // stored value itself. Odd rounds use several dimensions and finite values.
  for (int round = 0; round < 200; ++round) {
    const bool exact = round % 2 == 0;
    const std::size_t dim = exact ? 1 : 2 + rng() % 8;
    const std::size_t n = rng() % 40;
    Rows rows;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> v(dim);
      for (auto& x : v) {
        const auto pick = rng() % 10;
        x = pick < 3 ? specials[exact ? rng() % 7 : 2 + rng() % 4] : static_cast<float>(static_cast<int>(rng() % 5) - 2) * 0.5f;
      }
      rows.emplace_back("id" + std::to_string(i), std::move(v));
    }
    std::vector<float> q(dim);
    for (auto& x : q) x = exact ? 1.0f : static_cast<float>(static_cast<int>(rng() % 5) - 2);
    if (!exact && rng() % 4 == 0) q[0] = -0.0f;
    const std::size_t k = rng() % (n + 3);
    const VectorSet set = VectorSet::from_rows(rows);
    const auto got = set.top(q, k);
    const auto want = naive_top(rows, q, k);
    SCOPED_TRACE(round);
    ASSERT_EQ(got.size(), want.size());

    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].second), std::bit_cast<std::uint32_t>(want[i].second)) << i;
    }
  }
}

// Random finite floats round at every addition, so a sum taken in any other
// order than the plain loop's shows in the low bits. Sizes around the groups
// of rows the scan reads together, and dimensions around its steps.
TEST(VectorSet, ScoresEqualThePlainLoopBitForBitOnRandomFloats) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  struct Case {
    std::string_view name;
    std::size_t n;
    std::size_t dim;
    std::size_t k;
  };
  const Case cases[] = {
      {"wide rows, whole groups", 64, 384, 64}, {"wide rows, a short last group", 67, 384, 67},
      {"fewer rows than a group", 3, 384, 3},   {"odd dimension", 41, 13, 41},
      {"a dimension under a step", 9, 3, 9},    {"many rows, a few kept", 1001, 37, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows;
    for (std::size_t i = 0; i < c.n; ++i) {
      std::vector<float> v(c.dim);
      for (auto& x : v) x = d(rng);
      rows.emplace_back("id" + std::to_string(i), std::move(v));
    }
    std::vector<float> q(c.dim);
    for (auto& x : q) x = d(rng);
    const auto got = VectorSet::from_rows(rows).top(q, c.k);
    const auto want = naive_top(rows, q, c.k);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].second), std::bit_cast<std::uint32_t>(want[i].second)) << i;
    }
  }
}

TEST(VectorSet, EdgeCases) {
  size_t dropped = 0;
  const VectorSet mixed =
      VectorSet::from_rows({{"a", {1, 0, 0}}, {"b", {0, 1, 0}}, {"c", {1, 1, 1, 1}}, {"d", {0, 0, 1}}}, &dropped);
  EXPECT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed.dim(), 3u);
  EXPECT_EQ(dropped, 1u);
  for (const auto& [id, score] : mixed.top(std::vector<float>{1, 1, 1}, 10)) EXPECT_NE(id, "c");
  EXPECT_TRUE(VectorSet::from_rows({}).top(std::vector<float>{1}, 3).empty());
  EXPECT_TRUE(VectorSet::from_rows({{"a", {}}, {"b", {1}}}).empty());
  EXPECT_TRUE(mixed.top(std::vector<float>{1, 1}, 3).empty());
  const VectorSet ties = VectorSet::from_rows({{"first", {1, 0}}, {"second", {0, 1}}, {"third", {1, 0}}});
  const auto best = ties.top(std::vector<float>{1, 0}, 2);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0], (std::pair<std::string, float>{"first", 1.0f}));
  EXPECT_EQ(best[1], (std::pair<std::string, float>{"third", 1.0f}));
  EXPECT_EQ(ties.top(std::vector<float>{1, 0}, 10).size(), 3u);
  EXPECT_TRUE(ties.top(std::vector<float>{1, 0}, 0).empty());
}

}  // namespace
