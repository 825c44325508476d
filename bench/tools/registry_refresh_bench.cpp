// A registry refresh plus the request's tool definitions, for 500 and 5000
// source tools (half of them MCP tools, every schema about 2 KB), against one
// compact write of the same schemas in the same run, each the best of three
// repetitions. Ends with the target lines.
// The bench tools keep their schemas shared, as source tools holding a schema
// do. Two rows beside them show where the time goes: the definitions alone
// (schemas shared into the request's list) and deep copies of every schema
// dropped one by one, the cost a copy per tool would add.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <brenvik_tools/registry.hpp>
#include <brenvik_tools_core/tool.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/write.hpp>

namespace {

namespace json = platform::json;
using brenvik_tools_core::McpToolMetadata;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::tool::ToolResult;

// Builds an object schema of twelve parameters, even ones typed string and odd ones integer, with
// `param_0` the one required. The tool's number goes into each description, so no two tools have
// equal schemas: tool 7's `param_3` reads "Parameter 3 of tool 7: ...".
json::Value schema_2kb(std::size_t n) {
  json::Object properties;
  for (int p = 0; p < 12; ++p) {
    json::Object property;
    property.insert_or_assign("type", p % 2 == 0 ? "string" : "integer");
    property.insert_or_assign("description", "Parameter " + std::to_string(p) + " of tool " + std::to_string(n) +
                                                 ": what it means, its unit and its default value.");
    properties.insert_or_assign("param_" + std::to_string(p), std::move(property));
  }
  json::Object schema;
  schema.insert_or_assign("type", "object");
  schema.insert_or_assign("properties", std::move(properties));
  schema.insert_or_assign("required", json::Array{json::Value("param_0")});
  return json::Value(std::move(schema));
}

// A tool whose answers are all fixed in the constructor, so a call to a getter costs no more than
// handing out what is stored. `parameters_schema` returns a full copy of the value, while
// `shared_parameters_schema` returns the held handle; the benchmarks below rely on that
// difference.
class BenchTool final : public brenvik_tools_core::Tool {
 public:
  // The members are initialised in the order they are declared, `id_`, `schema_`, then `mcp_`, and
  // the body reads the first two to fill the MCP metadata. Keep `mcp_` free of an initialiser that
  // needs the others unless it stays declared after them.
  BenchTool(std::size_t n, bool mcp) : id_("tool_" + std::to_string(n)), schema_(schema_2kb(n)) {
    if (mcp) mcp_ = McpToolMetadata{"bench", id_, "An MCP tool", std::nullopt, std::nullopt, schema_};
  }
  std::string id() const override { return id_; }
  std::string description() const override { return "Does one thing well for the benchmark."; }
  json::Value parameters_schema() const override { return *schema_; }
  // Kept once and shared, as a source tool that holds its schema does.
  json::SharedValue shared_parameters_schema() const override { return schema_; }
  std::optional<McpToolMetadata> mcp_metadata() const override { return mcp_; }
  ToolResult execute(json::Value, const ToolContext&) const override { return brenvik_tools_core::ToolOutput{}; }

 private:
  std::string id_;
  json::SharedValue schema_;
  std::optional<McpToolMetadata> mcp_;
};

// A source with a fixed list: `snapshot` and `discover` both return the tools given at
// construction. Every refresh therefore meets the same tool objects, and the figure is that of a
// refresh in which nothing changed.
class BenchSource final : public brenvik_tools::registry::live::ToolSource {
 public:
  explicit BenchSource(brenvik_tools::registry::live::ToolList tools) : tools_(std::move(tools)) {}
  tl::expected<void, brenvik_tools_core::ToolError> close(const platform::async::CancellationToken&) override { return {}; }
  std::optional<brenvik_tools::registry::live::ToolSourceStatus> discovery_status(
      const platform::async::CancellationToken&) override {
    return std::nullopt;
  }
  bool uses_source_aliases() const override { return false; }
  std::shared_ptr<brenvik_tools::registry::aliases::McpAliasAuthority> alias_authority() const override { return nullptr; }
  tl::expected<void, brenvik_tools_core::ToolError> set_alias_authority(
      std::shared_ptr<brenvik_tools::registry::aliases::McpAliasAuthority>) override {
    return {};
  }
  bool always_loaded() const override { return false; }
  tl::expected<brenvik_tools::registry::live::ToolList, brenvik_tools_core::ToolError> snapshot(
      const platform::async::CancellationToken&) override {
    return tools_;
  }
  std::optional<std::string> discovery_server() const override { return std::nullopt; }
  bool may_discover(std::string_view) const override { return false; }
  tl::expected<brenvik_tools::registry::live::ToolList, brenvik_tools_core::ToolError> discover(
      const platform::async::CancellationToken&) override {
    return tools_;
  }
  tl::expected<void, brenvik_tools_core::ToolError> select(std::span<const std::string>,
                                                          const platform::async::CancellationToken&) override {
    return {};
  }

 private:
  brenvik_tools::registry::live::ToolList tools_;
};

// Even numbers become MCP tools, so a count of 500 gives 250 of them (0, 2, ... 498) mixed evenly
// with 250 plain ones.
brenvik_tools::registry::live::ToolList make_tools(std::size_t count) {
  brenvik_tools::registry::live::ToolList tools;
  for (std::size_t n = 0; n < count; ++n) tools.push_back(std::make_shared<BenchTool>(n, n % 2 == 0));
  return tools;
}

// Made in main, so that it ends before the library's own statics do.
platform::async::Runtime* g_runtime = nullptr;
// Valid only once main has set the pointer. The benchmarks registered below just store their
// functions at static initialisation; their bodies run later, inside `RunSpecifiedBenchmarks`.
platform::async::Runtime& runtime() { return *g_runtime; }

// The measured side of the target line. Making the tools and attaching the source happen before
// the loop and are not timed; each iteration is one refresh followed by one build of the
// definitions, including the release of that list at the end of the iteration.
void BM_RefreshAndDefinitions(benchmark::State& state) {
  const auto tools = make_tools(static_cast<std::size_t>(state.range(0)));
  brenvik_tools::registry::ToolRegistry registry;
  if (!registry.attach_sources({brenvik_tools::registry::live::ToolSourceBinding::create(
                                   std::make_shared<BenchSource>(tools), tools)},
                               {}, {}, brenvik_tools::context_limits::ContextLimits::defaults())) {
    state.SkipWithError("attach failed");
    return;
  }
  for (auto _ : state) {
    // A failure marks the run as an error and leaves at once, as the library requires after
    // `SkipWithError` inside the loop. `Collector` ignores such a run, so it cannot pass for a
    // fast one.
    if (!registry.refresh(runtime().handle(), platform::async::CancellationToken())) {
      state.SkipWithError("refresh failed");
      return;
    }
    auto definitions = registry.definitions();
    benchmark::DoNotOptimize(definitions);
  }
}
// The minimum time and the repetitions become part of the run's name, as in
// `BM_RefreshAndDefinitions/500/min_time:0.500/repeats:3`. main looks the figures up by that full
// name, so a change here or at `BM_CompactSchemas` needs the same change in main's suffix.
BENCHMARK(BM_RefreshAndDefinitions)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);

// Refreshes once before the loop, so that the iterations hold the definitions alone. Its distance
// from the row above is roughly what the refresh costs.
void BM_DefinitionsOnly(benchmark::State& state) {
  const auto tools = make_tools(static_cast<std::size_t>(state.range(0)));
  brenvik_tools::registry::ToolRegistry registry;
  (void)registry.attach_sources({brenvik_tools::registry::live::ToolSourceBinding::create(
                                   std::make_shared<BenchSource>(tools), tools)},
                               {}, {}, brenvik_tools::context_limits::ContextLimits::defaults());
  (void)registry.refresh(runtime().handle(), platform::async::CancellationToken());
  for (auto _ : state) {
    auto definitions = registry.definitions();
    benchmark::DoNotOptimize(definitions);
  }
}
BENCHMARK(BM_DefinitionsOnly)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);

// Asks for the schema by value, which copies it. `v` ends with each pass of the inner loop, so
// only one copy is alive at a time and its release is timed too.
void BM_SchemaCopies(benchmark::State& state) {
  const auto tools = make_tools(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& t : tools) {
      auto v = t->parameters_schema();
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_SchemaCopies)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);

// The baseline of the target line. The schemas are copied out before the loop, so only the writing
// of the text and the release of each string are timed.
void BM_CompactSchemas(benchmark::State& state) {
  const auto tools = make_tools(static_cast<std::size_t>(state.range(0)));
  std::vector<json::Value> schemas;
  for (const auto& t : tools) schemas.push_back(t->parameters_schema());
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const json::Value& schema : schemas) {
      std::string text = json::to_text(schema);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_CompactSchemas)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);

// Prints the usual console table and also keeps the lowest time of each benchmark for main.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The best repetition of each, ours and the baseline alike: the machine
    // may be busy with other work during any one of them.
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates (mean, median, standard deviation)
      // under the same run name. Without this test a small standard deviation would be taken for
      // the best time.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // Time per iteration in the benchmark's own unit, which is milliseconds because each
      // registration asks for it. Repetitions of 12, 10 and 11 ms leave 10 in the map.
      const double ms = run.GetAdjustedRealTime();
      auto [it, fresh] = ms_per_iteration.try_emplace(run.run_name.str(), ms);
      if (!fresh) it->second = std::min(it->second, ms);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms_per_iteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  platform::async::Runtime runtime;
  g_runtime = &runtime;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  for (const char* count : {"500", "5000"}) {
    // Must match the names the library builds from the registrations, down to the three decimals
    // of the minimum time.
    const std::string suffix = std::string("/") + count + "/min_time:0.500/repeats:3";
    const double ours = collector.ms_per_iteration["BM_RefreshAndDefinitions" + suffix];
    const double baseline = collector.ms_per_iteration["BM_CompactSchemas" + suffix];
    // Indexing the map with an absent name yields 0. A benchmark left out by a command-line
    // filter, or one whose runs all failed, thus prints no target line instead of dividing by
    // zero.
    if (ours <= 0 || baseline <= 0) continue;
    const double ratio = ours / baseline;
    std::printf("target registry_refresh_definitions_%s: ours=%.2fms baseline=%.2fms ratio=%.2f goal <=3 %s\n", count,
                ours, baseline, ratio, ratio <= 3.0 ? "ok" : "MISS");
  }
  return 0;
}
