// The decoder's bounds and its logging, beside the fixture table.
#include <gtest/gtest.h>

#include "brenvik_provider/chat_completion_wire.hpp"
#include "platform/log/log.hpp"
#include "stream_render.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using testing_render::render;

// Builds one tool call fragment as JSON. An empty id or name is left out, so fragment(0, "", "",
// "b") gives {"index":0,"function":{"arguments":"b"}}, which continues the call at index 0. The
// texts are pasted in unescaped, so they must not hold quotes or backslashes.
std::string fragment(std::uint64_t index, std::string_view id, std::string_view name, std::string_view arguments) {
  std::string f = R"({"index":)" + std::to_string(index);
  if (!id.empty()) f += R"(,"id":")" + std::string(id) + "\"";
  f += R"(,"function":{)";
  if (!name.empty()) f += R"("name":")" + std::string(name) + "\",";
  f += R"("arguments":")" + std::string(arguments) + "\"}}";
  return f;
}

// Wraps comma-joined fragments in a full data line. The first "]}" closes tool_calls and delta, so
// that finish_reason lands beside delta in the choice; the last "}]}" closes the choice, the list
// and the chunk.
std::string chunk_of(const std::string& fragments, std::string_view finish = "") {
  std::string c = R"(data: {"choices":[{"delta":{"tool_calls":[)" + fragments + "]}";
  if (!finish.empty()) c += R"(,"finish_reason":")" + std::string(finish) + "\"";
  return c + "}]}";
}

// Ends the decoder and gives its last items as text, or one error line when the end is a failure,
// so both outcomes compare as a list of strings.
std::vector<std::string> rendered_end(StreamDecoder& decoder) {
  std::vector<std::string> out;
  auto last = decoder.end();
  if (!last) return {testing_render::render_error(last.error().message())};
  for (const auto& item : *last) out.push_back(render(item));
  return out;
}

TEST(StreamDecoderBounds, FragmentIndexesUpTo1023) {
  StreamDecoder decoder(false);
  // The limit is on the index itself, not on how many calls came: a single fragment with the
  // highest index is enough to test it.
  auto items = decoder.line(chunk_of(fragment(StreamDecoder::kMaxToolCalls - 1, "last", "f", "{}")));
  // Only the start comes out here; the arguments are held until the end, where the whole call
  // appears.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(render(items[0]), R"(ToolCallStart "last" "f")");
  EXPECT_EQ(decoder.unreadable(), 0u);
  // One more is refused as unreadable, before anything is allocated for it.
  for (std::uint64_t index : {StreamDecoder::kMaxToolCalls, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    EXPECT_TRUE(decoder.line(chunk_of(fragment(index, "x", "boom", "{}"))).empty());
  }
  EXPECT_EQ(decoder.unreadable(), 3u);
  // The refused calls leave nothing behind. No finish_reason was sent, and the end still completes
  // the held call and reports end_turn.
  EXPECT_EQ(rendered_end(decoder),
            (std::vector<std::string>{R"(ToolCall "last" "f" "{}")",
                                      "FinishStep end_turn in=0(unreported) out=0(unreported) cache_read=0 "
                                      "cache_write=0 reasoning=0"}));
}

TEST(StreamDecoderBounds, OneCallsArgumentsAreCapped) {
  // A call that keeps growing past the cap is refused from the chunk that
  // would pass it, and dropped at the end; the other call is not affected.
  // (In strict mode the refused chunk fails the stream as any unreadable one.)
  {
    StreamDecoder decoder(false);
    (void)decoder.line(chunk_of(fragment(0, "big", "write", "") + "," + fragment(1, "small", "read", "{}")));
    const std::string piece(1 << 20, 'a');
    std::size_t held = 0;
    // Fills call 0 with whole 1 MiB pieces; a total equal to the cap is still accepted. The single
    // byte sent afterwards passes the cap only while the cap is a whole number of MiB, so another
    // kind of value needs a different last step here.
    while (held + piece.size() <= StreamDecoder::kMaxToolArgumentBytes) {
      (void)decoder.line(chunk_of(fragment(0, "", "", piece)));
      held += piece.size();
    }
    EXPECT_EQ(decoder.unreadable(), 0u);
    (void)decoder.line(chunk_of(fragment(0, "", "", "b")));
    EXPECT_EQ(decoder.unreadable(), 1u);
    (void)decoder.line(R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
    // "big" is missing altogether rather than given with cut arguments, and the finish reason
    // tool_calls still reads as tool_use.
    EXPECT_EQ(rendered_end(decoder), (std::vector<std::string>{R"(ToolCall "small" "read" "{}")",
                                                               "FinishStep tool_use in=0(unreported) out=0(unreported) "
                                                               "cache_read=0 cache_write=0 reasoning=0"}));
  }
}

TEST(StreamDecoderBounds, UnreadableLinesAreLoggedAtTrace) {
  platform::log::Capture capture(platform::log::Level::kTrace);
  StreamDecoder plain(false);
  (void)plain.line("<html>");
  StreamDecoder strict(true);
  (void)strict.line("data: {\"choices\":7}");
  std::vector<platform::log::Record> records;
  // The capture may hold records of other parts of the program, so only the decoder's own target
  // is counted.
  for (const auto& r : capture.records()) {
    if (r.target == "brenvik_provider::chat_completion_wire") records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, platform::log::Level::kTrace);
  EXPECT_EQ(records[0].message, "Failed to parse chunk");
  // Without a data prefix the whole line counts: "<html>" is 6 bytes.
  EXPECT_EQ(*records[0].field("data_len"), "6");
  ASSERT_NE(records[0].field("error"), nullptr);
  EXPECT_EQ(*records[0].field("error"), "expected value at line 1 column 1");
  EXPECT_EQ(records[1].message, "Malformed strict completion data");
  // Only the payload after "data: " counts: {"choices":7} is 13 bytes, while the line is 19.
  EXPECT_EQ(*records[1].field("data_len"), "13");
  EXPECT_EQ(records[1].field("error"), nullptr);
}

TEST(StreamDecoderBounds, ExcerptOfTheFirstUnreadableLineIsCutAtACharacter) {
  // 199 ASCII characters, then four-byte characters: 200 characters end inside
  // no character, whatever their byte count.
  std::string line = std::string(199, 'x') + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80";
  StreamDecoder decoder(false);
  (void)decoder.line(line);
  (void)decoder.line("second unreadable");
  auto last = decoder.end();
  // No line was readable here, so the end is an error. In the index test above, one readable line
  // came first and three unreadable ones did not fail the end.
  ASSERT_FALSE(last);
  // The line has 201 characters in 207 bytes; the excerpt keeps 200 characters, which is 199 + 4 =
  // 203 bytes. Both unreadable lines are counted, but only the first is quoted.
  EXPECT_EQ(last.error().message(),
            "Invalid response: the endpoint did not answer with an OpenAI-compatible stream; the first of 2 "
            "unreadable lines was: " + std::string(199, 'x') + "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
