/*
 * Drives the client-side handler for requests and notifications that an MCP server sends, without
 * any server or transport. Fixture supplies the runtime, counters and gate that its handlers
 * share, and FakeSource stands in for whoever answers questions, recording what reaches it. A
 * question finds its source through a ScopedInteraction in the request's extensions, through the
 * gate's current slot, or through the handler's own source. The last tests cover the lifetimes
 * behind this: an Operation cancels its token and reports abandonment unless it was finished, and
 * a LegacyLease clears the gate's slot before the next holder can take the lock.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brenvik_mcp/native.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace native = brenvik_mcp::native;
namespace operation = brenvik_mcp::native::operation;
namespace mc = platform::mcp_client;
namespace json = platform::json;
using brenvik_mcp::McpError;
using platform::async::CancellationToken;
using namespace std::chrono_literals;

namespace {

using Answer = tl::expected<json::Value, McpError>;

// Records what reaches it; elicit answers with `answer` unless `hold` is set.
class FakeSource : public native::InteractionSource {
 public:
  explicit FakeSource(platform::async::RuntimeHandle runtime) : runtime_(std::move(runtime)) {}

  tl::expected<void, McpError> finished(bool produced, const CancellationToken&) override {
    finished_calls.push_back(produced);
    return {};
  }
  tl::expected<void, McpError> elicitation_completed(const std::string& id, const CancellationToken&) override {
    completed.push_back(id);
    return {};
  }
  json::Value elicitation_capabilities() override { return capabilities; }
  platform::async::Pending<Answer> elicit(native::ElicitationProtocol protocol, json::Value params) override {
    // Held for the whole call, because a test may poll senders from another thread while the
    // handler is still in here.
    std::lock_guard lock(mutex);
    protocols.push_back(protocol);
    params_seen.push_back(json::to_text(params));
    if (hold) {
      // The receiver moves into a job that waits on it without a cancellation token, so the
      // question stays open until the test sends through the stored sender. Each held question
      // leaves one sender behind, which makes the size of senders a count of held questions.
      auto [tx, rx] = platform::async::oneshot::channel<int>();
      senders.push_back(std::move(tx));
      auto job = runtime_.spawn("held-answer", [rx = std::move(rx)]() mutable -> Answer {
        (void)rx.recv(CancellationToken::none());
        return *json::parse(R"({"action":"accept","content":{}})");
      });
      return platform::async::Pending<Answer>(std::move(job), [](const auto&) -> Answer { return tl::unexpected(McpError::timeout()); });
    }
    // Already complete when returned, so tests that leave hold unset need no second thread.
    return platform::async::Pending<Answer>::ready(answer, [](const auto&) -> Answer { return tl::unexpected(McpError::timeout()); });
  }
  tl::expected<json::Value, McpError> sample(json::Value, const CancellationToken&) override {
    // Sampling fails here, which lets a test check that the handler hides the text "no model" from
    // the server.
    return tl::unexpected(McpError::protocol_error("no model"));
  }
  void abandoned() override { ++abandoned_count; }

  platform::async::RuntimeHandle runtime_;
  std::mutex mutex;
  // An empty object counts as no elicitation support, so by default nothing about it is announced.
  json::Value capabilities = json::Object{};
  Answer answer = *json::parse(R"({"action":"accept","content":{"ok":true}})");
  bool hold = false;
  std::vector<platform::async::oneshot::Sender<int>> senders;
  std::vector<bool> finished_calls;
  std::vector<std::string> completed;
  std::vector<native::ElicitationProtocol> protocols;
  std::vector<std::string> params_seen;
  std::atomic<int> abandoned_count{0};
};

// Tests create this before their FakeSource, which keeps a handle to the runtime; locals are
// destroyed in reverse order, so the runtime goes last.
struct Fixture {
  platform::async::Runtime runtime;
  std::shared_ptr<native::CatalogCounters> counters = std::make_shared<native::CatalogCounters>();
  std::shared_ptr<operation::LegacyGate> gate = std::make_shared<operation::LegacyGate>();

  // Handlers made by one fixture share its counters and gate. A test can therefore set the gate's
  // slot or read a counter from outside and see the same state as the handler.
  native::Handler handler(std::shared_ptr<native::InteractionSource> source = nullptr, bool legacy = false,
                          std::vector<std::string> roots = {}) {
    return native::Handler(std::move(roots), counters, gate, std::move(source), legacy);
  }
};

mc::ServerRequest request(const std::string& method, std::string_view params = "{}") {
  // The parse result is dereferenced unchecked, so params must be valid JSON.
  return mc::ServerRequest{method, *json::parse(params)};
}

// Flattens a result or an error into one string for the tables. The error's data field is left
// out, so it needs a check of its own.
std::string text(const tl::expected<json::Value, mc::RpcError>& r) {
  if (!r) return "error " + std::to_string(r.error().code) + " " + r.error().message;
  return json::to_text(*r);
}

}  // namespace

TEST(Handler, AnnouncesItselfByTransport) {
  Fixture f;
  auto stdio = f.handler().get_info();
  EXPECT_EQ(json::to_text(stdio.capabilities), R"({"roots":{"listChanged":false}})");
  EXPECT_EQ(json::to_text(stdio.client_info), R"({"name":"ostrel","version":"0.1.0"})");
  EXPECT_EQ(stdio.protocol_version, "2026-07-28");
  // With the legacy flag the handler announces an older protocol version and no capabilities at
  // all, not even roots.
  auto sse = f.handler(nullptr, true).get_info();
  EXPECT_EQ(json::to_text(sse.capabilities), "{}");
  EXPECT_EQ(sse.protocol_version, "2024-11-05");

  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  struct Case {
    std::string_view name;
    // What the source reports as its elicitation support. It is passed on when it is an object
    // with at least one member; an empty object, null or an array leaves the elicitation key out
    // altogether.
    std::string_view elicitation;
    std::string_view capabilities;
  } cases[] = {
      {"form", R"({"form":{}})", R"({"roots":{"listChanged":false},"elicitation":{"form":{}}})"},
      {"empty object dropped", "{}", R"({"roots":{"listChanged":false}})"},
      {"null dropped", "null", R"({"roots":{"listChanged":false}})"},
      {"array dropped", "[1]", R"({"roots":{"listChanged":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source->capabilities = *json::parse(c.elicitation);
    EXPECT_EQ(json::to_text(f.handler(source).get_info().capabilities), c.capabilities);
  }
}

TEST(Handler, AnswersAndRefusals) {
  Fixture f;
  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  auto plain = f.handler(nullptr, false, {"file:///work", "file:///data"});
  auto empty = f.handler();
  auto with_source = f.handler(source);
  struct Case {
    std::string_view name;
    native::Handler* handler;
    mc::ServerRequest request;
    // Sampling and elicitation differ when there is no source: sampling gives an error, but
    // elicitation is a valid "decline". An unknown method gives -32601 with the method name as its
    // message, and an internal failure gives -32603.
    std::string expected;
  } cases[] = {
      {"ping", &plain, request("ping"), "{}"},
      {"roots", &plain, request("roots/list"), R"({"roots":[{"uri":"file:///work"},{"uri":"file:///data"}]})"},
      {"no roots", &empty, request("roots/list"), R"({"roots":[]})"},
      {"sampling without source", &plain, request("sampling/createMessage"), "error -32603 Sampling is unavailable"},
      {"sampling that fails", &with_source, request("sampling/createMessage"), "error -32603 Sampling failed"},
      {"elicitation declined without anyone", &plain, request("elicitation/create"), R"({"action":"decline"})"},
      {"elicitation with a source", &with_source, request("elicitation/create", R"({"message":"q"})"),
       R"({"action":"accept","content":{"ok":true}})"},
      {"unknown method", &plain, request("resources/magic"), "error -32601 resources/magic"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    mc::RequestContext context;
    EXPECT_EQ(text(c.handler->handle_request(c.request, context)), c.expected);
  }
  // The context must be an object that handle_request can refer to, and the temporary unique_ptr
  // keeps it alive until the end of this statement. The check below shows that the refusal carries
  // no extra data.
  auto refused = plain.handle_request(request("sampling/createMessage"), *std::make_unique<mc::RequestContext>());
  EXPECT_FALSE(refused.error().data.has_value());
}

TEST(Handler, ElicitationOnACallsStreamWithoutScopeIsCancelled) {
  Fixture f;
  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  auto handler = f.handler(source);
  mc::RequestContext context;
  // The origin ties this question to the stream of request 3, but no ScopedInteraction says who
  // may answer for that call. The handler cancels instead of falling back to its own source, which
  // must see no question.
  context.extensions.insert(mc::RequestOrigin{mc::RequestId{std::int64_t{3}}});
  EXPECT_EQ(text(handler.handle_request(request("elicitation/create"), context)), R"({"action":"cancel"})");
  EXPECT_TRUE(source->protocols.empty());
}

TEST(Handler, ElicitationProtocolAndModeByVersion) {
  Fixture f;
  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  auto handler = f.handler(source);
  struct Case {
    std::string_view name;
    std::string version;
    native::ElicitationProtocol protocol;
    // For 2025-06-18 the mode member is removed, and the last member takes its place: mode,
    // message, requestedSchema becomes requestedSchema, message. The text is compared exactly, so
    // this order matters. The later versions pass the params unchanged.
    std::string params;
  } cases[] = {
      {"2025-06-18 loses mode", "2025-06-18", native::ElicitationProtocol::k20250618,
       R"({"requestedSchema":{},"message":"m"})"},
      {"2025-11-25 unchanged", "2025-11-25", native::ElicitationProtocol::k20251125,
       R"({"mode":"form","message":"m","requestedSchema":{}})"},
      {"2026-07-28 unchanged", "2026-07-28", native::ElicitationProtocol::kOther,
       R"({"mode":"form","message":"m","requestedSchema":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mc::RequestContext context;
    // The version comes from the request's own metadata, so one handler can serve all three cases.
    context.meta = *json::parse(R"({"io.modelcontextprotocol/protocolVersion":")" + c.version + "\"}");
    auto got = handler.handle_request(request("elicitation/create", R"({"mode":"form","message":"m","requestedSchema":{}})"),
                                      context);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(source->protocols.back(), c.protocol);
    EXPECT_EQ(source->params_seen.back(), c.params);
  }
}

TEST(Handler, BadAnswersAreRefused) {
  Fixture f;
  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  auto handler = f.handler(source);
  struct Case {
    std::string_view name;
    // A source's answer is checked before it goes to the server. It needs an action the handler
    // knows, and the source's own error text "x" is replaced by a fixed message.
    tl::expected<json::Value, McpError> answer;
    std::string expected;
  } cases[] = {
      {"source fails", tl::unexpected(McpError::protocol_error("x")), "error -32603 Elicitation failed"},
      {"no action", *json::parse(R"({"content":{}})"), "error -32603 Invalid elicitation result"},
      {"unknown action", *json::parse(R"({"action":"maybe"})"), "error -32603 Invalid elicitation result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source->answer = c.answer;
    mc::RequestContext context;
    EXPECT_EQ(text(handler.handle_request(request("elicitation/create"), context)), c.expected);
  }
}

TEST(Handler, PendingQuestionEndsWithEitherToken) {
  Fixture f;
  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  source->hold = true;
  auto handler = f.handler(source);
  // One pass cancels the operation's token and the other the request's, and either must end a
  // question that nobody answers.
  for (bool by_operation : {true, false}) {
    SCOPED_TRACE(by_operation ? "operation token" : "request token");
    operation::Operation op(nullptr);
    mc::RequestContext context;
    context.extensions.insert(operation::ScopedInteraction{source, op.token()});
    context.cancel = CancellationToken();
    // Waits until elicit has stored its sender, so the cancellation meets a question that is
    // already pending. The first pass waits for one sender and the second for two, as the first
    // stays in the list. The job refers to op and context, so it is joined before they go out of
    // scope.
    auto stop = f.runtime.spawn("stop", [&] {
      while (true) {
        {
          std::lock_guard lock(source->mutex);
          if (source->senders.size() == (by_operation ? 1u : 2u)) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      if (by_operation) {
        op.token().cancel();
      } else {
        context.cancel.cancel();
      }
    });
    auto got = handler.handle_request(request("elicitation/create"), context);
    (void)stop.join(CancellationToken::none());
    EXPECT_EQ(text(got), R"({"action":"cancel"})");
  }
  // Releases the jobs still waiting on their receivers.
  for (auto& s : source->senders) (void)s.send(1);
}

TEST(Handler, AlreadyCancelledOperationStillAsksThenCancels) {
  Fixture f;
  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  // The handler has no source of its own, so the question can only reach the fake through the
  // gate.
  auto handler = f.handler(nullptr);
  CancellationToken fired;
  fired.cancel();
  f.gate->set_current(operation::ScopedInteraction{source, fired});
  mc::RequestContext context;
  // The source has an "accept" ready, yet the fired token wins and the server gets "cancel".
  EXPECT_EQ(text(handler.handle_request(request("elicitation/create"), context)), R"({"action":"cancel"})");
  EXPECT_EQ(source->protocols.size(), 1u);  // reached through the gate's slot
}

TEST(Handler, NotificationsMoveCounters) {
  Fixture f;
  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  auto handler = f.handler(source);
  mc::NotificationContext context;
  for (const char* m : {"notifications/tools/list_changed", "notifications/tools/list_changed",
                        "notifications/resources/list_changed", "notifications/progress", "notifications/message"}) {
    handler.handle_notification(mc::Notification{m, std::nullopt}, context);
  }
  // Two tool changes and one resource change move slots 0 and 2. Progress and message
  // notifications move none, and slot 1 stays at zero.
  EXPECT_EQ(f.counters->counters[0].load(), 2u);
  EXPECT_EQ(f.counters->counters[1].load(), 0u);
  EXPECT_EQ(f.counters->counters[2].load(), 1u);
  // Without a session at 2025-11-25 a completion does nothing.
  handler.handle_notification(mc::Notification{"notifications/elicitation/complete", *json::parse(R"({"elicitationId":"e1"})")},
                              context);
  EXPECT_TRUE(source->completed.empty());
}

TEST(Operation, ScopeAndRelease) {
  Fixture f;
  {
    // Without a source there is nobody to ask, so the request gets no extensions.
    operation::Operation op(nullptr);
    EXPECT_TRUE(op.extensions().empty());
  }
  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  CancellationToken token;
  {
    std::shared_ptr<native::InteractionSource> shared = source;
    operation::Operation op(&shared);
    // The copy shares its state with the operation's token, so it can still be asked after op is
    // gone.
    token = op.token();
    ASSERT_NE(op.extensions().get<operation::ScopedInteraction>(), nullptr);
    EXPECT_TRUE(op.extensions().get<operation::ScopedInteraction>()->cancel == token);
  }
  // Leaving the scope without finish cancels the token and reports the abandonment once. After a
  // finish, as in the next block, the count stays at 1.
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(source->abandoned_count.load(), 1);
  {
    std::shared_ptr<native::InteractionSource> shared = source;
    operation::Operation op(&shared);
    ASSERT_TRUE(op.finish(true).has_value());
  }
  EXPECT_EQ(source->abandoned_count.load(), 1);
  EXPECT_EQ(source->finished_calls, std::vector<bool>{true});
}

TEST(LegacyGate, SlotFollowsTheLeaseAndPoisonIsTolerated) {
  Fixture f;
  EXPECT_FALSE(f.gate->current().has_value());
  auto source = std::make_shared<FakeSource>(f.runtime.handle());
  CancellationToken token;
  {
    // The order matters: take the serial lock, fill the slot, then hand the guard to the lease.
    // The lease gives both up together at the end of its scope.
    auto guard = f.gate->serial().lock(CancellationToken::none());
    ASSERT_TRUE(guard.has_value());
    f.gate->set_current(operation::ScopedInteraction{source, token});
    operation::LegacyLease lease(f.gate, std::move(*guard));
    auto current = f.gate->current();
    ASSERT_TRUE(current.has_value());
    EXPECT_TRUE(current->cancel == token);
    EXPECT_FALSE(f.gate->serial().try_lock().has_value());
  }
  EXPECT_FALSE(f.gate->current().has_value());
  // The guard is a temporary that is released at the end of this statement, so the lock is free
  // again for the second lease.
  EXPECT_TRUE(f.gate->serial().try_lock().has_value());

  f.gate->set_current(operation::ScopedInteraction{source, token});
  // Poison makes current() report nothing although the slot was just filled. The lock must still
  // work, or later calls would wait on it forever.
  f.gate->poison();
  EXPECT_FALSE(f.gate->current().has_value());
  {
    operation::LegacyLease lease(f.gate, *f.gate->serial().lock(CancellationToken::none()));
  }
  // The lease left the poisoned slot alone and released the lock.
  EXPECT_TRUE(f.gate->serial().try_lock().has_value());
}
