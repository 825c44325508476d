// Decoding of a chat-completions stream beside the bare JSON parse of the same
// data payloads, in the same run.
//
//   ours:     the whole stream (50 MB of small content deltas and tool-call
//             argument fragments) split into lines, each line classified, read
//             as a chunk record and decoded into stream items, then `end`
//   baseline: platform::json::parse of each data payload, taken out beforehand
//
// Each figure is the best of a few rounds in MB/s of stream bytes; the last
// line is the target: the decoder within 1.5x of the bare parse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "brenvik_provider/chat_completion_wire.hpp"
#include "platform/json/parse.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kStreamBytes = 50u << 20;
constexpr int kRounds = 3;

// A recorded-looking stream: text deltas of a few words, and every so often a
// tool call whose arguments arrive in small fragments.
std::string make_stream() {
  static const char* kWords[] = {"The", " answer", " is", " that", " the", " file", " \\\"config\\\"", " holds",
                                 " 42", " entries,", " não", " 🙂", "\\n", " and", " more", "."};
  std::string out;
  out.reserve(kStreamBytes + 4096);
  const std::string head = R"({"id":"chatcmpl-9f2","object":"chat.completion.chunk","created":1733000000,)"
                           R"("model":"gpt-4.1-mini","choices":[{"index":0,"delta":)";
  std::size_t n = 0;
  int call = 0;
  while (out.size() < kStreamBytes) {
    ++n;
    if (n % 200 == 0) {
      // One call: a start fragment, then 20 argument fragments.
      std::string id = "call_" + std::to_string(call);
      out += "data: " + head + R"({"tool_calls":[{"index":)" + std::to_string(call) + R"(,"id":")" + id +
             R"(","type":"function","function":{"name":"read_file","arguments":""}}]},"finish_reason":null}]})" +
             "\n\n";
      for (int f = 0; f < 20; ++f) {
        out += "data: " + head + R"({"tool_calls":[{"index":)" + std::to_string(call) +
               R"(,"function":{"arguments":"{\"path\\\": \"src/)" + std::to_string(f) +
               R"(.cpp\"}"}}]},"finish_reason":null}]})" + "\n\n";
      }
      ++call;
      if (call == 1000) call = 0;  // stay below the fragment-index bound
      continue;
    }
    out += "data: " + head + R"({"content":")" + kWords[n % 16] + R"("},"finish_reason":null}]})" + "\n\n";
  }
  out += "data: " + head + R"({},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1200,"completion_tokens":90000}})" + "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

template <class F>
double best_mb_per_s(std::size_t bytes, F&& run) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    run();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / (1 << 20) / seconds);
  }
  return best;
}

}  // namespace

int main() {
  const std::string stream = make_stream();
  std::vector<std::string_view> payloads;
  for (std::size_t pos = 0; pos < stream.size();) {
    std::size_t end = stream.find('\n', pos);
    std::string_view line(stream.data() + pos, end - pos);
    if (auto payload = brenvik_provider::chat_completion_wire::line_payload(line)) payloads.push_back(*payload);
    pos = end + 1;
  }

  std::size_t items = 0;
  bool decoded_ok = true;
  const double ours = best_mb_per_s(stream.size(), [&] {
    brenvik_provider::chat_completion_wire::StreamDecoder decoder(false);
    std::vector<brenvik_message::stream::StreamChunk> out;
    items = 0;
    const char* p = stream.data();
    const char* end = p + stream.size();
    while (p < end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (newline == nullptr) newline = end;
      decoder.line(std::string_view(p, static_cast<std::size_t>(newline - p)), out);
      items += out.size();
      out.clear();
      p = newline + 1;
    }
    auto last = decoder.end();
    decoded_ok = last.has_value() && decoder.unreadable() == 0;
    if (last) items += last->size();
  });

  std::size_t parsed = 0;
  const double baseline = best_mb_per_s(stream.size(), [&] {
    parsed = 0;
    for (std::string_view payload : payloads) parsed += platform::json::parse(payload).has_value();
  });

  std::printf("stream: %.1f MB, %zu data lines, %zu items%s\n", static_cast<double>(stream.size()) / (1 << 20),
              payloads.size(), items, decoded_ok ? "" : " (DECODE FAILED)");
  std::printf("decode into stream items: %.1f MB/s\n", ours);
  std::printf("bare JSON parse of the payloads: %.1f MB/s (%zu parsed)\n", baseline, parsed);
  // Time ratio: ours takes this many times as long as the bare parse.
  const double ratio = baseline / ours;
  std::printf("target decode_vs_parse: ours=%.1fMB/s baseline=%.1fMB/s ratio=%.2f goal <=1.5 %s\n", ours, baseline,
              ratio, ratio <= 1.5 && decoded_ok ? "ok" : "MISS");
  return 0;
}
