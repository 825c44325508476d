// Reading and writing a stored session through the session records, beside the
// bare JSON layer parsing the same bytes into a json::Value in the same run:
//
//   read:  text → std::vector<MessageWithParts>
//   write: std::vector<MessageWithParts> → compact text
//   baselines: text → json::Value for the read, and the JSON layer's writer of
//   the same json::Value for the write
//
// Target: the records read within 2× of the bare parse, and write within 2× of
// the bare Value writer.
//
// The session is about 20 MB: 10 000 messages, users with a text part,
// answers with step, reasoning, text and tool parts (tool inputs, outputs and
// lifecycle snapshots). Each figure is the best of a few rounds, in MB/s.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <platform/json/json.hpp>

#include "brenvik_message/session_record/message_with_parts.hpp"

namespace {

namespace json = platform::json;
using namespace brenvik_message::session_record;

int kMessages = 10'000;
constexpr int kRounds = 3;

std::string filler(int seed, std::size_t bytes) {
  static const char* const kWords[] = {"the", "file", "notes", "todo", "read", "build", "answer", "line",
                                       "\"quoted\"", "caf\xC3\xA9", "path/to", "tab\there", "new\nline"};
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += kWords[(seed + i * 7) % 13];
    out += ' ';
  }
  return out;
}

std::string id(const char* prefix, int n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s_01jx3v6k7r5n2b8c4d%012d", prefix, n);
  return buffer;
}

std::vector<MessageWithParts> make_session() {
  const std::string session = "ses_7yd2w4t008q3xcvbsaq9z7x5v4";
  std::vector<MessageWithParts> out;
  out.reserve(kMessages);
  std::string parent;
  for (int i = 0; i < kMessages; ++i) {
    const std::string message_id = id("msg", i);
    const std::int64_t t = 1717000000000 + i * 1000;
    if (i % 2 == 0) {
      UserMessage user{message_id, id("msg", i + 1'000'000), session, MessageTime{t}, std::nullopt, "build",
                       ModelRef{"local", "qwen2.5-coder"}, std::nullopt, std::nullopt};
      TextPart text{id("prt", i * 8), session, message_id, filler(i, 390), std::nullopt, std::nullopt,
                    PartTime{t, std::nullopt}, *json::parse(R"({"brenvik_input_origin_v1":{"type":"typed"}})"), 0};
      out.push_back(MessageWithParts{user, {text}});
    } else {
      AssistantMessage answer{message_id, session, AssistantTime{t, t + 900}, std::nullopt, parent, "qwen2.5-coder",
                              "local", "build", PathContext{"/home/ada/project", ""}, std::nullopt,
                              *Cost::from(0.0123), TokenUsage{1200, 350, 40, {1024, 0}}, "end_turn"};
      std::vector<MessagePart> parts;
      parts.push_back(StepStartPart{id("prt", i * 8), session, message_id});
      parts.push_back(ReasoningPart{id("prt", i * 8 + 1), session, message_id, filler(i + 1, 220),
                                    PartTime{t, t + 100}, 0});
      parts.push_back(TextPart{id("prt", i * 8 + 2), session, message_id, filler(i + 2, 430), std::nullopt,
                               std::nullopt, PartTime{t + 100, t + 800}, {}, 1});
      json::Value input = *json::parse(R"({"path":"notes.txt","limit":1.50,"offset":0})");
      ToolPart tool{id("prt", i * 8 + 3), session, message_id, "call_" + std::to_string(i), "read_file",
                    ToolState::Completed{input, filler(i + 3, 740), "read_file", json::Value(),
                                         ToolTime{t + 200, t + 300, std::nullopt}, std::nullopt},
                    std::nullopt, {}, 2};
      ToolLifecycleSnapshot snapshot;
      snapshot.phase = brenvik_protocol::update::ToolLifecyclePhase::Completed;
      snapshot.tool_name = "read_file";
      snapshot.input_complete = true;
      snapshot.output_bytes_received = 1200;
      snapshot.terminal_status = brenvik_protocol::update::ToolTerminalStatus::Success;
      tool.lifecycle = snapshot;
      parts.push_back(std::move(tool));
      parts.push_back(StepFinishPart{id("prt", i * 8 + 4), session, message_id, "stop", std::nullopt,
                                     *Cost::from(0.0123), TokenUsage{1200, 350, 40, {1024, 0}}});
      out.push_back(MessageWithParts{answer, std::move(parts)});
    }
    parent = message_id;
  }
  return out;
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Best time of `rounds` runs of `fn`, in seconds of this thread's CPU time, so
// that other work on the machine does not count.
template <class Fn>
double best_of(int rounds, Fn&& fn) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double start = thread_seconds();
    fn();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

void target(const char* name, double ours, double baseline, double goal) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.1fMB/s baseline=%.1fMB/s ratio=%.2f goal >=%.2f %s\n", name, ours, baseline, ratio,
              goal, ratio >= goal ? "ok" : "MISS");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kMessages = std::atoi(argv[1]);  // a smaller session for a quick look
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<MessageWithParts> session = make_session();
  const std::string text = json::write_text(session);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("session: %d messages, %.1f MB of compact JSON\n", kMessages, mb);

  std::size_t sink = 0;
  const double parse_s = best_of(kRounds, [&] {
    auto value = json::parse(text);
    sink += value->array().size();
  });
  const double read_s = best_of(kRounds, [&] {
    auto records = json::read_text<std::vector<MessageWithParts>>(text);
    if (!records) {
      std::fprintf(stderr, "read failed: %s\n", records.error().message().c_str());
      std::exit(1);
    }
    sink += records->size();
  });

  const json::Value value = *json::parse(text);
  std::string out;
  out.reserve(text.size());
  const double value_write_s = best_of(kRounds, [&] {
    out.clear();
    json::append_text(out, value);
    sink += out.size();
  });
  const double write_s = best_of(kRounds, [&] {
    out.clear();
    json::write_text(out, session);
    sink += out.size();
  });
  if (out != text) {
    std::fprintf(stderr, "records did not write back the same bytes\n");
    return 1;
  }

  std::printf("read:  records %.1f MB/s, Value parse %.1f MB/s\n", mb / read_s, mb / parse_s);
  std::printf("write: records %.1f MB/s, Value write %.1f MB/s\n", mb / write_s, mb / value_write_s);
  std::printf("(checksum %zu)\n", sink);
  target("records_read", mb / read_s, mb / parse_s, 0.5);
  target("records_write", mb / write_s, mb / value_write_s, 0.5);
  return 0;
}
