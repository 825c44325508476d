// Who may call: memory scopes, captured attempts, admission gates and the
// resolver path; the observer's checkpoints; model resolution; the stream's
// own rules on finishes; status and models.
#include <gtest/gtest.h>

#include <memory_provider_ostrel/provider.hpp>
#include <testing_support/memory/resolver.hpp>
#include <testing_support/memory/scripted_model.hpp>
#include <testing_support/model_server/answers.hpp>

#include "adapter_support.hpp"

namespace memory_provider_ostrel {
namespace {

namespace answers = testing_support::model_server::answers;
namespace stream = brenvik_message::stream;
using brenvik_message::attempt_record::Binding;
using brenvik_message::attempt_record::CapturedAttempt;
using brenvik_message::attempt_record::Phase;
using memory_llm::LlmError;
using memory_llm::MemoryScope;
using testing_support::memory::ScriptedModel;
using testing_support::memory::ScriptedModelConfig;
using testing_support::memory::TestModelResolver;
using namespace testing_adapter;

stream::StreamChunk text(std::string t) { return {stream::StreamChunk::TextDelta{std::move(t)}}; }
// The three numbers are in the same order as memory_llm::Usage, so a case can be read straight
// against its expected sum.
stream::StreamChunk finish(stream::FinishReason reason, std::uint32_t in, std::uint32_t out, std::uint32_t reasoning) {
  stream::TokenUsage usage;
  usage.input = in;
  usage.output = out;
  usage.reasoning = reasoning;
  return {stream::StreamChunk::FinishStep{reason, usage, std::nullopt}};
}

// The scripted model carries the default id of hello_request, so the provider uses it directly and
// these items are what stream_body reads.
std::shared_ptr<ScriptedModel> scripted(std::vector<brenvik_provider::stream::ChunkStream::Item> items) {
  ScriptedModelConfig config;
  config.info = model_info();
  config.items = std::move(items);
  return std::make_shared<ScriptedModel>(std::move(config));
}

// Refusals over the real native provider: none of them may reach the server.
class Refusals : public ::testing::Test {
 protected:
  // Both connections point at one server, so its request list shows a leak through either. A fatal
  // failure here keeps the test body from running on null handles.
  void SetUp() override {
    server_ = testing_support::model_server::ModelServer::start();
    ASSERT_TRUE(server_);
    native_ = real_provider(server_->base_url(), true);
    custom_ = real_provider(server_->base_url(), false);
    ASSERT_TRUE(native_ && custom_);
    // Read from the connection and not written out, because direct_path compares the attempt's
    // route with this same value.
    route_ = *native_->native_route_identity();
  }
  CapturedAttempt attempt() const { return running_attempt("test-model", "openai-compatible", route_); }

  // Declared first and so destroyed last: the server outlives the connections that point at it.
  std::unique_ptr<testing_support::model_server::ModelServer> server_;
  brenvik_provider::LanguageModelHandle native_;
  brenvik_provider::LanguageModelHandle custom_;
  std::string route_;
};

// Walks the refusals in about the order the provider makes them: scope and binding in
// resolver_path, then the match and the gate in direct_path. Each case changes one thing from a
// call that would pass, so the expected error names the check that stopped it.
TEST_F(Refusals, NothingIsSentWhenACheckFails) {
  auto resolver = std::make_shared<TestModelResolver>(native_);
  auto application = std::make_shared<OstrelProvider>(resolver);
  auto gate = std::make_shared<TestGate>(true);
  const std::string mismatch = "Resolved native authority does not match captured execution";

  struct Case {
    std::string_view name;
    std::shared_ptr<memory_llm::LlmProvider> provider;
    std::optional<CapturedAttempt> attempt;
    std::shared_ptr<ostrel_request_phases::admission::Admission> gate;
    LlmError expected;
  };
  // Starts from a fresh valid attempt each time, so one case's change does not leak into the next.
  auto with = [&](auto change) {
    CapturedAttempt a = attempt();
    change(a);
    return a;
  };
  // The blank cases use a space with a tab and an ideographic space, so the check has to trim more
  // than ASCII blanks. In the last case everything matches and only the gate says no; the refusal
  // then comes back as a failed provider request, which is why its error is of the unavailable
  // kind.
  const Case cases[] = {
      {"application provider without an attempt", application, std::nullopt, gate,
       LlmError::rejected("Memory authority is required")},
      {"account reference only white space", application->for_memory(MemoryScope{"mem-1", Binding{"ostrel", " \t"}}),
       std::nullopt, gate, LlmError::rejected("Memory has no valid account binding")},
      {"blank memory id", application->for_memory(MemoryScope{"\u3000", Binding{"ostrel", "acct-1"}}), std::nullopt,
       gate, LlmError::rejected("Memory has no valid account binding")},
      {"no binding", application->for_memory(MemoryScope{"mem-1", std::nullopt}), std::nullopt, gate,
       LlmError::rejected("Memory has no valid account binding")},
      {"attempt with an invalid scope", application, with([](auto& a) { a.scope.heads.clear(); }), gate,
       LlmError::rejected("Captured attempt has invalid input revision references")},
      {"attempt of another memory", application->for_memory(MemoryScope{"mem-2", Binding{"ostrel", "acct-1"}}),
       attempt(), gate, LlmError::rejected("Execution belongs to another memory/account")},
      {"attempt of another account", application->for_memory(MemoryScope{"mem-1", Binding{"ostrel", "acct-2"}}),
       attempt(), gate, LlmError::rejected("Execution belongs to another memory/account")},
      {"completed attempt", application, with([](auto& a) { a.attempt.phase = Phase::Completed; }), gate,
       LlmError::rejected(mismatch)},
      {"attempt of another route", application, with([](auto& a) { a.scope.authority.route = "elsewhere"; }), gate,
       LlmError::rejected(mismatch)},
      {"attempt of another provider", application, with([](auto& a) { a.scope.authority.provider = "maltrec"; }),
       gate, LlmError::rejected(mismatch)},
      {"connection without credential admission",
       std::make_shared<OstrelProvider>(std::make_shared<TestModelResolver>(custom_)), attempt(), gate,
       LlmError::rejected(mismatch)},
      {"bound provider of another binding", std::make_shared<OstrelProvider>(Binding{"ostrel", "other"}, native_),
       attempt(), gate, LlmError::rejected(mismatch)},
      {"no gate", application, attempt(), nullptr,
       LlmError::rejected("Captured execution requires actual credential admission")},
      {"refusing gate", application, attempt(), std::make_shared<TestGate>(false),
       LlmError::unavailable("Provider request could not complete")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // for_memory gives null for a provider without a resolver, so the pointer is checked before it
    // is called.
    ASSERT_TRUE(c.provider);
    RecordingObserver observer;
    observer.attempt = c.attempt;
    observer.gate = c.gate;
    auto result = c.provider->complete_streaming_checked(hello_request(), observer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_TRUE(server_->requests().empty()) << "no check let a request out";
  // The shared gate is never asked, as those cases fail before the request starts; the refusing
  // case has a gate of its own, which this count does not include.
  EXPECT_EQ(gate->asked(), 0);
}

// The counterpart of the refusals: the same attempt and binding, left unchanged, get through. One
// gate question, one request and one resolver call show that no stage ran twice.
TEST_F(Refusals, AMatchingAttemptPassesItsGateAndIsServed) {
  auto resolver = std::make_shared<TestModelResolver>(native_);
  auto memory = OstrelProvider(resolver).for_memory(MemoryScope{"mem-1", Binding{"ostrel", "acct-1"}});
  auto gate = std::make_shared<TestGate>(true);
  server_->enqueue_chat(answers::text_reply("served"));
  RecordingObserver observer;
  observer.attempt = attempt();
  observer.gate = gate;
  auto result = memory->complete_streaming_checked(hello_request(), observer);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "served");
  EXPECT_EQ(gate->asked(), 1);
  EXPECT_EQ(server_->requests().size(), 1u);
  ASSERT_EQ(resolver->calls().size(), 1u);
  EXPECT_EQ(resolver->calls()[0].first, (Binding{"ostrel", "acct-1"}));
  EXPECT_EQ(resolver->calls()[0].second, "test-model");
}

// A memory never answered has no binding: its background work is served by
// what the resolver gives for such a memory, and refused when it gives none.
TEST_F(Refusals, AMemoryWithoutABindingIsServedByTheResolversUnboundModel) {
  auto resolver = std::make_shared<TestModelResolver>(native_);
  // Switches on the resolver's answer for memories without a binding. With no attempt in the
  // observer, direct_path needs neither a binding nor a gate.
  resolver->serve_unbound();
  auto memory = OstrelProvider(resolver).for_memory(MemoryScope{"mem-1", std::nullopt});
  server_->enqueue_chat(answers::text_reply("noticed"));
  RecordingObserver observer;
  auto result = memory->complete_streaming_checked(hello_request(), observer);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "noticed");
  EXPECT_EQ(server_->requests().size(), 1u);
  ASSERT_EQ(resolver->calls().size(), 1u);
  // The empty binding shows that the call came by resolve_unbound and that no account was made up
  // for the memory.
  EXPECT_EQ(resolver->calls()[0].first, Binding{});


  // Without that model the memory's work is refused as before.
  auto refusing = OstrelProvider(std::make_shared<TestModelResolver>(native_)).for_memory(MemoryScope{"mem-1", std::nullopt});
  RecordingObserver refused;
  auto none = refusing->complete_streaming_checked(hello_request(), refused);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), LlmError::rejected("Memory has no valid account binding"));
  // Still the one request from the first half, so the refusal sent nothing.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Pins the exact order of observer calls, since callers rely on a checkpoint before each costly
// step. The finish item has a checkpoint but no observe, as it carries no text. That makes eight
// checkpoints: two around the resolver, two before the model, three for the items and one after
// the end.
TEST(Checkpoints, OrderOnBothPathsAndAnObserverThatStops) {
  auto model = scripted({text("a"), text("b"), finish(stream::FinishReason::EndTurn, 1, 1, 0)});
  auto memory = OstrelProvider(std::make_shared<TestModelResolver>(model))
                    .for_memory(MemoryScope{"mem-1", Binding{"ostrel", "acct-1"}});
  RecordingObserver observer;
  ASSERT_TRUE(memory->complete_streaming_checked(hello_request(), observer));
  EXPECT_EQ(observer.calls(), (std::vector<std::string>{
                                  "checkpoint", "attempt", "checkpoint",  // start, resolved
                                  "checkpoint", "checkpoint", "attempt",  // bound start, model
                                  "checkpoint", "observe:a",              // each item
                                  "checkpoint", "observe:b", "checkpoint",
                                  "checkpoint",  // after the end
                              }));

  // Stopping at the third checkpoint (the bound call's start) never generates.
  RecordingObserver stopping;
  stopping.fail_checkpoint = 3;
  auto stopped = memory->complete_streaming_checked(hello_request(), stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), LlmError::other("stopped by the observer"));
  // The single call is from the first run above; the stopped run added none.
  EXPECT_EQ(model->calls().size(), 1u);

  // Stopping before the second item keeps its text out.
  RecordingObserver mid;
  // Counting as in the list above, checkpoints 1 to 4 come before the stream, 5 belongs to "a" and
  // 6 to "b", so the stop falls just before the second text is observed.
  mid.fail_checkpoint = 6;
  ASSERT_FALSE(memory->complete_streaming_checked(hello_request(), mid));
  auto calls = mid.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "observe:b"), 0);
}

// The observer lets its own checkpoints pass, so the refusal comes from the call's token, a child
// of the one cancelled here. The model must not be called, which places the check before generate.
TEST(Checkpoints, CancelledBeforeTheStreamEndsTheCall) {
  auto model = scripted({text("a"), finish(stream::FinishReason::EndTurn, 1, 1, 0)});
  OstrelProvider bound(Binding{"ostrel", "a"}, model);
  platform::async::CancellationToken token;
  token.cancel();
  RecordingObserver observer;
  auto result = bound.complete_streaming_checked(hello_request(), observer, token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LlmError::unavailable("The request was cancelled"));
  EXPECT_TRUE(model->calls().empty());
}

// Each script ends in one of the ways stream_body tells apart. The account is part of the rule: it
// is written once the loop has ended, even when the reply is then refused, and not when an item
// makes the loop return. An empty `finish` stands for no account.
TEST(StreamRules, FinishesAndErrorChunks) {
  using Item = brenvik_provider::stream::ChunkStream::Item;
  const struct {
    std::string_view name;
    std::vector<Item> items;
    std::optional<LlmError> error;
    memory_llm::Usage usage;
    std::optional<stream::FinishReason> evidence;
    std::string finish;  // the account's finish
  } cases[] = {
      {"two finishes add usage and keep the second",
       {text("x"), finish(stream::FinishReason::EndTurn, 1, 2, 3), finish(stream::FinishReason::Stop, 10, 20, 30)},
       std::nullopt, {11, 22, 33}, stream::FinishReason::Stop, "Stop"},
      {"no finish", {text("x")}, LlmError::unavailable("Provider stream ended before completion"), {}, std::nullopt,
       "none"},
      {"a later filter still fails", {text("x"), finish(stream::FinishReason::EndTurn, 1, 1, 1),
                                      finish(stream::FinishReason::ContentFilter, 1, 1, 1)},
       LlmError::rejected("Model output was filtered"), {}, std::nullopt, ""},
      {"error chunk", {text("x"), stream::StreamChunk{stream::StreamChunk::Error{"upstream"}}},
       LlmError::unavailable("Provider stream failed"), {}, std::nullopt, ""},
      {"provider error item",
       {text("x"), Item(tl::unexpected(brenvik_provider::error::ProviderError(
                        brenvik_provider::error::ProviderError::StreamCut{"gone"})))},
       LlmError::unavailable("The reply was cut off part-way. Try again."), {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before the call, as it collects the records logged during its life.
    platform::log::Capture capture;
    OstrelProvider bound(Binding{"ostrel", "a"}, scripted(c.items));
    RecordingObserver observer;
    auto result = bound.complete_streaming_checked(hello_request(), observer);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->usage, c.usage);
      // `evidence` is read without a check, so a case that expects success has to set it.
      EXPECT_EQ(result->completion->finish, *c.evidence);
    }
    // Kept in a local because find_record returns a pointer into this vector.
    const auto records = capture.records();
    const auto* account = find_record(records, "model reply streamed");
    // All scripts contain text, so an account, when there is one, is the "model reply streamed"
    // record and not the warning for empty replies.
    if (c.finish.empty()) {
      EXPECT_EQ(account, nullptr);
    } else {
      ASSERT_NE(account, nullptr);
      EXPECT_EQ(*account->field("finish"), c.finish);
    }
  }
}

// Covers the ways model() answers: the held model for an empty or equal id, a switch for another
// id, and an error when no model is held.
TEST(ModelResolution, BoundEmptyOrOtherIds) {
  ScriptedModelConfig config;
  config.info = model_info("bound-model");
  auto plain = std::make_shared<ScriptedModel>(config);
  OstrelProvider bound(Binding{"ostrel", "a"}, plain);
  EXPECT_EQ(*bound.model(""), plain);
  EXPECT_EQ(*bound.model("bound-model"), plain);
  EXPECT_TRUE(plain->with_model_calls().empty()) << "an empty id is served without asking";
  EXPECT_EQ(bound.model("other").error(), LlmError::rejected("Model is unavailable on this connection"));

  // The copy is made before the assignment, so the inner config has no other model of its own. The
  // switched model reports the id that was asked for, not the one in the config.
  config.other_model = std::make_shared<ScriptedModelConfig>(config);
  OstrelProvider switching(Binding{"ostrel", "a"}, std::make_shared<ScriptedModel>(config));
  auto other = switching.model("other");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->model_info().id, "other");

  // model() does not ask the resolver: its error is the provider's own, and the resolver's "x"
  // does not show up.
  OstrelProvider application(std::make_shared<TestModelResolver>(LlmError::auth("x")));
  EXPECT_EQ(application.model("m").error(), LlmError::unavailable("Provider is not configured"));
}

// resolver_path hands on the resolver's error unchanged, so a sign-in message reaches the user in
// its own words and kind.
TEST(ModelResolution, ResolverErrorsPassThrough) {
  auto memory = OstrelProvider(std::make_shared<TestModelResolver>(LlmError::auth("Sign in to use this memory")))
                    .for_memory(MemoryScope{"mem-1", Binding{"ostrel", "acct-1"}});
  RecordingObserver observer;
  EXPECT_EQ(memory->complete_streaming_checked(hello_request(), observer).error(),
            LlmError::auth("Sign in to use this memory"));
}

TEST(StatusAndModels, ApplicationAndBound) {
  OstrelProvider application(std::make_shared<TestModelResolver>(LlmError::auth("x")));
  EXPECT_EQ(platform::json::to_text(application.status()), R"({"backend":"ostrel","ok":false})");
  EXPECT_TRUE(application.models().empty());
  // The script is empty because nothing is streamed: only the missing resolver matters.
  EXPECT_FALSE(OstrelProvider(Binding{"ostrel", "a"}, scripted({})).for_memory(MemoryScope{"m", std::nullopt}))
      << "a provider without a resolver has no memory form";

  auto server = testing_support::model_server::ModelServer::start();
  ASSERT_TRUE(server);
  // The first entry has the optional fields and the second leaves them out, so both forms have to
  // survive the mapping.
  server->set_models(testing_support::model_server::Reply::json(
      200, R"({"object":"list","data":[{"id":"m1","object":"model","created":0,"owned_by":"o","context_window":4096,)"
           R"("inference_options":{"reasoning_efforts":["low","high"]}},{"id":"m2","object":"model","created":0,"owned_by":"o"}]})"));
  OstrelProvider bound(Binding{"ostrel", "a"}, real_provider(server->base_url(), true));
  EXPECT_EQ(platform::json::to_text(bound.status()),
            R"({"backend":"ostrel","provider":"openai-compatible","ok":true})");
  auto models = bound.models();
  ASSERT_EQ(models.size(), 2u);
  // The answer has no display name and no default effort: the id stands in for the name, and the
  // default is expected to be "low", the first effort listed.
  EXPECT_EQ(models[0], (memory_llm::ModelInfo{"m1", "m1", "", 4096, {"low", "high"}, "low"}));
  EXPECT_EQ(models[1].id, "m2");

  // The same provider gave two models a moment ago, so the empty list also shows that the earlier
  // answer is not reused.
  server->set_models(testing_support::model_server::Reply::json(500, "{}"));
  EXPECT_TRUE(bound.models().empty()) << "errors become an empty list";
}

}  // namespace
}  // namespace memory_provider_ostrel
