/*
 * Checks the path from a prompt to a parsed answer: the texts and schemas that are sent, the
 * reading of a reply, and what Builder::call does when a reply is blank, refused or unavailable.
 * The prompt and parsing tests are tables over plain functions. The fixture tests queue outcomes
 * on a scripted model, make one call, then compare the requests sent, the tokens counted and the
 * events logged, since those show which branch was taken. Waiting runs on a manual clock, so the
 * pause before a retry passes only when a test advances it.
 */
#include <gtest/gtest.h>

#include <thread>

#include <platform/async/runtime.hpp>
#include <platform/crypto/hex.hpp>
#include <platform/crypto/sha256.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "sb_wiki/build.hpp"
#include "sb_wiki/prompts.hpp"
#include "wiki_fixture.hpp"

namespace sb_wiki_test {
namespace {

namespace json = platform::json;
using sb_wiki::build::BuildError;
using sb_wiki::build::Builder;
using sb_wiki::build::Usage;

// Any edit to a prompt, even to white space, fails here until both its length and its digest are
// updated. The length is compared first because it gives the more readable hint; the digest
// catches edits that keep the length. Eight hex digits cover the first four bytes of the SHA-256.
TEST(Prompts, AreByteExact) {
  const struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t length;
    std::string_view sha_prefix;
  } cases[] = {
      {"extract", sb_wiki::prompts::kExtract, 2445, "312c888d"},
      {"place", sb_wiki::prompts::kPlace, 457, "46f45f98"},
      {"source", sb_wiki::prompts::kSourceSummary, 286, "6ee16715"},
      {"summaries", sb_wiki::prompts::kSummaries, 347, "65fd54a8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.length);
    EXPECT_EQ(c.text.back(), '\n');
    auto digest = platform::crypto::sha256(c.text);
    ASSERT_TRUE(digest);
    EXPECT_EQ(platform::crypto::to_hex(*digest).substr(0, 8), c.sha_prefix);
  }
}

// Swap removal puts the last member into the slot of the removed one. With {"name":3,"a":1,"b":2},
// "b" moves to the front and the result is {"b":2,"a":1}. A name that is not text is still taken
// out, but the schema is then called "output", as it is when there is no name at all. Text that is
// not JSON gives null, and an array passes through unchanged.
TEST(Prompts, SchemaTakesTheNameOutBySwapRemoval) {
  const struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want_name;
    std::string_view want_value;  // compact JSON, members in order
  } cases[] = {
      {"extract", sb_wiki::prompts::kExtractSchema, "wiki_extract", ""},
      {"placements", sb_wiki::prompts::kPlacementsSchema, "wiki_placements", ""},
      {"source summary", sb_wiki::prompts::kSourceSummarySchema, "source_summary",
       R"({"properties":{"summary":{"type":"string"}},"type":"object","additionalProperties":false,"required":["summary"]})"},
      {"page summaries", sb_wiki::prompts::kPageSummariesSchema, "page_summaries", ""},
      {"no name", R"({"type":"object","b":1})", "output", R"({"type":"object","b":1})"},
      {"a name that is no text", R"({"name":3,"a":1,"b":2})", "output", R"({"b":2,"a":1})"},
      {"not JSON", "{nope", "output", "null"},
      {"an array", "[1]", "output", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schema = sb_wiki::prompts::schema(c.text);
    EXPECT_EQ(schema.name, c.want_name);
    // An empty expected value means the exact text is not compared; such rows rely on the name and
    // the member order below.
    if (!c.want_value.empty()) {
      EXPECT_EQ(json::to_text(schema.value), c.want_value);
    }
    // Rows named "output" are made-up inputs. The built-in schemas must end up with exactly these
    // four members in this order, which also proves that "name" is gone.
    if (c.want_name != "output") {
      std::vector<std::string> keys;
      for (const auto& member : schema.value.object()) keys.push_back(member.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"properties", "type", "additionalProperties", "required"}));
    }
  }
}

// Words or a code fence around one object are tolerated, and a value that is not an object is
// accepted when it is the whole text. Two objects side by side give no value, rather than the
// first one, so an ambiguous reply counts as unreadable.
TEST(Answers, ParseJsonIsLenientAboutWhatSurroundsOneObject) {
  const struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<std::string_view> want;
  } cases[] = {
      {"a whole object", R"(  {"a":1} )", R"({"a":1})"},
      {"between words", R"(Here: {"a":1} done)", R"({"a":1})"},
      {"in a code fence", "```json\n{\"a\":[1,2]}\n```", R"({"a":[1,2]})"},
      {"an array is a value", "[1,2]", "[1,2]"},
      {"two objects side by side", R"({"a":1} {"b":2})", std::nullopt},
      {"no braces", "hello", std::nullopt},
      {"a closing brace before the opening one", "} {", std::nullopt},
      {"empty", "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sb_wiki::build::parse_json(c.text);
    // Stops the row on a mismatch, so the expected text is only read below when there is one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(json::to_text(*got), *c.want);
    }
  }
}

// The message names the cause, the purpose and, in parentheses, the kind of attempt. Its length is
// that of the trimmed text: {"a": } without the outer blanks has 7 characters.
TEST(Answers, UnreadableDescribesWhy) {
  EXPECT_EQ(sb_wiki::build::unreadable("  \n", "wiki.place", "plain"), "empty reply to wiki.place (plain)");
  const auto why = sb_wiki::build::unreadable(" {\"a\": } ", "wiki.extract", "schema");
  EXPECT_EQ(why.rfind("not JSON: ", 0), 0u) << why;
  EXPECT_NE(why.find(" at line 1 column"), std::string::npos) << why;
  EXPECT_TRUE(why.ends_with("; 7 characters, wiki.extract (schema)")) << why;
  // The é takes two bytes in UTF-8, so these 5 bytes must be reported as 4 characters.
  const auto words = sb_wiki::build::unreadable("caf\xC3\xA9", "p", "plain");
  EXPECT_TRUE(words.ends_with("; 4 characters, p (plain)")) << words;
}

// A missing key, a value that is not text and a container that is not an object all give an empty
// string, so a caller cannot tell these cases from a blank text.
TEST(Answers, SReadsTrimmedStringsOnly) {
  auto value = json::parse(R"({"summary":"  Text \n","n":5})");
  ASSERT_TRUE(value);
  EXPECT_EQ(sb_wiki::build::s(*value, "summary"), "Text");
  EXPECT_EQ(sb_wiki::build::s(*value, "n"), "");
  EXPECT_EQ(sb_wiki::build::s(*value, "missing"), "");
  EXPECT_EQ(sb_wiki::build::s(json::Value(json::Array{}), "summary"), "");
}

// The builder gets the scripted model and the manual clock, so a test decides both what each
// request is answered with and when a retry is due.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_book(dir / "sourcebook.db");
    ASSERT_TRUE(store);
    builder = Builder::create(store, std::make_shared<ScriptedEmbedder>(), llm, 2, runtime.handle(), clock);
  }
  // Sends the same request each time, with a token that is never cancelled. Tokens are reported
  // through `usage`, so they can be checked even when the call returns an error.
  sb_wiki::build::BuildResult<json::Value> call(Usage& usage) {
    return builder->call("wiki.place", "the prompt", "the user text", sb_wiki::prompts::kPlacementsSchema, usage,
                         platform::async::CancellationToken::none());
  }
  // Keeps only the builder's own events, so that records logged by other components cannot upset
  // an exact comparison.
  std::vector<std::string> messages(const platform::log::Capture& capture) const {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      if (record.target == "sb_wiki::build") out.push_back(record.message);
    }
    return out;
  }

  testing_support::TempDir dir;
  std::shared_ptr<SqliteStorage> store;
  std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>();
  platform::async::ManualClock clock;
  platform::async::Runtime runtime;
  std::shared_ptr<Builder> builder;
};

TEST_F(CallTest, FallbacksAndTheirEvents) {
  using sb_llm::LlmError;
  // One row scripts the replies in order and states all visible effects. An empty `error` on a
  // failing row means its text is not compared.
  const struct Case {
    std::string_view name;
    // A blank reply was still paid for, so it counts: 5 and 2 tokens, then 3 and 1, give 8 and 3.
    // A refusal adds nothing. Among refusals, 400 leads to a plain retry, while 401 ends the call
    // after one request.
    std::vector<sb_llm::ReplyResult> outcomes;
    std::size_t requests;
    std::optional<std::string_view> value;  // the answer, or none for an error
    std::string_view error;                  // the error's text
    Usage usage;
    std::vector<std::string> events;
  } cases[] = {
      {"a structured answer", {sb_llm::Reply{R"({"placements":[]})", {}, 5, 2}}, 1, R"({"placements":[]})", "",
       {5, 2}, {"model replied"}},
      {"a blank reply falls back to plain and still counts",
       {sb_llm::Reply{"  ", {}, 5, 2}, sb_llm::Reply{R"(ok {"a":1})", {}, 3, 1}}, 2, R"({"a":1})", "", {8, 3},
       {"structured reply was empty; retrying as plain JSON", "model replied"}},
      {"a blank plain reply after a blank one is unreadable",
       {sb_llm::Reply{"", {}, 1, 1}, sb_llm::Reply{"", {}, 1, 1}}, 2, std::nullopt,
       "the model's answer could not be read (empty reply to wiki.place (plain after empty))", {2, 2},
       {"structured reply was empty; retrying as plain JSON", "model replied", "model reply is not JSON"}},
      {"a 400 refusal falls back to plain",
       {tl::unexpected(LlmError::refused("no schemas", 400)), sb_llm::Reply{R"({"a":2})", {}, 4, 4}}, 2,
       R"({"a":2})", "", {4, 4}, {"structured output refused; retrying as plain JSON", "model replied"}},
      {"a refused plain retry fails", {tl::unexpected(LlmError::refused("no", 400)), tl::unexpected(LlmError::refused("no", 400))},
       2, std::nullopt, "The model refused the request (400): no", {0, 0},
       {"structured output refused; retrying as plain JSON"}},
      {"a 401 refusal ends at once", {tl::unexpected(LlmError::refused("sign in", 401))}, 1, std::nullopt,
       "The model refused the request (401): sign in", {0, 0}, {"model call failed"}},
      {"invalid ends at once", {tl::unexpected(LlmError::invalid("bad shape"))}, 1, std::nullopt, "bad shape", {0, 0},
       {"model call failed"}},
      {"prose is unreadable", {sb_llm::Reply{"I cannot", {}, 2, 2}}, 1, std::nullopt, "", {2, 2},
       {"model replied", "model reply is not JSON"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model and builder for each row keep unused outcomes and earlier requests from
    // leaking into the next row's counts.
    llm = std::make_shared<ScriptedLlm>();
    builder = Builder::create(store, std::make_shared<ScriptedEmbedder>(), llm, 2, runtime.handle(), clock);
    for (const auto& outcome : c.outcomes) llm->push(outcome);
    // The capture has to exist before the call, or the events would be missed.
    platform::log::Capture capture;
    Usage usage;
    auto got = call(usage);
    EXPECT_EQ(llm->requests().size(), c.requests);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(json::to_text(*got), *c.value);
    } else if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(usage.input, c.usage.input);
    EXPECT_EQ(usage.output, c.usage.output);
    EXPECT_EQ(messages(capture), c.events);
  }
}

// The plain retry drops the schema and asks for JSON in the system text instead; the messages stay
// the same.
TEST_F(CallTest, RequestsAreStructuredThenPlain) {
  llm->push_text("");
  // The empty object has no "placements" member, yet the call succeeds: this fallback only needs
  // readable JSON, and the content is left to the caller.
  llm->push_text("{}");
  Usage usage;
  ASSERT_TRUE(call(usage));
  const auto requests = llm->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].system, "the prompt");
  EXPECT_EQ(requests[0].purpose, "wiki.place");
  ASSERT_TRUE(requests[0].schema);
  EXPECT_EQ(requests[0].schema->name, "wiki_placements");
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0], sb_llm::Message::user("the user text"));
  EXPECT_TRUE(requests[0].tools.empty());
  EXPECT_EQ(requests[1].system, "the prompt\n\nReply with the JSON object only.");
  EXPECT_FALSE(requests[1].schema);
  EXPECT_EQ(requests[1].messages, requests[0].messages);
}

TEST_F(CallTest, UnavailableIsTriedAgainTwoSecondsLater) {
  llm->push(tl::unexpected(sb_llm::LlmError::unavailable("offline")));
  llm->push(tl::unexpected(sb_llm::LlmError::unavailable("still offline")));
  platform::log::Capture capture;
  Usage usage;
  // Starts out holding a value, so the failure asserted later can only have been put there by the
  // call.
  sb_wiki::build::BuildResult<json::Value> got = json::Value(nullptr);
  // The call blocks while it sleeps on the manual clock, so it needs a thread of its own while
  // this one moves the time.
  std::thread caller([&] { got = call(usage); });
  // The time may only be advanced once the call is asleep; an earlier advance would not count
  // towards its wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(llm->requests().size(), 1u);
  // At 1,999 ms the sleeper must still be there; the one further millisecond completes the 2,000
  // ms and wakes it.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  // Joining first makes it safe to read what the other thread wrote.
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), BuildError::Kind::kLlm);
  // The caller sees the second error; the first one survives only in the "error" field of the
  // retry event.
  EXPECT_EQ(got.error().message(), "still offline");
  EXPECT_EQ(llm->requests().size(), 2u);
  EXPECT_EQ(messages(capture), (std::vector<std::string>{"model call unavailable; retrying once", "model call failed"}));
  const auto records = capture.records();
  EXPECT_EQ(*records[0].field("error"), "offline");
  EXPECT_EQ(*records[0].field("purpose"), "wiki.place");
}

TEST_F(CallTest, UnavailableOnceThenAnswered) {
  llm->push(tl::unexpected(sb_llm::LlmError::unavailable("offline")));
  llm->push_text(R"({"placements":[]})", 2, 3);
  Usage usage;
  sb_wiki::build::BuildResult<json::Value> got = json::Value(nullptr);
  std::thread caller([&] { got = call(usage); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(2));
  caller.join();
  ASSERT_TRUE(got);
  // Only the answered attempt reports tokens, so the totals are those of the second outcome alone.
  EXPECT_EQ(usage.input, 2);
  EXPECT_EQ(usage.output, 3);
}

}  // namespace
}  // namespace sb_wiki_test
