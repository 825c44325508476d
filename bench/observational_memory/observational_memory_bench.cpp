// Observational memory's hot paths beside baselines doing the same work in
// the same run:
//   om_token_total  the message token total of a 10 MB history (texts, tool
//                   calls with JSON inputs, tool results) against a bare loop
//                   counting the UTF-8 characters of the same texts plus
//                   compact JSON text of the same tool inputs
//   om_parse        the observation log parser on a 5 MB log against a memchr
//                   line split of it that also gives each bullet line what
//                   every parsed note must own: a copy of its text and a fresh
//                   v4 UUID; the bare split's ratio is printed after the
//                   target lines
// Each time is the best of several runs. Ends with the target lines.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <brenvik_agent_loop/standard/observational_memory.hpp>
#include <brenvik_observational_memory/observation.hpp>
#include <brenvik_observational_memory/parser.hpp>
#include <platform/crypto/random.hpp>
#include <platform/json/value.hpp>
#include <platform/json/write.hpp>

namespace {

namespace json = platform::json;
namespace om = brenvik_observational_memory;
using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using brenvik_message::conversation::Role;
using Clock = std::chrono::steady_clock;

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class A, class B>
std::pair<double, double> best_of_turns(int runs, A&& ours, B&& baseline) {
  double best_ours = 1e300;
  double best_baseline = 1e300;
  for (int i = 0; i < runs; ++i) {
    best_ours = std::min(best_ours, time_ms(ours));
    best_baseline = std::min(best_baseline, time_ms(baseline));
  }
  return {best_ours, best_baseline};
}

void target(const char* name, double ours, double baseline, double goal) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.3fms baseline=%.3fms ratio=%.3f goal <=%.2f %s\n", name, ours, baseline, ratio, goal,
              ratio <= goal ? "ok" : "MISS");
}

// About 10 MB of conversation: a user text, a tool call with a JSON input and
// its result, an answer, repeated; one text in eight carries multi-byte letters.
std::vector<Message> history_of(std::size_t bytes) {
  std::vector<Message> history;
  std::size_t size = 0;
  for (std::size_t i = 0; size < bytes; ++i) {
    std::string text = "Please look at src/module_" + std::to_string(i) + ".cpp and explain ";
    text += i % 8 == 0 ? std::string(700, 'a') + "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC" : std::string(800, 'b');
    history.push_back(Message::user(text));
    json::Object input;
    input.insert_or_assign("path", "src/module_" + std::to_string(i) + ".cpp");
    input.insert_or_assign("offset", i);
    input.insert_or_assign("content", std::string(1200, 'c') + "\n\"quoted\"\t");
    Message call;
    call.role = Role::Assistant;
    call.content.push_back(ContentPart{ContentPart::ToolUse{"call_" + std::to_string(i), "read_file",
                                                            json::Value(std::move(input))}});
    history.push_back(std::move(call));
    history.push_back(Message::tool_result("call_" + std::to_string(i), std::string(4000, 'r')));
    history.push_back(Message::assistant(std::string(600, 'd')));
    size += text.size() + 1250 + 4000 + 600;
  }
  return history;
}

std::uint32_t baseline_total(const std::vector<Message>& history, float chars_per_token) {
  auto count = [chars_per_token](std::string_view text) -> std::uint64_t {
    if (text.empty()) return 0;
    std::size_t scalars = 0;
    for (const char c : text) scalars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return static_cast<std::uint64_t>(std::ceil(static_cast<float>(scalars) / chars_per_token));
  };
  std::uint64_t total = 0;
  for (const auto& message : history) {
    for (const auto& part : message.content) {
      if (const auto* text = std::get_if<ContentPart::Text>(&part.kind)) total += count(text->text);
      else if (const auto* use = std::get_if<ContentPart::ToolUse>(&part.kind)) total += count(json::to_text(use->input));
      else if (const auto* result = std::get_if<ContentPart::ToolResult>(&part.kind)) total += count(result->content);
    }
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

// About 5 MB of observation log: a date header every 40 lines, bullets with
// priorities, times and a child now and then.
std::string log_of(std::size_t bytes) {
  static const char* kEmoji[] = {"\xF0\x9F\x94\xB4", "\xF0\x9F\x9F\xA1", "\xF0\x9F\x9F\xA2"};
  std::string log;
  for (std::size_t i = 0; log.size() < bytes; ++i) {
    if (i % 40 == 0) log += "Date: 2026-03-" + std::to_string(1 + (i / 40) % 28) + "\n";
    log += i % 5 == 4 ? "  - " : "- ";
    log += kEmoji[i % 3];
    char time[16];
    std::snprintf(time, sizeof time, " %02zu:%02zu ", (i / 60) % 24, i % 60);
    log += time;
    log += "User ran the build of src/module_" + std::to_string(i) + ".cpp: 47 passed, 3 failed in auth_test\n";
  }
  return log;
}

// The line split with what every note of the parse must hold: its own copy
// of the text and a fresh v4 UUID (the shared generator) for each bullet line.
std::size_t memchr_notes(const std::string& text) {
  struct Note {
    std::string id;
    std::string content;
  };
  std::vector<Note> notes;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    const char* stop = nl ? static_cast<const char*>(nl) : end;
    const char* first = at;
    while (first < stop && *first == ' ') ++first;
    if (stop - first >= 2 && first[0] == '-' && first[1] == ' ')
      notes.push_back({platform::crypto::uuid_v4(), std::string(first + 2, stop)});
    at = stop + 1;
  }
  return notes.size();
}

std::size_t memchr_lines(const std::string& text) {
  std::vector<std::string_view> lines;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    const char* stop = nl ? static_cast<const char*>(nl) : end;
    lines.emplace_back(at, static_cast<std::size_t>(stop - at));
    at = stop + 1;
  }
  return lines.size();
}

}  // namespace

int main() {
  volatile std::uint64_t sink = 0;

  const std::vector<Message> history = history_of(10'000'000);
  const om::TokenCounter counter{4.0f};
  if (brenvik_agent_loop::standard::memory::message_token_total(history, counter) != baseline_total(history, 4.0f)) {
    std::fprintf(stderr, "token totals differ\n");
    return 1;
  }
  const auto [total_ours, total_base] = best_of_turns(
      7, [&] { sink = sink + brenvik_agent_loop::standard::memory::message_token_total(history, counter); },
      [&] { sink = sink + baseline_total(history, 4.0f); });

  const std::string log = log_of(5'000'000);
  const om::ObservationParser parser(0.8f);
  const auto [parse_ours, parse_base] = best_of_turns(
      5, [&] { sink = sink + parser.parse(log).size(); }, [&] { sink = sink + memchr_notes(log); });
  double split_base = 1e300;
  for (int i = 0; i < 5; ++i) split_base = std::min(split_base, time_ms([&] { sink = sink + memchr_lines(log); }));

  target("om_token_total", total_ours, total_base, 1.3);
  target("om_parse", parse_ours, parse_base, 4.0);
  std::printf("om_parse beside the bare line split: ours=%.3fms split=%.3fms ratio=%.3f\n", parse_ours, split_base,
              parse_ours / split_base);
  return sink == 0 ? 0 : 0;
}
