// The edit tool's line diff: Myers' algorithm in linear space (the middle
// snake, divide and conquer) after stripping the common prefix and suffix,
// with one tie rule in both directions. Forward: go down (an insertion) when
// k = -d, or when k != d and V[k-1] < V[k+1]; otherwise go right (a
// deletion). The reverse pass is its mirror image.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "brenvik_tools_fs/edit.hpp"

namespace brenvik_tools_fs::edit {

namespace {

// Lines that keep their line ends.
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return out;
}

class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a),
        b_(b),
        deleted_(a.size(), 0),
        inserted_(b.size(), 0),
        // Diagonals reach from -(M + (N + M) / 2) to N + (N + M) / 2, plus one.
        // A search reads only entries it wrote itself (beyond the seed it
        // sets first), so the arrays start uninitialised and only the pages
        // of the diagonals it reaches are ever touched.
        forward_(std::make_unique_for_overwrite<long[]>(4 * (a.size() + b.size()) + 10)),
        reverse_(std::make_unique_for_overwrite<long[]>(4 * (a.size() + b.size()) + 10)),
        offset_(static_cast<long>(2 * (a.size() + b.size()) + 5)) {}

  void run() { compare(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size())); }
  const std::vector<char>& deleted() const { return deleted_; }
  const std::vector<char>& inserted() const { return inserted_; }

 private:
  long& fv(long k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
  long& bv(long k) { return reverse_[static_cast<std::size_t>(k + offset_)]; }

  void compare(long xlo, long xhi, long ylo, long yhi) {
    while (xlo < xhi && ylo < yhi && a_[static_cast<std::size_t>(xlo)] == b_[static_cast<std::size_t>(ylo)]) ++xlo, ++ylo;
    while (xlo < xhi && ylo < yhi && a_[static_cast<std::size_t>(xhi - 1)] == b_[static_cast<std::size_t>(yhi - 1)]) {
      --xhi, --yhi;
    }
    if (xlo == xhi) {
      for (long y = ylo; y < yhi; ++y) inserted_[static_cast<std::size_t>(y)] = 1;
      return;
    }
    if (ylo == yhi) {
      for (long x = xlo; x < xhi; ++x) deleted_[static_cast<std::size_t>(x)] = 1;
      return;
    }
    const auto [xmid, ymid] = middle(xlo, xhi, ylo, yhi);
    if ((xmid == xlo && ymid == ylo) || (xmid == xhi && ymid == yhi) || xmid < xlo || xmid > xhi || ymid < ylo ||
        ymid > yhi) {
      // Cannot happen for an optimal split; all changed keeps it finite.
      for (long x = xlo; x < xhi; ++x) deleted_[static_cast<std::size_t>(x)] = 1;
      for (long y = ylo; y < yhi; ++y) inserted_[static_cast<std::size_t>(y)] = 1;
      return;
    }
    compare(xlo, xmid, ylo, ymid);
    compare(xmid, xhi, ymid, yhi);
  }

  // A point on an optimal path through the box, in absolute coordinates.
  std::pair<long, long> middle(long xlo, long xhi, long ylo, long yhi) {
    const long n = xhi - xlo, m = yhi - ylo;
    const long delta = n - m;
    const bool odd = (delta & 1) != 0;
    const auto A = [&](long x) { return a_[static_cast<std::size_t>(xlo + x)]; };
    const auto B = [&](long y) { return b_[static_cast<std::size_t>(ylo + y)]; };
    fv(1) = 0;
    bv(delta - 1) = n;
    for (long d = 0; d <= (n + m + 1) / 2; ++d) {
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && fv(k - 1) < fv(k + 1))) ? fv(k + 1) : fv(k - 1) + 1;
        long y = x - k;
        while (x < n && y >= 0 && y < m && A(x) == B(y)) ++x, ++y;
        fv(k) = x;
        // Points the greedy step puts outside the box are kept for the
        // comparisons of the next step but never taken as a meeting point.
        const bool inside = x <= n && y >= 0 && y <= m;
        if (odd && inside && k >= delta - (d - 1) && k <= delta + (d - 1) && bv(k) <= x) return {xlo + x, ylo + y};
      }
      for (long k = -d; k <= d; k += 2) {
        const long kk = k + delta;
        long x = (k == d || (k != -d && bv(kk + 1) > bv(kk - 1))) ? bv(kk - 1) : bv(kk + 1) - 1;
        long y = x - kk;
        while (x > 0 && x <= n && y > 0 && y <= m && A(x - 1) == B(y - 1)) --x, --y;
        bv(kk) = x;
        const bool inside = x >= 0 && x <= n && y >= 0 && y <= m;
        if (!odd && inside && kk >= -d && kk <= d && x <= fv(kk)) return {xlo + x, ylo + y};
      }
    }
    return {xlo, ylo};
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<char> deleted_, inserted_;
  std::unique_ptr<long[]> forward_, reverse_;
  long offset_ = 0;
};

struct Op {
  char tag;  // ' ', '-', '+'
  std::string_view line;
};

}  // namespace

std::string line_diff(std::string_view path, std::string_view before, std::string_view after) {
  const auto old_lines = lines_with_ends(before);
  const auto new_lines = lines_with_ends(after);
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  std::vector<int> a, b;
  a.reserve(old_lines.size());
  b.reserve(new_lines.size());
  for (const auto line : old_lines) a.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
  const std::size_t old_distinct = ids.size();
  bool shared = false;
  for (const auto line : new_lines) {
    const auto [it, added] = ids.try_emplace(line, static_cast<int>(ids.size()));
    if (static_cast<std::size_t>(it->second) < old_distinct) shared = true;
    b.push_back(it->second);
  }

  std::vector<char> deleted(a.size(), 1), inserted(b.size(), 1);
  if (shared) {
    Myers myers(a, b);
    myers.run();
    deleted = myers.deleted();
    inserted = myers.inserted();
  }

  // The script: within a changed region the old lines come first.
  std::vector<Op> ops;
  ops.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && !deleted[i] && !inserted[j]) {
      ops.push_back({' ', old_lines[i]});
      ++i, ++j;
      continue;
    }
    while (i < a.size() && deleted[i]) ops.push_back({'-', old_lines[i++]});
    while (j < b.size() && inserted[j]) ops.push_back({'+', new_lines[j++]});
  }

  std::string out = "--- a/" + std::string(path) + "\n+++ b/" + std::string(path) + "\n";
  std::vector<std::size_t> changes;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].tag != ' ') changes.push_back(k);
  }
  constexpr std::size_t kContext = 3;
  std::size_t c = 0;
  bool first_hunk = true;
  while (c < changes.size()) {
    std::size_t last = c;
    while (last + 1 < changes.size() && changes[last + 1] - changes[last] - 1 <= 2 * kContext) ++last;
    const std::size_t from = changes[c] >= kContext ? changes[c] - kContext : 0;
    const std::size_t to = std::min(ops.size(), changes[last] + kContext + 1);
    if (!first_hunk) out += "...\n";
    first_hunk = false;
    for (std::size_t k = from; k < to; ++k) {
      out += ops[k].tag;
      out += ops[k].line;
      if (ops[k].line.empty() || ops[k].line.back() != '\n') out += '\n';
    }
    c = last + 1;
  }
  return out;
}

}  // namespace brenvik_tools_fs::edit
