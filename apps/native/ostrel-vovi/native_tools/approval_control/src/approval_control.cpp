/*
 * One thread runs `wait` for a review while others show, page or answer it. `wait` fills the
 * single `Pending` slot, whose senders lead back to receivers on its own stack: `answer` uses the
 * one-shot reply, `rows` the page queue, and the loop in `wait` selects over both, the token and
 * the deadline. `Waiting` is declared after those receivers, so it empties the slot and the watch
 * before they go. Where both mutexes are held, `pending_mutex_` is taken first, then `publish_`.
 */
#include "ostrel_vovi_approval_control/approval_control.hpp"

#include <limits>
#include <utility>

#include <brenvik_protocol/identity.hpp>
#include <platform/async/select.hpp>

namespace ostrel_vovi_approval_control {

namespace async = platform::async;
using ReviewWatch = std::optional<ApprovalReview>;

// The review that is waiting.
struct ApprovalControl::Pending {
  std::optional<async::oneshot::Sender<bool>> reply;  // taken by the first answer
  ApprovalKey key;
  async::SteadyTime deadline;
  // Copy of the waiter's token, so `answer` and `rows` refuse as soon as it is cancelled, even
  // before the waiter has woken.
  async::CancellationToken cancel;
  std::optional<async::mpsc::Sender<rows::Request>> rows;  // only with a full review source
};

// Held by `wait` while its review is posted; clears the slot and the watch on
// the way out, however the wait ends.
class ApprovalControl::Waiting {
 public:
  Waiting(ApprovalKey key, ApprovalControl& control, const Observer& observe)
      : key_(std::move(key)), control_(control), observe_(observe) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  ~Waiting() {
    std::unique_ptr<Pending> taken;  // its senders and token go after the unlock
    {
      std::lock_guard lock(control_.pending_mutex_);
      if (!control_.pending_ || control_.pending_->key != key_) return;
      taken = std::move(control_.pending_);
      // The watch is cleared while `pending_mutex_` is still held: the next `wait` cannot fill the
      // slot until this is done, so its review is never wiped here.
      std::lock_guard publish(control_.publish_);
      auto shown = control_.changes_.borrow();
      if (*shown && (*shown)->key == key_) control_.changes_.send(std::nullopt);
    }
    // A destructor is noexcept by default, so an exception from the observer here would end the
    // program.
    if (observe_) observe_(std::nullopt);
  }

 private:
  ApprovalKey key_;
  ApprovalControl& control_;
  const Observer& observe_;
};

ApprovalReview ApprovalReview::create(ApprovalScope scope, PermissionCheckRequest request, std::string tool,
                                      std::optional<std::string> preview) {
  // The identifier is copied into the key before `request` is moved into shared storage below.
  ApprovalKey key{std::move(scope), request.id, brenvik_protocol::identity::Identifier::message()};
  return ApprovalReview{std::nullopt, std::move(key), std::move(tool), std::move(preview),
                        std::make_shared<const PermissionCheckRequest>(std::move(request)), std::nullopt};
}

bool native_read(std::string_view tool, bool always_review) {
  if (always_review) return false;
  return tool == "read_file" || tool == "list_files" || tool == "find_files" || tool == "search_files" ||
         tool.starts_with("sourcebook_");
}

ApprovalControl::ApprovalControl(const async::Clock& clock)
    : clock_(clock), changes_(async::watch::channel<ReviewWatch>(std::nullopt).first) {}

ApprovalControl::~ApprovalControl() = default;

std::optional<ApprovalReview> ApprovalControl::current() const {
  std::lock_guard lock(publish_);
  return *changes_.borrow();
}

async::watch::Receiver<ReviewWatch> ApprovalControl::subscribe() const {
  std::lock_guard lock(publish_);
  return changes_.subscribe();
}

bool ApprovalControl::answer(const ApprovalKey& key, bool allow) {
  std::optional<async::oneshot::Sender<bool>> reply;
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_ || pending_->key != key || pending_->cancel.is_cancelled()) return false;
    // With the default 300 s, an answer at 300 s less 1 ns is taken and one at exactly 300 s is
    // refused.
    if (clock_.now() >= pending_->deadline || !pending_->reply) return false;
    reply = std::move(pending_->reply);
    // A moved-from optional still counts as holding a value; only the reset lets a second answer
    // see that the reply is gone.
    pending_->reply.reset();
    // Sent under the lock: the waiter cannot drop its receiver before the
    // guard has the lock, so a live waiter always gets the value.
    return reply->send(allow).has_value();
  }
}

std::optional<rows::ApprovalPage> ApprovalControl::rows(const ApprovalKey& key, std::size_t offset,
                                                        const async::CancellationToken& token) {
  std::optional<async::mpsc::Sender<rows::Request>> requests;
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_ || pending_->key != key || !pending_->reply || pending_->cancel.is_cancelled()) return std::nullopt;
    if (clock_.now() >= pending_->deadline || !pending_->rows) return std::nullopt;
    // Copied so that the lock can be released: waiting below with `pending_mutex_` held would
    // block the guard of an ending `wait`, which needs it to clear the slot.
    requests = *pending_->rows;
  }
  auto [reply, page] = async::oneshot::channel<rows::ApprovalPage>();
  if (!requests->send(rows::Request{key, offset, rows::kPageRows, std::move(reply)}, token)) return std::nullopt;
  requests.reset();
  // If the wait ends first, the queued request goes with its reply sender and this gives none.
  auto got = page.recv(token);
  if (!got) return std::nullopt;
  return std::move(*got);
}

ApprovalDecision ApprovalControl::wait(ApprovalReview review, std::optional<async::Duration> timeout,
                                       const async::CancellationToken& token,
                                       const brenvik_tools_core::prepared::FileReviewSource* source,
                                       const Observer& observe) {
  if (token.is_cancelled()) return ApprovalDecision::Cancelled;
  const async::SteadyTime now = clock_.now();
  const async::Duration span = timeout.value_or(std::chrono::duration_cast<async::Duration>(kDefaultReviewTimeout));
  // Compared by subtraction, because `now + span` could overflow for a huge timeout. A negative
  // timeout also ends here; zero passes.
  if (span.count() < 0 || span > async::SteadyTime::max() - now) return ApprovalDecision::TimedOut;
  const async::SteadyTime deadline = now + span;

  auto [reply, answers] = async::oneshot::channel<bool>();
  auto [request_tx, requests] = async::mpsc::channel<rows::Request>(4);
  if (source) review.row_count = source->row_count();
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_) return ApprovalDecision::Denied;
    pending_ = std::make_unique<Pending>(Pending{std::move(reply), review.key, deadline, token, std::nullopt});
    if (source) pending_->rows = std::move(request_tx);
  }
  if (!source) {
    // Nobody may queue pages for a review without a source.
    auto dropped = std::move(request_tx);
  }
  // Made before the observer runs, so an exception from the observer still frees the slot.
  Waiting guard(review.key, *this, observe);
  // `review` is moved into the watch below, but page requests are compared with its key after
  // that.
  const ApprovalKey kept = review.key;
  if (observe) observe(review);
  {
    std::lock_guard lock(publish_);
    changes_.send(std::move(review));
  }

  const auto at = async::Deadline::at(clock_, deadline);
  // Without a source the page queue has no sender left and would be ready with none at once, so it
  // is kept out of the select.
  bool pages_open = source != nullptr;
  for (;;) {
    if (token.is_cancelled()) return ApprovalDecision::Cancelled;
    if (at.passed()) return ApprovalDecision::TimedOut;
    auto answer_op = answers.recv_op();
    auto page_op = requests.recv_op();
    auto picked = pages_open ? async::select(token, at, answer_op, page_op) : async::select(token, at, answer_op);
    if (!picked) {
      return picked.error() == async::WaitError::kCancelled ? ApprovalDecision::Cancelled : ApprovalDecision::TimedOut;
    }
    if (*picked == 0) {
      auto value = answer_op.take();
      // Cancellation or the deadline may have come after the select picked the answer; both still
      // win over it.
      if (token.is_cancelled()) return ApprovalDecision::Cancelled;
      if (clock_.now() >= deadline) return ApprovalDecision::TimedOut;
      return value && *value ? ApprovalDecision::Allowed : ApprovalDecision::Denied;
    }
    auto request = page_op.take();
    if (!request) {
      pages_open = false;
      continue;
    }
    if (token.is_cancelled()) return ApprovalDecision::Cancelled;
    if (at.passed()) return ApprovalDecision::TimedOut;
    if (request->key == kept) {
      // A reply nobody waits for any more is dropped.
      (void)request->reply.send(rows::read(kept, request->offset, request->limit, *source));
    }
  }
}

}  // namespace ostrel_vovi_approval_control
