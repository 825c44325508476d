// Chat-completion streams recorded from real OpenAI-compatible servers (the
// shared test data, read in place), each fed whole, in 7-byte pieces and byte
// by byte through the line splitter and the decoder, give what the recording
// means: the joined text, the joined reasoning, each tool call, the finish
// reason and the usage, or the error the server sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "brenvik_provider/chat_completion_wire.hpp"
#include "line_splitter.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

namespace fs = std::filesystem;
using brenvik_message::stream::StreamChunk;
using detail::LineSplitter;

// The path is joined at static initialisation, before main, and nothing here checks that the
// directory exists. The directory iterator in the test is the first to touch it and throws if it
// can't be opened.
const fs::path kStreams = fs::path(OV_SHARED_TESTDATA_DIR) / "streams";

// Binary mode keeps carriage returns and other bytes as stored, which the byte counts in the table
// depend on. A file that can't be opened gives an empty string rather than an error; the
// empty-body assertion in the test then catches it.
std::string recording_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The event-stream body of a recording: .sse as recorded; each line of a
// .jsonl and each element of a .json array framed as a "data:" event.
std::string body_of(const fs::path& path) {
  std::string text = recording_bytes(path);
  if (path.extension() == ".sse") return text;
  std::string body;
  if (path.extension() == ".jsonl") {
    for (std::size_t pos = 0; pos < text.size();) {
      // Without a further newline find gives npos, which min turns into the text's size, so a last
      // line that lacks its newline still becomes an event.
      std::size_t end = std::min(text.find('\n', pos), text.size());
      // Blank lines give no event: for "a\n\nb" the ends found are 1, 2 and 4, and the middle step
      // has end == pos and adds nothing. The empty line appended after each event is what closes
      // it in the event-stream format.
      if (end > pos) body += "data: " + text.substr(pos, end - pos) + "\n\n";
      pos = end + 1;
    }
    return body;
  }
  auto chunks = platform::json::parse(text);
  // A fatal ASSERT can't be used in a function that returns a value, so the failure is recorded
  // here and the next line repeats the condition to leave with an empty body.
  EXPECT_TRUE(chunks && chunks->is_array());
  if (!chunks || !chunks->is_array()) return body;
  // Each element is written out anew from the parsed tree, so its spacing may differ from the
  // file's. The framing needs to_text to emit no raw newline, since that would end the "data:"
  // line halfway through the JSON.
  for (const auto& chunk : chunks->array()) body += "data: " + platform::json::to_text(chunk) + "\n\n";
  return body;
}

// The arguments are compared as raw text, not as parsed JSON, so spacing counts: "{\"city\":\"New
// York City\"}" with a space after the colon would be a different call.
struct Call {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const Call&, const Call&) = default;
};

// Equality covers every field, so comparing two outcomes also compares partial text gathered
// before an error. Without a FinishStep both finish and usage keep their empty defaults.
struct Outcome {
  std::string text;
  std::string reasoning;
  std::vector<Call> calls;
  std::string finish;  // empty when no final step
  std::array<std::uint32_t, 4> usage{};  // input, output, cache read, reasoning
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Runs one body through a fresh splitter and decoder, so no state passes between runs. The piece
// size must be above zero, or the feeding loop would never advance. Text, reasoning and calls
// gathered before an error stay in the result: openrouter-error.sse expects 42 bytes of reasoning
// as well as its error.
Outcome decode(std::string_view body, std::size_t piece, bool strict) {
  LineSplitter splitter;
  StreamDecoder decoder(strict);
  Outcome out;
  // Deltas are appended and calls pushed in order of arrival, while a FinishStep assigns, so a
  // later one would replace an earlier one. Chunk kinds other than these four are ignored.
  auto take = [&](const StreamChunk& item) {
    if (const auto* t = std::get_if<StreamChunk::TextDelta>(&item.kind)) out.text += t->text;
    if (const auto* r = std::get_if<StreamChunk::ReasoningDelta>(&item.kind)) out.reasoning += r->text;
    if (const auto* c = std::get_if<StreamChunk::ToolCall>(&item.kind)) out.calls.push_back({c->id, c->name, c->input});
    if (const auto* f = std::get_if<StreamChunk::FinishStep>(&item.kind)) {
      out.finish = std::string(brenvik_message::stream::text(f->reason));
      out.usage = {f->usage.input, f->usage.output, f->usage.cache_read, f->usage.reasoning};
    }
  };
  // One feed can complete several lines or none, so lines are taken until the status is no longer
  // kLine. Each line is decoded before the splitter is asked for the next.
  auto drain = [&] {
    for (auto next = splitter.next(); next.status == LineSplitter::Status::kLine; next = splitter.next()) {
      for (const auto& item : decoder.line(next.line)) take(item);
    }
  };
  for (std::size_t pos = 0; pos < body.size(); pos += piece) {
    // substr shortens the last piece to what is left: 20 bytes in pieces of 7 are fed as 7, 7 and
    // 6.
    splitter.feed(body.substr(pos, piece));
    drain();
  }
  // Marks the end of input, after which the second drain can collect a last line that had no
  // newline. Both must come before decoder.end(), or that line would miss the decoder.
  splitter.finish();
  drain();
  // Errors are read only here, as line() hands back just chunks. On success end() may still yield
  // closing chunks, which go through the same take as the others.
  auto last = decoder.end();
  if (!last) {
    out.error = last.error().message();
    return out;
  }
  for (const auto& item : *last) take(item);
  return out;
}

// A joined text by its length in bytes and its first (and, for long texts,
// last) characters.
struct Joined {
  std::size_t bytes;
  std::string_view head;
  std::string_view tail = {};
};

// Where the head is as long as the byte count, as with "Paris" and 5, the text is pinned exactly.
// An empty head or tail matches anything, so for {0, ""} it is the size check that demands an
// empty text. For long texts the middle isn't checked here.
void expect_joined(const std::string& actual, const Joined& expected, std::string_view what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(actual.size(), expected.bytes);
  EXPECT_TRUE(actual.starts_with(expected.head)) << actual;
  EXPECT_TRUE(actual.ends_with(expected.tail)) << actual;
}

struct Recording {
  std::string_view file;
  Joined text;
  Joined reasoning;
  std::vector<Call> calls;
  std::string_view finish;
  std::array<std::uint32_t, 4> usage;
  std::string_view error;
};

const Recording kRecordings[] = {
    {"alibaba-tool-call.jsonl",
     {0, ""},
     {0, ""},
     {{"call_eee11723464a4b9eb8cee71d", "weather", "{\"location\": \"San Francisco\"}"}},
     "tool_use", {295, 22, 0, 0}, ""},
    {"azure-model-router.jsonl",
     {19, "Capital of Denmark."},
     {0, ""},
     {},
     "end_turn", {15, 78, 0, 64}, ""},
    {"deepseek-tool-call.jsonl",
     {0, ""},
     {191, "The user is asking for the weather in Sa", "cation parameter set to \"San Francisco\"."},
     {{"call_00_ioIn7yN9p1ZOMNpDLwd4MgAF", "weather", "{\"location\": \"San Francisco\"}"}},
     "tool_use", {339, 83, 320, 39}, ""},
    {"groq-error-event.sse",
     {0, ""},
     {412, "We need to call the tool with invalid pa", "d call with name: \"test\". Let's do that."},
     {},
     "", {0, 0, 0, 0}, "API error (400): Tool call validation failed: tool call validation failed: parameters for tool get_something_by_name did not match schema: errors: [missing properties: 'name', additionalProperties 'invalid_param' not  (tool_use_failed)"},
    {"groq-tool-call.jsonl",
     {0, ""},
     {0, ""},
     {{"tk85n1k4m", "weather", "{}"}},
     "tool_use", {210, 15, 0, 0}, ""},
    {"hf-router.sse",
     {5, "Paris"},
     {0, ""},
     {},
     "end_turn", {40, 2, 0, 0}, ""},
    {"mistral-tool-call.jsonl",
     {0, ""},
     {0, ""},
     {{"gSIMJiOkT", "weather", "{\"location\": \"San Francisco\"}"}},
     "tool_use", {124, 22, 0, 0}, ""},
    {"openai-length.sse",
     {2, "{\""},
     {0, ""},
     {},
     "max_tokens", {79, 1, 0, 0}, ""},
    {"openai-logprobs.sse",
     {4, "Foo!"},
     {0, ""},
     {},
     "end_turn", {9, 2, 0, 0}, ""},
    {"openai-parallel-tools.sse",
     {0, ""},
     {0, ""},
     {{"call_JMW1whyEaYG438VE1OIflxA2", "GetWeatherArgs", "{\"city\": \"Edinburgh\", \"country\": \"GB\", \"units\": \"c\"}"}, {"call_DNYTawLBoN8fj3KN6qU9N1Ou", "get_stock_price", "{\"ticker\": \"AAPL\", \"exchange\": \"NASDAQ\"}"}},
     "tool_use", {149, 60, 0, 0}, ""},
    {"openai-refusal.sse",
     {44, "I'm sorry, I can't assist with that request."},
     {0, ""},
     {},
     "end_turn", {79, 11, 0, 0}, ""},
    {"openai-text.sse",
     {159, "I'm unable to provide real-time weather updates. To get the current weather in San Francisco, I recommend checking a reliable weather website or a weather app."},
     {0, ""},
     {},
     "end_turn", {14, 30, 0, 0}, ""},
    {"openai-tool-call.sse",
     {0, ""},
     {0, ""},
     {{"call_4XzlGBLtUe9dy3GVNV4jhq7h", "get_weather", "{\"city\":\"New York City\"}"}},
     "tool_use", {44, 16, 0, 0}, ""},
    {"openrouter-error.sse",
     {0, ""},
     {42, "We need to respond to a greeting. The user"},
     {},
     "", {0, 0, 0, 0}, "API error (400): Token limit reached"},
    {"tgi-tools-no-finish.json",
     {0, ""},
     {0, ""},
     {{"0", "get_current_weather", "{ \"location\": \"Brooklyn, NY\", \"format\": \"fahrenheit\"}"}},
     "end_turn", {0, 0, 0, 0}, ""},
    {"tgi-usage-length.json",
     {70, "**Deep Learning: An Overview**\n=====================================\n\n"},
     {0, ""},
     {},
     "max_tokens", {40, 10, 0, 0}, ""},
    {"xai-tool-call.jsonl",
     {0, ""},
     {18, "First, the user is"},
     {{"call_55117580", "weather", "{\"location\":\"San Francisco\"}"}},
     "tool_use", {291, 26, 290, 196}, ""},
    {"zai-reasoning.sse",
     {1, "4"},
     {2173, "\n1.  **Analyze the User's Request:** The", "\n\n7.  **Draft the final response:** \"4\"."},
     {},
     "end_turn", {13, 564, 0, 561}, ""},
};

TEST(RecordedStreams, EveryRecordingGivesWhatItMeans) {
  std::size_t files = 0;
  // The comparison adds 0 or 1, so everything directly in the directory except .md files is
  // counted. A recording added without a row fails the next check, which doesn't stop the rows
  // from being run.
  for (const auto& entry : fs::directory_iterator(kStreams)) files += entry.path().extension() != ".md";
  EXPECT_EQ(files, std::size(kRecordings)) << "every recording in " << kStreams << " has a row";

  for (const Recording& r : kRecordings) {
    SCOPED_TRACE(r.file);
    const std::string body = body_of(kStreams / r.file);
    ASSERT_FALSE(body.empty());
    const Outcome whole = decode(body, body.size(), false);
    expect_joined(whole.text, r.text, "text");
    expect_joined(whole.reasoning, r.reasoning, "reasoning");
    EXPECT_EQ(whole.calls, r.calls);
    EXPECT_EQ(whole.finish, r.finish);
    // Usage is filled only from a FinishStep, so rows that end in an error have none to compare.
    if (!r.finish.empty()) {
      EXPECT_EQ(whole.usage, r.usage);
    }
    EXPECT_EQ(whole.error, r.error);

    // Small pieces cut through lines, "data:" prefixes and multi-byte characters. The result is
    // compared with the whole run rather than with the row, so the middle of long texts has to
    // agree too.
    for (std::size_t piece : {std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      EXPECT_TRUE(decode(body, piece, false) == whole);
    }
    // Strict mode agrees, but for the one recording that never names a finish reason.
    Outcome strict = decode(body, body.size(), true);
    if (r.file == "tgi-tools-no-finish.json") {
      // Only the error is compared here: the lenient run reports "end_turn" for this recording and
      // strict mode reports an error, so the two outcomes can't be equal.
      EXPECT_EQ(strict.error, "Invalid response: stream ended without a completion reason");
    } else {
      EXPECT_TRUE(strict == whole) << strict.error;
    }
  }
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
