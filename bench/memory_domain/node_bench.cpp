// Ledger node speed beside the JSON layer doing the same work, best of several
// rounds each, ours and the baseline alternating. 100,000 mixed node lines,
// every payload kind, taken in turn from the node fixtures:
//   reading and verifying them (typed read, hashed text rebuilt, BLAKE3)
//   against parsing the same lines into Values;
//   writing their lines against writing those Values as text.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "memory_domain/dag/node.hpp"

namespace {

namespace json = platform::json;
namespace node = memory_domain::dag::node;
using Clock = std::chrono::steady_clock;

struct Pair {
  double ours;
  double baseline;
};

template <class Ours, class Baseline>
Pair compare(Ours&& ours, Baseline&& baseline, int rounds) {
  double best_ours = 1e30, best_baseline = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    ours();
    best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    baseline();
    best_baseline = std::min(best_baseline, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return {best_ours, best_baseline};
}

void target(const char* name, Pair p, double goal) {
  const double ratio = p.ours / p.baseline;
  std::printf("target %s: ours=%.3f baseline=%.3f ratio=%.2f goal <=%.1f %s\n", name, p.ours * 1e3,
              p.baseline * 1e3, ratio, goal, ratio <= goal ? "ok" : "MISS");
}

volatile std::uint64_t sink;

}  // namespace

int main() {
  std::ifstream file(OV_NODE_LINES);
  std::vector<std::string> sample;
  for (std::string line; std::getline(file, line);) sample.push_back(line);
  if (sample.empty()) {
    std::fprintf(stderr, "no node lines in %s\n", OV_NODE_LINES);
    return 1;
  }
  constexpr std::size_t kLines = 100'000;
  std::vector<std::string> lines;
  lines.reserve(kLines);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kLines; ++i) {
    lines.push_back(sample[i % sample.size()]);
    bytes += lines.back().size();
  }
  std::printf("%zu lines, %.1f MB\n", lines.size(), bytes / 1e6);

  std::vector<node::Node> nodes;
  std::vector<json::Value> values;
  nodes.reserve(kLines);
  values.reserve(kLines);
  for (const auto& line : lines) {
    nodes.push_back(*node::read_line(line));
    values.push_back(*json::parse(line));
  }

  const Pair read = compare(
      [&] {
        std::uint64_t ok = 0;
        for (const auto& line : lines) {
          auto n = node::read_line(line);
          ok += n && n->verify();
        }
        if (ok != kLines) std::abort();
        sink = ok;
      },
      [&] {
        std::uint64_t ok = 0;
        for (const auto& line : lines) ok += json::parse(line).has_value();
        sink = ok;
      },
      5);
  target("node_read_verify", read, 2);

  // Where the time goes: the typed read alone, and verifying read nodes by
  // hashed-text form.
  const Pair parts = compare(
      [&] {
        std::uint64_t ok = 0;
        for (const auto& line : lines) ok += node::read_line(line).has_value();
        sink = ok;
      },
      [&] {
        std::uint64_t ok = 0;
        for (const auto& n : nodes) ok += n.verify();
        sink = ok;
      },
      3);
  const Pair forms = compare(
      [&] {
        std::uint64_t ok = 0;
        for (const auto& n : nodes)
          if (n.schema == 1) ok += n.verify();
        sink = ok;
      },
      [&] {
        std::uint64_t ok = 0;
        for (const auto& n : nodes)
          if (n.schema != 1) ok += n.verify();
        sink = ok;
      },
      3);
  std::printf("typed read %.1f ms, verify %.1f ms (compact form %.1f ms, canonical form %.1f ms)\n", parts.ours * 1e3,
              parts.baseline * 1e3, forms.ours * 1e3, forms.baseline * 1e3);

  const Pair write = compare(
      [&] {
        std::uint64_t total = 0;
        for (const auto& n : nodes) total += node::write_line(n)->size();
        if (total != bytes) std::abort();
        sink = total;
      },
      [&] {
        std::uint64_t total = 0;
        for (const auto& v : values) total += json::to_text(v).size();
        sink = total;
      },
      5);
  target("node_write", write, 1);
  return 0;
}
