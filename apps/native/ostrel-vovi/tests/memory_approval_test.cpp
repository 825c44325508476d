// The approval card of memory runs on the headless page, over a real approval
// control whose review is posted by a checker thread waiting in it.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <brenvik_tools_core/prepared.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/wait.hpp>

#include <ostrel_vovi_approval_control/approval_control.hpp>
#include <ostrel_vovi_native_memory_tools/memory_host.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_approval_ui.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "memory_runtime_fixture.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi::memory_approval_cases {
namespace {

namespace approval = ostrel_vovi_approval_control;
using brenvik_protocol::approval::ApprovalDecision;
using brenvik_protocol::approval::PermissionCheckRequest;
using brenvik_tools_core::prepared::FileReviewOp;
using brenvik_tools_core::prepared::FileReviewRow;
using Node = testing_support::MirrorDom::Node;

// Two threads play the two sides of an approval. A checker thread blocks in the control until an
// answer or a cancellation arrives, while the test thread pumps posted work, clicks in a mirrored
// page and reads its nodes. The checker leaves its result in a plain field, which may be read once
// the thread is joined. File changes come from a source that counts page reads and can be held up,
// which makes the loading state and repeated reads visible. The markup below has to show up as
// plain text wherever a tool name or its input is displayed.
constexpr std::string_view kScript = "<img src=x onerror=alert(1)>";

// `n` added lines "line 1" ... "line n"; counts the pages read.
class AddedLines final : public brenvik_tools_core::prepared::FileReviewSource {
 public:
  explicit AddedLines(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) texts_.push_back("line " + std::to_string(i + 1));
  }
  std::size_t row_count() const override { return texts_.size(); }
  std::optional<FileReviewRow> row(std::size_t index) const override {
    // An index past the end gives no row, so the last page can be shorter than the others.
    if (index >= texts_.size()) return std::nullopt;
    FileReviewRow r;
    // Only the new number is set, as an added line has no place in the old file. The card shows an
    // empty first column for it.
    r.new_line = static_cast<std::uint32_t>(index + 1);
    r.text = texts_[index];
    r.op = FileReviewOp::Addition;
    return r;
  }
  std::vector<FileReviewRow> viewport(std::size_t start, std::size_t count) const override {
    // The test holds this while it looks at the page still loading.
    { const std::lock_guard<std::mutex> wait_for_test(hold); }
    // Counted after the hold is released, so a page that is still held up is not yet in the count.
    ++reads;
    // The qualified name calls the base version. A plain call would come back to this override
    // without end.
    return FileReviewSource::viewport(start, count);
  }
  // Atomic because pages are read away from the test thread, and mutable because viewport is
  // const.
  mutable std::atomic<int> reads{0};
  // The test thread locks this to stop a page from arriving. Pages must be read on another thread,
  // or the test would block itself.
  mutable std::mutex hold;

 private:
  std::vector<std::string> texts_;
};

// The details must be valid JSON, because the parsed result is used without a check.
PermissionCheckRequest request(std::string tool, std::string details, std::optional<std::string> path = std::nullopt) {
  PermissionCheckRequest r;
  r.id = "call_1";
  r.tool = std::move(tool);
  r.action = "execute";
  r.path = std::move(path);
  // Built from r.tool because the parameter has been moved from by now.
  r.description = "Execute tool: " + r.tool;
  r.details = *platform::json::parse(details);
  return r;
}

// Holds the page, the control and one checker thread. A card takes one post at a time, since
// assigning to a thread that has not been joined ends the program. The destructor covers tests
// that leave the review unanswered.
struct Card : memory_testing::HeadlessUi {
  std::shared_ptr<approval::ApprovalControl> control = std::make_shared<approval::ApprovalControl>(clock);
  std::optional<app::Ui> ui;
  // The checker: posts one review and waits in the control.
  std::thread checker;
  platform::async::CancellationToken cancel;
  // Written by the checker without a lock, so read it only after the join in settle or in the test
  // itself.
  std::optional<ApprovalDecision> decision;
  // The checker passes a pointer to this into the control, so it must stay in place until the
  // thread has ended.
  std::optional<AddedLines> source;

  // With a native host, the control is the host's for the memory in view.
  explicit Card(bool native_host = false) {
    auto connection = std::make_shared<memory_ui::MemoryConnection>();
    if (native_host) {
      connection->native_host = std::make_shared<ostrel_vovi_native_memory_tools::host::NativeMemoryHost>(nullptr);
      // Its own control for m1 takes the place of the fixture's.
      control = connection->native_host->approvals("m1");
    } else {
      connection->approvals = control;
    }
    ui = ui_testing::fresh_ui(reactor.root(), connection);
    // Provided on the root scope before anything is mounted, so that the card can find the
    // interface from there.
    reactor.root().provide(*ui);
    // Matches the scope that post gives its reviews, so a posted review belongs to the chat in
    // view from the start.
    show_chat("m1", "c1");
  }
  ~Card() {
    // Cancelling has to come first. A checker that still waits for an answer would otherwise never
    // return, and the join would hang.
    cancel.cancel();
    if (checker.joinable()) checker.join();
  }

  void show_chat(std::string memory, std::optional<std::string> chat) {
    act([&] {
      // Memory and chat change in one update, so the card does not see the new memory together
      // with the old chat.
      ui->memory_state.update([&](memory_ui::MemoryUiState& s) {
        vovi_memory_runtime::commands::MemoryCatalogue c;
        c.selected_memory = memory;
        c.default_memory = memory;
        s.catalogue = c;
        // No chat stands for the new chat, which has no id a review could match.
        s.selected = chat ? std::optional<memory_ui::ChatRef>(memory_ui::ChatRef{memory, *chat}) : std::nullopt;
      });
    });
  }
  // Posts a review for chat c1 of memory m1 (file changes of `rows` lines
  // when given) and waits until the card shows it.
  void post(PermissionCheckRequest r, std::optional<std::size_t> rows = std::nullopt, std::string tool = "",
            std::optional<std::string> title = std::nullopt) {
    // Read before r is moved into the review below.
    if (tool.empty()) tool = r.tool;
    // Tests whether a count was given, not its size: zero rows still make a source, which is a
    // prepared review with nothing to page through. It must exist before the thread starts.
    if (rows) source.emplace(*rows);
    // Chat c1 and memory m1 are what the card compares with the chat in view.
    auto review = approval::ApprovalReview::create(approval::ApprovalScope{"c1", "run_1", "m1"}, std::move(r),
                                                   std::move(tool), std::nullopt);
    review.title = std::move(title);
    checker = std::thread([this, review] {
      // Without rows the control gets a null source, and the card then shows the input instead of
      // file changes.
      decision = control->wait(review, std::nullopt, cancel, source ? &*source : nullptr, {});
    });
    // Waits for the control to hold the review, which also works with nothing mounted. The card
    // may need more pumping, so tests wait for shown before they read it.
    EXPECT_TRUE(pump_until([&] { return control->current().has_value(); }));
  }

  // Kept apart from the constructor because one test mounts a single review card instead.
  void mount() {
    reactor.mount(platform::reactive::component<memory_approval_ui::MemoryApprovalCard>());
    main.run_pending();
  }
  bool shown() const { return !page.by_class("tool-approval").empty(); }
  void click(const Node* node) {
    ASSERT_NE(node, nullptr);
    page.click(*node);
    // Runs what the click posted, so the caller sees the page after its handlers.
    main.run_pending();
  }
  // A missing node and a missing attribute both read as "(none)", which keeps them apart from an
  // attribute that is present but empty.
  std::string attr(const Node* node, std::string_view name) const {
    const std::string* value = node == nullptr ? nullptr : node->attr(name);
    return value == nullptr ? std::string("(none)") : *value;
  }
  const Node* button(std::string_view text) const {
    const Node* n = page.by_text(text);
    // The text may sit in an element inside the button, so this steps up one level when the match
    // is not the button itself.
    return n != nullptr && n->tag != "button" ? n->parent : n;
  }
  // The presence of the attribute counts, not its value. A button that is not on the page reads as
  // enabled.
  bool disabled(std::string_view text) const { return attr(button(text), "disabled") != "(none)"; }
  std::string rows_line() const {
    const auto help = page.by_class("field-help");
    return help.empty() ? std::string() : help.front()->text_content();
  }
  // Opens or moves, then waits for the page.
  void page_with(const Node* trigger) {
    click(trigger);
    // The status element is there only while a page loads, so its absence means that rows or an
    // alert have arrived.
    ASSERT_TRUE(pump_until([&] { return page.by_role("status") == nullptr; }));
  }
  void settle() {
    // Use this after an answer. The card disappears when the control lets go of the review, and
    // the join then makes the decision readable.
    ASSERT_TRUE(pump_until([&] { return !shown(); }));
    checker.join();
  }
};

TEST(MemoryApprovalCard, ACommandShowsItsInputAndOneAnswerReachesTheChecker) {
  const struct {
    std::string_view answer;
    ApprovalDecision want;
  } cases[] = {{"Deny", ApprovalDecision::Denied}, {"Approve once", ApprovalDecision::Allowed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    Card card;
    card.mount();
    // Mounted with no review pending, the card must take up no place on the page.
    EXPECT_FALSE(card.shown());
    card.post(request("bash", R"({"command":"ls -la","timeout":5})"));
    ASSERT_TRUE(card.pump_until([&] { return card.shown(); }));
    const Node* section = card.page.by_class("tool-approval").front();
    EXPECT_EQ(card.attr(section, "role"), "region");
    EXPECT_EQ(card.attr(section, "aria-label"), "Tool approval");
    EXPECT_EQ(section->children[0]->text_content(), "Run command");
    EXPECT_EQ(section->children[1]->text_content(), "Review this exact operation before it runs.");
    EXPECT_EQ(section->children[2]->tag, "pre");
    // The input is laid out again with two spaces of indent and its keys in the order given,
    // although it was posted on one line.
    EXPECT_EQ(section->children[2]->text_content(), "{\n  \"command\": \"ls -la\",\n  \"timeout\": 5\n}");
    // There is no row source, so there must be no button for opening file changes.
    EXPECT_EQ(card.page.by_id("memory-review-open"), nullptr);
    EXPECT_EQ(card.page.by_id("memory-deny")->text_content(), "Deny");
    EXPECT_EQ(card.page.by_id("memory-approve-once")->text_content(), "Approve once");
    card.click(card.button(c.answer));
    // The card does not hide itself: the watch's clear does.
    card.settle();
    EXPECT_EQ(card.decision, c.want);
  }
}

// The rows cover where a heading comes from: the review's own title, a label for a known tool, or
// else the name the review carries. With the tool mcp__notes__append carried as notes_append, the
// heading is notes_append.
TEST(MemoryApprovalCard, HeadingsAndTheOperation) {
  const struct {
    std::string tool;        // the request's tool
    std::string named;       // the tool name the review carries
    std::optional<std::size_t> rows;
    std::string heading;
    bool review_button;
    std::optional<std::string> title = std::nullopt;  // the review's own
  } cases[] = {
      {"edit_file", "edit_file", 3, "Edit file", true},
      {"write_file", "write_file", 0, "Write file", false},
      {"mcp__notes__append", "notes_append", std::nullopt, "notes_append", false},
      {std::string(kScript), std::string(kScript), std::nullopt, std::string(kScript), false},
      {"mcp_prj_01x_echo", "mcp_prj_01x_echo", std::nullopt, "everything \u00b7 echo", false,
       "everything \u00b7 echo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heading);
    Card card;
    card.mount();
    card.post(request(c.tool, "{\"text\":\"" + std::string(kScript) + "\"}", "notes/today.md"), c.rows, c.named,
              c.title);
    ASSERT_TRUE(card.pump_until([&] { return card.shown(); }));
    const Node* section = card.page.by_class("tool-approval").front();
    EXPECT_EQ(section->children[0]->text_content(), c.heading);
    // Zero rows take this branch too, because the optional holds a value. That row expects the
    // description and path but no review button.
    if (c.rows) {
      // A prepared review (even of no rows): the description and the path.
      EXPECT_EQ(section->children[2]->text_content(), "Execute tool: " + c.tool);
      EXPECT_EQ(section->children[3]->tag, "code");
      EXPECT_EQ(section->children[3]->text_content(), "notes/today.md");
    } else {
      EXPECT_EQ(section->children[2]->text_content(), "{\n  \"text\": \"" + std::string(kScript) + "\"\n}");
    }
    EXPECT_EQ(card.page.by_id("memory-review-open") != nullptr, c.review_button);
    const std::string html = card.page.serialize();
    // The markup is in the input of each row and in one tool name. An unescaped tag in the
    // serialised page would mean it was inserted as markup.
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  }
}

// A page holds 64 rows, so 130 rows make pages of 64, 64 and 2. This covers the first, a middle
// and a short last page.
TEST(MemoryApprovalCard, PagesThroughOneHundredAndThirtyRows) {
  Card card;
  card.mount();
  card.post(request("edit_file", "{}", "a.txt"), 130);
  ASSERT_TRUE(card.pump_until([&] { return card.shown(); }));
  const Node* toggle = card.page.by_id("memory-review-open");
  EXPECT_EQ(card.attr(toggle, "aria-expanded"), "false");
  EXPECT_EQ(card.attr(toggle, "aria-controls"), "memory-prepared-review");
  EXPECT_EQ(card.page.by_id("memory-prepared-review"), nullptr);

  // Taken before the click, so the page cannot arrive before the loading state has been checked.
  std::unique_lock<std::mutex> held(card.source->hold);
  card.click(toggle);
  EXPECT_EQ(card.attr(card.page.by_id("memory-prepared-review"), "aria-busy"), "true");
  EXPECT_EQ(card.page.by_role("status")->text_content(), "Loading prepared changes\u2026");
  // Both directions are off while loading, so no second page can be asked for in the meantime.
  EXPECT_TRUE(card.disabled("Previous changes"));
  EXPECT_TRUE(card.disabled("Next changes"));
  // Lets the waiting read go on; the wait below could not succeed while the lock is held.
  held.unlock();
  ASSERT_TRUE(card.pump_until([&] { return card.page.by_role("status") == nullptr; }));
  EXPECT_EQ(card.attr(card.page.by_id("memory-prepared-review"), "aria-busy"), "false");
  EXPECT_EQ(card.attr(card.page.by_id("memory-review-open"), "aria-expanded"), "true");

  const struct {
    std::string line;
    std::size_t shown;
    std::string first;
    bool previous, next;  // enabled
  } pages[] = {{"Rows 1\u201364 of 130", 64, "line 1", false, true},
               {"Rows 65\u2013128 of 130", 64, "line 65", true, true},
               {"Rows 129\u2013130 of 130", 2, "line 129", true, false}};
  for (std::size_t i = 0; i < std::size(pages); ++i) {
    const auto& p = pages[i];
    SCOPED_TRACE(p.line);
    // The first page is already open from the click above, so only the later ones need a move.
    if (i > 0) card.page_with(card.button("Next changes"));
    EXPECT_EQ(card.rows_line(), p.line);
    const auto rows = card.page.by_class("prepared-review-row");
    ASSERT_EQ(rows.size(), p.shown);
    // An added line has no old number.
    EXPECT_EQ(rows.front()->children[0]->text_content(), "");
    EXPECT_EQ(rows.front()->children[1]->text_content(), p.first.substr(5));
    EXPECT_EQ(rows.front()->children[2]->text_content(), "Addition ");
    EXPECT_EQ(rows.front()->children[3]->text_content(), p.first);
    EXPECT_EQ(!card.disabled("Previous changes"), p.previous);
    EXPECT_EQ(!card.disabled("Next changes"), p.next);
  }
  // Three pages shown and three reads, so neither rendering nor moving has read a page twice.
  EXPECT_EQ(card.source->reads.load(), 3);

  // Closing and reopening asks for the current page again.
  card.click(card.page.by_id("memory-review-open"));
  EXPECT_EQ(card.page.by_id("memory-prepared-review"), nullptr);
  card.page_with(card.page.by_id("memory-review-open"));
  // Reopening comes back to the page that was open before, not to the first.
  EXPECT_EQ(card.rows_line(), "Rows 129\u2013130 of 130");
  EXPECT_EQ(card.source->reads.load(), 4);
  card.page_with(card.button("Previous changes"));
  EXPECT_EQ(card.rows_line(), "Rows 65\u2013128 of 130");

  // The controller's state moving on re-renders the parent, not the open card.
  card.act([&] {
    card.ui->memory_state.update([](memory_ui::MemoryUiState& s) { s.drafts[{"m1", "c1"}] = "typing"; });
  });
  EXPECT_EQ(card.rows_line(), "Rows 65\u2013128 of 130");
  // The fifth read was the move back to the middle page. The draft change added none and left the
  // position alone.
  EXPECT_EQ(card.source->reads.load(), 5);
}

TEST(MemoryApprovalCard, ShownOnlyInTheChatAndMemoryOfTheReview) {
  // The card has to find the control in either place, so the same steps run for both.
  for (const bool native_host : {false, true}) {
    SCOPED_TRACE(native_host ? "the native host's control" : "the connection's control");
    Card card(native_host);
    card.mount();
    card.post(request("edit_file", "{}", "a.txt"), 130);
    ASSERT_TRUE(card.pump_until([&] { return card.shown(); }));
    card.page_with(card.page.by_id("memory-review-open"));
    // Moves off the first page, so that the position check after coming back can tell a new card
    // from the old one.
    card.page_with(card.button("Next changes"));

    const struct {
      std::string_view name;
      std::string memory;
      std::optional<std::string> chat;
    } elsewhere[] = {
        {"another chat", "m1", "c2"}, {"the new chat", "m1", std::nullopt}, {"another memory", "m2", "c1"}};
    for (const auto& e : elsewhere) {
      SCOPED_TRACE(std::string(e.name));
      card.show_chat(e.memory, e.chat);
      // The checker keeps waiting throughout. Leaving the chat hides the card but does not answer
      // the review.
      EXPECT_FALSE(card.shown());
      // Coming back shows the still pending review as a new card.
      card.show_chat("m1", "c1");
      ASSERT_TRUE(card.pump_until([&] { return card.shown(); }));
      EXPECT_EQ(card.attr(card.page.by_id("memory-review-open"), "aria-expanded"), "false");
      EXPECT_EQ(card.page.by_id("memory-prepared-review"), nullptr);
    }
    card.page_with(card.page.by_id("memory-review-open"));
    // The old card stood on rows 65 to 128. Starting at row 1 again shows that its position was
    // not carried over.
    EXPECT_EQ(card.rows_line(), "Rows 1\u201364 of 130");

    // Without a connection the memory route is gone: nothing.
    card.act([&] { card.ui->memory.set(nullptr); });
    EXPECT_FALSE(card.shown());
  }
}

TEST(MemoryApprovalCard, AReviewNoLongerWaitedForGivesTheAlert) {
  Card card;
  // Posted with nothing mounted; the wait in post looks at the control and needs no card.
  card.post(request("edit_file", "{}", "a.txt"), 130);
  // The review as posted, with its row count.
  const approval::ApprovalReview review = *card.control->current();
  // The checker gives up; a card still showing its review asks in vain.
  card.cancel.cancel();
  // After the join the decision can be read, and the control no longer has anyone waiting for this
  // review.
  card.checker.join();
  EXPECT_EQ(card.decision, ApprovalDecision::Cancelled);
  // Mounts the card with the saved copy, because the outer card would not show a review the
  // control has dropped.
  card.reactor.mount(platform::reactive::component<memory_approval_ui::ReviewCard>(
      memory_approval_ui::ReviewCardProps{review, card.control}));
  card.main.run_pending();
  // Works for a failed load as well, since it waits for the loading status to go and not for rows.
  card.page_with(card.page.by_id("memory-review-open"));
  const Node* alert = card.page.by_role("alert");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text_content(), "This review is no longer active.");
  // A refused page leaves no row range behind, so the alert stands in place of the rows.
  EXPECT_EQ(card.rows_line(), "");
  EXPECT_NE(card.page.by_id("memory-deny"), nullptr);
  EXPECT_NE(card.page.by_id("memory-approve-once"), nullptr);
  // A refused answer changes nothing.
  card.click(card.page.by_id("memory-approve-once"));
  // The answer finds no one waiting, so the card stays as it was with its alert.
  EXPECT_NE(card.page.by_role("alert"), nullptr);
}

}  // namespace
}  // namespace ostrel_vovi::memory_approval_cases
