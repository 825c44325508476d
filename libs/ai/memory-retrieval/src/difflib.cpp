/*
 * Scores how alike two texts are, following Python's difflib, and picks the closest candidates for
 * a word. Texts are compared as code points, not bytes. The second text is indexed once by
 * character position; a matcher then finds the longest common block, repeats the search to its
 * left and right, and adds up the block sizes. The candidate search reuses one index for the word
 * and discards poor candidates by cheap upper bounds before running the matcher.
 */
#include "memory_retrieval/difflib.hpp"

#include <algorithm>
#include <unordered_map>

#include "utf8.hpp"

namespace memory_retrieval::difflib {

namespace {

struct Match {
  std::size_t a = 0, b = 0, size = 0;
};

// The positions of each character of b, popular characters left out; built
// once per b.
struct BIndex {
  explicit BIndex(std::vector<char32_t> text) : b(std::move(text)) {
    for (std::size_t j = 0; j < b.size(); ++j) b2j[b[j]].push_back(j);
    const std::size_t n = b.size();
    if (n >= 200) {
      // With 200 characters ntest is 3, so a character occurring four times or more leaves the
      // index. It stays in b and can still extend a block in longest().
      const std::size_t ntest = n / 100 + 1;
      for (auto it = b2j.begin(); it != b2j.end();) {
        if (it->second.size() > ntest) it = b2j.erase(it);
        else ++it;
      }
    }
  }
  std::vector<char32_t> b;
  std::unordered_map<char32_t, std::vector<std::size_t>> b2j;
};

class Matcher {
 public:
  // Keeps references to both texts and the index, so they must outlive the matcher. The row arrays
  // have one extra slot because entry j + 1 describes position j.
  Matcher(const std::vector<char32_t>& a, const BIndex& index)
      : a_(a), b_(index.b), b2j_(index.b2j), j2len_(index.b.size() + 1, 0), newj2len_(index.b.size() + 1, 0) {}

  std::size_t matched_total() {
    std::size_t total = 0;
    struct Range {
      std::size_t alo, ahi, blo, bhi;
    };
    // An explicit stack replaces recursion; the order of the ranges does not matter, as only the
    // sum of sizes is kept.
    std::vector<Range> stack{{0, a_.size(), 0, b_.size()}};
    while (!stack.empty()) {
      const Range r = stack.back();
      stack.pop_back();
      const Match m = longest(r.alo, r.ahi, r.blo, r.bhi);
      if (m.size == 0) continue;
      total += m.size;
      if (r.alo < m.a && r.blo < m.b) stack.push_back({r.alo, m.a, r.blo, m.b});
      if (m.a + m.size < r.ahi && m.b + m.size < r.bhi)
        stack.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
    return total;
  }

 private:
  // Python's find_longest_match with an empty junk set. j2len is indexed by
  // j + 1; the entries set in one row are cleared before the next but one.
  Match longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    Match best{alo, blo, 0};
    touched_.clear();
    for (std::size_t i = alo; i < ahi; ++i) {
      newtouched_.clear();
      const auto found = b2j_.find(a_[i]);
      if (found != b2j_.end()) {
        // Positions were appended in rising order, which is why the loop may stop at the first one
        // past the range.
        for (const std::size_t j : found->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
          const std::size_t k = j2len_[j] + 1;  // length ending at (i - 1, j - 1)
          newj2len_[j + 1] = k;
          newtouched_.push_back(j + 1);
          // The strict comparison keeps the first block found among equally long ones. For "abcd"
          // against "bcde", the row of 'd' gives k = 3 with i = 3 and j = 2, hence the start {1,
          // 0}.
          if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
        }
      }
      // The old row must be cleared before the new one is copied in, since both can use the same
      // slots.
      for (const std::size_t t : touched_) j2len_[t] = 0;
      for (const std::size_t t : newtouched_) {
        j2len_[t] = newj2len_[t];
        newj2len_[t] = 0;
      }
      std::swap(touched_, newtouched_);
    }
    // Leaves j2len_ all zero for the next range; a leftover length would be counted as part of a
    // new block.
    for (const std::size_t t : touched_) j2len_[t] = 0;
    // Characters left out of the index can join a block only through these two extensions. Even
    // with no indexed match, the forward one still tries from the start of the range.
    while (best.a > alo && best.b > blo && a_[best.a - 1] == b_[best.b - 1]) {
      --best.a;
      --best.b;
      ++best.size;
    }
    while (best.a + best.size < ahi && best.b + best.size < bhi && a_[best.a + best.size] == b_[best.b + best.size])
      ++best.size;
    return best;
  }

  const std::vector<char32_t>& a_;
  const std::vector<char32_t>& b_;
  const std::unordered_map<char32_t, std::vector<std::size_t>>& b2j_;
  std::vector<std::size_t> j2len_, newj2len_;
  std::vector<std::size_t> touched_, newtouched_;
};

double ratio_of(const std::vector<char32_t>& a, const BIndex& b) {
  const std::size_t length = a.size() + b.b.size();
  if (length == 0) return 1.0;
  Matcher matcher(a, b);
  // Twice the matched characters over both lengths: "abcd" and "bcde" share "bcd", giving 2 * 3 /
  // 8 = 0.75.
  return 2.0 * static_cast<double>(matcher.matched_total()) / static_cast<double>(length);
}

}  // namespace

double ratio(std::string_view a, std::string_view b) {
  return ratio_of(detail::code_points(a), BIndex(detail::code_points(b)));
}

std::vector<std::string> get_close_matches(std::string_view word, const std::vector<std::string>& candidates,
                                           std::size_t n, double cutoff) {
  std::vector<std::string> out;
  if (n == 0) return out;
  const BIndex index(detail::code_points(word));
  const std::vector<char32_t>& b = index.b;
  // Character counts of b for the second bound: ASCII in an array.
  std::unordered_map<char32_t, std::size_t> b_counts;
  std::size_t ascii_counts[128] = {};
  for (const char32_t c : b) {
    if (c < 128) ++ascii_counts[c];
    else ++b_counts[c];
  }
  // Points into candidates, which stays unchanged until the results are copied out.
  std::vector<std::pair<double, const std::string*>> kept;
  std::unordered_map<char32_t, std::size_t> avail;
  std::size_t ascii_avail[128];
  std::vector<char32_t> a;
  for (const std::string& x : candidates) {
    a.clear();
    for (std::size_t i = 0; i < x.size();) a.push_back(detail::next_code_point(x, i));
    const std::size_t length = a.size() + b.size();
    // Python's two upper bounds first: lengths alone, then character counts.
    if (length != 0) {
      // A word of 4 characters and a candidate of 12 can reach at most 2 * 4 / 16 = 0.5, so a
      // cutoff of 0.6 skips it here.
      const double by_length = 2.0 * static_cast<double>(std::min(a.size(), b.size())) / static_cast<double>(length);
      if (by_length < cutoff) continue;
      avail.clear();
      std::copy(std::begin(ascii_counts), std::end(ascii_counts), std::begin(ascii_avail));
      std::size_t common = 0;
      for (const char32_t c : a) {
        if (c < 128) {
          if (ascii_avail[c] > 0) {
            --ascii_avail[c];
            ++common;
          }
          continue;
        }
        const auto bc = b_counts.find(c);
        if (bc == b_counts.end()) continue;
        // The count is copied from b_counts on first use, so each candidate starts with the full
        // supply of the word's characters.
        auto [it, fresh] = avail.try_emplace(c, bc->second);
        (void)fresh;
        if (it->second > 0) {
          --it->second;
          ++common;
        }
      }
      if (2.0 * static_cast<double>(common) / static_cast<double>(length) < cutoff) continue;
    }
    const double r = ratio_of(a, index);
    if (r >= cutoff) kept.emplace_back(r, &x);
  }
  // Best score first; equal scores put the greater string first, which makes the order independent
  // of the candidates' order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& l, const auto& r) {
    if (l.first != r.first) return l.first > r.first;
    return *l.second > *r.second;
  });
  for (std::size_t i = 0; i < kept.size() && i < n; ++i) out.push_back(*kept[i].second);
  return out;
}

}  // namespace memory_retrieval::difflib
