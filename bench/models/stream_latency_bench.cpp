// Streaming through the OpenAI-compatible provider beside a raw libcurl read
// of the same stream, in the same run, from the scripted server on loopback.
//
//   stream:   10 000 small content deltas, each written as its own chunk,
//             then a finish chunk and [DONE]
//   ours:     generate() on a native provider (admission, watched wait and
//             watched body) and on a custom one, then every item pulled
//   baseline: a libcurl easy transfer of the same request on a kept
//             connection, body bytes counted in its write callback
//
// Time to first token: from the start of the call to the first text delta
// (ours) or to the first body byte (baseline). Per-chunk time: the rest of the
// stream divided by the number of deltas. Rounds alternate ours and baseline.
// The scripted server's own time to answer varies by milliseconds from one
// request to the next on a busy machine, the same for both readers, so first
// tokens are compared by their best round (the medians are printed too);
// per-chunk times by their medians.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "brenvik_provider/openai_compatible.hpp"
#include "brenvik_provider/registry.hpp"
#include "testing_support/model_server/model_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;
using brenvik_provider::openai_compatible::OpenAICompatibleConfig;
using brenvik_provider::openai_compatible::OpenAICompatibleProvider;

constexpr int kDeltas = 10000;
constexpr int kRounds = 21;

Reply make_stream() {
  std::vector<std::string> pieces;
  pieces.reserve(kDeltas + 2);
  for (int i = 0; i < kDeltas; ++i) {
    pieces.push_back("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"t" + std::to_string(i % 10) +
                     "\"},\"finish_reason\":null}]}\n\n");
  }
  pieces.push_back("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
                   "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":10000}}\n\n");
  pieces.push_back("data: [DONE]\n\n");
  return Reply::event_stream(std::move(pieces));
}

struct Sample {
  double first_us = 0;      // call start to the first token or byte
  double per_chunk_ns = 0;  // the rest, per delta
  bool ok = false;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double nanos(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

Sample through_provider(ModelServer& server, const OpenAICompatibleProvider& provider, const Reply& stream) {
  server.enqueue_chat(stream);
  Sample sample;
  const auto start = Clock::now();
  auto answer = provider.generate({brenvik_message::conversation::Message::user("go")}, {});
  if (!answer) return sample;
  std::optional<Clock::time_point> first;
  int deltas = 0;
  bool finished = false;
  const auto token = platform::async::CancellationToken::none();
  for (;;) {
    auto next = (*answer)->next(token);
    if (!next) return sample;
    auto& item = *next;
    if (!item) break;
    if (!*item) return sample;
    if (std::holds_alternative<brenvik_message::stream::StreamChunk::TextDelta>((*item)->kind)) {
      if (!first) first = Clock::now();
      ++deltas;
    }
    finished |= std::holds_alternative<brenvik_message::stream::StreamChunk::FinishStep>((*item)->kind);
  }
  const auto end = Clock::now();
  sample.ok = first && finished && deltas == kDeltas;
  if (sample.ok) {
    sample.first_us = micros(*first - start);
    sample.per_chunk_ns = nanos(end - *first) / kDeltas;
  }
  return sample;
}

struct RawRead {
  std::optional<Clock::time_point> first;
  std::size_t bytes = 0;
};

std::size_t on_body(char*, std::size_t size, std::size_t count, void* out) {
  auto* read = static_cast<RawRead*>(out);
  if (!read->first) read->first = Clock::now();
  read->bytes += size * count;
  return size * count;
}

// `curl` is kept across rounds, so its connection is reused as the provider's is.
Sample raw_curl(CURL* curl, ModelServer& server, const Reply& stream, const std::string& url) {
  server.enqueue_chat(stream);
  Sample sample;
  RawRead read;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"go"}],"stream":true})";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The provider's client asks for compressed bodies; so does the baseline, so
  // both read the same bytes from the wire.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &read);
  const auto start = Clock::now();
  const CURLcode code = curl_easy_perform(curl);
  const auto end = Clock::now();
  curl_slist_free_all(headers);
  sample.ok = code == CURLE_OK && read.first && read.bytes == stream.body_size();
  if (!sample.ok) std::fprintf(stderr, "raw read: curl code %d, %zu bytes\n", static_cast<int>(code), read.bytes);
  if (sample.ok) {
    sample.first_us = micros(*read.first - start);
    sample.per_chunk_ns = nanos(end - *read.first) / kDeltas;
  }
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void target(const char* name, double ours, double baseline, const char* unit, bool ok, const char* goal) {
  std::printf("target %s: ours=%.2f%s baseline=%.2f%s ratio=%.2f goal %s %s\n", name, ours, unit, baseline, unit,
              ours / baseline, goal, ok ? "ok" : "MISS");
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto server = ModelServer::start();
  if (!server) {
    std::fprintf(stderr, "cannot start the scripted server\n");
    return 1;
  }
  const Reply stream = make_stream();
  auto model = brenvik_provider::registry::get_model_info("bench-model", "custom");
  auto native = OpenAICompatibleProvider::build(OpenAICompatibleConfig{server->base_url(), model, "bench-key", {}}, true);
  auto custom = OpenAICompatibleProvider::build(OpenAICompatibleConfig{server->base_url(), model, "bench-key", {}}, false);
  if (!native || !custom) {
    std::fprintf(stderr, "cannot build the providers\n");
    return 1;
  }
  const std::string url = server->base_url() + "/chat/completions";

  // One warm-up of each, then alternating rounds.
  (void)through_provider(*server, **native, stream);
  CURL* curl = curl_easy_init();
  (void)raw_curl(curl, *server, stream, url);
  std::vector<double> native_first, native_chunk, custom_first, custom_chunk, raw_first, raw_chunk;
  for (int round = 0; round < kRounds; ++round) {
    const Sample n = through_provider(*server, **native, stream);
    const Sample r = raw_curl(curl, *server, stream, url);
    const Sample c = through_provider(*server, **custom, stream);
    if (!n.ok || !r.ok || !c.ok) {
      std::fprintf(stderr, "a round did not read the whole stream\n");
      return 1;
    }
    native_first.push_back(n.first_us);
    native_chunk.push_back(n.per_chunk_ns);
    custom_first.push_back(c.first_us);
    custom_chunk.push_back(c.per_chunk_ns);
    raw_first.push_back(r.first_us);
    raw_chunk.push_back(r.per_chunk_ns);
  }
  const double nf = best(native_first), nc = median(native_chunk);
  const double cf = best(custom_first), cc = median(custom_chunk);
  const double rf = best(raw_first), rc = median(raw_chunk);
  std::printf("native provider: first token best %.0f us, median %.0f us; %.0f ns per chunk\n", nf,
              median(native_first), nc);
  std::printf("custom provider: first token best %.0f us, median %.0f us; %.0f ns per chunk\n", cf,
              median(custom_first), cc);
  std::printf("raw libcurl:     first byte  best %.0f us, median %.0f us; %.0f ns per chunk\n", rf,
              median(raw_first), rc);
  target("first_token_native", nf / 1000, rf / 1000, "ms", nf - rf <= 2000, "<=baseline+2ms");
  target("first_token_custom", cf / 1000, rf / 1000, "ms", cf - rf <= 2000, "<=baseline+2ms");
  target("per_chunk_native", nc, rc, "ns", nc <= 2 * rc, "<=2x");
  target("per_chunk_custom", cc, rc, "ns", cc <= 2 * rc, "<=2x");
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
