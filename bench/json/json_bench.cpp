// Reading and writing speed of the JSON layer against nlohmann::ordered_json
// on the same bytes: a 20 MB JSON Lines file of session-record lines and a 5 MB
// indented document. Also the heap each holds per byte of text read. Both
// writers append to the same reserved string in place (nlohmann through its
// serializer on a string output adapter, as dump() does internally).

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <platform/json/json.hpp>

namespace json = platform::json;
using Clock = std::chrono::steady_clock;

// nlohmann's own writer, appending to a caller's string.
using NlohmannWriter = nlohmann::detail::serializer<nlohmann::ordered_json>;

namespace {

// Binary megabytes: 20,971,520 and 5,242,880 bytes. The speeds below are in units of 1,000,000
// bytes.
constexpr std::size_t kLinesBytes = 20u << 20;
constexpr std::size_t kDocumentBytes = 5u << 20;
constexpr int kRounds = 5;

// Session-record lines: a message with text, reasoning and tool parts.
class Generator {
 public:
  // The alphabet holds exactly 32 characters, so the remainder reaches all of them and not the
  // terminating zero. The prefix `ses` gives `ses_01` and 24 random characters, 30 in all.
  std::string id(std::string_view prefix) {
    static constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
    std::string out(prefix);
    out += "_01";
    for (int i = 0; i < 24; ++i) out += kAlphabet[random_() % 32];
    return out;
  }
  // Joins `count` random picks with single spaces; zero gives an empty string.
  std::string words(std::size_t count) {
    // Quotes, a line break and a tab make the writers escape and the readers unescape, and the
    // accented letters, arrow and emoji bring in UTF-8 sequences of two to four bytes.
    static constexpr const char* kWords[] = {"the", "file", "returns", "an", "error", "when", "path",
                                             "café", "naïve", "\"quoted\"", "line\nbreak", "tab\there",
                                             "std::vector<int>", "{brace}", "→", "value", "ok", "😀"};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      out += kWords[random_() % std::size(kWords)];
    }
    return out;
  }
  // Builds one record: an `info` object and an array of parts that repeat its session and message
  // ids. The draws come from the shared random engine, so adding, removing or moving one changes
  // all the text generated after it.
  json::Value message() {
    const std::string session = id("ses");
    const std::string message_id = id("msg");
    const std::int64_t created = 1'700'000'000'000 + static_cast<std::int64_t>(random_() % 100'000'000);
    json::Object time;
    time.insert_or_assign("created", created);
    time.insert_or_assign("completed", created + static_cast<std::int64_t>(random_() % 60'000));
    json::Object cache;
    cache.insert_or_assign("read", static_cast<std::uint64_t>(random_() % 10'000));
    cache.insert_or_assign("write", 0);
    json::Object tokens;
    tokens.insert_or_assign("input", static_cast<std::uint64_t>(random_() % 100'000));
    tokens.insert_or_assign("output", static_cast<std::uint64_t>(random_() % 4'000));
    tokens.insert_or_assign("reasoning", static_cast<std::uint64_t>(random_() % 1'000));
    tokens.insert_or_assign("cache", cache);
    json::Object path;
    path.insert_or_assign("cwd", "/home/user/projects/ostrel");
    path.insert_or_assign("root", "/home/user/projects/ostrel");
    json::Object info;
    info.insert_or_assign("role", "assistant");
    info.insert_or_assign("id", message_id);
    info.insert_or_assign("sessionID", session);
    info.insert_or_assign("time", time);
    info.insert_or_assign("parentID", id("msg"));
    info.insert_or_assign("modelID", "gpt-6.1-sol");
    info.insert_or_assign("providerID", "vovi");
    info.insert_or_assign("mode", "build");
    info.insert_or_assign("path", path);
    // Gives fractions from 0 up to 0.0099999, for example 12345 becomes 0.0012345, so the number
    // code meets doubles as well as integers.
    info.insert_or_assign("cost", static_cast<double>(random_() % 100'000) / 1e7);
    info.insert_or_assign("tokens", tokens);
    info.insert_or_assign("finish", "end_turn");

    json::Array parts;
    // Between 2 and 6 parts.
    const int count = 2 + static_cast<int>(random_() % 5);
    for (int i = 0; i < count; ++i) {
      json::Object part;
      part.insert_or_assign("id", id("prt"));
      part.insert_or_assign("sessionID", session);
      part.insert_or_assign("messageID", message_id);
      json::Object part_time;
      // Offsets by the part's index keep the times in order: the third part starts at `created +
      // 2` and ends at `created + 42`.
      part_time.insert_or_assign("start", created + i);
      part_time.insert_or_assign("end", created + i + 40);
      switch (random_() % 3) {
        case 0:
          part.insert_or_assign("type", "text");
          part.insert_or_assign("text", words(20 + random_() % 120));
          part.insert_or_assign("time", part_time);
          break;
        case 1:
          part.insert_or_assign("type", "reasoning");
          part.insert_or_assign("text", words(10 + random_() % 60));
          part.insert_or_assign("time", part_time);
          break;
        // Remainder 2, the tool part. It nests deepest, with `metadata` inside `state` inside the
        // part, and its output of 40 to 239 words can be the longest string in a record.
        default: {
          part.insert_or_assign("type", "tool");
          part.insert_or_assign("callID", "call_" + std::to_string(random_() % 1000));
          part.insert_or_assign("tool", "read");
          json::Object input;
          // The single random word may hold a quote, a line break or a slash-free symbol, so even
          // this path can need escaping.
          input.insert_or_assign("filePath", "/home/user/projects/ostrel/src/" + words(1) + ".cpp");
          input.insert_or_assign("offset", static_cast<std::uint64_t>(random_() % 500));
          input.insert_or_assign("limit", 2000);
          json::Object state;
          state.insert_or_assign("status", "completed");
          state.insert_or_assign("input", input);
          state.insert_or_assign("output", words(40 + random_() % 200));
          state.insert_or_assign("title", "src/file.cpp");
          json::Object metadata;
          metadata.insert_or_assign("preview", words(8));
          metadata.insert_or_assign("truncated", random_() % 2 == 0);
          state.insert_or_assign("metadata", metadata);
          state.insert_or_assign("time", part_time);
          part.insert_or_assign("state", state);
        }
      }
      parts.push_back(json::Value(std::move(part)));
    }
    json::Object line;
    line.insert_or_assign("info", info);
    line.insert_or_assign("parts", json::Value(std::move(parts)));
    return json::Value(std::move(line));
  }

 private:
  // The fixed seed makes each run of the program measure the same text, so figures from two runs
  // can be compared.
  std::mt19937_64 random_{20240601};
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of kRounds, in MB/s over `bytes`.
template <class Fn>
double best_mb_s(std::size_t bytes, Fn&& fn) {
  // Larger than any real round, so the first one replaces it. Taking the shortest time leaves out
  // rounds slowed by other work.
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, seconds_since(start));
  }
  return static_cast<double>(bytes) / 1e6 / best;
}

// Two speeds in MB/s, measured over the same number of bytes.
struct Pair {
  double ours;
  double theirs;
};

// Ours and the baseline in alternate rounds, so both see the same machine load;
// best of kRounds each, in MB/s over `bytes`.
template <class Ours, class Theirs>
Pair compare_mb_s(std::size_t bytes, Ours&& ours, Theirs&& theirs) {
  double best_ours = 1e30;
  double best_theirs = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    ours();
    best_ours = std::min(best_ours, seconds_since(start));
    // Restarted here so that our time is not counted in the baseline's.
    start = Clock::now();
    theirs();
    best_theirs = std::min(best_theirs, seconds_since(start));
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  // The shortest time gives the highest speed: 20,971,520 bytes in 0.1 s is about 209.7 MB/s.
  return {mb / best_ours, mb / best_theirs};
}

// Bytes in allocated blocks as glibc's malloc counts them. A single reading includes whatever else
// the program holds, so callers use the difference of two.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// `higher` picks the direction of the test, while `op` is merely printed, so the caller must pass
// a matching pair. With 300 against 150, a goal of 2.0 and `higher` set, the ratio is 2.00 and the
// line ends in ok.
void target(const char* name, double ours, double baseline, const char* op, double goal, bool higher) {
  const double ratio = higher ? ours / baseline : ours / baseline;
  const bool ok = higher ? ratio >= goal : ratio <= goal;
  std::printf("target %s: ours=%.1f baseline=%.1f ratio=%.2f goal %s%.1f %s\n", name, ours, baseline, ratio,
              op, goal, ok ? "ok" : "MISS");
}

// Returns views into `text`, which must outlive them and stay unchanged. It relies on a line feed
// after every line, the last included: for "a\nb\n" the start moves 0, 2, 4 and the result is "a"
// and "b", with no empty view at the end.
std::vector<std::string_view> split_lines(const std::string& text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  return lines;
}

}  // namespace

int main() {
  Generator gen;
  std::string lines_text;
  while (lines_text.size() < kLinesBytes) json::append_json_line(lines_text, gen.message());
  // From here on `lines_text` must not change, since these views point into it.
  const auto lines = split_lines(lines_text);

  json::Array messages;
  std::size_t document_estimate = 0;
  while (document_estimate < kDocumentBytes) {
    messages.push_back(gen.message());
    // Each message is measured on its own, without the deeper indentation and the wrapper it gets
    // inside the document, so the finished text comes out somewhat larger than the estimate.
    document_estimate += json::to_text(messages.back(), {.layout = json::Layout::kIndented}).size();
  }
  json::Object root;
  root.insert_or_assign("version", 1);
  root.insert_or_assign("messages", json::Value(std::move(messages)));
  const std::string document = json::to_text(json::Value(std::move(root)), {.layout = json::Layout::kIndented});
  std::printf("JSON Lines: %zu lines, %.1f MB; indented document: %.1f MB\n", lines.size(),
              lines_text.size() / 1e6, document.size() / 1e6);

  // Reading.
  std::vector<json::Value> ours(lines.size());
  // Both vectors get their full size before the timing. From the second round on, an assignment
  // also frees the tree of the round before, a cost both sides bear alike.
  std::vector<nlohmann::ordered_json> theirs(lines.size());
  const Pair read = compare_mb_s(
      lines_text.size(),
      [&] {
        for (std::size_t i = 0; i < lines.size(); ++i) ours[i] = *json::parse(lines[i]);
      },
      [&] {
        for (std::size_t i = 0; i < lines.size(); ++i) theirs[i] = nlohmann::ordered_json::parse(lines[i]);
      });
  json::Value doc_ours;
  nlohmann::ordered_json doc_theirs;
  const Pair read_doc = compare_mb_s(
      document.size(), [&] { doc_ours = *json::parse(document); },
      [&] { doc_theirs = nlohmann::ordered_json::parse(document); });

  // Writing, compact and indented, the values just read.
  std::string out;
  // Clearing a string keeps its capacity, so after this one reservation the rounds time the
  // writing and not the growth of the buffer. The document, about a quarter of the size, fits as
  // well.
  out.reserve(lines_text.size() * 2);
  const Pair compact = compare_mb_s(
      lines_text.size(),
      [&] {
        out.clear();
        for (const auto& v : ours) json::append_json_line(out, v);
        // Makes the compiler treat the text as used, so it cannot drop the writing.
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        out.clear();
        NlohmannWriter writer(nlohmann::detail::output_adapter<char>(out), ' ');
        for (const auto& v : theirs) {
          // The arguments ask for no indentation and no ASCII escaping, so accented letters stay
          // UTF-8 bytes. The line feed is added by hand to give JSON Lines like ours.
          writer.dump(v, false, false, 0);
          out.push_back('\n');
        }
        benchmark::DoNotOptimize(out.data());
      });
  // The baseline wrote last, so `out` holds its text and must be filled again by our writer before
  // the comparison. Equal text shows that reading and writing a line gives back the same bytes; a
  // difference prints a warning and the run goes on.
  out.clear();
  for (const auto& v : ours) json::append_json_line(out, v);
  if (out != lines_text) std::printf("warning: compact text differs from the input\n");
  const Pair indented = compare_mb_s(
      document.size(),
      [&] {
        out.clear();
        json::append_text(out, doc_ours, {.layout = json::Layout::kIndented});
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        out.clear();
        // Indentation on, ASCII escaping off, two spaces per level.
        NlohmannWriter(nlohmann::detail::output_adapter<char>(out), ' ').dump(doc_theirs, true, false, 2);
        benchmark::DoNotOptimize(out.data());
      });
  if (json::to_text(doc_ours, {.layout = json::Layout::kIndented}) != document)
    std::printf("warning: indented text differs from the input\n");
  const double read_ours = read.ours, read_theirs = read.theirs;
  const double read_doc_ours = read_doc.ours, read_doc_theirs = read_doc.theirs;
  const double compact_ours = compact.ours, compact_theirs = compact.theirs;
  const double indented_ours = indented.ours, indented_theirs = indented.theirs;

  // Reading the lines as typed records (ours only; no baseline decodes records).
  const double buffered_ours = best_mb_s(lines_text.size(), [&] {
    // Asking the root for its size gives the compiler a result that depends on the parse.
    for (const auto line : lines) benchmark::DoNotOptimize(json::Buffered::parse(line)->root().size());
  });

  // Heap held per byte of text, each tree alone.
  ours.clear();
  ours.shrink_to_fit();
  theirs.clear();
  theirs.shrink_to_fit();
  doc_ours = json::Value();
  doc_theirs = nullptr;
  std::size_t before = heap_in_use();
  {
    std::vector<json::Value> held;
    // Reserving the exact count avoids spare capacity left by growth, which would blur the figure.
    held.reserve(lines.size());
    for (const auto line : lines) held.push_back(*json::parse(line));
    const double per_byte_ours = static_cast<double>(heap_in_use() - before) / lines_text.size();
    // Our trees are released before the new starting reading. Were they freed after it, the
    // baseline's figure would come out too low, or the unsigned subtraction would wrap around.
    held.clear();
    held.shrink_to_fit();
    before = heap_in_use();
    std::vector<nlohmann::ordered_json> held_theirs;
    held_theirs.reserve(lines.size());
    for (const auto line : lines) held_theirs.push_back(nlohmann::ordered_json::parse(line));
    const double per_byte_theirs = static_cast<double>(heap_in_use() - before) / lines_text.size();

    std::printf("read JSON Lines:      ours %.0f MB/s, nlohmann %.0f MB/s\n", read_ours, read_theirs);
    std::printf("read indented:        ours %.0f MB/s, nlohmann %.0f MB/s\n", read_doc_ours, read_doc_theirs);
    std::printf("write compact:        ours %.0f MB/s, nlohmann %.0f MB/s\n", compact_ours, compact_theirs);
    std::printf("write indented:       ours %.0f MB/s, nlohmann %.0f MB/s\n", indented_ours, indented_theirs);
    std::printf("buffered form:        ours %.0f MB/s\n", buffered_ours);
    std::printf("heap per text byte:   ours %.2f, nlohmann %.2f\n", per_byte_ours, per_byte_theirs);

    // The goals differ: reading has to match nlohmann's speed at least, writing has to reach twice
    // its speed.
    target("json_read_lines_mb_s", read_ours, read_theirs, ">=", 1.0, true);
    target("json_read_indented_mb_s", read_doc_ours, read_doc_theirs, ">=", 1.0, true);
    target("json_write_compact_mb_s", compact_ours, compact_theirs, ">=", 2.0, true);
    target("json_write_indented_mb_s", indented_ours, indented_theirs, ">=", 2.0, true);
    // Printed directly because `target` shows the two values with one decimal, too coarse for
    // figures of a few bytes. Here less is better, so ok means ours is no larger.
    std::printf("target json_heap_per_text_byte: ours=%.2f baseline=%.2f ratio=%.2f goal <=1.0 %s\n",
                per_byte_ours, per_byte_theirs, per_byte_ours / per_byte_theirs,
                per_byte_ours <= per_byte_theirs ? "ok" : "MISS");
  }
  // A missed target or a text difference does not change the exit status; it shows in the output
  // alone.
  return 0;
}
