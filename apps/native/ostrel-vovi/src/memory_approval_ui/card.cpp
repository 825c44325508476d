/*
 * Shows the tool approval that is waiting in the memory in view and sends back the user's answer.
 * The outer card picks the approval control for the current connection and memory, runs a watch
 * task that copies each change of the pending review into a signal, and shows that review only if
 * it belongs to the selected memory and conversation. The inner card describes the request, loads
 * prepared file changes one page at a time and answers by the review's key. Late results are
 * dropped in both: by a cancellation token for the watch and by a request number for the pages.
 */
#include "ostrel_vovi/memory_approval_ui.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <brenvik_tools_core/prepared.hpp>
#include <platform/json/write.hpp>

#include <ostrel_vovi_native_memory_tools/memory_host.hpp>

#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::memory_approval_ui {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

// The test subtracts from the maximum instead of adding, so it cannot wrap itself. With `b` equal
// to 1, only an `a` already at the maximum is clamped.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// A missing number gives empty text, so the cell is still drawn and the old and new columns keep
// their places.
std::string line_number(const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : std::string(); }

// `index` is the row's position in the whole review, not in the page: the third row of a page
// starting at 40 gets the key 42. Rows of different pages therefore have different keys.
VNode row_element(const ostrel_vovi_approval_control::rows::ApprovalRow& row, std::size_t index) {
  return el("div")
      .key(std::to_string(index))
      .attr("class", "prepared-review-row")
      .child(el("span").attr("class", "review-line-number").text(line_number(row.old_line)))
      .child(el("span").attr("class", "review-line-number").text(line_number(row.new_line)))
      .child(el("span").text(std::string(brenvik_tools_core::prepared::name(row.op)) + " "))
      .child(el("code").text(row.text));
}

// The control for the memory in view: the native host's for that memory
// (made on first use), else the connection's own.
std::shared_ptr<ApprovalControl> control_for(const std::shared_ptr<const memory_ui::MemoryConnection>& connection,
                                             const std::optional<std::string>& memory_id) {
  if (!connection) return nullptr;
  // A native host keeps a control per memory, so without a memory id there is none. The
  // connection's own control is deliberately not used as a substitute in that case.
  if (connection->native_host) {
    if (!memory_id) return nullptr;
    return connection->native_host->approvals(*memory_id);
  }
  return connection->approvals;
}

}  // namespace

// The tool named in the request is tried first, so a `bash` request is headed "Run command" even
// if the review has a title. Without a request the view is empty and matches none of the three
// names, which leaves the title and, failing that, the review's tool name.
std::string heading(const ApprovalReview& review) {
  const std::string_view tool = review.request ? std::string_view(review.request->tool) : std::string_view();
  if (tool == "bash") return "Run command";
  if (tool == "edit_file") return "Edit file";
  if (tool == "write_file") return "Write file";
  if (review.title) return *review.title;
  return review.tool;
}

// Offsets count from zero and the text from one: offset 50 with 25 rows of 120 reads "Rows 51–75
// of 120". The sums saturate, so an extreme offset cannot wrap to a small number.
std::string rows_line(const ApprovalPage& page) {
  return "Rows " + std::to_string(saturating_add(page.offset, 1)) + "\u2013" +
         std::to_string(saturating_add(page.offset, page.rows.size())) + " of " + std::to_string(page.total);
}

bool ReviewCardProps::operator==(const ReviewCardProps& other) const {
  if (control != other.control) return false;
  const ApprovalReview& a = review;
  const ApprovalReview& b = other.review;
  if (a.key != b.key || a.tool != b.tool || a.row_count != b.row_count || a.preview != b.preview ||
      a.title != b.title)
    return false;
  // Settles the case where both requests are absent. Otherwise the contents are compared, so two
  // separately held but equal requests count as the same.
  if (a.request == b.request) return true;
  return a.request && b.request && *a.request == *b.request;
}

// ---- ReviewCard --------------------------------------------------------------------------

ReviewCard::ReviewCard(platform::reactive::Scope& scope)
    : scope_(&scope),
      open_(scope.signal(false)),
      offset_(scope.signal(std::size_t{0})),
      loading_(scope.signal(false)),
      error_(scope.signal(std::string())),
      page_(scope.signal(std::optional<ApprovalPage>())) {}

void ReviewCard::load(const ReviewCardProps& props, std::size_t offset) {
  // Numbers this load so that its reply can be recognised. If load 1 is still running when the
  // next page is asked for, the counter moves to 2 and the reply to load 1 is ignored, whichever
  // arrives first.
  const std::size_t mine = ++request_;
  loading_.set(true);
  error_.set(std::string());
  // The old page is removed at once, so its rows are not shown under the new offset while the
  // reply is pending.
  page_.set(std::nullopt);
  // The task holds no signal (a signal must go on the interface thread); its
  // reply reaches the card only while the card lives.
  scope_->spawn("memory review page", [this, control = props.control, key = props.review.key, offset,
                                       mine](TaskLink& link) {
    // Waits for the checker, which reads the page inside its own wait.
    std::optional<ApprovalPage> got = control ? control->rows(key, offset, link.token()) : std::nullopt;
    link.post([this, got = std::move(got), key = std::move(key), mine]() mutable {
      // Leaving early also leaves the loading flag alone, because it now belongs to the newer load
      // or was cleared when the view was closed.
      if (request_ != mine) return;
      // The page must carry the key that was asked for. A missing control, a missing page and a
      // page for another review all end in the same message.
      if (got && got->key == key) {
        page_.set(std::move(got));
      } else {
        error_.set(std::string(kReviewGone));
      }
      loading_.set(false);
    });
  });
}

VNode ReviewCard::render(const ReviewCardProps& props) {
  const ApprovalReview& review = props.review;
  // Stands in when the review has no request, so the code below can read its fields without
  // testing. It is static because `request` refers to it.
  static const brenvik_protocol::approval::PermissionCheckRequest kNoRequest;
  const auto& request = review.request ? *review.request : kNoRequest;
  const bool open = open_.get();
  const std::size_t offset = offset_.get();
  const bool loading = loading_.get();

  auto card = el("section");
  card.attr("class", "tool-approval").attr("aria-label", "Tool approval").attr("role", "region");
  card.child(el("h3").text(heading(review)));
  card.child(el("p").text("Review this exact operation before it runs."));
  // A row count means there are prepared file changes, so a description and a path are enough here
  // and the rows are offered below. Otherwise the full details are printed as indented JSON. A
  // count of zero takes the first branch but adds no button for the changes.
  if (review.row_count) {
    card.child(el("p").text(request.description));
    if (request.path) card.child(el("code").text(*request.path));
  } else {
    card.child(el("pre").text(platform::json::to_text(request.details, {.layout = platform::json::Layout::kIndented})));
  }

  const std::size_t total = review.row_count.value_or(0);
  if (total > 0) {
    card.child(el("button")
                   .attr("id", "memory-review-open")
                   .attr("class", "button secondary")
                   .attr("type", "button")
                   .attr("aria-controls", "memory-prepared-review")
                   .attr("aria-expanded", open ? "true" : "false")
                   .on("click",
                       [this, props](const Event&) {
                         const bool opening = !open_.peek();
                         open_.set(opening);
                         if (opening) {
                           // Loads at the offset kept from before, so reopening the view returns
                           // to the page that was last shown.
                           load(props, offset_.peek());
                         } else {
                           // A reply still on its way is for a closed view.
                           ++request_;
                           // The dropped reply will not clear this flag, so it has to be cleared
                           // here; otherwise the view would still count as loading.
                           loading_.set(false);
                         }
                       })
                   .text("Review file changes"));
    if (open) {
      auto block = el("div");
      block.attr("id", "memory-prepared-review").attr("aria-busy", loading ? "true" : "false");
      if (loading) block.child(el("p").attr("role", "status").text("Loading prepared changes\u2026"));
      const std::string& error = error_.get();
      if (!error.empty()) block.child(el("p").attr("role", "alert").text(error));
      if (const std::optional<ApprovalPage>& page = page_.get()) {
        block.child(el("p").attr("class", "field-help").text(rows_line(*page)));
        std::vector<VNode> rows;
        rows.reserve(page->rows.size());
        for (std::size_t i = 0; i < page->rows.size(); ++i) {
          rows.push_back(row_element(page->rows[i], page->offset + i));
        }
        block.child(el("pre").attr("class", "prepared-review").children(std::move(rows)));
      }
      auto previous = el("button");
      previous.attr("class", "button secondary").attr("type", "button");
      // Paging waits for the current load and stops at the first row, so the button cannot ask for
      // a page before the start.
      previous.attr_if(loading || offset == 0, "disabled");
      previous.on("click", [this, props](const Event&) {
        const std::size_t now = offset_.peek();
        // The offset is unsigned, so subtracting a page from a smaller value would wrap to a huge
        // one; such a step goes to zero instead.
        const std::size_t next = now > kPageRows ? now - kPageRows : 0;
        offset_.set(next);
        load(props, next);
      });
      auto next = el("button");
      next.attr("class", "button secondary").attr("type", "button");
      // Disabled when the next page would start at or after the end. With exactly one page of rows
      // and an offset of zero, the sum equals the total and there is nothing more to show.
      next.attr_if(loading || saturating_add(offset, kPageRows) >= total, "disabled");
      next.on("click", [this, props](const Event&) {
        // Reads the offset at the time of the click, not the one captured when the button was
        // drawn, so two quick clicks move two pages.
        const std::size_t moved = saturating_add(offset_.peek(), kPageRows);
        offset_.set(moved);
        load(props, moved);
      });
      block.child(el("div")
                      .attr("class", "dialog-actions")
                      .child(std::move(previous.text("Previous changes")))
                      .child(std::move(next.text("Next changes"))));
      card.child(std::move(block));
    }
  }

  // The answer stands alone: the watch tells when the review is settled.
  // A refused answer (settled meanwhile) changes nothing.
  card.child(el("div")
                 .attr("class", "dialog-actions")
                 .child(el("button")
                            .attr("id", "memory-deny")
                            .attr("class", "button secondary")
                            .attr("type", "button")
                            .on("click",
                                [control = props.control, key = review.key](const Event&) {
                                  // The key is copied from the review this card was drawn for, so
                                  // the answer names that review whatever the watch has reported
                                  // since.
                                  if (control) (void)control->answer(key, false);
                                })
                            .text("Deny"))
                 .child(el("button")
                            .attr("id", "memory-approve-once")
                            .attr("class", "button primary")
                            .attr("type", "button")
                            .on("click",
                                [control = props.control, key = review.key](const Event&) {
                                  if (control) (void)control->answer(key, true);
                                })
                            .text("Approve once")));
  return card;
}

// ---- MemoryApprovalCard ----------------------------------------------------------------------

MemoryApprovalCard::MemoryApprovalCard(platform::reactive::Scope& scope)
    : scope_(&scope),
      in_view_(scope.memo([ui = app::ui_of(scope)]() -> std::optional<std::string> {
        // Reduces the memory state to the selected id, so that the watch below depends on that id
        // and not on every other change in the state. Without a catalogue there is no memory in
        // view.
        const auto& catalogue = ui.memory_state.get().catalogue;
        if (!catalogue) return std::nullopt;
        return catalogue->selected_memory;
      })),
      control_(scope.signal(std::shared_ptr<ApprovalControl>())),
      current_(scope.signal(std::optional<ApprovalReview>())) {
  // Restarted whenever the memory in view or the connection changes. The
  // watch task holds no signal (a signal must go on the interface thread):
  // what it posts reaches the card only while the card lives.
  scope.effect([this, ui = app::ui_of(scope)] {
    // Both values are read before any early return, so the effect depends on both even when it
    // ends without a control.
    const std::shared_ptr<const memory_ui::MemoryConnection> connection = ui.memory.get();
    const std::optional<std::string> memory_id = in_view_.get();
    // The old watch is cancelled and its review cleared before a new control is chosen, so a
    // review from the previous memory is not left on screen.
    if (watcher_) watcher_->cancel();
    watcher_.reset();
    current_.set(std::nullopt);
    std::shared_ptr<ApprovalControl> control = control_for(connection, memory_id);
    control_.set(control);
    if (!control) return;
    // The member and the task hold copies of one token, so cancelling through `watcher_` on the
    // next run is seen by this task and by what it has posted.
    const platform::async::CancellationToken mine;
    watcher_ = mine;
    scope_->spawn("memory approval watch", [this, control = std::move(control), mine](TaskLink& base) {
      const TaskLink link = base.narrowed(mine);
      auto changes = control->subscribe();
      auto show = [&] {
        // Taking the value also marks it as seen, so the loop below waits for a newer one instead
        // of reporting the same review again. It is copied out because the posted callback runs
        // later.
        std::optional<ApprovalReview> review = *changes.borrow_and_update();
        link.post([this, mine, review = std::move(review)]() mutable {
          // Tested again when the callback runs: a review posted just before the restart could
          // otherwise arrive after the clearing and bring back the old memory's card.
          if (!mine.is_cancelled()) current_.set(std::move(review));
        });
      };
      // Reports the current value first, since a review that was already pending when the watch
      // began would cause no change to wake the loop.
      show();
      // Ends when the control's watch closes or the watch is restarted.
      while (changes.changed(link.token())) show();
    });
  });
}

VNode MemoryApprovalCard::render(const platform::reactive::NoProps&) {
  const app::Ui& ui = app::ui_of(*scope_);
  if (!ui.memory.get()) return {};
  const std::shared_ptr<ApprovalControl>& control = control_.get();
  const std::optional<ApprovalReview>& review = current_.get();
  if (!control || !review) return {};
  const std::optional<std::string>& memory_id = in_view_.get();
  const memory_ui::MemoryUiState& state = ui.memory_state.get();
  if (!memory_id || !state.selected) return {};
  const auto& scope = review->key.scope;
  // The memory in view, the selected memory and the review are updated at different times and can
  // disagree for a moment. All must match, and a review for another conversation of the same
  // memory is not shown either, so the user never answers for something that is not on screen.
  if (scope.memory_id != memory_id || state.selected->memory_id != *memory_id ||
      scope.conversation_id != state.selected->conversation_id) {
    return {};
  }
  // A new review is a new card, closed and at its first row.
  return platform::reactive::component<ReviewCard>(ReviewCardProps{*review, control}, review->key.review_id);
}

}  // namespace ostrel_vovi::memory_approval_ui
