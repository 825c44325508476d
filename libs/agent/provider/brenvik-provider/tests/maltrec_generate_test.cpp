/*
 * Runs a MaltrecProvider against a local account service and compares the request it sends, the
 * items its stream yields, its errors and its log records. A bool chooses between the custom and
 * the native route, which build the same kind of request but report refusals and failed sends
 * differently. Tests queue a reply on the service first, then call generate, then drain the stream
 * and look at what the service recorded. Where nothing is queued, the service's own greeting is
 * the answer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "brenvik_provider/maltrec.hpp"
#include "brenvik_provider/maltrec/models.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "provider_test_support.hpp"
#include "testing_support/account_service/account_service.hpp"
#include "testing_support/raw_listener.hpp"

namespace brenvik_provider::maltrec {
namespace {

namespace json = platform::json;
namespace service = testing_support::account_service;
using brenvik_message::conversation::Message;
using brenvik_message::inference::GenerateOptions;
using brenvik_message::inference::ToolChoice;
using brenvik_message::inference::ToolDefinition;
using error::ProviderError;
using platform::async::CancellationToken;
using service::AccountService;
using service::Endpoint;
using namespace testing_support_provider;

// Shared by the builds, the authorization check and the log searches, so a leaked key would be
// found by the same text that was sent.
constexpr std::string_view kKey = "ostrel-key-0451";

// The description "d" and the bare object schema appear word for word in the expected request
// body, so a change here has to be made there too.
ToolDefinition tool(std::string name) { return ToolDefinition{std::move(name), "d", *json::parse(R"({"type":"object"})")}; }

// GoogleTest builds a new fixture for each test, so recorded requests and queued replies do not
// carry over from one test to the next.
class MaltrecGenerate : public ::testing::Test {
 protected:
  // The base is given with a trailing slash; the first test expects the logged address to be the
  // service's API base followed by a single /chat/completions.
  std::shared_ptr<const MaltrecProvider> provider(bool native) {
    auto built = MaltrecProvider::build(kKey, models::ostrel_tarvane(), service_.origin() + "/", native);
    EXPECT_TRUE(built) << built.error().message();
    return *built;
  }
  // The body of the last chat request, as a value.
  json::Value last_body() {
    // An empty list is recorded as a failure and gives a null value, because back() on an empty
    // container is undefined.
    auto requests = service_.requests_to(Endpoint::kChatCompletions);
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? json::Value() : *json::parse(requests.back().body);
  }

  AccountService service_;
};

TEST_F(MaltrecGenerate, SendsTheEditedBodyToTheHostedPath) {
  // Installed before the provider is built, so that the records of the whole call are there to be
  // searched.
  platform::log::Capture capture;
  GenerateOptions options;
  options.tools = {tool("lookup")};
  options.tool_choice = ToolChoice::function("lookup");
  // A float on purpose: it has to be written as 0.7, whereas widening it to double and printing
  // all digits would give about 0.69999999.
  options.temperature = 0.7f;
  auto stream = provider(false)->generate(hello(), options);
  ASSERT_TRUE(stream) << stream.error().message();
  // No reply was queued, so this is the service's default answer, with its usage of 3 and 5 tokens
  // marked as reported.
  EXPECT_EQ(drain(**stream),
            (std::vector<std::string>{"TextStart", "TextDelta \"Hello from the account service\"", "TextEnd",
                                      "FinishStep end_turn in=3(reported) out=5(reported) cache_read=0 "
                                      "cache_write=0 reasoning=0"}));
  const auto requests = service_.requests_to(Endpoint::kChatCompletions);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kKey));
  // Compared as text, so the order of the members counts as well: tool_choice stands behind the
  // stream members because it is added to the finished body.
  EXPECT_EQ(requests[0].body,
            R"({"model":"ostrel/tarvane","messages":[{"role":"user","content":"hello"}],"temperature":0.7,)"
            R"("tools":[{"type":"function","function":{"name":"lookup","description":"d","parameters":{"type":"object"}}}],)"
            R"("stream":true,"stream_options":{"include_usage":true},)"
            R"("tool_choice":{"type":"function","function":{"name":"lookup"}}})");

  const auto records = capture.records();
  const auto* sending = find_record(records, "Sending request to Maltrec");
  ASSERT_NE(sending, nullptr);
  EXPECT_EQ(*sending->field("url"), service_.api_base() + "/chat/completions");
  EXPECT_EQ(*sending->field("model"), "ostrel/tarvane");
  const auto* body = find_record(records, "Request body");
  ASSERT_NE(body, nullptr);
  // The logged size has to match the bytes that arrived, so it is the size after tool_choice was
  // added.
  EXPECT_EQ(*body->field("body_bytes"), std::to_string(requests[0].body.size()));
  const auto span = capture.span("generate");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->level, platform::log::Level::kInfo);
  EXPECT_EQ(*span->field("model"), "ostrel/tarvane");
  EXPECT_EQ(*span->field("num_messages"), "1");
  // Ties the record to the generate span, so that a log reader can assign it to this call.
  EXPECT_EQ(sending->span, span->id);
  expect_never_logged(capture, kKey);
}

TEST_F(MaltrecGenerate, ToolChoiceForms) {
  // Ends with a tool result, the state in which a search_knowledge tool must no longer force a
  // choice; otherwise the model would be made to call it again after each answer.
  const std::vector<Message> answered = {Message::user("q"), Message::tool_result("c1", "found")};
  const struct {
    std::string_view name;
    std::vector<ToolDefinition> tools;
    std::optional<ToolChoice> choice;
    std::vector<Message> messages;
    // std::nullopt means the member must be missing altogether; a JSON null would fail the check.
    std::optional<std::string_view> sent;  // the "tool_choice" member as JSON text
  } cases[] = {
      {"nothing", {}, std::nullopt, hello(), std::nullopt},
      {"auto without tools", {}, ToolChoice{ToolChoice::Auto{}}, hello(), R"("auto")"},
      {"required", {tool("a")}, ToolChoice{ToolChoice::Required{}}, hello(), R"("required")"},
      {"named", {tool("a")}, ToolChoice::function("a"), hello(), R"({"type":"function","function":{"name":"a"}})"},
      {"derived for search_knowledge", {tool("search_knowledge")}, std::nullopt, hello(),
       R"({"type":"function","function":{"name":"search_knowledge"}})"},
      {"not derived once a tool answered", {tool("search_knowledge")}, std::nullopt, answered, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateOptions options;
    options.tools = c.tools;
    options.tool_choice = c.choice;
    auto stream = provider(true)->generate(c.messages, options);
    ASSERT_TRUE(stream) << stream.error().message();
    drain(**stream);
    // Kept in a named value because the pointer from find refers into it.
    const json::Value body = last_body();
    const json::Value* sent = body.find("tool_choice");
    if (c.sent) {
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(json::to_text(*sent), *c.sent);
      // Indexes start at zero, so in a body of seven members tool_choice must have index 6.
      EXPECT_EQ(body.object().index_of("tool_choice"), body.object().size() - 1) << "added last";
    } else {
      EXPECT_EQ(sent, nullptr);
    }
    // Without tools the member is left out, not sent as an empty array; the row "auto without
    // tools" shows that a choice can still be sent then.
    EXPECT_EQ(body.find("tools") != nullptr, !c.tools.empty());
  }
}

// The custom route puts the reply's body into the message and keeps 429 an API error. The native
// route leaves the body out: 402 gives a fixed text, 429 becomes a rate limit, and 502 and 503
// give just the number.
TEST_F(MaltrecGenerate, RefusedStatusesByRoute) {
  const struct {
    std::string_view name;
    testing_support::Reply reply;
    std::string_view custom;
    std::string_view native;
  } cases[] = {
      {"402", service::error_reply(402, "Out of credits"),
       R"(API error (402): Maltrec API error: {"error":{"message":"Out of credits"}})",
       "API error (402): Provider request refused"},
      {"429 stays an API error", service::error_reply(429, "slow"),
       R"(API error (429): Maltrec API error: {"error":{"message":"slow"}})", "Rate limited, retry after None"},
      {"503 blank", testing_support::Reply::text("", 503), "API error (503): Maltrec API error: ",
       "API error (503): HTTP 503"},
      {"HTML", service::not_json(502), "API error (502): Maltrec API error: <html><body>Bad gateway</body></html>",
       "API error (502): HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool native : {false, true}) {
      // A new capture for each pass, since the checks for a missing record would otherwise find
      // the one left by the other route.
      platform::log::Capture capture;
      // Queued once per pass, as each generate call uses up one reply.
      service_.enqueue(Endpoint::kChatCompletions, c.reply);
      auto result = provider(native)->generate(hello(), {});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), native ? c.native : c.custom);
      const auto records = capture.records();
      if (native) {
        EXPECT_NE(find_record(records, "Native provider request refused"), nullptr);
        EXPECT_EQ(find_record(records, "Maltrec API error"), nullptr);
      } else {
        // The custom route logs status and body as fields, and the body there is the unshortened
        // reply, even when it is blank or HTML.
        const auto* warned = find_record(records, "Maltrec API error");
        ASSERT_NE(warned, nullptr);
        EXPECT_EQ(*warned->field("status"), std::to_string(c.reply.status));
        EXPECT_EQ(*warned->field("error"), c.reply.body);
      }
    }
  }
}

TEST_F(MaltrecGenerate, FailedSendsByRoute) {
  // Nothing listens at this port, so the connection itself fails and no byte of the request can
  // have left.
  testing_support::ClosedPort closed;
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "custom");
    platform::log::Capture capture;
    auto built = MaltrecProvider::build(kKey, models::ostrel_tarvane(), closed.url(""), native);
    ASSERT_TRUE(built);
    auto result = (*built)->generate(hello(), {});
    ASSERT_FALSE(result);
    // Only the native route tells its caller that the request was certainly not sent; the custom
    // route folds the same failure into an internal error.
    EXPECT_EQ(result.error().kind(), native ? ProviderError::Kind::kRequestNotSent : ProviderError::Kind::kInternal);
    EXPECT_TRUE(result.error().message().starts_with(native ? "Connection unavailable before request delivery: "
                                                            : "Provider error: "));
    const auto records = capture.records();
    const auto* warned = find_record(records, "Maltrec request was not sent");
    ASSERT_NE(warned, nullptr);
    // The log record says on both routes that connecting failed, even though the custom error kind
    // does not.
    EXPECT_EQ(*warned->field("connect"), "true");
    EXPECT_EQ(*warned->field("timeout"), "false");
    EXPECT_EQ(*warned->field("builder"), "false");
    expect_never_logged(capture, kKey);
  }
  // Here the connection is accepted and then closed without an answer. The request may have been
  // delivered, so even the native route must not claim it was unsent.
  testing_support::RawListener closing{testing_support::RawListener::WriteThenClose{""}};
  auto built = MaltrecProvider::build(kKey, models::ostrel_tarvane(), closing.url(""), true);
  auto result = (*built)->generate(hello(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProviderError::Kind::kRequestFailed);
}

TEST_F(MaltrecGenerate, TheStreamEndsOnCancellationAndReadErrorsItsOwnWay) {
  // One complete event; the blank line after it ends the event, so its text is available before
  // anything else arrives.
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  // A read error is "Stream interrupted", whatever the cause.
  service_.enqueue(Endpoint::kChatCompletions,
                   testing_support::StreamedReply::event_stream({{.data = first}, {.data = "data: {\"ch", .cut = true}}));
  // The second chunk breaks off in the middle of a line. The text already received is still
  // delivered, then the error ends the stream without TextEnd or FinishStep.
  auto cut = provider(false)->generate(hello(), {});
  ASSERT_TRUE(cut);
  EXPECT_EQ(drain(**cut), (std::vector<std::string>{"TextStart", "TextDelta \"a\"", "Error \"Stream interrupted\""}));

  // A cancellation while the endpoint is silent counts as the end of the body.
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    // Holds back the [DONE] chunk. It is set only after the stream was drained, so the end seen
    // below can come only from the cancellation.
    testing_support::Event never;
    service_.enqueue(Endpoint::kChatCompletions,
                     testing_support::StreamedReply::event_stream({{.data = first}, {.data = "data: [DONE]\n\n", .hold = never}}));
    GenerateOptions options;
    CancellationToken cancel;
    // With require_completion, a body that ends without a finish reason is an error; without it,
    // the end is treated as a normal finish.
    if (strict) options.request_options = *json::parse(R"({"require_completion":true})");
    auto stream = provider(true)->generate(hello(), options, cancel);
    ASSERT_TRUE(stream);
    // Both items of the first chunk are taken now, so that the drain below has nothing left but
    // the silent wait.
    EXPECT_EQ(next_rendered(**stream), "TextStart");
    EXPECT_EQ(next_rendered(**stream), "TextDelta \"a\"");
    std::thread canceller([&] {
      // Cancels only once the service is waiting at the held chunk, which means the first chunk
      // has already been passed.
      ASSERT_TRUE(never.wait_for_waiting(1));
      cancel.cancel();
    });
    const auto rest = drain(**stream);
    canceller.join();
    // Lets the service finish its reply; the items were collected before, so the late [DONE]
    // cannot change them.
    never.set();
    // The lenient case closes the open text and makes up a finish with zero tokens marked
    // unreported, since no usage arrived.
    const std::vector<std::string> expected =
        strict ? std::vector<std::string>{"Error \"Invalid response: stream ended without a completion reason\""}
               : std::vector<std::string>{"TextEnd", "FinishStep end_turn in=0(unreported) out=0(unreported) "
                                                     "cache_read=0 cache_write=0 reasoning=0"};
    EXPECT_EQ(rest, expected);
  }
}

TEST_F(MaltrecGenerate, AnAnswerThatIsNotAStreamSaysSo) {
  // Three lines, none of them a readable event. The status is 200, so generate succeeds and the
  // problem shows only when the stream is read; the message counts the lines and quotes the first.
  service_.enqueue(Endpoint::kChatCompletions, service::not_json(200, "<html>\n<body>hi</body>\n</html>\n"));
  auto stream = provider(false)->generate(hello(), {});
  ASSERT_TRUE(stream);
  EXPECT_EQ(drain(**stream),
            std::vector<std::string>{"Error \"Invalid response: the endpoint did not answer with an OpenAI-compatible "
                                     "stream; the first of 3 unreadable lines was: <html>\""});
}

TEST_F(MaltrecGenerate, ASiblingSendsToTheSameBase) {
  auto sibling = provider(false)->with_model("ostrel/pennox");
  // Both layers of the result are tested before the double dereference below.
  ASSERT_TRUE(sibling && *sibling);
  auto stream = (**sibling)->generate(hello(), {});
  ASSERT_TRUE(stream);
  // Reads the answer to its end before the recorded request is examined.
  drain(**stream);
  EXPECT_EQ(last_body().find("model")->string(), "ostrel/pennox");
  // The service belongs to this test alone, so one recorded request shows that the sibling kept
  // the base address and changed just the model.
  EXPECT_EQ(service_.requests_to(Endpoint::kChatCompletions).size(), 1u);
}

}  // namespace
}  // namespace brenvik_provider::maltrec
