// canonical_json against the JSON layer's compact writer on the same value:
// about 1 MB of many small objects whose members were inserted out of order.
// Ends with the target line.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <brenvik_protocol/json_value.hpp>
#include <platform/json/write.hpp>

namespace {

namespace json = platform::json;

// The generator has a fixed seed, so each run of the program builds the same value. Objects are
// added until their estimated text reaches the target, so the last one may carry the total
// slightly past it.
json::Value many_small_objects(std::size_t target_bytes) {
  std::mt19937 random(42);
  const std::string_view keys[] = {"type", "id", "name", "input", "status", "time", "metadata", "order", "text",
                                   "call_id", "z", "a"};
  json::Array items;
  std::size_t approx = 0;
  while (approx < target_bytes) {
    json::Object object;
    // Between 4 and 9 draws. Keys are drawn with repeats and a repeated key replaces the earlier
    // member, so an object can end up with fewer members than draws.
    const int members = 4 + static_cast<int>(random() % 6);
    for (int m = 0; m < members; ++m) {
      const std::string_view key = keys[random() % std::size(keys)];
      switch (random() % 4) {
        case 0: object.insert_or_assign(std::string(key), "value with \"quotes\" and é " + std::to_string(random())); break;
        case 1: object.insert_or_assign(std::string(key), static_cast<std::int64_t>(random())); break;
        case 2: object.insert_or_assign(std::string(key), random() % 2 == 0); break;
        default: {
          json::Object inner;
          inner.insert_or_assign("start", static_cast<std::int64_t>(random()));
          inner.insert_or_assign("end", nullptr);
          object.insert_or_assign(std::string(key), std::move(inner));
        }
      }
    }
    // Measured before the move below empties the object; the extra 1 stands for the comma between
    // array items.
    approx += json::to_text(json::Value(object)).size() + 1;
    items.push_back(json::Value(std::move(object)));
  }
  return json::Value(std::move(items));
}

// Built on the first call and kept, so both benchmarks serialise the very same value.
const json::Value& sample() {
  static const json::Value value = many_small_objects(1 << 20);
  return value;
}

void BM_CanonicalJson(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = brenvik_protocol::json_value::canonical_json(sample());
    // The value never changes, so the size from the last iteration holds for all of them and can
    // be multiplied by the iteration count.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // This call makes the library report the bytes_per_second counter that Collector looks up.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalJson)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_CompactWriter(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_text(sample());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CompactWriter)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Keeps each run's throughput beside the console output.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      // Decimal megabytes: 250,000,000 bytes per second is stored as 250. A later run of the same
      // function overwrites the earlier figure.
      if (it != run.counters.end()) mb_per_second[run.run_name.function_name] = it->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> mb_per_second;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  // Indexing the map yields 0 for a benchmark that did not run, for example one left out by a
  // filter; the check below then skips the target line and the division.
  const double ours = collector.mb_per_second["BM_CanonicalJson"];
  const double baseline = collector.mb_per_second["BM_CompactWriter"];
  if (ours <= 0 || baseline <= 0) return 0;
  // How many times slower than the compact writer.
  const double ratio = baseline / ours;
  // With a baseline of 300 MB/s and ours at 200 the ratio is 1.50, which prints ok. A MISS is only
  // printed; the exit code stays 0.
  std::printf("target canonical_json_1mb_vs_compact: ours=%.1fMB/s baseline=%.1fMB/s ratio=%.2f goal <=2 %s\n", ours,
              baseline, ratio, ratio <= 2.0 ? "ok" : "MISS");
  return 0;
}
