/*
 * Reads chunk JSON into the typed wire records and checks both outcomes. A full chunk must fill
 * the nested records and pass over members they do not know, while a value of the wrong shape must
 * fail the whole read with an exact message. Those messages contain the record names, so renaming
 * a record changes the expected texts.
 */
#include "wire_records.hpp"

#include <gtest/gtest.h>

namespace brenvik_provider::chat_completion_wire::records {
namespace {

namespace json = platform::json;

TEST(WireRecords, ReadsAChunkAndIgnoresOtherMembers) {
  auto chunk = json::read_text<ChatChunk>(
      R"({"id":"x","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant",)"
      R"("content":"hi","tool_calls":[{"index":1,"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"("finish_reason":null}],"usage":{"prompt_tokens":3,"completion_tokens_details":{"reasoning_tokens":2}},)"
      R"("providerMetadata":{"gateway":{}}})");
  ASSERT_TRUE(chunk) << chunk.error().message();
  ASSERT_EQ(chunk->choices.size(), 1u);
  const ChunkChoice& choice = chunk->choices[0];
  EXPECT_EQ(choice.delta.content, "hi");
  // A null finish_reason reads as absent, whereas a null delta or null choices is refused in the
  // table below.
  EXPECT_FALSE(choice.finish_reason);
  ASSERT_TRUE(choice.delta.tool_calls);
  // The index is the one on the wire, not the place in the list: the only fragment here is element
  // 0 and has index 1.
  EXPECT_EQ((*choice.delta.tool_calls)[0].index, 1u);
  // Arguments stay text and are not parsed, since a stream may deliver them in pieces.
  EXPECT_EQ((*choice.delta.tool_calls)[0].function->arguments, "{}");
  EXPECT_EQ(chunk->usage->prompt_tokens, 3u);
  EXPECT_EQ(chunk->usage->completion_tokens_details->reasoning_tokens, 2u);
  // Filled from the camel-case member providerMetadata; an object with nothing useful inside still
  // counts as present.
  EXPECT_TRUE(chunk->provider_metadata);
}

// The error names the innermost record being read, not the chunk around it. An empty list in place
// of a function is faulted for its length, 0 of 2 elements, and not for its type. The count
// 4294967296 is 2^32, one more than a u32 can hold.
TEST(WireRecords, UnreadableChunksNameTheRecordExpected) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"not an object", "\"x\"", "invalid type: string \"x\", expected struct ChatChunk"},
      {"choices null", R"({"choices":null})", "invalid type: null, expected a sequence"},
      {"choice not an object", R"({"choices":[1]})", "invalid type: integer `1`, expected struct ChunkChoice"},
      {"delta null", R"({"choices":[{"delta":null}]})", "invalid type: null, expected struct ChunkDelta"},
      {"fragment not an object", R"({"choices":[{"delta":{"tool_calls":[true]}}]})",
       "invalid type: boolean `true`, expected struct ToolCallDelta"},
      {"function not an object", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":[]}]}}]})",
       "invalid length 0, expected struct FunctionDelta with 2 elements"},
      {"usage count too large", R"({"usage":{"prompt_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"usage not an object", R"({"usage":7})", "invalid type: integer `7`, expected struct OpenAiUsage"},
      {"prompt details", R"({"usage":{"prompt_tokens_details":"x"}})",
       "invalid type: string \"x\", expected struct PromptTokensDetails"},
      {"completion details", R"({"usage":{"completion_tokens_details":1}})",
       "invalid type: integer `1`, expected struct CompletionTokensDetails"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunk = json::read_text<ChatChunk>(c.text);
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().text(), c.error);
  }
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire::records
