// Signals, memos, effects, batches, contexts and error boundaries.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/log/log.hpp>

#include "harness.hpp"

namespace platform::reactive::test {
namespace {

// Equality means being copies of one callback: two lambdas with the same body stay different.
TEST(Reactive, CallbacksEqualTheirCopiesAndAnEmptyFunctionStaysEmpty) {
  int calls = 0;
  const Callback<void(int)> a = [&calls](int n) { calls += n; };
  const Callback<void(int)> copy = a;
  const Callback<void(int)> other = [&calls](int n) { calls += n; };
  EXPECT_TRUE(a == copy);
  EXPECT_FALSE(a == other);
  copy(2);
  a(3);
  EXPECT_EQ(calls, 5);

  // A result is dropped where none is wanted; a callable that cannot be
  // copied is taken too.
  const Callback<void()> dropping = [&calls] { return ++calls; };
  dropping();
  EXPECT_EQ(calls, 6);
  // The captured unique_ptr makes this lambda impossible to copy, which std::function would not
  // accept.
  const Callback<int()> owning = [held = std::make_unique<int>(7)] { return *held; };
  EXPECT_EQ(owning(), 7);

  // Empty ones, as std::function has them: false, and calling one throws.
  const Callback<void()> none;
  const Callback<void()> from_empty = std::function<void()>();
  void (*null_pointer)() = nullptr;
  const Callback<void()> from_null = null_pointer;
  // The three ways to be empty are default construction, an empty std::function and a null
  // function pointer.
  for (const auto* empty : {&none, &from_empty, &from_null}) {
    EXPECT_FALSE(static_cast<bool>(*empty));
    EXPECT_THROW((*empty)(), std::bad_function_call);
  }
  EXPECT_TRUE(static_cast<bool>(dropping));
}

// The effect depends on the parity and not on the number, so a write that leaves the parity alone
// must stop at the memo.
TEST(Reactive, MemoNotifiesOnlyWhenItsValueChanges) {
  Harness h;
  Scope& s = h.reactor.root();
  auto n = s.signal(1);
  int computed = 0;
  auto parity = s.memo([&] {
    ++computed;
    return n.get() % 2;
  });
  EXPECT_EQ(computed, 0) << "a memo is lazy";
  std::vector<int> seen;
  s.effect([&] { seen.push_back(parity.get()); });
  h.settle();

  const struct {
    std::string_view name;
    int write;
    std::vector<int> seen;
  } cases[] = {
      {"same parity: the effect does not re-run", 3, {1}},
      {"parity changes", 4, {1, 0}},
      {"equal write is skipped", 4, {1, 0}},
      {"parity changes back", 7, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no settle here: outside a batch the write has run its effects by the time it
    // returns.
    n.set(c.write);
    EXPECT_EQ(seen, c.seen);
  }
  // One computation for the effect's first run, then one each for the writes of 3, 4 and 7.
  EXPECT_EQ(computed, 4) << "the equal write does not recompute";
}

// Reads link a computation to a source whichever side's list is the shorter
// (rows: one source with many readers; the summary: one reader of many
// sources), and readers that go take exactly their own links with them: the
// ones that stay still get every write, the gone ones none.
TEST(Reactive, RepeatedReadsLinkOnceAndTheLinksGoWithTheReader) {
  Harness h;
  Scope& s = h.reactor.root();
  auto shared = s.signal(0);
  std::vector<Signal<int>> own;
  // Signal i starts with the value i, so the rows show different sums.
  for (int i = 0; i < 6; ++i) own.push_back(s.signal(i));
  auto shown = s.signal(6);
  int row_renders = 0;
  int summary_renders = 0;

  struct RowProps {
    Signal<int> shared;
    Signal<int> own;
    int* renders;
    bool operator==(const RowProps&) const = default;
  };
  struct Row final : Component<RowProps> {
    VNode render(const RowProps& p) override {
      ++*p.renders;
      // Reads the shared signal three times and its own once, giving 3 * shared + own. Repeated
      // reads must still cause one render per write.
      const int sum = p.shared.get() + p.shared.get() + p.own.get() + p.shared.get();
      return el("li").text(std::to_string(sum));
    }
  };
  struct SummaryProps {
    std::vector<Signal<int>> own;
    int* renders;
    bool operator==(const SummaryProps&) const = default;
  };
  struct Summary final : Component<SummaryProps> {
    VNode render(const SummaryProps& p) override {
      ++*p.renders;
      int sum = 0;
      for (const auto& o : p.own) sum += o.get();
      // A second read of the first signal, so that when the summary goes, a double read has to be
      // undone as well.
      sum += p.own.front().get();
      return el("p").text(std::to_string(sum));
    }
  };
  struct ListProps {
    Signal<int> shown;
    Signal<int> shared;
    std::vector<Signal<int>> own;
    int* row_renders;
    int* summary_renders;
    bool operator==(const ListProps&) const = default;
  };
  struct List final : Component<ListProps> {
    VNode render(const ListProps& p) override {
      std::vector<VNode> rows;
      const int n = p.shown.get();
      for (int i = 0; i < n; ++i) {
        // Keyed by index, so when the list shrinks the rows that stay are the same components with
        // equal props and need no render.
        rows.push_back(component<Row>(RowProps{p.shared, p.own[i], p.row_renders}, std::to_string(i)));
      }
      auto list = el("div").child(el("ul").children(std::move(rows)));
      // The summary exists only while six rows show, so one write takes away both it and some of
      // the rows.
      if (n == 6) list.child(component<Summary>(SummaryProps{p.own, p.summary_renders}));
      return list;
    }
  };
  h.reactor.mount(component<List>(ListProps{shown, shared, own, &row_renders, &summary_renders}));
  h.settle();
  ASSERT_EQ(row_renders, 6);
  ASSERT_EQ(summary_renders, 1);

  const struct {
    std::string_view name;
    std::function<void()> write;
    int rows;
    int summaries;
  } cases[] = {
      {"every row reads the shared signal: each renders once", [&] { shared.set(1); }, 6, 0},
      {"a row's own signal: that row and the summary", [&] { own[0].set(10); }, 1, 1},
      {"half the rows and the summary go", [&] { shown.set(3); }, 0, 0},
      {"the shared signal reaches the rows that stay", [&] { shared.set(2); }, 3, 0},
      {"a gone row's signal reaches nobody", [&] { own[4].set(40); }, 0, 0},
      {"a signal the summary read twice reaches the row only", [&] { own[0].set(11); }, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before the write, so each expected count covers that case alone. The signal values
    // carry over from case to case.
    row_renders = 0;
    summary_renders = 0;
    c.write();
    h.settle();
    EXPECT_EQ(row_renders, c.rows);
    EXPECT_EQ(summary_renders, c.summaries);
  }
  // The shared signal ends at 2 and the first three own signals at 11, 1 and 2, so the rows show 6
  // + 11, 6 + 1 and 6 + 2.
  EXPECT_EQ(h.page.serialize(), "<div><ul><li>17</li><li>7</li><li>8</li></ul></div>");
}

// Three ways past the usual rule: peek reads without a link, update notifies without comparing,
// and set compares first.
TEST(Reactive, UpdateAlwaysNotifiesAndPeekDoesNotTrack) {
  Harness h;
  Scope& s = h.reactor.root();
  auto tracked = s.signal(std::vector<int>{});
  auto untracked = s.signal(0);
  int runs = 0;
  s.effect([&] {
    ++runs;
    (void)tracked.get();
    (void)untracked.peek();
  });
  h.settle();
  ASSERT_EQ(runs, 1);
  untracked.set(5);
  EXPECT_EQ(runs, 1) << "peek subscribes to nothing";
  tracked.update([](std::vector<int>&) {});
  EXPECT_EQ(runs, 2) << "update notifies even when nothing changed";
  tracked.set({});
  EXPECT_EQ(runs, 2) << "set skips an equal value";
}

// The revision goes up with each write that is carried out, not with each change of value.
TEST(Reactive, RevisionCountsWritesAndNamesTheOneInProgress) {
  Harness h;
  Scope& s = h.reactor.root();
  auto n = s.signal(1);
  auto other = s.signal(0);
  EXPECT_EQ(n.revision(), 0u);
  // An effect that writes the signal while it is being notified: its write
  // counts too, after the one that set it off.
  s.effect([&] {
    // Acts on 3 alone. Its own write of 4 runs it once more, and that run writes nothing, so the
    // flush settles.
    if (n.get() == 3) n.set(4);
  });
  h.settle();
  std::uint64_t inside = 0;
  const struct {
    std::string_view name;
    std::function<void()> write;
    std::uint64_t revision;
  } cases[] = {
      {"a set that changes the value", [&] { n.set(2); }, 1},
      {"an equal set is no write", [&] { n.set(2); }, 1},
      {"an update that changes nothing still writes", [&] { n.update([](int&) {}); }, 2},
      {"read inside an update: that write", [&] { n.update([&](int&) { inside = n.revision(); }); }, 3},
      {"another signal's write", [&] { other.set(1); }, 3},
      {"a write and the effect's write it sets off", [&] { n.set(3); }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(n.revision(), c.revision);
  }
  // Read after the loop, since the value was stored by a case in the middle of the table.
  EXPECT_EQ(inside, 3u);
  EXPECT_EQ(n.peek(), 4);
  EXPECT_EQ(other.revision(), 1u);
  auto copy = n;
  EXPECT_EQ(copy.revision(), n.revision()) << "handles share one count";
}

// The log records the order across kinds of work: the view renders first, then the effects in the
// order they were made.
TEST(Reactive, EffectsRunAfterTheRenderInCreationOrderOncePerBatch) {
  Harness h;
  std::vector<std::string> log;
  Scope& s = h.reactor.root();
  auto a = s.signal(0);
  auto b = s.signal(0);
  h.reactor.mount(view([&] {
    log.push_back("render " + std::to_string(a.get()));
    return el("p").text(std::to_string(a.get()));
  }));
  s.effect([&] { log.push_back("first " + std::to_string(b.get())); });
  s.effect([&] { log.push_back("second " + std::to_string(a.get() + b.get())); });
  h.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"render 0", "first 0", "second 0"}));

  log.clear();
  const auto applies = h.page.applies().size();
  h.reactor.batch([&] {
    a.set(1);
    b.set(2);
    a.set(3);
  });
  // The value 1 for the first signal is never seen, because only the state at the end of the batch
  // is used: 3 + 2 gives the 5. Each computation runs once although the second effect depends on
  // both signals.
  EXPECT_EQ(log, (std::vector<std::string>{"render 3", "first 2", "second 5"}));
  EXPECT_EQ(h.page.applies().size(), applies + 1) << "one patch per flush";
  EXPECT_EQ(h.page.serialize(), "<p>3</p>");
}

TEST(Reactive, ACycleStopsAfterTheBoundAndIsLogged) {
  Harness h;
  log::Capture capture(log::Level::kError);
  Scope& s = h.reactor.root();
  auto n = s.signal(0);
  // The effect writes what it reads, so each run makes it dirty again. Each pass adds one, which
  // is why the final value equals the bound.
  s.effect([&] { n.set(n.get() + 1); });
  EXPECT_EQ(n.peek(), Reactor::kMaxPasses);
  EXPECT_TRUE(capture.contains("did not settle"));
  // The reactor still works afterwards.
  auto m = s.signal(0);
  int runs = 0;
  s.effect([&] {
    (void)m.get();
    ++runs;
  });
  // The broken effect is still owned by the root, so this also shows that it does not hold up an
  // unrelated one.
  m.set(1);
  EXPECT_EQ(runs, 2);
}

struct Theme {
  std::string name;
  bool operator==(const Theme&) const = default;
};

// Looks its contexts up once, when it is constructed, and keeps the pointers. They are null when
// no ancestor provides the type.
class ThemeReader final : public Component<> {
 public:
  explicit ThemeReader(Scope& s) : theme_(s.use<Theme>()), count_(s.use<int>()) {}
  VNode render(const NoProps&) override {
    return el("span").text((theme_ ? theme_->name : "none") + "/" + (count_ ? std::to_string(*count_) : "none"));
  }

 private:
  Theme* theme_;
  int* count_;
};

class ThemeProvider final : public Component<Theme> {
 public:
  explicit ThemeProvider(Scope& s) : scope_(s) {}
  VNode render(const Theme& t) override {
    // The theme arrives as props, so it can be provided in render at the earliest. The reader is
    // mounted from the returned node and so finds it. The flag keeps later renders from providing
    // a second one.
    if (!provided_) scope_.provide(t);
    provided_ = true;
    return el("div").child(component<ThemeReader>());
  }

 private:
  Scope& scope_;
  bool provided_ = false;
};

TEST(Reactive, ContextsComeFromTheNearestAncestorByType) {
  Harness h;
  h.reactor.root().provide(Theme{"light"});
  h.reactor.root().provide(7);
  h.reactor.mount(el("main").child(component<ThemeReader>()).child(component<ThemeProvider>(Theme{"dark"})));
  h.settle();
  // The inner reader takes its theme from the provider next above it, but its number from the
  // root, since each type is looked up separately.
  EXPECT_EQ(h.page.serialize(), "<main><span>light/7</span><div><span>dark/7</span></div></main>");
}

// Throws from the place its props name; counts its mounts.
struct FaultyProps {
  std::string where;
  int* mounts;
  Signal<bool> fail;
  bool operator==(const FaultyProps&) const = default;
};
// Counts instances and not renders, because the flag lives in the component and a remount starts
// with a new one. The signal that makes it fail comes from outside and survives the remount.
class Faulty final : public Component<FaultyProps> {
 public:
  explicit Faulty(Scope& s) : scope_(s), clicks_(s.signal(0)) {}
  VNode render(const FaultyProps& p) override {
    // Counted before anything can throw, so a mount whose render fails is counted too.
    if (!counted_) ++*p.mounts;
    counted_ = true;
    if (p.where == "render" && p.fail.get()) throw std::runtime_error("render broke");
    if (p.where == "effect" && !effect_made_) {
      effect_made_ = true;
      // A copy of the handle, because the effect runs after this render has returned and must not
      // refer to its props.
      auto fail = p.fail;
      scope_.effect([fail] {
        if (fail.get()) throw std::runtime_error("effect broke");
      });
    }
    return el("button").on("click", [](const Event&) { throw std::runtime_error("handler broke"); })
        .text("clicks " + std::to_string(clicks_.get()));
  }

 private:
  Scope& scope_;
  Signal<int> clicks_;
  bool counted_ = false;
  bool effect_made_ = false;
};

TEST(Reactive, ErrorBoundariesCatchBelowThemAndRemountOnClear) {
  const struct {
    std::string_view name;
    std::string where;
    std::string error;
  } cases[] = {
      {"render", "render", "render broke"},
      {"effect", "effect", "effect broke"},
      {"handler", "handler", "handler broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    int mounts = 0;
    auto fail = h.reactor.root().signal(false);
    // Filled by the fallback when it renders, so it can be called only after an error has been
    // shown.
    Callback<void()> clear;
    BoundaryFallback fallback = [&](const std::vector<std::string>& errors, Callback<void()> clear_errors) {
      clear = clear_errors;
      std::string all;
      // Joined without a separator and compared whole below, so an error reported twice would fail
      // the test.
      for (const auto& e : errors) all += e;
      return el("p").attr("role", "alert").text(all);
    };
    h.reactor.mount(el("section").child(
        error_boundary(component<Faulty>(FaultyProps{c.where, &mounts, fail}), fallback)));
    h.settle();
    ASSERT_EQ(mounts, 1);
    ASSERT_NE(h.page.by_text("clicks 0"), nullptr);

    // The handler throws on any click and ignores the signal; the other two cases fail once the
    // signal turns true.
    if (c.where == "handler") {
      h.page.click(*h.page.by_text("clicks 0"));
    } else {
      fail.set(true);
    }
    h.settle();
    EXPECT_EQ(h.page.serialize(), "<section><p role=\"alert\">" + c.error + "</p></section>");

    // Comes before the clearing, or the remounted child would read true and fail again at once.
    fail.set(false);
    h.reactor.batch([&] { clear(); });
    h.settle();
    EXPECT_EQ(h.page.serialize(), "<section><button>clicks 0</button></section>");
    // The first mount and the one after clearing. Reaching the error and rendering the fallback
    // add none.
    EXPECT_EQ(mounts, 2) << "clearing the errors remounts the child";
  }
}

TEST(Reactive, AnErrorWithoutABoundaryIsLoggedAndTheRestRenders) {
  Harness h;
  log::Capture capture(log::Level::kError);
  int mounts = 0;
  // True from the start, so the component throws in its very first render and has nothing on the
  // page to fall back on.
  auto fail = h.reactor.root().signal(true);
  h.reactor.mount(el("div").child(component<Faulty>(FaultyProps{"render", &mounts, fail})).text("after"));
  h.settle();
  // The failed component leaves nothing behind, and the text after it is still mounted.
  EXPECT_EQ(h.page.serialize(), "<div>after</div>");
  EXPECT_TRUE(capture.contains("render broke"));
}

}  // namespace
}  // namespace platform::reactive::test
