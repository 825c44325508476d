// Costs of the telemetry path, each beside a baseline doing the same work in
// the same run:
//
//   span_disabled     an unwanted span opened, recorded and closed, beside
//                     `platform::log::enabled` for the same level and target
//   adapter_per_delta 10,000 one-character deltas from the loopback model
//                     server through TracedProvider + OstrelProvider, beside
//                     the same model's stream drained by a loop that counts
//                     and appends each text delta
//   otlp_encode       512 spans to OTLP JSON text (what the exporter sends),
//                     beside the compact writer on the same document as a
//                     JSON value
//
// Each figure is the best of a few rounds (for the first two, alternating with
// the baseline's); ratios are ours / baseline in time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_llm/traced.hpp>
#include <memory_telemetry/memory_telemetry.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/log/span.hpp>
#include <platform/trace/otlp.hpp>
#include <testing_support/model_server/model_server.hpp>

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Best of `rounds` for each side, the rounds alternating (ours, then the
// baseline) after one unmeasured round of each, so that both see the same
// warm server and the same drift in the machine's load.
template <class F, class G>
std::pair<double, double> best_alternating(int rounds, F&& ours, G&& baseline) {
  ours();
  baseline();
  double best_ours = 1e300;
  double best_baseline = 1e300;
  for (int i = 0; i < rounds; ++i) {
    best_ours = std::min(best_ours, best_seconds(1, ours));
    best_baseline = std::min(best_baseline, best_seconds(1, baseline));
  }
  return {best_ours, best_baseline};
}

void target(const char* name, double ours, double baseline, const char* unit, double goal) {
  double ratio = ours / baseline;
  std::printf("target %s: ours=%.1f%s baseline=%.1f%s ratio=%.2f goal <=%.1f %s\n", name, ours, unit, baseline, unit,
              ratio, goal, ratio <= goal ? "ok" : "MISS");
}

volatile bool g_sink = false;

void span_disabled() {
  constexpr int kSpans = 2'000'000;
  constexpr int kRounds = 10;
  auto run_ours = [] {
    for (int i = 0; i < kSpans; ++i) {
      auto span = platform::log::Span::open(platform::log::Level::kDebug, "memory_llm::traced", "llm.call",
                                            {"a", "b"}, {{"a", i}});
      span.record("b", true);
      g_sink = span.is_disabled();
    }
  };
  auto run_baseline = [] {
    for (int i = 0; i < kSpans; ++i) g_sink = platform::log::enabled(platform::log::Level::kDebug, "memory_llm::traced");
  };
  auto [ours, baseline] = best_alternating(kRounds, run_ours, run_baseline);
  target("span_disabled", ours / kSpans * 1e9, baseline / kSpans * 1e9, "ns", 1.5);
}

std::string delta_piece(char c) {
  return std::string(R"(data: {"choices":[{"index":0,"delta":{"content":")") + c + "\"}}]}\n\n";
}

void adapter_per_delta() {
  constexpr int kDeltas = 10'000;
  auto server = testing_support::model_server::ModelServer::start();
  if (!server) {
    std::printf("target adapter_per_delta: no loopback server MISS\n");
    return;
  }
  std::vector<std::string> pieces;
  for (int i = 0; i < kDeltas; ++i) pieces.push_back(delta_piece(static_cast<char>('a' + i % 26)));
  pieces.push_back(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                   "\n\n");
  pieces.push_back("data: [DONE]\n\n");
  auto reply = testing_support::model_server::Reply::event_stream(pieces);

  brenvik_message::model::ModelInfo info;
  info.id = "bench-model";
  info.provider_id = "openai-compatible";
  auto model = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build(
                   {server->base_url(), info, std::nullopt, {}}, false)
                   .value();
  auto adapter = std::make_shared<memory_provider_ostrel::OstrelProvider>(
      brenvik_message::attempt_record::Binding{"ostrel", "bench"}, model);
  memory_llm::traced::TracedProvider traced("ostrel", adapter);
  auto request = memory_llm::LlmRequest::make(
      "responder", "", {memory_llm::ChatMessage{memory_llm::Role::User, "hi", {}, std::nullopt, std::nullopt}},
      "bench-model", "");
  constexpr int kRounds = 30;

  std::size_t ours_chars = 0;
  auto run_ours = [&] {
    server->enqueue_chat(reply);
    std::size_t count = 0;
    memory_llm::TextSink sink = [&](std::optional<std::string_view> d) { count += d ? d->size() : 0; };
    auto result = traced.complete_streaming(request, sink);
    ours_chars = result ? result->text.size() : 0;
  };

  std::size_t base_chars = 0;
  auto run_baseline = [&] {
    server->enqueue_chat(reply);
    auto stream = model->generate({brenvik_message::conversation::Message::user("hi")}, {});
    if (!stream) return;
    std::string text;
    std::size_t deltas = 0;
    const auto token = platform::async::CancellationToken::none();
    while (true) {
      auto next = (*stream)->next(token);
      if (!next || !*next) break;
      auto& item = **next;
      if (!item) break;
      if (auto* delta = std::get_if<brenvik_message::stream::StreamChunk::TextDelta>(&item->kind)) {
        ++deltas;
        text += delta->text;
      }
    }
    base_chars = text.size() + deltas * 0;
  };
  auto [ours, baseline] = best_alternating(kRounds, run_ours, run_baseline);
  if (ours_chars != kDeltas || base_chars != kDeltas) {
    std::printf("adapter_per_delta: expected %d characters, got %zu and %zu\n", kDeltas, ours_chars, base_chars);
  }
  target("adapter_per_delta", ours / kDeltas * 1e9, baseline / kDeltas * 1e9, "ns", 1.1);
}

void otlp_encode() {
  std::vector<platform::trace::SpanData> spans(512);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto& s = spans[i];
    s.trace_id = platform::trace::TraceId::random();
    s.span_id = platform::trace::SpanId::random();
    s.parent_span_id = platform::trace::SpanId::random();
    s.name = "llm responder";
    s.kind = platform::trace::SpanKind::kClient;
    s.start = std::chrono::system_clock::now();
    s.end = s.start + std::chrono::milliseconds(40);
    s.scope = "zedadu-dod";
    s.attributes = {{"gen_ai.operation.name", std::string("chat")},
                    {"gen_ai.provider.name", std::string("ostrel")},
                    {"gen_ai.request.model", std::string("model-large")},
                    {"gen_ai.usage.input_tokens", std::int64_t{1200}},
                    {"gen_ai.usage.output_tokens", std::int64_t{340}},
                    {"memory.stage", std::string("responder")},
                    {"llm.streamed", true},
                    {"llm.messages", std::int64_t{12}},
                    {"busy_ns", std::int64_t{123456}},
                    {"idle_ns", std::int64_t{654321}}};
  }
  platform::trace::Resource resource{{{"service.name", std::string("ostrel-vovi")}}};
  constexpr int kRounds = 20;
  std::size_t bytes = 0;
  double ours = best_seconds(kRounds, [&] {
    bytes = platform::trace::encode_otlp_text(spans, resource).size();
  });
  const platform::json::Value encoded = platform::trace::encode_otlp(spans, resource);
  double baseline = best_seconds(kRounds, [&] { bytes = platform::json::to_text(encoded).size(); });
  std::printf("otlp batch: %zu bytes\n", bytes);
  target("otlp_encode", ours * 1e6, baseline * 1e6, "us", 1.3);
}

// One logged line with three fields, as the program logs it (the telemetry's
// console and file layers and its span bridge), beside the same line
// through the log as it was before the telemetry was installed (a buffered
// file sink, flushed at warnings only). Once installed the telemetry cannot
// be taken away, so the baseline's rounds come first; both write to files,
// the console to /dev/null.
void log_line() {
  constexpr int kLines = 100'000;
  constexpr int kRounds = 5;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ov-log-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const platform::log::Logger app{"ostrel_vovi::app"};
  auto lines = [&] {
    for (int i = 0; i < kLines; ++i) {
      app.info("Tool completed", {{"tool", "read_file"}, {"call_id", i}, {"success", "true"}});
    }
  };
  std::fflush(stdout);
  const int saved_stdout = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 1);

  platform::log::Config before;
  before.file = folder / "before.log";
  before.to_stderr = false;
  double baseline = 1e300;
  if (platform::log::init(before)) baseline = best_seconds(kRounds, lines);

  platform::log::Config quiet;
  quiet.to_stderr = false;
  (void)platform::log::init(quiet);
  memory_telemetry::TelemetryConfig config;
  config.service_name = "ostrel-vovi";
  config.log_file = folder / "vovi.log";
  auto installed = memory_telemetry::Telemetry::install(config);
  double ours = 1e300;
  if (installed) ours = best_seconds(kRounds, lines);
  platform::log::flush();

  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  ::close(null_fd);
  std::filesystem::remove_all(folder);
  if (!installed) {
    std::printf("target log_line: the telemetry did not install MISS\n");
    return;
  }
  target("log_line", ours / kLines * 1e9, baseline / kLines * 1e9, "ns", 2.0);
}
}  // namespace

int main() {
  span_disabled();
  adapter_per_delta();
  otlp_encode();
  log_line();
  return 0;
}
