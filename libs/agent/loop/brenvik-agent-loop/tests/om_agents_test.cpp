/*
 * Tests the two memory agents from the inside out: the fixed instruction texts, the prompts built
 * from messages or notes, the parsing of replies, and whole runs. A run queues replies on a
 * scripted model, calls the agent, then compares the result and the recorded requests with what
 * the prompt builders give for the same input and kNow. One run goes through the real provider to
 * a scripted server instead. The observer turns messages into notes; the reflector turns notes
 * into a shorter list and puts lost pinned notes back.
 */
#include <gtest/gtest.h>

#include <brenvik_provider/openai_compatible.hpp>
#include <platform/crypto/hex.hpp>
#include <platform/crypto/sha256.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>

#include "brenvik_agent_loop/observational_memory/instructions.hpp"
#include "brenvik_agent_loop/observational_memory/reflector.hpp"
#include "om_test_support.hpp"

namespace brenvik_agent_loop::observational_memory {
namespace {

using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using brenvik_message::conversation::Role;
using om_test::kGreen;
using om_test::kRed;
using om_test::kYellow;
using om_test::ScriptedMemoryModel;
namespace om = brenvik_observational_memory;

// 2026-03-05T14:22:07Z
const Time kNow = Time(std::chrono::seconds(1'772'720'527));

std::string sha256_hex(std::string_view text) { return platform::crypto::to_hex(*platform::crypto::sha256(text)); }

// Cuts the text at each newline and drops the newline, so "a\nb\n" gives "a" and "b" with no empty
// piece at the end. Every line must end in a newline, since the loop steps past the one it found.
// The views point into the caller's text, which has to outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Size and hash pin each text completely; the line checks help to find where a difference lies.
// Editing an instruction text means a new size and hash here, and new numbers in the token
// estimates further down, which use 1702 and 2606 as the lengths of the two texts.
TEST(MemoryInstructions, ByteExactTexts) {
  EXPECT_EQ(kObserverInstructions.size(), 1702u);
  EXPECT_EQ(sha256_hex(kObserverInstructions), "2ae3f7fc17fa97849ed598f399d8c58c6ecf1173d445c3b20411ea7c55563fba");
  const auto observer = lines_of(kObserverInstructions);
  ASSERT_EQ(observer.size(), 45u);
  EXPECT_TRUE(kObserverInstructions.ends_with("- Forget the emoji prefix on each line\n"));
  // The 36th line ends in two spaces, which an editor that strips trailing blanks would remove.
  EXPECT_TRUE(observer[35].ends_with("failed\"  "));

  EXPECT_EQ(kReflectorInstructions.size(), 2606u);
  EXPECT_EQ(sha256_hex(kReflectorInstructions), "cb4d1096537c4a19d76095c78306dddc3b49d7a2c176ca8c86192a3c108276a0");
  const auto reflector = lines_of(kReflectorInstructions);
  ASSERT_EQ(reflector.size(), 93u);
  // Line numbers counted from 1, hence i + 1. The last, 93, equals the line count, so the text
  // ends with a fence line.
  std::vector<std::size_t> fences;
  for (std::size_t i = 0; i < reflector.size(); ++i) {
    if (reflector[i] == "```") fences.push_back(i + 1);
  }
  EXPECT_EQ(fences, (std::vector<std::size_t>{10, 15, 27, 31, 34, 39, 45, 48, 51, 53, 64, 66, 85, 93}));
}

Message message_of(Role role, std::vector<ContentPart> parts) {
  Message m;
  m.role = role;
  m.content = std::move(parts);
  return m;
}
ContentPart text_part(std::string text) { return ContentPart{ContentPart::Text{std::move(text)}}; }

const std::string kPromptHead = "# Messages to Observe\n\nCurrent date/time: 2026-03-05 14:22:07 UTC\n\n";
const std::string kPromptTail =
    "\n# Instructions\n\nProduce your observation log using EXACTLY this format:\n\nDate: YYYY-MM-DD\n- " + kRed +
    " HH:MM observation\n- " + kYellow +
    " HH:MM observation\n\n---\nCurrent Task: ...\nSuggested Response: ...\n\nIMPORTANT: Start with 'Date:' header. "
    "Use bullet points with emoji prefixes. NO YAML or JSON.\n";

// Limits are in bytes, but a cut that would split a UTF-8 character moves. In long_text é takes
// bytes 4,999 and 5,000, so the head of 5,000 backs up to 4,999. tail_text has 10,002 bytes; its
// tail of 2,000 would start at 8,002, the second byte of é, and moves on to 8,003, which leaves
// 1,999 bytes.
TEST(ObserverPrompt, PartsAndCuts) {
  const std::string e = "\xC3\xA9";  // two bytes
  const std::string long_text = std::string(4999, 'a') + e + std::string(5000, 'b');  // 10,001 bytes, é across 5,000
  const std::string tail_text = std::string(8001, 'c') + e + std::string(1999, 'd');  // tail start inside é
  // Written compactly this is 2,111 bytes: 9 up to the opening quote of the value, 2,100 of x, and
  // 2 for the closing quote and brace. A head of 1,000 therefore holds those 9 bytes and 991 of x.
  const auto tool_input = *platform::json::parse("{\"text\":\"" + std::string(2100, 'x') + "\"}");
  const struct {
    std::string_view name;
    Message message;
    std::string expected_body;
  } cases[] = {
      {"a 10,000-byte text stays whole", message_of(Role::User, {text_part(std::string(10000, 'a'))}),
       std::string(10000, 'a') + "\n\n"},
      {"a 10,001-byte text: head before the character at byte 5,000, tail of 2,000",
       message_of(Role::User, {text_part(long_text)}),
       std::string(4999, 'a') + "\n\n[... truncated ...]\n\n" + std::string(2000, 'b') + "\n\n"},
      {"a tail whose start falls inside a character begins at the next one",
       message_of(Role::Assistant, {text_part(tail_text)}),
       std::string(5000, 'c') + "\n\n[... truncated ...]\n\n" + std::string(1999, 'd') + "\n\n"},
      {"an image-only message keeps heading and separator",
       message_of(Role::User, {ContentPart{ContentPart::Image{{brenvik_message::conversation::ImageSource::Url{"u"}}}}}),
       ""},
      {"tool use: compact JSON, a head of 1,000 and no tail",
       message_of(Role::Assistant, {ContentPart{ContentPart::ToolUse{"c1", "write", tool_input}}}),
       "**Tool Call: write** (id: c1)\n" + ("{\"text\":\"" + std::string(991, 'x')) + "\n[... truncated ...]\n\n\n"},
      {"tool result cut to 2,500 and 1,000",
       message_of(Role::Tool, {ContentPart{ContentPart::ToolResult{"c1", std::string(3000, 'r') + std::string(3000, 's'),
                                                                   std::nullopt}}}),
       "**Tool Result** (id: c1)\n" + std::string(2500, 'r') + "\n\n[... truncated ...]\n\n" +
           std::string(1000, 's') + "\n\n"},
      {"short parts in order, thinking cut above 2,000",
       message_of(Role::Assistant, {ContentPart{ContentPart::Thinking{std::string(2001, 't')}}, text_part("done")}),
       "**[Agent Thinking]**\n" + std::string(1000, 't') + "\n[... truncated ...]\n\n\ndone\n\n"},
  };
  // Each message is put into a prompt alone, so its heading has number 1. An expected body carries
  // its own trailing blank line; the image case has none, so the rule follows the heading at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string role(brenvik_message::conversation::text(c.message.role));
    EXPECT_EQ(build_observer_prompt(std::vector<Message>{c.message}, kNow),
              kPromptHead + "## Message 1 (" + role + ")\n\n" + c.expected_body + "---\n\n" + kPromptTail);
  }
  EXPECT_EQ(build_observer_prompt({}, kNow), kPromptHead + kPromptTail);
  const std::string two = build_observer_prompt(std::vector<Message>{Message::system("s"), Message::user("u")}, kNow);
  EXPECT_NE(two.find("## Message 1 (system)\n\ns\n\n---\n\n## Message 2 (user)\n\nu\n\n---\n\n"), std::string::npos);
}

// The reply is split at its last three dashes: notes are read before them, task and suggestion
// after them. In the second case the dashes in "a --- b" are the last, so that note shrinks to "a"
// and the 14:24 line falls into the part where notes are not read. Without a rule the Current Task
// line is ignored.
TEST(ObserverOutput, LogTaskAndSuggestion) {
  const struct {
    std::string_view name;
    std::string reply;
    std::vector<std::string> contents;
    std::optional<std::string> task;
    std::optional<std::string> suggestion;
  } cases[] = {
      {"log, rule, task and suggestion",
       "Date: 2026-03-05\n- " + kRed + " 14:22 Tests keep failing\n\n---\nCurrent Task: fixing tests\nSuggested "
       "Response: run them again\n",
       {"Tests keep failing"}, "fixing tests", "run them again"},
      {"the last rule inside an observation line cuts it there",
       "Date: 2026-03-05\n- " + kRed + " 14:22 first\n- " + kRed + " 14:23 a --- b\n- " + kRed + " 14:24 lost\n",
       {"first", "a"}, std::nullopt, std::nullopt},
      {"no rule: no task, no suggestion", "Date: 2026-03-05\n- plain\nCurrent Task: ignored\n", {"plain"},
       std::nullopt, std::nullopt},
      {"later lines win, case matters, empty values kept",
       "Date: 2026-03-05\n- x\n------\n  Current Task: one\ncurrent task: lower\nCurrent Task:   \nSuggested "
       "Response:  a \nSuggested Response: b",
       {"x"}, "", "b"},
      {"no date header: no observations", "- 🔴 14:22 orphan\n---\nCurrent Task: t", {}, "t", std::nullopt},
  };
  // An empty task and no task differ: "Current Task:" with only blanks behind it gives an empty
  // string and replaces the earlier "one", while a reply without that line gives no value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ObserverResult result = parse_observer_output(c.reply, 0.8f);
    std::vector<std::string> contents;
    for (const auto& o : result.observations) contents.push_back(o.content);
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(result.current_task, c.task);
    EXPECT_EQ(result.suggested_response, c.suggestion);
    EXPECT_EQ(result.raw_output, c.reply);
    // Parsing leaves both token counts at 0; run fills them in.
    EXPECT_EQ(result.input_tokens + result.output_tokens, 0u);
  }
}

TEST(ObserverRun, ReadsToTheFirstFinishAndCountsTokens) {
  auto model = std::make_shared<ScriptedMemoryModel>();
  // 17 bytes for the date line, 2 for the dash and blank, 4 for the emoji, 7 for the time with its
  // blanks and 370 of z make 400, which gives the estimate of 100 tokens below.
  const std::string reply = "Date: 2026-03-05\n- " + kRed + " 14:22 " + std::string(370, 'z');  // 400 bytes
  ASSERT_EQ(reply.size(), 400u);
  // The reply comes in two pieces that run joins before parsing. The text and the error queued
  // behind the finish must have no effect: if run read on, raw_output would grow or the run would
  // fail.
  model->reply({om_test::text_item(reply.substr(0, 100)), om_test::text_item(reply.substr(100)),
                om_test::finish_item(0), om_test::text_item("- after the finish"), om_test::error_item("late")});
  const ObserverAgent agent(ObserverConfig::defaults(), model);
  const std::vector<Message> messages{Message::user("hello")};
  auto result = agent.run(messages, kNow);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->raw_output, reply);
  EXPECT_EQ(result->output_tokens, 100u);  // 0 reported: bytes / 4
  // Both lengths are added first and divided once, rounding down; dividing each on its own could
  // come out one lower.
  EXPECT_EQ(result->input_tokens, (1702 + build_observer_prompt(messages, kNow).size()) / 4);
  ASSERT_EQ(result->observations.size(), 1u);
  EXPECT_FLOAT_EQ(result->observations[0].confidence, 0.8f);

  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].messages.size(), 2u);
  EXPECT_EQ(requests[0].messages[0].role, Role::System);
  EXPECT_EQ(requests[0].messages[0].text(), kObserverInstructions);
  EXPECT_EQ(requests[0].messages[1].text(), build_observer_prompt(messages, kNow));
  EXPECT_EQ(requests[0].options.max_tokens, 4096u);
  EXPECT_EQ(requests[0].options.temperature, 0.3f);
  EXPECT_TRUE(requests[0].options.tools.empty());
}

TEST(ObserverRun, FailuresKeepNothingAndNoMessagesCallNothing) {
  auto model = std::make_shared<ScriptedMemoryModel>();
  const ObserverAgent agent(ObserverConfig::defaults(), model);
  auto empty = agent.run({}, kNow);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->observations.empty() && empty->raw_output.empty() && !empty->current_task);
  EXPECT_TRUE(model->requests().empty());

  const std::vector<Message> messages{Message::user("x")};
  // The note arrives in full before the error, yet run returns the error and no partial result, so
  // a caller cannot commit half a reply.
  model->reply({om_test::text_item("Date: 2026-03-05\n- kept?\n"), om_test::error_item("overloaded")});
  auto streamed = agent.run(messages, kNow);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().debug(), "StreamError(\"overloaded\")");

  model->fail_to_start(brenvik_provider::error::ProviderError::internal("no route"));
  auto started = agent.run(messages, kNow);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ModelCallError::Kind::ProviderError);
  EXPECT_EQ(started.error().text, brenvik_provider::error::ProviderError::internal("no route").message());

  // An error in place of a stream item is a provider error, the same kind as a failure to start,
  // while the error item used above gives StreamError.
  model->reply({om_test::Item(tl::unexpected(brenvik_provider::error::ProviderError::internal("cut")))});
  auto broken = agent.run(messages, kNow);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ModelCallError::Kind::ProviderError);
}

// The real provider against the scripted server: the request carries the
// instructions byte for byte as the system message.
TEST(ObserverRun, ThroughTheOpenAiCompatibleProvider) {
  namespace answers = testing_support::model_server::answers;
  auto server = testing_support::model_server::ModelServer::start();
  ASSERT_TRUE(server);
  auto provider = brenvik_provider::openai_compatible::OpenAICompatibleProvider::custom(
      server->base_url(), std::string("sk-test"), brenvik_provider::registry::get_model_info("gpt-4o", "custom"));
  ASSERT_TRUE(provider) << provider.error().message();
  // The note is split over two chunks, and "Uses " must keep its trailing blank for the joined
  // text to be right. The usage comes behind the finish reason and still has to reach the result:
  // 40 output tokens are reported, where the estimate for this 66-byte reply would be 16.
  server->enqueue_chat(answers::stream({answers::text("Date: 2026-03-05\n- " + kRed + " 14:22 Uses "),
                                        answers::text("SQLite\n---\nCurrent Task: schema"), answers::finish("stop"),
                                        answers::usage(500, 40)}));
  const ObserverAgent agent(ObserverConfig::defaults(), *provider);
  const std::vector<Message> messages{Message::user("we use sqlite"), Message::assistant("noted")};
  auto result = agent.run(messages, kNow);
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_EQ(result->observations.size(), 1u);
  EXPECT_EQ(result->observations[0].content, "Uses SQLite");
  EXPECT_EQ(result->current_task, "schema");
  EXPECT_EQ(result->output_tokens, 40u);

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = platform::json::parse(requests[0].body);
  ASSERT_TRUE(body);
  const auto& sent = body->find("messages")->array();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].find("role")->string(), "system");
  EXPECT_EQ(sent[0].find("content")->string(), kObserverInstructions);
  EXPECT_EQ(sent[1].find("role")->string(), "user");
  EXPECT_EQ(sent[1].find("content")->string(), build_observer_prompt(messages, kNow));
  EXPECT_EQ(body->find("max_tokens")->as_u64().value_or(0), 4096u);
  // An empty tool list leaves the key out of the body instead of sending an empty array.
  EXPECT_EQ(body->find("tools"), nullptr);
}

// Each level of the tree is indented by two more spaces and keeps its own time and emoji. Notes
// are copied when pushed, so the child needs its own child and its flag before it goes into the
// parent.
TEST(ReflectorPrompt, LinesDatesAndSettings) {
  om::Observation pinned = om_test::note_at("Pinned fact", 1'772'720'520);  // 2026-03-05 14:22
  pinned.pinned = true;
  om::Observation grandchild = om_test::note_at("deep", 1'772'640'000, om::Priority::Low);  // 2026-03-04 16:00
  om::Observation child = om_test::note_at("child", 1'772'640'000, om::Priority::Medium);
  child.children.push_back(grandchild);
  child.dismissed = true;  // shown all the same
  om::Observation parent = om_test::note_at("parent", 1'772'611'200);  // 2026-03-04 08:00
  parent.children.push_back(child);
  EXPECT_EQ(format_observation_for_reflector(pinned, 0), "- " + kRed + " 14:22 [pinned] Pinned fact\n");
  EXPECT_EQ(format_observation_for_reflector(parent, 0), "- " + kRed + " 08:00 parent\n  - " + kYellow +
                                                             " 16:00 child\n    - " + kGreen + " 16:00 deep\n");

  // The total is 3 because children are not counted. A date heading appears where the day changes:
  // parent and "same day" (18:46) share the one for 2026-03-04, and the pinned note opens the
  // next.
  const std::vector<om::Observation> notes{parent, om_test::note_at("same day", 1'772'650'000), pinned};
  const std::string expected =
      "# Observations to Restructure\n\nCurrent date/time: 2026-03-05 14:22:07 UTC\nTotal observations: 3\n"
      "Target compression: 70%\n\nNote: All " + kRed + " HIGH priority observations must be preserved.\n\n"
      "\nDate: 2026-03-04\n" + format_observation_for_reflector(parent, 0) + "- " + kRed + " 18:46 same day\n"
      "\nDate: 2026-03-05\n- " + kRed + " 14:22 [pinned] Pinned fact\n"
      "\n\n# Instructions\n\nRestructure the observations above following the rules in your system prompt.\n"
      "Remember: Restructure, don't summarise. Preserve specifics. Maintain dates.\n";
  EXPECT_EQ(build_reflector_prompt(notes, kNow, ReflectorConfig::defaults()), expected);

  ReflectorConfig other = ReflectorConfig::defaults();
  other.preserve_high_priority = false;
  // 0.555 is shown as 56, so the percentage is rounded, not cut to 55. With preserve_high_priority
  // off, the high priority line goes away together with the blank line behind it.
  other.target_compression = 0.555f;
  const std::string text = build_reflector_prompt(notes, kNow, other);
  EXPECT_NE(text.find("Target compression: 56%\n\n\nDate:"), std::string::npos) << text;
}

// The log has two notes, so output_count is 2 throughout. A missing or unreadable dropped count
// falls back to inputs minus notes: 30 - 2 = 28, and 5 - 2 = 3 for the bracketed [4]. A missing
// merged count is 0. A count that can be read is taken as it stands, even 7 dropped out of 2
// inputs.
TEST(ReflectorOutput, Statistics) {
  const std::string log = "Date: 2026-03-05\n- a\n- b\n";
  const struct {
    std::string_view name;
    std::string stats;
    std::size_t inputs;
    std::size_t dropped;
    std::size_t merged;
    std::vector<std::string> patterns;
  } cases[] = {
      {"plain numbers with reasons", "- Dropped: 4 (reasons: old)\n- Merged: 6 (into 2 combined observations)", 30, 4, 6, {}},
      {"no dropped line: inputs minus parsed", "- Merged: 1", 30, 28, 1, {}},
      {"the template's brackets are no number", "- Dropped: [4]\n- Merged: [2]", 5, 3, 0, {}},
      {"a plus sign, upper case and spaces", "  - DROPPED:   +7 notes\n", 2, 7, 0, {}},
      {"patterns in lower case, trimmed, empty pieces dropped",
       "- Patterns identified: Prefers Tabs , Uses TDD,, \n", 2, 0, 0, {"prefers tabs", "uses tdd"}},
      {"patterns end at the second colon; a later line replaces",
       "- Patterns identified: one\n- Patterns identified: x, y: z", 2, 0, 0, {"x", "y"}},
      {"input and output lines are not read", "- Input: 40 observations\n- Output: 2 observations", 2, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReflectorResult result = parse_reflector_output(log + "---\nReflection Stats:\n" + c.stats, c.inputs, 0.8f);
    EXPECT_EQ(result.output_count, 2u);
    EXPECT_EQ(result.input_count, c.inputs);
    EXPECT_EQ(result.dropped, c.dropped);
    EXPECT_EQ(result.merged, c.merged);
    EXPECT_EQ(result.patterns, c.patterns);
  }
}

// The result is the first word that is as a whole an unsigned 64-bit number, with an optional plus
// sign. "4a" and a lone "+" are passed over, and so is 18446744073709551616, one more than the
// type can hold, which lets the 5 behind it win.
TEST(ReflectorOutput, ExtractNumber) {
  // The em space string is written as two literals because a hex escape takes in every hex digit
  // that follows, so the 9 would otherwise become part of it.
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"- dropped: 3 (reasons: x)", 3}, {"- dropped: [4]", std::nullopt}, {"+12", 12},
      {"a\xE2\x80\x83" "9", 9},  // split at an em space
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616 5", 5}, {"", std::nullopt},
      {"+ 4", 4}, {"4a 5", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_number(c.text), c.expected);
  }
}

TEST(ReflectorPinned, RestoredNotesAndChildren) {
  om::Observation pinned = om_test::note_at("keep me", 100);
  pinned.pinned = true;
  om::Observation child = om_test::note_at("pinned child", 100);
  child.pinned = true;
  om::Observation parent = om_test::note_at("parent", 100);
  parent.children.push_back(child);
  om::Observation twin = pinned;  // same content, other id: counts as present after the first is restored
  twin.id = "other";

  // The changed note has neither the id nor the exact text of the pinned one, so the pinned one is
  // added back. The unpinned parent stays out, but its pinned child returns as a top-level note.
  // The twin then finds its text already in the list, which makes two restored and three in total.
  std::vector<om::Observation> output{om_test::note_at("keep me, changed", 100)};
  EXPECT_EQ(preserve_pinned_observations(std::vector<om::Observation>{pinned, parent, twin}, output), 2u);
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[1].id, pinned.id);
  EXPECT_EQ(output[1].observation_date, pinned.observation_date);
  EXPECT_EQ(output[2].content, "pinned child");
  EXPECT_TRUE(output[2].children.empty());

  // Present as a direct child of a top-level note, or by id at the top level.
  om::Observation holder = om_test::note_at("holder", 100);
  // The child matches by text and the reworded note by id, so both pinned notes are accounted for
  // and nothing is added.
  holder.children.push_back(om_test::note_at("pinned child", 100));
  om::Observation same_id = om_test::note_at("reworded", 100);
  same_id.id = pinned.id;
  std::vector<om::Observation> kept{holder, same_id};
  EXPECT_EQ(preserve_pinned_observations(std::vector<om::Observation>{pinned, parent}, kept), 0u);
}

std::vector<om::Observation> notes(std::size_t n) {
  std::vector<om::Observation> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(om_test::note_at("note " + std::to_string(i), 1'772'720'520));
  return out;
}

TEST(ReflectorRun, OutcomesAndRequests) {
  auto model = std::make_shared<ScriptedMemoryModel>();
  const ReflectorAgent agent(ReflectorConfig::defaults(), model);

  // Nine notes are one below the minimum, so the run stops before it calls the model.
  auto few = agent.run(notes(9), kNow);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().debug(), "InsufficientObservations { count: 9, minimum: 10 }");
  EXPECT_TRUE(model->requests().empty());

  // Statistics without any note are an error, even with a readable dropped count. The warning
  // speaks of returning the originals, but run hands back an error, so keeping the notes is up to
  // the caller.
  model->reply(om_test::reply_of("---\nReflection Stats:\n- Dropped: 10\n", 0));
  {
    platform::log::Capture capture(platform::log::Level::kWarn);
    auto empty = agent.run(notes(10), kNow);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ReflectorError::Kind::EmptyOutput);
    EXPECT_TRUE(capture.contains("Reflector produced empty output, returning original observations"));
  }

  std::vector<om::Observation> input = notes(12);
  input[3].pinned = true;
  ReflectorConfig config = ReflectorConfig::defaults();
  config.temperature = 0.9f;  // the request follows the configuration, the parse confidence does not
  const ReflectorAgent tuned(config, model);
  // The reply has one note and no dropped line, so output_count is 1 and dropped becomes 12 - 1 =
  // 11. The pinned input note is appended after that, which makes two observations: the statistics
  // describe the model's reply, not the returned list.
  model->reply(om_test::reply_of("Date: 2026-03-05\n- " + kRed + " 14:22 merged notes\n---\n- Merged: 11\n", 0));
  auto result = tuned.run(input, kNow);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->output_count, 1u);
  ASSERT_EQ(result->observations.size(), 2u);
  EXPECT_EQ(result->observations[1].id, input[3].id);
  EXPECT_EQ(result->dropped, 11u);
  EXPECT_EQ(result->merged, 11u);
  EXPECT_FLOAT_EQ(result->observations[0].confidence, 0.8f);
  EXPECT_EQ(result->output_tokens, result->raw_output.size() / 4);

  const auto requests = model->requests();
  // Three runs came before, but the one with nine notes sent no request, so index 1 belongs to the
  // tuned agent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages[0].text(), kReflectorInstructions);
  const std::string user = build_reflector_prompt(input, kNow, config);
  EXPECT_EQ(requests[1].messages[1].text(), user);
  EXPECT_EQ(result->input_tokens, (2606 + user.size()) / 4);
  EXPECT_EQ(requests[1].options.max_tokens, 8192u);
  EXPECT_EQ(requests[1].options.temperature, 0.9f);

  model->reply({om_test::error_item("bad gateway")});
  auto failed = agent.run(notes(10), kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug(), "StreamError(\"bad gateway\")");
}

}  // namespace
}  // namespace brenvik_agent_loop::observational_memory
