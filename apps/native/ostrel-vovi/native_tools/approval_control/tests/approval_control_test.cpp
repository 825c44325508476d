/*
 * Exercises the control from two sides: `PostedReview` runs the blocking `wait` on a second
 * thread, while the test thread answers, cancels, pages or moves the clock. Tests first check
 * `posted()`, then act, then take `result()`, which also joins the end of the wait, so what they
 * read afterwards is settled. Deadline cases use a manual clock and so need no real waiting. Row
 * reading, key comparison and `native_read` are checked by direct calls without a second thread.
 */
#include "ostrel_vovi_approval_control/approval_control.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/async/clock.hpp>
#include <testing_support/wait.hpp>

namespace ostrel_vovi_approval_control {
namespace {

namespace async = platform::async;
using brenvik_tools_core::prepared::FileReviewOp;
using brenvik_tools_core::prepared::FileReviewRow;
using namespace std::chrono_literals;

// A review source of `count` numbered rows; every tenth row is an elision.
class NumberedRows final : public brenvik_tools_core::prepared::FileReviewSource {
 public:
  explicit NumberedRows(std::size_t count) : texts_(count) {
    for (std::size_t i = 0; i < count; ++i) texts_[i] = "line " + std::to_string(i);
  }
  std::size_t row_count() const override { return texts_.size(); }
  std::optional<FileReviewRow> row(std::size_t index) const override {
    if (index >= texts_.size()) return std::nullopt;
    // Rows 9, 19, 29 and so on are elisions: they carry no line numbers and a count of 3, which
    // `rows::read` hands on as `hidden`.
    const bool elision = index % 10 == 9;
    FileReviewRow row;
    row.text = texts_[index];
    row.old_line = elision ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(index + 1));
    row.new_line = row.old_line;
    row.count = elision ? 3 : 0;
    row.op = elision ? FileReviewOp::Elision : FileReviewOp::Context;
    return row;
  }

 private:
  std::vector<std::string> texts_;
};

PermissionCheckRequest request_for(std::string tool) {
  PermissionCheckRequest request;
  // The call identifier is the same for every request made here, so the keys of two reviews differ
  // only in `review_id`.
  request.id = "call_1";
  request.tool = tool;
  request.action = "execute";
  request.description = "Execute " + tool;
  request.details = platform::json::Value(platform::json::Object{});
  return request;
}

ApprovalReview review_of(std::string tool = "bash") {
  return ApprovalReview::create({"ses_1", "run_1", std::nullopt}, request_for(tool), tool, std::nullopt);
}

// Runs one `wait` on its own thread and records what its observer saw.
class PostedReview {
 public:
  // Returns once the watch shows the review or the polling gives up, so a test must check
  // `posted()` before it acts. `control` and `source` are used by the other thread and must
  // outlive this object.
  PostedReview(ApprovalControl& control, ApprovalReview review, async::CancellationToken token,
               std::optional<async::Duration> timeout = std::nullopt,
               const brenvik_tools_core::prepared::FileReviewSource* source = nullptr)
      : key_(review.key) {
    auto changes = control.subscribe();
    observe_ = [this](const std::optional<ApprovalReview>& seen) {
      std::lock_guard lock(mutex_);
      // Keeps only whether a review was given: true for the posting, false for the end.
      observed_.push_back(seen.has_value());
    };
    // The task holds `this` and the control by reference, so this object must stay where it was
    // built while the wait runs.
    result_ = std::async(std::launch::async, [&control, review = std::move(review), token, timeout, source,
                                              this]() mutable {
      return control.wait(std::move(review), timeout, token, source, observe_);
    });
    // Posted once the watch shows it.
    posted_ = testing_support::wait_until([&] {
      // Compares the key too, so a review posted by someone else does not count as this one.
      auto shown = control.current();
      return shown && shown->key == key_;
    });
  }

  bool posted() const { return posted_; }
  const ApprovalKey& key() const { return key_; }
  // Blocks until the wait returns, and works only once because `get` uses up the future. The guard
  // inside `wait` has run by then, so the slot is empty and the observer has had its last call.
  ApprovalDecision result() { return result_.get(); }
  std::vector<bool> observed() {
    std::lock_guard lock(mutex_);
    return observed_;
  }

 private:
  ApprovalKey key_;
  Observer observe_;
  std::mutex mutex_;
  std::vector<bool> observed_;
  // Declared after the mutex and the list so that it is destroyed before them. The destructor of a
  // future from `std::async` blocks until its task ends, so a review that is neither answered nor
  // cancelled holds the test here until its deadline.
  std::future<ApprovalDecision> result_;
  bool posted_ = false;
};

TEST(ApprovalControl, OutcomesOfAPostedReview) {
  struct Case {
    std::string_view name;
    // What the test does once the review is posted; returns what `answer` gave, when it answered.
    std::function<std::optional<bool>(ApprovalControl&, const ApprovalKey&, async::ManualClock&,
                                      const async::CancellationToken&)>
        act;
    ApprovalDecision expected;
    std::optional<bool> answered;
  };
  const Case cases[] = {
      {"allow", [](auto& c, const auto& k, auto&, const auto&) { return c.answer(k, true); },
       ApprovalDecision::Allowed, true},
      {"deny", [](auto& c, const auto& k, auto&, const auto&) { return c.answer(k, false); },
       ApprovalDecision::Denied, true},
      {"cancel", [](auto&, const auto&, auto&, const auto& token) { token.cancel(); return std::optional<bool>(); },
       ApprovalDecision::Cancelled, std::nullopt},
      {"answer just before the default deadline",
       [](auto& c, const auto& k, auto& clock, const auto&) {
         // One nanosecond short of the default 300 s is still strictly before the deadline, so the
         // answer counts.
         clock.advance(300s - 1ns);
         return c.answer(k, true);
       },
       ApprovalDecision::Allowed, true},
      {"deadline, then a late answer",
       [](auto& c, const auto& k, auto& clock, const auto&) {
         // At exactly 300 s the answer is refused, whether or not the waiter has already woken and
         // cleared the slot.
         clock.advance(300s);
         return c.answer(k, true);
       },
       ApprovalDecision::TimedOut, false},
      {"an answer for another review",
       [](auto& c, const auto& k, auto&, const auto& token) {
         auto other = k;
         other.review_id = "msg_other";
         auto answered = c.answer(other, true);
         // The wrong key leaves the review pending, so the token has to end it; otherwise
         // `result()` would wait on a clock that nobody moves.
         token.cancel();
         return answered;
       },
       ApprovalDecision::Cancelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh clock, control and token, so time moved or a token cancelled in one
    // does not reach the next.
    async::ManualClock clock;
    ApprovalControl control(clock);
    async::CancellationToken token;
    PostedReview posted(control, review_of(), token);
    ASSERT_TRUE(posted.posted());
    EXPECT_EQ(c.act(control, posted.key(), clock, token), c.answered);
    EXPECT_EQ(posted.result(), c.expected);
    EXPECT_EQ(control.current(), std::nullopt);
    // Published, then cleared: the observer saw the review and then none.
    EXPECT_THAT(posted.observed(), ::testing::ElementsAre(true, false));
    // The old key finds no pending review any more.
    EXPECT_FALSE(control.answer(posted.key(), true));
  }
}

TEST(ApprovalControl, AnAnswerIsDeliveredOnce) {
  ApprovalControl control;
  async::CancellationToken token;
  PostedReview posted(control, review_of(), token);
  ASSERT_TRUE(posted.posted());
  EXPECT_TRUE(control.answer(posted.key(), true));
  // False on either path: the first answer has taken the reply sender, or the waiter has already
  // finished and emptied the slot.
  EXPECT_FALSE(control.answer(posted.key(), false));
  EXPECT_EQ(posted.result(), ApprovalDecision::Allowed);
}

TEST(ApprovalControl, ASecondReviewIsDeniedAndTheFirstStays) {
  ApprovalControl control;
  async::CancellationToken token;
  PostedReview first(control, review_of("bash"), token);
  ASSERT_TRUE(first.posted());
  // Subscribed after the first review was published, so a change seen from here on could only come
  // from the second.
  auto changes = control.subscribe();
  int observed = 0;
  // Called on the test's own thread: it returns at once because the slot is taken, before the
  // guard, the observer or the watch come into play.
  EXPECT_EQ(control.wait(review_of("write_file"), std::nullopt, async::CancellationToken(), nullptr,
                         [&](const auto&) { ++observed; }),
            ApprovalDecision::Denied);
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(changes.has_changed(), false);
  ASSERT_TRUE(control.current());
  EXPECT_EQ(control.current()->key, first.key());
  EXPECT_TRUE(control.answer(first.key(), true));
  EXPECT_EQ(first.result(), ApprovalDecision::Allowed);
}

TEST(ApprovalControl, RefusalsBeforePosting) {
  async::ManualClock clock;
  // With the clock moved on, less than `Duration::max()` is left ahead of it, so the longest
  // timeout below cannot be added to now.
  clock.advance(1h);
  ApprovalControl control(clock);
  auto changes = control.subscribe();
  int observed = 0;
  const Observer count = [&](const auto&) { ++observed; };
  async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(control.wait(review_of(), std::nullopt, cancelled, nullptr, count), ApprovalDecision::Cancelled);
  // A deadline past the clock's range.
  EXPECT_EQ(control.wait(review_of(), async::Duration::max(), async::CancellationToken(), nullptr, count),
            ApprovalDecision::TimedOut);
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(changes.has_changed(), false);
}

TEST(ApprovalControl, PagesOfTheFileReview) {
  ApprovalControl control;
  async::CancellationToken token;
  // Declared before `posted`, so it outlives the thread that reads from it.
  NumberedRows source(100);
  PostedReview posted(control, review_of("write_file"), token, std::nullopt, &source);
  ASSERT_TRUE(posted.posted());
  EXPECT_EQ(control.current()->row_count, std::optional<std::size_t>(100));

  struct Case {
    std::string_view name;
    std::size_t offset;
    std::size_t rows;
    std::size_t first_row_offset;
  };
  // With 100 rows, offset 0 is cut to 64 rows, offset 90 leaves 10, and offsets 100 and 500 both
  // start at 100 with none.
  const Case cases[] = {
      {"first page", 0, 64, 0},
      {"the last rows", 90, 10, 90},
      {"at the end", 100, 0, 100},
      {"past the end", 500, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = control.rows(posted.key(), c.offset);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, posted.key());
    EXPECT_EQ(page->rows.size(), c.rows);
    EXPECT_EQ(page->offset, c.first_row_offset);
    EXPECT_EQ(page->total, 100u);
    if (!page->rows.empty()) {
      EXPECT_EQ(page->rows.front().text, "line " + std::to_string(c.first_row_offset));
    }
  }
  auto page = control.rows(posted.key(), 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows[9], (rows::ApprovalRow{"line 9", std::nullopt, std::nullopt, 3, FileReviewOp::Elision}));
  EXPECT_EQ(page->rows[0], (rows::ApprovalRow{"line 0", 1, 1, 0, FileReviewOp::Context}));

  // Only the call identifier differs, which is enough for the request to be refused.
  auto other = posted.key();
  other.call_id = "call_2";
  EXPECT_EQ(control.rows(other, 0), std::nullopt);
  // No pages once the review is answered.
  EXPECT_TRUE(control.answer(posted.key(), false));
  // The waiter may not have cleared the slot yet; the missing reply sender alone turns the request
  // away. After `result()` the slot itself is empty, which the last check covers.
  EXPECT_EQ(control.rows(posted.key(), 0), std::nullopt);
  EXPECT_EQ(posted.result(), ApprovalDecision::Denied);
  EXPECT_EQ(control.rows(posted.key(), 0), std::nullopt);
}

TEST(ApprovalControl, AReviewWithoutASourceHasNoRows) {
  ApprovalControl control;
  async::CancellationToken token;
  PostedReview posted(control, review_of(), token);
  ASSERT_TRUE(posted.posted());
  EXPECT_EQ(control.current()->row_count, std::nullopt);
  // Refused at once, since the slot holds no page sender; nothing is queued for the waiter.
  EXPECT_EQ(control.rows(posted.key(), 0), std::nullopt);
  token.cancel();
  EXPECT_EQ(posted.result(), ApprovalDecision::Cancelled);
}

TEST(ApprovalControl, ReadingRowsKeepsToSixtyFourAndTheTotal) {
  NumberedRows source(200);
  const ApprovalKey key{{"c", "r", "m"}, "call", "msg_1"};
  // A limit of 1000 is cut to 64, giving rows 10 to 73; the limit of 3 further down is kept and
  // gives rows 10 to 12.
  auto page = rows::read(key, 10, 1000, source);
  EXPECT_EQ(page.rows.size(), 64u);
  EXPECT_EQ(page.offset, 10u);
  EXPECT_EQ(page.rows.front().text, "line 10");
  page = rows::read(key, 10, 3, source);
  EXPECT_EQ(page.rows.size(), 3u);
  NumberedRows empty(0);
  // Offset 5 is clamped to the total of 0, so even an empty source gives a valid page.
  page = rows::read(key, 5, 64, empty);
  EXPECT_TRUE(page.rows.empty());
  EXPECT_EQ(page.offset, 0u);
  EXPECT_EQ(page.total, 0u);
}

TEST(ApprovalControl, KeysCompareEveryIdentity) {
  const ApprovalKey key{{"c", "r", std::nullopt}, "call", "msg_1"};
  auto with_memory = key;
  // An absent memory and a present one differ, even with all other texts equal.
  with_memory.scope.memory_id = "mem";
  auto other_review = key;
  other_review.review_id = "msg_2";
  EXPECT_NE(key, with_memory);
  EXPECT_NE(key, other_review);
  EXPECT_EQ(key, ApprovalKey(key));
  // Each review gets a key of its own, and copies share the request.
  auto a = review_of();
  auto b = review_of();
  EXPECT_NE(a.key.review_id, b.key.review_id);
  EXPECT_EQ(a.key.call_id, "call_1");
  EXPECT_TRUE(a.key.review_id.starts_with("msg_"));
  auto copy = a;
  EXPECT_EQ(copy.request.get(), a.request.get());
}

TEST(ApprovalControl, NativeRead) {
  struct Case {
    std::string_view tool;
    bool always_review;
    bool expected;
  };
  // The bare prefix "sourcebook_" passes, while a capital letter or a trailing space makes
  // "read_file" fail. `always_review` overrides exact names and the prefix alike.
  const Case cases[] = {
      {"read_file", false, true},         {"list_files", false, true},    {"find_files", false, true},
      {"search_files", false, true},      {"sourcebook_lookup", false, true}, {"sourcebook_", false, true},
      {"read_file", true, false},         {"sourcebook_lookup", true, false}, {"write_file", false, false},
      {"Read_file", false, false},        {"read_file ", false, false},   {"bash", false, false},
      {"mcp__fs_read_text_file", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.always_review ? " (always review)" : ""));
    EXPECT_EQ(native_read(c.tool, c.always_review), c.expected);
  }
}

}  // namespace
}  // namespace ostrel_vovi_approval_control
