/*
 * Tests the parentage, lifetime, timing and filtering of spans through captures, then the parsing
 * of level directives, and last a set of installed layers. Scopes matter throughout: locals end in
 * reverse order, so a guard leaves its span before the handle declared ahead of it goes, and the
 * last handle closes the span. `RecordingLayer` turns the calls it receives into lines of one
 * text, which the last test compares as a whole.
 */
#include "platform/log/span.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/subscriber.hpp"

namespace platform::log {
namespace {

TEST(Span, CaptureRecordsNameLevelTargetFieldsAndParent) {
  Capture capture;
  {
    // `trigger` is declared but never given a value, and `undeclared` has a value but no
    // declaration, so only `memory.id` reaches the capture.
    auto outer = Span::open(Level::kInfo, "memory_service", "pipeline", {"memory.id", "trigger"},
                            {{"memory.id", "m1"}, {"undeclared", 5}});
    auto entered = outer.enter();
    // Gets `pipeline` as its parent because that span is entered on this thread at the moment of
    // opening.
    auto inner = Span::open(Level::kDebug, "memory_llm::traced", "llm.call", {"gen_ai.request.model"});
    inner.record("gen_ai.request.model", "gpt");
    inner.record("not.declared", true);
    Logger("memory_llm").info("inside");
  }
  Logger("memory_llm").info("outside");

  auto spans = capture.spans();
  // A capture lists spans in the order they were opened, so the outer one is first although it
  // closes last.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "pipeline");
  EXPECT_EQ(spans[0].level, Level::kInfo);
  EXPECT_EQ(spans[0].target, "memory_service");
  EXPECT_EQ(spans[0].parent, 0u);
  ASSERT_EQ(spans[0].fields.size(), 1u) << "undeclared fields are dropped, unrecorded ones absent";
  EXPECT_EQ(*spans[0].field("memory.id"), "m1");
  EXPECT_EQ(spans[1].parent, spans[0].id);
  ASSERT_NE(spans[1].field("gen_ai.request.model"), nullptr);
  EXPECT_EQ(spans[1].field("not.declared"), nullptr);
  EXPECT_TRUE(spans[0].closed);
  EXPECT_TRUE(spans[1].closed);

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].span, spans[0].id) << "the entered span owns the event, not the unentered child";
  EXPECT_EQ(records[1].span, 0u);
}

TEST(Span, ClosesWithItsLastHandle) {
  Capture capture;
  auto parent = Span::open(Level::kInfo, "t", "parent", {});
  Span child;
  {
    auto entered = parent.enter();
    // Opened while `parent` is entered, so it keeps a handle to that span which outlasts the
    // guard.
    child = Span::open(Level::kInfo, "t", "child", {});
  }
  Span copy = parent;
  parent = Span();
  EXPECT_FALSE(capture.span("parent")->closed) << "a copy keeps it open";
  copy = Span();
  EXPECT_FALSE(capture.span("parent")->closed) << "an open child keeps its parent open";
  // Dropping the child's only handle destroys it, and with it the last handle to the parent, so
  // this one line closes both.
  child = Span();
  EXPECT_TRUE(capture.span("child")->closed);
  EXPECT_TRUE(capture.span("parent")->closed);
}

TEST(Span, UnwantedSpanIsDisabledAndIgnoresEverything) {
  // Info is below this capture's level and no layer wants the span, so `open` returns an empty
  // handle.
  Capture capture(Level::kWarn);
  auto span = Span::open(Level::kInfo, "t", "quiet", {"a"});
  EXPECT_TRUE(span.is_disabled());
  span.record("a", 1);
  auto entered = span.enter();
  EXPECT_TRUE(Span::current().is_disabled()) << "entering a disabled span changes nothing";
  EXPECT_TRUE(capture.spans().empty());
}

TEST(Span, EnterGuardsNestAndRestoreTheCurrentSpan) {
  Capture capture;
  auto a = Span::open(Level::kInfo, "t", "a", {});
  auto b = Span::open(Level::kInfo, "t", "b", {});
  {
    auto in_a = a.enter();
    {
      auto in_b = b.enter();
      EXPECT_EQ(Span::current().data(), b.data());
    }
    EXPECT_EQ(Span::current().data(), a.data());
  }
  // Nothing was current before `a` was entered, so its guard puts back an empty handle.
  EXPECT_TRUE(Span::current().is_disabled());
}

TEST(Span, BusyTimeGrowsOnlyWhileEntered) {
  Capture capture;
  auto span = Span::open(Level::kInfo, "t", "timed", {});
  EXPECT_EQ(span.data()->busy().count(), 0) << "never entered";
  { auto entered = span.enter(); }
  // The span has been left, so `busy` is fixed from here on, while `idle` runs on to the moment of
  // each call.
  auto busy = span.data()->busy();
  auto idle = span.data()->idle();
  std::atomic<int> spin{0};
  for (int i = 0; i < 1000; ++i) spin.fetch_add(1);
  EXPECT_EQ(span.data()->busy(), busy) << "not entered: busy stays";
  // Not strictly greater, since two readings of the clock may be equal.
  EXPECT_GE(span.data()->idle(), idle);
}

// The threads share all names and differ only in `n`. As the current span is thread-local, each
// `inner` must find the `outer` with its own `n`, whatever the interleaving.
TEST(Span, ConcurrentSpansOnManyThreadsKeepTheirOwnParents) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      auto outer = Span::open(Level::kInfo, "t", "outer", {"n"}, {{"n", t}});
      auto entered = outer.enter();
      auto inner = Span::open(Level::kInfo, "t", "inner", {"n"}, {{"n", t}});
      auto in_inner = inner.enter();
      Logger("t").info("event", {{"n", t}});
    });
  }
  for (auto& t : threads) t.join();
  auto spans = capture.spans();
  // 8 threads with two spans each.
  ASSERT_EQ(spans.size(), 16u);
  for (const auto& span : spans) {
    if (span.name != "inner") continue;
    auto parent = std::find_if(spans.begin(), spans.end(), [&](const auto& s) { return s.id == span.parent; });
    ASSERT_NE(parent, spans.end());
    EXPECT_EQ(*parent->field("n"), *span.field("n"));
  }
  for (const auto& record : capture.records()) {
    // The event is logged with both spans entered, so it belongs to the innermost one, of the same
    // thread.
    auto owner = std::find_if(spans.begin(), spans.end(), [&](const auto& s) { return s.id == record.span; });
    ASSERT_NE(owner, spans.end());
    EXPECT_EQ(owner->name, "inner");
    EXPECT_EQ(*owner->field("n"), *record.field("n"));
  }
}

TEST(Directives, ParseTable) {
  // `target` and `expected` are read only for valid rows; in the others they are fillers.
  struct Case {
    std::string_view name;
    std::string_view text;
    bool valid;
    std::string_view target;
    Level expected;
  };
  // In the row with spaces, trimming leaves an entry for `a` at off and a default of error. `a::b`
  // starts with `a`, so the entry beats the default and the answer is off.
  const Case cases[] = {
      {"bare level", "debug", true, "anything", Level::kDebug},
      {"default is info", "a=warn", true, "b", Level::kInfo},
      {"plain prefix", "memory_=debug", true, "memory_storage::store", Level::kDebug},
      {"longest wins", "memory_=debug,memory_storage=error", true, "memory_storage::store", Level::kError},
      {"order does not matter", "memory_storage=error,memory_=debug", true, "memory_storage", Level::kError},
      {"not a prefix", "memory_=debug", true, "memor", Level::kInfo},
      {"upper case level", "a=WARN", true, "a", Level::kWarn},
      {"spaces around items", " a = off , error ", true, "a::b", Level::kOff},
      {"two bare levels", "info,debug", false, "", Level::kInfo},
      {"bad level voids all", "a=debug,b=loud", false, "", Level::kInfo},
      {"empty item", "a=debug,,b=info", false, "", Level::kInfo},
      {"empty target", "=debug", false, "", Level::kInfo},
      {"empty text", "", false, "", Level::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Directives::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(parsed->level_for(c.target), c.expected);
    }
  }
}

// Layers change the whole process, so these run in a child process.
class RecordingLayer final : public Layer {
 public:
  // The layer owns neither pointer, so both must outlive it. Layers given the same text show the
  // order of calls across them.
  RecordingLayer(std::string name, Level level, std::string* log, std::mutex* mutex)
      : name_(std::move(name)), level_(level), log_(log), mutex_(mutex) {}
  bool enabled(Level level, std::string_view) const override { return level >= level_; }
  void on_new_span(SpanData& span, std::size_t index) override {
    // Asks with the layer's own index, so an ancestor that this layer filtered out is passed over.
    add("new " + span.name() + " parent=" +
        (span.parent_for(index) ? span.parent_for(index)->name() : std::string("-")));
  }
  void on_record(SpanData& span, std::string_view key, const FieldValue&, std::size_t) override {
    add("record " + span.name() + " " + std::string(key));
  }
  // `span` may be null. It is the nearest span this layer has seen, which need not be the current
  // one: in the test below `warn` gets `outer` where `all` gets `inner`.
  void on_event(const Record& record, SpanData* span, std::size_t) override {
    add("event " + record.message + " in " + (span ? span->name() : std::string("-")));
  }
  void on_close(SpanData& span, std::size_t) override { add("close " + span.name()); }

 private:
  // Several threads may call layers at once, because the registry's lock is held only shared
  // during the calls.
  void add(const std::string& line) {
    std::lock_guard guard(*mutex_);
    *log_ += name_ + ": " + line + "\n";
  }
  std::string name_;
  Level level_;
  std::string* log_;
  std::mutex* mutex_;
};

TEST(SubscriberDeathTest, LayersFilterOnTheirOwnAndInstallOnlyOnce) {
  // This style runs the test binary afresh for the child, which therefore does not inherit the
  // threads and state of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `outer` at warn passes both filters and `inner` at debug only the first, so `warn` has no line
  // for `inner`. Field `c` is undeclared and `muted` is below both levels, so neither leaves a
  // line. The text and its mutex are static because the installed layers go on pointing at them.
  // The child does the comparison itself and reports by its exit code, printing the text it got on
  // a mismatch.
  EXPECT_EXIT(
      {
        static std::string log;
        static std::mutex mutex;
        bool first = install({std::make_shared<RecordingLayer>("all", Level::kDebug, &log, &mutex),
                              std::make_shared<RecordingLayer>("warn", Level::kWarn, &log, &mutex)});
        std::string error;
        bool second = install({}, &error);
        {
          auto outer = Span::open(Level::kWarn, "t", "outer", {"a"});
          auto entered = outer.enter();
          auto inner = Span::open(Level::kDebug, "t", "inner", {"b"});
          auto in_inner = inner.enter();
          inner.record("b", 1);
          inner.record("c", 1);
          Logger("t").warn("loud");
          Logger("t").trace("muted");
        }
        const std::string expected =
            "all: new outer parent=-\n"
            "warn: new outer parent=-\n"
            "all: new inner parent=outer\n"
            "all: record inner b\n"
            "all: event loud in inner\n"
            "warn: event loud in outer\n"
            "all: close inner\n"
            "all: close outer\n"
            "warn: close outer\n";
        bool ok = first && !second && !error.empty() && log == expected && subscriber_installed();
        if (!ok) std::fprintf(stderr, "install %d/%d error=%s log:\n%s", first, second, error.c_str(), log.c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::log
