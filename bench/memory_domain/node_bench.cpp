// Ledger node speed beside the JSON layer doing the same work, best of several
// rounds each, ours and the baseline alternating. 100,000 mixed node lines,
// every payload kind, taken in turn from the node fixtures:
//   reading and verifying them (typed read, hashed text rebuilt, BLAKE3)
//   against parsing the same lines into Values;
//   writing their lines against writing those Values as text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include "memory_domain/dag/node.hpp"

namespace {

namespace json = platform::json;
namespace node = memory_domain::dag::node;

using bench_support::compare;
using bench_support::Pair;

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
      5,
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
      });
  bench_support::target("node_read_verify", read, 2, "ms", 1e3);

  // Where the time goes: the typed read alone, and verifying read nodes by
  // hashed-text form.
  const Pair parts = compare(
      3,
      [&] {
        std::uint64_t ok = 0;
        for (const auto& line : lines) ok += node::read_line(line).has_value();
        sink = ok;
      },
      [&] {
        std::uint64_t ok = 0;
        for (const auto& n : nodes) ok += n.verify();
        sink = ok;
      });
  const Pair forms = compare(
      3,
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
      });
  std::printf("typed read %.1f ms, verify %.1f ms (compact form %.1f ms, canonical form %.1f ms)\n", parts.ours * 1e3,
              parts.baseline * 1e3, forms.ours * 1e3, forms.baseline * 1e3);

  const Pair write = compare(
      5,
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
      });
  bench_support::target("node_write", write, 1, "ms", 1e3);
  return 0;
}
