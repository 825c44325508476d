/*
 * Runs an OpenAICompatibleProvider against a local model server and checks the request it sends,
 * the items it streams, and how it deals with refusals, cancellation and lost connections. The
 * native flag is the main variable: both routes send the same body, but the native one asks an
 * admission gate, hides refused bodies and tells a request that was never sent from one that may
 * have been. Replies are queued before generate is called. Where a test needs an event during a
 * blocking call, a second thread cancels or moves a manual clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brenvik_provider/openai_compatible.hpp"
#include "brenvik_provider/registry.hpp"
#include "testing_support/manual_time.hpp"
#include "platform/json/parse.hpp"
#include "provider_test_support.hpp"
#include "testing_support/model_server/model_server.hpp"
#include "testing_support/raw_listener.hpp"

namespace brenvik_provider::openai_compatible {
namespace {

namespace admission = ostrel_request_phases::admission;
namespace json = platform::json;
using brenvik_message::inference::GenerateOptions;
using brenvik_message::inference::ToolChoice;
using brenvik_message::inference::ToolDefinition;
using error::ProviderError;
using platform::async::CancellationToken;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;
using namespace testing_support_provider;
using namespace std::chrono_literals;

// Sent in the authorization header and then searched for in the captured log, where it must not
// appear.
constexpr std::string_view kKey = "sk-test-secret-4711";

// Three events: a text delta, the finish reason with the usage, and the end marker. The 3 prompt
// and 1 completion tokens come back in the FinishStep of kHelloItems.
const std::vector<std::string> kHelloStream = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n",
    "data: [DONE]\n\n",
};
// The items kHelloStream must turn into: the text is opened before its first delta and closed
// before the finish, and the wire's "stop" becomes end_turn.
const std::vector<std::string> kHelloItems = {
    "TextStart", "TextDelta \"Hi\"", "TextEnd",
    "FinishStep end_turn in=3(reported) out=1(reported) cache_read=0 cache_write=0 reasoning=0"};

// A gate that records what it was asked and answers as told.
class RecordingGate final : public admission::Admission {
 public:
  // Without a refusal the gate admits; with one, both kinds of question are answered with that
  // text.
  explicit RecordingGate(std::optional<std::string> refusal = std::nullopt) : refusal_(std::move(refusal)) {}
  admission::Outcome admit_unidentified(const CancellationToken&) override {
    ++unidentified;
    return answer();
  }
  admission::Outcome admit(admission::CredentialAuthority authority, const CancellationToken&) override {
    ++identified;
    // Kept so that a test can compare which authority the provider named, not just that it asked.
    last = std::move(authority);
    return answer();
  }
  std::atomic<int> unidentified{0};
  std::atomic<int> identified{0};
  std::optional<admission::CredentialAuthority> last;

 private:
  admission::Outcome answer() const {
    // The text travels as the error of the outcome and shows up behind "Provider error: " in the
    // result of generate.
    if (refusal_) return tl::unexpected(*refusal_);
    return {};
  }
  std::optional<std::string> refusal_;
};

class OpenAIGenerate : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use server_
  // without checking it.
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
  }

  // Passing std::nullopt as the key builds a provider without a credential, which on the native
  // route also means one without an authority to show the gate.
  std::shared_ptr<const OpenAICompatibleProvider> provider(bool native, std::optional<std::string> key = std::string(kKey),
                                                           RouteSettings settings = {}) {
    auto built = OpenAICompatibleProvider::build(
        OpenAICompatibleConfig{server_->base_url(), registry::get_model_info("gpt-4o", "custom"), std::move(key), {}},
        native, std::move(settings));
    EXPECT_TRUE(built) << built.error().message();
    return *built;
  }

  std::unique_ptr<ModelServer> server_;
};

TEST_F(OpenAIGenerate, SendsTheRequestBodyWithTheKeyAndNeverAToolChoice) {
  platform::log::Capture capture;
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "custom");
    // Each generate call takes one queued reply, so the loop queues a new one for each route.
    server_->enqueue_chat(Reply::event_stream(kHelloStream));
    GenerateOptions options;
    options.system = "Be brief.";
    options.temperature = 0.7f;
    options.reasoning_effort = brenvik_message::inference::ReasoningEffort::Low;
    options.tools = {ToolDefinition{"search_knowledge", "", *json::parse(R"({"type":"object"})")}};
    // Set although the expected body has no tool_choice member: this provider must leave the
    // caller's choice out on both routes.
    options.tool_choice = ToolChoice::function("search_knowledge");
    // Of these three members just service_tier reaches the body. require_completion steers the
    // reading of the stream, and user is not passed on.
    options.request_options = *json::parse(R"({"require_completion":false,"service_tier":"flex","user":"u"})");
    auto stream = provider(native)->generate(hello(), options);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(drain(**stream), kHelloItems);
  }
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // One expected text for both requests, which pins down that the routes do not differ in what
  // they send, down to the order of the members.
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body,
              R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hello"}],)"
              R"("temperature":0.7,"tools":[{"type":"function","function":{"name":"search_knowledge","description":"",)"
              R"("parameters":{"type":"object"}}}],"stream":true,"stream_options":{"include_usage":true},)"
              R"("reasoning_effort":"low","service_tier":"flex"})");
  }

  const auto records = capture.records();
  const auto* sending = find_record(records, "Sending OpenAI-compatible request");
  ASSERT_NE(sending, nullptr);
  EXPECT_EQ(sending->level, platform::log::Level::kDebug);
  EXPECT_EQ(*sending->field("model"), "gpt-4o");
  EXPECT_EQ(*sending->field("base_url"), server_->base_url());
  const auto* full = find_record(records, "Full request");
  ASSERT_NE(full, nullptr);
  // Matches the body as received, so the logged number counts the serialised bytes.
  EXPECT_EQ(*full->field("request_bytes"), std::to_string(requests[0].body.size()));
  // The request ran in the "generate" span, which counts the messages given
  // (one), not the wire messages with the system prompt (two); the events
  // above were logged inside it.
  const auto span = capture.span("generate");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->level, platform::log::Level::kInfo);
  EXPECT_EQ(*span->field("model"), "gpt-4o");
  EXPECT_EQ(*span->field("num_messages"), "1");
  EXPECT_EQ(sending->span, span->id);
  // A successful call may log at lower levels, but nothing at error level.
  for (const auto& record : records) EXPECT_LT(record.level, platform::log::Level::kError) << record.formatted();
  expect_never_logged(capture, kKey);
}

TEST_F(OpenAIGenerate, NativeAndCustomTreatTheSameRefusalDifferently) {
  const struct {
    std::string_view name;
    int status;
    std::string body;
    // The blanks around 120 in the Retry-After row have to be trimmed before the number is read;
    // both routes then report 120 seconds.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view custom;
    std::string_view native;
  } cases[] = {
      {"404 with a body", 404, "no such route", {}, "Provider error: API error 404 Not Found: no such route",
       "API error (404): Provider request refused"},
      {"429", 429, "slow down", {{"Retry-After", " 120 "}}, "Rate limited, retry after Some(120s)",
       "Rate limited, retry after Some(120s)"},
      {"500 blank", 500, " \n", {}, "API error (500): HTTP 500", "API error (500): HTTP 500"},
      {"502 with a body", 502, "upstream down", {}, "API error (502): upstream down", "API error (502): HTTP 502"},
      {"401", 401, "bad key", {}, "Provider error: API error 401 Unauthorized: bad key",
       "API error (401): Provider request refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool native : {false, true}) {
      // Made anew for each pass, because the checks below also demand that the other route's
      // record is absent.
      platform::log::Capture capture;
      Reply reply = Reply::json(c.status, c.body);
      for (const auto& header : c.headers) reply.headers.push_back(header);
      server_->enqueue_chat(reply);
      auto result = provider(native)->generate(hello(), {});
      ASSERT_FALSE(result);
      // For a 404 the custom message quotes the reason phrase and the body, while the native one
      // names the status and a fixed text. For 500 with a blank body both fall back to "HTTP 500".
      EXPECT_EQ(result.error().message(), native ? c.native : c.custom);
      const auto records = capture.records();
      if (native) {
        const auto* refused = find_record(records, "Native provider request refused");
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(*refused->field("status"), std::to_string(c.status));
        // The row with a blank body is left out: a blank and a line break prove nothing when
        // searched for in a log.
        if (c.body.find_first_not_of(" \n") != std::string::npos) {
          EXPECT_FALSE(capture.contains(c.body)) << "the body is not read";
        }
        EXPECT_EQ(find_record(records, "OpenAI-compatible API error"), nullptr);
      } else {
        const auto* warned = find_record(records, "OpenAI-compatible API error");
        ASSERT_NE(warned, nullptr);
        // The body is logged as it came, so the blank one is expected untrimmed even though the
        // message treats it as empty.
        EXPECT_EQ(*warned->field("error"), c.body);
        EXPECT_EQ(find_record(records, "Native provider request refused"), nullptr);
      }
    }
  }

  // A native refusal returns without waiting for a body that never ends.
  Reply stalled = Reply::json(403, "{");
  // With no length announced and the connection held open, a client that read the body would wait
  // here for its end.
  stalled.with_length = false;
  stalled.end = Reply::End::kStall;
  server_->enqueue_chat(stalled);
  auto refused = provider(true)->generate(hello(), {});
  // Called after generate has returned, so the stall was still in force during the call.
  server_->release_stalls();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "API error (403): Provider request refused");
}

TEST_F(OpenAIGenerate, RedirectsAreNeverFollowed) {
  for (bool native : {false, true}) {
    Reply redirect = Reply::json(302, "moved");
    // Points back at the same server, so a followed redirect would be recorded there and raise the
    // count checked at the end.
    redirect.headers.emplace_back("Location", server_->base_url() + "/elsewhere/chat/completions");
    server_->enqueue_chat(redirect);
    auto result = provider(native)->generate(hello(), {});
    ASSERT_FALSE(result);
    // A 302 is handled like other refused statuses, with the body quoted on the custom route
    // alone.
    EXPECT_EQ(result.error().message(),
              native ? "API error (302): Provider request refused" : "Provider error: API error 302 Found: moved");
  }
  EXPECT_EQ(server_->requests().size(), 2u) << "no request went to the redirect's target";
}

TEST_F(OpenAIGenerate, AdmissionIsAskedOnlyOnTheNativeRoute) {
  auto gate = std::make_shared<RecordingGate>();
  auto run = [&](const std::shared_ptr<const OpenAICompatibleProvider>& p) {
    server_->enqueue_chat(Reply::event_stream(kHelloStream));
    // The gate is in force just while the function passed to scope runs, so the whole generate
    // call has to happen inside it.
    return admission::scope(gate, [&] { return p->generate(hello(), {}); });
  };
  ASSERT_TRUE(run(provider(false)));
  EXPECT_EQ(gate->identified + gate->unidentified, 0) << "a custom provider never consults the gate";

  ASSERT_TRUE(run(provider(true)));
  EXPECT_EQ(gate->identified, 1);
  // A configured key is presented as an authority derived from it, not as a bare text. The
  // comparison fails if the gate was never asked, since last is then empty.
  EXPECT_EQ(gate->last, admission::derive("configured", std::nullopt));

  // No key means no authority, so the provider takes the other entry point and the identified
  // count stays at 1.
  ASSERT_TRUE(run(provider(true, std::nullopt)));
  EXPECT_EQ(gate->unidentified, 1) << "a provider without authority is admitted unidentified";

  // Outside any scope the native request is admitted at once.
  server_->enqueue_chat(Reply::event_stream(kHelloStream));
  ASSERT_TRUE(provider(true)->generate(hello(), {}));
  // One request each from the custom run, the two gated native runs and the one outside a scope.
  EXPECT_EQ(server_->requests().size(), 4u);
}

TEST_F(OpenAIGenerate, ARefusedAdmissionSendsNothingButWasAnnounced) {
  platform::log::Capture capture;
  auto gate = std::make_shared<RecordingGate>("Credential authority changed");
  // The gate is asked after the announcement is logged but before anything is sent, so the log has
  // the record while the server has seen no request.
  auto result = admission::scope(gate, [&] { return provider(true)->generate(hello(), {}); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Provider error: Credential authority changed");
  EXPECT_TRUE(server_->requests().empty());
  const auto records = capture.records();
  EXPECT_NE(find_record(records, "Sending OpenAI-compatible request"), nullptr);

  // The default gate refuses a provider without a credential authority.
  class DefaultGate final : public admission::Admission {
    // Overrides just this method; the unidentified question goes to the base class, whose answer
    // is being tested.
    admission::Outcome admit(admission::CredentialAuthority, const CancellationToken&) override { return {}; }
  };
  // A provider without a key never reaches the permissive admit above, so the refusal comes from
  // the base class.
  auto keyless = admission::scope(std::make_shared<DefaultGate>(),
                                  [&] { return provider(true, std::nullopt)->generate(hello(), {}); });
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message(), "Provider error: Actual credential authority is unavailable");
}

TEST_F(OpenAIGenerate, AFailedSendIsCertainlyUnsentOnlyOnTheNativeRoute) {
  // Connecting to it fails, so the request cannot have reached anyone; the native route may
  // therefore call it not sent, which tells a caller that a repeat cannot run it twice.
  testing_support::ClosedPort closed;
  for (bool native : {false, true}) {
    auto built = OpenAICompatibleProvider::build(
        OpenAICompatibleConfig{closed.url(""), registry::get_model_info("gpt-4o", "custom"), std::nullopt, {}}, native);
    auto result = (*built)->generate(hello(), {});
    ASSERT_FALSE(result);
    // The custom route reports the general kind for the same failure and makes no promise about
    // delivery.
    EXPECT_EQ(result.error().kind(), native ? ProviderError::Kind::kRequestNotSent : ProviderError::Kind::kRequestFailed);
    EXPECT_TRUE(result.error().message().starts_with(native ? "Connection unavailable before request delivery: "
                                                            : "Request failed: "))
        << result.error().message();
  }
  // A connection that closes after the request went out is not certainly unsent.
  testing_support::RawListener closing{testing_support::RawListener::WriteThenClose{""}};
  // The native route is used on purpose: it is the one that could wrongly report the request as
  // unsent.
  auto built = OpenAICompatibleProvider::build(
      OpenAICompatibleConfig{closing.url(""), registry::get_model_info("gpt-4o", "custom"), std::nullopt, {}}, true);
  auto result = (*built)->generate(hello(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProviderError::Kind::kRequestFailed) << result.error().message();
}

TEST_F(OpenAIGenerate, RequireCompletionOnlyForTheJsonTrue) {
  // Text, then the end of the body, with neither a finish reason nor a [DONE] marker; whether that
  // is an error depends on the option alone.
  const std::vector<std::string> unfinished = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"};
  const struct {
    std::string_view name;
    std::optional<std::string_view> options;
    bool strict;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"not an object", R"([true])", false},
      {"without the member", R"({"metadata":{}})", false},
      {"the text true", R"({"require_completion":"true"})", false},
      {"true", R"({"require_completion":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->enqueue_chat(Reply::event_stream(unfinished));
    GenerateOptions options;
    // Left unset in the first row, so that a missing value is tested apart from one without the
    // member.
    if (c.options) options.request_options = *json::parse(*c.options);
    auto stream = provider(false)->generate(hello(), options);
    ASSERT_TRUE(stream);
    const auto items = drain(**stream);
    // Only the JSON value true makes the stream strict. The text "true" or an array holding true
    // stays lenient, and the missing end is filled in as a normal finish.
    EXPECT_EQ(items.back(), c.strict ? "Error \"Invalid response: stream ended without a completion reason\""
                                     : "FinishStep end_turn in=0(unreported) out=0(unreported) cache_read=0 "
                                       "cache_write=0 reasoning=0");
    // The member is meant for the provider and must not reach the server, whatever its value.
    EXPECT_EQ(server_->requests().back().body.find("require_completion"), std::string::npos);
  }
}

TEST_F(OpenAIGenerate, ACancelledTokenSendsNothingAndAReadsCancelledTokenEndsTheAnswer) {
  CancellationToken cancelled;
  cancelled.cancel();
  // The token is already cancelled, so the call has to fail before anything is sent, as the empty
  // request list shows.
  auto refused = provider(true)->generate(hello(), {}, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::kCancelled);
  EXPECT_TRUE(server_->requests().empty());

  server_->enqueue_chat(Reply::event_stream(kHelloStream));
  auto stream = provider(true)->generate(hello(), {});
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(server_->requests().size(), 1u);
  // The token given to generate was live and the complete answer was queued, yet a read with a
  // cancelled token yields the error at once and no text.
  EXPECT_EQ(drain(**stream, cancelled), std::vector<std::string>{"Error \"Operation cancelled\""});
}

TEST_F(OpenAIGenerate, CancellingDuringASilentStreamEndsIt) {
  // The token given to generate and the one given to a read each end the wait.
  for (bool by_read : {false, true}) {
    SCOPED_TRACE(by_read ? "the read's token" : "generate's token");
    Reply silent = Reply::event_stream({kHelloStream[0]});
    // After its single event the server keeps the connection open and silent, so the stream can
    // end only through a token.
    silent.end = Reply::End::kStall;
    server_->enqueue_chat(silent);
    CancellationToken cancel;
    CancellationToken other;  // the token on the other side stays live
    auto stream = provider(false)->generate(hello(), {}, by_read ? other : cancel);
    ASSERT_TRUE(stream);
    // Both items of the one event are read first, so the drain below meets silence and the
    // expected list holds the error alone.
    EXPECT_EQ(next_rendered(**stream), "TextStart");
    EXPECT_EQ(next_rendered(**stream), "TextDelta \"Hi\"");
    // The cancellation may land before or during the read; the result is the same, so no further
    // ordering is needed.
    std::thread canceller([&] { cancel.cancel(); });
    EXPECT_EQ(drain(**stream, by_read ? cancel : other), std::vector<std::string>{"Error \"Operation cancelled\""});
    canceller.join();
    // Frees the server's held connection before the next pass queues its own reply.
    server_->release_stalls();
  }
}

TEST_F(OpenAIGenerate, TheNativeWatchMapsAStallAndASleep) {
  // Stands in for the real clocks, so ten minutes without bytes and an hour of sleep pass at once.
  testing_support::ManualTime time;
  RouteSettings settings;
  settings.watch.clocks = time.suspend_clocks();

  // 600 s of awake time without a byte.
  Reply silent = Reply::event_stream({kHelloStream[0]});
  silent.end = Reply::End::kStall;
  server_->enqueue_chat(silent);
  // Native, because the watch belongs to that route; the settings hand it the manual clocks.
  auto stream = provider(true, std::string(kKey), settings)->generate(hello(), {});
  ASSERT_TRUE(stream);
  EXPECT_EQ(next_rendered(**stream), "TextStart");
  EXPECT_EQ(next_rendered(**stream), "TextDelta \"Hi\"");
  // Has to run on another thread, since the read below blocks until the watch sees the time pass.
  std::thread stall([&] { time.advance(600s); });
  auto item = read_next(**stream);
  stall.join();
  server_->release_stalls();
  // Tests both layers: there is an item, and that item is an error.
  ASSERT_TRUE(item && !*item);
  EXPECT_EQ(item->error().message(), "IO error: The connected stream stopped sending bytes");
  ASSERT_NE(item->error().cause(), nullptr);
  // The message is only text; a caller that must recognise an interrupted connection looks for
  // this type in the chain of causes.
  EXPECT_NE(item->error().cause()->find_cause<ostrel_http::native_watch::Interruption>(), nullptr);

  // A sleep while the headers are awaited.
  Reply late = Reply::event_stream(kHelloStream);
  late.header_delay = 30s;  // held until the server stops
  server_->enqueue_chat(late);
  // The first half of the test already left a request in the record, so the sleeper waits for one
  // more than that and not for the first.
  const std::size_t before = server_->requests().size();
  std::thread sleeper([&] {
    ASSERT_TRUE(server_->wait_for_requests(before + 1));
    // Time spent suspended, unlike the awake time of the stall above, so the watch must report a
    // resume and not a silent connection.
    time.suspend(std::chrono::hours(1));
  });
  auto resumed = provider(true, std::string(kKey), settings)->generate(hello(), {});
  sleeper.join();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message(), "IO error: The system resumed during the request");
}

TEST_F(OpenAIGenerate, TheTokenAbandonsTheWaitForHeaders) {
  // Captures warnings and above, so that the check at the end can demand that a cancellation
  // leaves none.
  platform::log::Capture capture(platform::log::Level::kWarn);
  Reply late = Reply::event_stream(kHelloStream);
  late.header_delay = 30s;
  server_->enqueue_chat(late);
  CancellationToken token;
  std::thread canceller([&] {
    // Waits until the request has arrived, so that the token ends the wait for headers and not the
    // sending.
    ASSERT_TRUE(server_->wait_for_requests(1));
    token.cancel();
  });
  auto result = provider(true)->generate(hello(), {}, token);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProviderError::Kind::kCancelled);
  // Cancelling is the caller's own wish and must not be logged as a failure.
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(OpenAIGenerate, ManyRequestsAtOnceOnOneProvider) {
  constexpr int kRequests = 6;
  // All replies are queued before a thread starts, and they are alike, so it does not matter which
  // request gets which.
  for (int i = 0; i < kRequests; ++i) server_->enqueue_chat(Reply::event_stream(kHelloStream));
  // One provider serves all the threads, so generate has to work when called on it concurrently.
  auto shared = provider(true);
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      auto stream = shared->generate(hello(), {});
      // Counts complete successes and leaves the verdict to the main thread; a stream mixed up
      // with another would not equal kHelloItems.
      if (stream && drain(**stream) == kHelloItems) ++complete;
    });
  }
  // Joined before the count is read, and because destroying a joinable std::thread ends the
  // program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(complete, kRequests);
}

}  // namespace
}  // namespace brenvik_provider::openai_compatible
