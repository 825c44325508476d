// The live subscription of the selected memory over a real memory runtime in
// a temporary file-vault profile: events emitted on the memory's own event
// log, the interface headless so that events pile up while the task waits
// for the interface thread. The hooks record every refresh (then run the
// real one) and every handled batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <memory_service/event_log.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/wait.hpp>

#include "memory_runtime_fixture.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/execution.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ostrel_vovi/memory_ui/subscription.hpp"

namespace ostrel_vovi {
namespace {

namespace subscription = memory_ui::subscription;
using memory_ui::ChatRef;
using memory_ui::MemoryUiState;
using Payload = memory_domain::events::Payload;
using Refreshed = std::pair<std::string, std::string>;  // (conversation, attempt)
using Token = platform::async::CancellationToken;

Payload changed(std::string memory, std::string conversation, std::string attempt) {
  Payload p;
  p.insert_or_assign("memory_id", platform::json::Value(std::move(memory)));
  p.insert_or_assign("conversation_id", platform::json::Value(std::move(conversation)));
  p.insert_or_assign("attempt_id", platform::json::Value(std::move(attempt)));
  p.insert_or_assign("revision", platform::json::Value(std::uint64_t{3}));
  p.insert_or_assign("node", platform::json::Value("nd_1"));
  p.insert_or_assign("phase", platform::json::Value("Running"));
  return p;
}

// What the hooks saw; written on the task's thread.
struct Seen {
  std::mutex mutex;
  std::vector<Refreshed> refreshes;
  std::vector<subscription::BatchReport> reports;
};

struct Live : memory_testing::MemoryRuntimeFixture {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  ~Live() {
    // The subscription waits on the interface thread; end it before the
    // reactor goes.
    if (token) token->cancel();
  }

  const MemoryUiState& state() const { return ui->memory_state.peek(); }
  std::string memory_id() const { return *runtime->default_id(Token::none()); }
  void load() {
    const long held = runtime.use_count();
    act([&] { memory_ui::load(*ui, memory_id(), std::nullopt); });
    ASSERT_TRUE(pump_until([&] { return state().loaded(); }));
    // The load task's closure, which holds the runtime, is released on the
    // interface thread after the task ends; pumped here, so that a later wait
    // for posted work sees only the subscription's.
    ASSERT_TRUE(pump_until([&] { return runtime.use_count() == held; }));
  }

  std::optional<Token> token;
  // Starts the subscription of `memory`; `alive` expires when its task ends.
  std::weak_ptr<void> start(const std::string& memory) {
    auto held = std::make_shared<int>(0);
    subscription::Hooks hooks;
    hooks.refresh = [seen = seen, held](platform::reactive::TaskLink& link, const app::Ui& ui,
                                        const std::shared_ptr<const memory_ui::MemoryConnection>& connection,
                                        const ChatRef& chat, std::string_view attempt) {
      {
        std::lock_guard lock(seen->mutex);
        seen->refreshes.emplace_back(chat.conversation_id, std::string(attempt));
      }
      return memory_ui::execution::refresh(link, ui, connection, chat, attempt);
    };
    hooks.handled = [seen = seen](const subscription::BatchReport& report) {
      std::lock_guard lock(seen->mutex);
      seen->reports.push_back(report);
    };
    // Not pumped: the first resync's write waits for the test.
    reactor.batch([&] { token = subscription::start(*ui, memory, std::move(hooks)); });
    return held;
  }
  // The task waits for the interface thread (a resync's or a batch's call).
  void until_waiting() { ASSERT_TRUE(testing_support::wait_until([&] { return main.pending() > 0; })); }
  void emit(const std::string& memory, std::string kind, Payload payload) {
    if (!log || log_of != memory) {
      auto got = runtime->get(memory, Token::none());
      ASSERT_TRUE(got) << got.error();
      log = got->events();
      log_of = memory;
    }
    log->emit(std::move(kind), std::move(payload));
  }
  std::shared_ptr<memory_service::event_log::EventLog> log;
  std::string log_of;
  std::vector<Refreshed> refreshes() const {
    std::lock_guard lock(seen->mutex);
    return seen->refreshes;
  }
  std::vector<subscription::BatchReport> reports() const {
    std::lock_guard lock(seen->mutex);
    return seen->reports;
  }
  // Pumps until `n` batches were handled.
  bool until_reports(std::size_t n) {
    return pump_until([&] { return reports().size() >= n; });
  }
};

TEST(MemorySubscription, ABurstOfOneChatDuringTheFirstResyncIsOneRefreshWithTheLastAttempt) {
  Live c;
  c.load();
  const std::string memory = c.memory_id();
  c.start(memory);
  c.until_waiting();
  for (int i = 1; i <= 50; ++i) c.emit(memory, "attempt.changed", changed(memory, "conv_a", "att_" + std::to_string(i)));
  ASSERT_TRUE(c.until_reports(1));

  EXPECT_EQ(c.refreshes(), (std::vector<Refreshed>{{"conv_a", "att_50"}}));
  const auto report = c.reports()[0];
  EXPECT_EQ(report.events, 50u);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_FALSE(report.dropped);
  // The refresh's failure (no such attempt) is shown, and the task listens on.
  c.main.run_pending();
  EXPECT_FALSE(c.ui->notice.peek().empty());
  c.act([&] { c.ui->notice.set(""); });
  c.emit(memory, "attempt.changed", changed(memory, "conv_a", "att_51"));
  ASSERT_TRUE(c.until_reports(2));
  EXPECT_EQ(c.refreshes().size(), 2u);
}

TEST(MemorySubscription, OnlyAttemptChangesOfThisMemoryWithTextIdsAreRefreshed) {
  Live c;
  c.load();
  const std::string memory = c.memory_id();
  auto without = [&](std::string_view key) {
    Payload p = changed(memory, "conv_x", "att_x");
    p.erase(key);
    return p;
  };
  auto with = [&](std::string key, platform::json::Value value) {
    Payload p = changed(memory, "conv_x", "att_x");
    p.insert_or_assign(std::move(key), std::move(value));
    return p;
  };
  const struct {
    std::string_view name;
    std::string kind;
    Payload payload;
  } ignored[] = {
      {"another kind", "attempt.started", changed(memory, "conv_x", "att_x")},
      {"another memory", "attempt.changed", changed("prj_other", "conv_x", "att_x")},
      {"no memory id", "attempt.changed", without("memory_id")},
      {"a number as memory id", "attempt.changed", with("memory_id", platform::json::Value(std::uint64_t{7}))},
      {"no conversation id", "attempt.changed", without("conversation_id")},
      {"a number as conversation id", "attempt.changed",
       with("conversation_id", platform::json::Value(std::uint64_t{7}))},
      {"no attempt id", "attempt.changed", without("attempt_id")},
      {"a null attempt id", "attempt.changed", with("attempt_id", platform::json::Value())},
      {"an empty payload", "attempt.changed", Payload()},
  };
  c.start(memory);
  c.until_waiting();
  for (const auto& e : ignored) c.emit(memory, e.kind, e.payload);
  // Two conversations in one batch: each its own last attempt.
  c.emit(memory, "attempt.changed", changed(memory, "conv_a", "att_a1"));
  c.emit(memory, "attempt.changed", changed(memory, "conv_b", "att_b1"));
  c.emit(memory, "attempt.changed", changed(memory, "conv_a", "att_a2"));
  ASSERT_TRUE(c.until_reports(1));
  auto refreshed = c.refreshes();
  std::sort(refreshed.begin(), refreshed.end());
  EXPECT_EQ(refreshed, (std::vector<Refreshed>{{"conv_a", "att_a2"}, {"conv_b", "att_b1"}}));
  EXPECT_EQ(c.reports()[0].events, std::size(ignored) + 3);

  // Each ignored event alone, in a batch of its own, refreshes nothing.
  for (const auto& e : ignored) {
    SCOPED_TRACE(std::string(e.name));
    const std::size_t handled = c.reports().size();
    c.emit(memory, e.kind, e.payload);
    ASSERT_TRUE(c.until_reports(handled + 1));
  }
  EXPECT_EQ(c.refreshes().size(), 2u);
}

TEST(MemorySubscription, LostEventsGiveOneMoreResyncAndNoRefresh) {
  Live c;
  c.load();
  const std::string memory = c.memory_id();
  const std::shared_ptr<const memory_ui::DebugMap> before = c.state().debug;
  c.start(memory);
  c.until_waiting();
  // The first resync holds the task: the log's 4,096 live events overflow.
  constexpr std::size_t kBurst = 5000;
  for (std::size_t i = 0; i < kBurst; ++i) c.emit(memory, "attempt.changed", changed(memory, "conv_a", "att_a"));
  // Only the resync's write is queued: it ran before any event was read.
  ASSERT_EQ(c.main.pending(), 1u);
  ASSERT_TRUE(c.main.run_one(Token::none()));
  const std::shared_ptr<const memory_ui::DebugMap> first = c.state().debug;
  EXPECT_NE(first, before);
  ASSERT_TRUE(c.until_reports(1));

  const auto report = c.reports()[0];
  EXPECT_EQ(report.lost, kBurst - memory_service::event_log::kLiveCapacity);
  EXPECT_LE(report.events, subscription::kQueuedPerBatch + 1);
  EXPECT_EQ(report.events + report.skipped, memory_service::event_log::kLiveCapacity);
  EXPECT_NE(c.state().debug, first) << "the lost events call for a second resync";
  EXPECT_TRUE(c.refreshes().empty());

  // Back in step: the next event is refreshed alone.
  c.emit(memory, "attempt.changed", changed(memory, "conv_b", "att_b"));
  ASSERT_TRUE(c.until_reports(2));
  EXPECT_EQ(c.reports()[1].events, 1u);
  EXPECT_EQ(c.refreshes(), (std::vector<Refreshed>{{"conv_b", "att_b"}}));
}

TEST(MemorySubscription, AMemorySwitchDropsAHeldBatchAndCancellingEndsTheTask) {
  Live c;
  c.load();
  const std::string memory = c.memory_id();
  auto other = c.runtime->create_memory("Work", Token::none());
  ASSERT_TRUE(other) << other.error();
  auto alive = c.start(memory);
  c.until_waiting();
  c.main.run_pending();  // the first resync

  c.emit(memory, "attempt.changed", changed(memory, "conv_a", "att_a"));
  c.until_waiting();  // the batch is held, asking whether the memory is still selected
  c.act([&] { memory_ui::load(*c.ui, *other, std::nullopt); });
  ASSERT_TRUE(c.until_reports(1));
  EXPECT_TRUE(c.reports()[0].dropped);
  ASSERT_TRUE(c.pump_until([&] { return c.state().loaded(); }));
  EXPECT_EQ(c.state().catalogue->selected_memory, *other);

  // While the selection points elsewhere events are read and thrown away.
  c.emit(memory, "attempt.changed", changed(memory, "conv_a", "att_b"));
  ASSERT_TRUE(c.until_reports(2));
  EXPECT_TRUE(c.reports()[1].dropped);
  EXPECT_TRUE(c.refreshes().empty());

  c.token->cancel();
  EXPECT_TRUE(c.pump_until([&] { return alive.expired(); }));
}

TEST(MemorySubscription, AnUnknownMemoryOrNoConnectionStartsNothingThatLasts) {
  Live c;
  c.load();
  auto alive = c.start("prj_missing");
  ASSERT_TRUE(c.pump_until([&] { return alive.expired(); }));
  c.main.run_pending();
  EXPECT_FALSE(c.ui->notice.peek().empty());
  EXPECT_TRUE(c.reports().empty());

  c.act([&] { c.ui->memory.set(nullptr); });
  const Token none = subscription::start(*c.ui, c.memory_id());
  EXPECT_TRUE(none.is_cancelled());
}

}  // namespace
}  // namespace ostrel_vovi
