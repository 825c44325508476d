// The answer attempt runner: admission under the attempt gate, the execution
// start, the tool owner, the responder run and its completion evidence.
#include "memory_service/memory/attempt_runner.hpp"

#include <variant>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <memory_domain/dag/ledger.hpp>
#include <memory_pipeline/responder.hpp>
#include <platform/async/select.hpp>
#include <platform/json/codec.hpp>

#include "memory/attempt_support.hpp"
#include "memory_service/chat.hpp"
#include "memory/inner.hpp"
#include "memory_service/memory/attempt_observer.hpp"
#include "memory_service/memory/attempt_tools.hpp"
#include "memory_service/memory/attempts.hpp"

namespace memory_service::memory {

namespace attempt_runner {

// Registers this run's stop token under the attempt id for as long as the object lives.
// insert_or_assign replaces an entry left by an earlier run of the same attempt, so the number
// taken under the same lock is what tells the two registrations apart.
Active::Active(Memory memory, std::string attempt_id, platform::async::CancellationToken token)
    : memory_(std::move(memory)), attempt_id_(std::move(attempt_id)), token_(std::move(token)) {
  Inner& inner = memory_.inner();
  const std::lock_guard lock(inner.active_attempts_mutex);
  number_ = inner.next_attempt_registration++;
  inner.active_attempts.insert_or_assign(attempt_id_, ActiveAttempt{number_, token_});
}

// Removes the entry only if it is still this registration. For example, if run 7 registered an
// attempt and run 8 then replaced the entry, destroying run 7 finds number 8 and leaves it in
// place, so run 8 can still be found.
Active::~Active() {
  Inner& inner = memory_.inner();
  const std::lock_guard lock(inner.active_attempts_mutex);
  const auto entry = inner.active_attempts.find(attempt_id_);
  // A newer run of the same attempt keeps its entry.
  if (entry != inner.active_attempts.end() && entry->second.number == number_ && entry->second.token == token_)
    inner.active_attempts.erase(entry);
}

}  // namespace attempt_runner

namespace {

namespace ar = brenvik_message::attempt_record;
namespace sr = brenvik_message::session_record;
namespace payload = memory_domain::dag::payload;
namespace json = platform::json;
using attempt_observer::AttemptObserver;
using attempt_runner::Active;
using attempt_tools::AttemptToolOwner;
using attempts::AttemptView;
using memory_domain::dag::ledger::DagError;
using memory_domain::dag::ledger::LedgerSnapshot;
using platform::async::CancellationToken;

using AttemptResult = Memory::AttemptResult;

ServiceError bad_request(std::string text) { return ServiceError::bad_request(std::move(text)); }

// Tells whether a run in this process currently holds a registration for the attempt. It takes
// active_attempts_mutex itself, and the constructor of Active takes the same mutex, so don't call
// it with that mutex held.
bool is_active(const Memory& memory, std::string_view attempt_id) {
  const std::lock_guard lock(memory.inner().active_attempts_mutex);
  return memory.inner().active_attempts.contains(attempt_id);
}

// The end of a run that failed after its execution started: a terminal view
// (stopped or finished meanwhile) is the answer; an open attempt is failed
// and `cause` returned.
AttemptResult settle_failure(const Memory& memory, const std::string& attempt_id, ServiceError cause) {
  // The phase is read afresh because the attempt may have been closed by someone else since the
  // caller saw its error. A failure to read it, or to mark the attempt failed below, is returned
  // in place of `cause`.
  auto view = memory.attempt(attempt_id);
  if (!view) return view;
  if (!attempts::is_open(view->phase())) return view;
  if (auto failed = memory.fail_active_attempt(attempt_id); !failed) return failed;
  return error::fail(std::move(cause));
}

// Reopens an ended conversation, announced as a started one.
Result<void> reopen(const Memory& memory, const std::string& conversation_id) {
  // The commit comes before the event, so listeners hear of a reopened conversation only once the
  // change is in the ledger. The event carries the conversation parsed from the committed value,
  // with "reopened": true merged in to tell it from a new one.
  auto committed = memory.commit(payload::ConversationChanged{conversation_id, std::nullopt, std::nullopt, std::nullopt,
                                                              memory_domain::models::ConversationStatus::kActive});
  if (!committed) return error::fail(std::move(committed.error()));
  auto conversation = chat::parsed<memory_domain::models::Conversation>(committed->value);
  if (!conversation) return error::fail(std::move(conversation.error()));
  json::Object reopened;
  reopened.insert_or_assign("reopened", true);
  memory.emit("conversation.started", chat::merged(json::write_value(*conversation), json::Value(std::move(reopened))));
  return {};
}

// Pending counts as in flight as well as Running, so a call that is recorded but not yet running
// also makes respond wait for the responder after a stop.
bool tool_in_flight(const AttemptView& view) {
  for (const auto& [id, record] : view.state.tools) {
    const auto& state = record.part.state.kind;
    if (std::holds_alternative<sr::ToolState::Pending>(state) || std::holds_alternative<sr::ToolState::Running>(state))
      return true;
  }
  return false;
}

// One run of `run_attempt_with_owned_tools`.
class Run {
 public:
  // The attempt id is read from captured_, not from the moved-from parameter. That works because
  // members are initialised in declaration order and captured_ is declared before attempt_id_;
  // keep that order.
  Run(Memory memory, ar::CapturedAttempt captured, std::optional<sr::MessageWithParts> input,
      CancellationToken cancel, Memory::OutputListener downstream, Memory::ToolOwnerFactory factory)
      : memory_(std::move(memory)),
        captured_(std::move(captured)),
        input_(std::move(input)),
        cancel_(std::move(cancel)),
        downstream_(std::move(downstream)),
        factory_(std::move(factory)),
        attempt_id_(captured_.attempt.id) {}

  // Runs in two phases: admit under the gate, then execute without it. An answer from admit, be it
  // an error or an existing view, ends the run before snapshot_ and active_ are used.
  AttemptResult run() {
    std::optional<AttemptResult> answer;
    {
      // Admission holds the gate until the stop token is registered.
      auto gate = memory_.inner().attempt_lock.lock(CancellationToken::none());
      // The gate is released at the end of this block, so a long model run doesn't hold up the
      // admission of other attempts, while two admissions can't interleave their checks and
      // commits.
      if (!gate) return error::fail(ServiceError::internal("Attempt admission task failed"));
      answer = admit();
    }
    if (answer) return std::move(*answer);
    return execute();
  }

 private:
  // Steps 2 to 19; an answer ends the run, none goes on to execution.
  std::optional<AttemptResult> admit() {
    const auto& scope = captured_.scope;
    const sr::MessageWithParts* given = input_ ? &*input_ : nullptr;

    // A repeated request is recognised before anything is validated or written. With an earlier
    // attempt in Running and its token registered, the caller gets that view back; in Running with
    // no registration it becomes Interrupted; in Queued it falls through and is admitted and
    // started below.
    auto earlier = memory_.same_admission(captured_, given);
    if (!earlier) return error::fail(std::move(earlier.error()));
    if (*earlier) {
      AttemptView& view = **earlier;
      const ar::Phase phase = view.phase();
      // An open attempt no run of this process owns was left by one that ended.
      if ((phase == ar::Phase::Running || phase == ar::Phase::AwaitingApproval) && !is_active(memory_, attempt_id_))
        return memory_.change_attempt(attempt_id_, view.state.revision, ar::Phase::Interrupted);
      if (phase != ar::Phase::Queued) return std::move(view);
    }

    // From here to the call of end_active the checks write nothing, so a refused request leaves no
    // trace in the ledger.
    if (auto scoped = captured_.validate_scope(); !scoped) return error::fail(bad_request(scoped.error().message()));
    if (scope.memory_id != memory_.id()) return error::fail(bad_request("Attempt belongs to another memory"));
    // Whether tools are on depends on the attempt's settings together with whether it has a
    // folder. The factory must agree with that in both directions: tools on needs one, tools off
    // must come without one. Later code can therefore test factory_ alone.
    const bool tools_on = captured_.attempt.tools.enabled(captured_.attempt.folder.has_value());
    if (tools_on && !factory_) return error::fail(bad_request("External tool execution is not integrated yet"));
    if (!tools_on && factory_) return error::fail(bad_request("External tools are disabled for this attempt"));

    struct Checked {
      std::optional<sr::MessageWithParts> input;
      bool other_open = false;
      std::optional<memory_domain::models::Conversation> conversation;
    };
    // One read gathers the facts together, so they all describe the same state, and copies them
    // out so that nothing refers to the state after the read ends.
    Checked checked = memory_.state().read([&](const MemoryState& s) {
      Checked c;
      // Input passed by the caller wins. Without it, the canonical form of the user message
      // already held under the scope's id is used, and if that is absent too the request is
      // refused below.
      if (input_) {
        c.input = *input_;
      } else if (const auto* held = s.message(scope.user_message_id); held && held->canonical) {
        c.input = *held->canonical;
      }
      // The attempt's own id is left out, otherwise a Queued attempt that is submitted again would
      // count as the other open turn and block itself.
      for (const auto& [id, attempt] : s.attempts)
        if (id != attempt_id_ && attempts::is_open(attempt.captured.attempt.phase)) c.other_open = true;
      if (const auto* conversation = s.conversation(scope.conversation_id)) c.conversation = *conversation;
      return c;
    });
    if (!checked.input) return error::fail(bad_request("Missing attempt input"));
    // One part that is not text is enough to refuse the whole input; a message of two text parts
    // and one image is rejected, not trimmed.
    for (const auto& part : checked.input->parts)
      if (!part.get_if<sr::TextPart>()) return error::fail(bad_request("Retained media execution is not integrated yet"));
    if (checked.other_open) return error::fail(bad_request("Another turn is active in this memory"));
    if (auto refused = memory_.config().require_inference()) return error::fail(bad_request(std::move(*refused)));

    if (!checked.conversation) return error::fail(bad_request("conversation " + scope.conversation_id + " not found"));
    if (!checked.conversation->is_live())
      return error::fail(bad_request("imported conversations are read-only; start a new chat instead"));
    if (auto ended = memory_.end_active(scope.conversation_id, false); !ended)
      return error::fail(std::move(ended.error()));
    // The status tested is the copy read before end_active ran, so this asks whether the
    // conversation had already ended when the checks were made.
    if (checked.conversation->status == memory_domain::models::ConversationStatus::kEnded)
      if (auto reopened = reopen(memory_, scope.conversation_id); !reopened)
        return error::fail(std::move(reopened.error()));

    auto admitted = memory_.admit_attempt(captured_, given);
    if (!admitted) return admitted;
    // A cancel that arrives by now ends the attempt as Stopped before any execution start is
    // committed. The revision is the one admission just returned.
    if (cancel_.is_cancelled())
      return memory_.change_attempt(attempt_id_, admitted->state.revision, ar::Phase::Stopped);

    // The result has two layers: the outer one says whether the hand-off itself worked, the inner
    // one carries the ledger's answer. They are tested in that order, and a ledger refusal also
    // marks the admitted attempt failed so it doesn't stay open.
    auto started = attempt_support::handed_off(
        "Execution capture task failed",
        [&]() -> tl::expected<LedgerSnapshot, DagError> { return start_execution(admitted->state.revision); });
    if (!started) return error::fail(ServiceError::internal("Execution capture task failed"));
    if (!*started) {
      if (auto failed = memory_.fail_active_attempt(attempt_id_); !failed) return failed;
      return error::fail(ServiceError::from(started->error()));
    }
    snapshot_ = std::move(**started);

    if (auto published = memory_.publish_attempt(attempt_id_); !published)
      return settle_failure(memory_, attempt_id_, std::move(published.error()));
    // Registration happens while the gate is still held, so another admission of this attempt
    // can't see it Running without an owner and mark it Interrupted. The token is a new one,
    // separate from the caller's cancel_; respond listens to both.
    active_ = std::make_unique<Active>(memory_, attempt_id_, CancellationToken());
    return std::nullopt;
  }

  // The execution start: the configuration in force and the heads, against
  // the latest user message, under the configuration-update lock.
  tl::expected<LedgerSnapshot, DagError> start_execution(std::uint64_t revision) {
    // The lock is held until the function returns, so the configuration read on the next line is
    // still the one in force when the commit is made.
    auto changing = memory_.inner().config_lock.lock(CancellationToken::none());
    const MemoryConfig config = memory_.config();
    const auto& scope = captured_.scope;
    // The check and the payload are both built from the snapshot handed to the callback, so the
    // latest-message test and the recorded heads refer to the same ledger state. Returning an
    // error from the callback refuses the start.
    auto committed = memory_.ledger()->commit_with_snapshot(
        [&](const LedgerSnapshot& snapshot) -> tl::expected<payload::Payload, DagError> {
          const auto& messages = snapshot.state.messages;
          const memory_domain::models::Message* latest = nullptr;
          // Walks backwards and stops at the first user message of this conversation. With
          // messages u1, a reply, u2, an attempt for u2 passes and one for u1 is refused; messages
          // of other conversations are skipped.
          for (auto m = messages.rbegin(); m != messages.rend() && !latest; ++m)
            if (m->role == memory_domain::models::Speaker::kUser && m->conversation_id &&
                *m->conversation_id == scope.conversation_id)
              latest = &*m;
          if (!latest || latest->id != scope.user_message_id)
            return tl::unexpected(DagError::invalid("Attempt is not the latest user input"));
          std::vector<std::string> heads;
          for (const auto& head : snapshot.heads) heads.push_back(head.text());
          return payload::AttemptExecutionStarted{attempt_id_, revision, config, std::move(heads)};
        });
    if (!committed) return tl::unexpected(std::move(committed.error()));
    return std::move(committed->second);
  }

  // Steps 20 to 23, with the gate released.
  AttemptResult execute() {
    // From here on a failure goes through settle_failure or fail_active_attempt, because the
    // execution has started and the attempt must not be left open.
    auto observed = memory_.observe_attempt(attempt_id_, downstream_);
    if (!observed) return settle_failure(memory_, attempt_id_, std::move(observed.error()));
    AttemptObserver observer = std::move(*observed);
    // respond dereferences this execution record to get its configuration, so its presence is
    // checked first.
    if (!observer.view().state.execution)
      return settle_failure(memory_, attempt_id_, ServiceError::internal("Missing captured execution"));

    // The owner is declared outside the branch because respond uses a pointer to its toolbox; it
    // has to stay alive until respond has returned and the responder task has been joined.
    std::optional<AttemptToolOwner> owner;
    if (factory_) {
      auto made = make_owner(observer);
      if (std::holds_alternative<AttemptResult>(made)) return std::move(std::get<AttemptResult>(made));
      owner.emplace(std::move(std::get<AttemptToolOwner>(made)));
    }

    AttemptResult result = respond(observer, owner ? owner->toolbox() : nullptr);
    if (!owner) return result;
    // close consumes the owner and runs whatever respond returned. If it fails, its error replaces
    // even a good answer.
    if (auto closed = std::move(*owner).close(); !closed) {
      if (auto failed = memory_.fail_active_attempt(attempt_id_); !failed) return failed;
      return error::fail(std::move(closed.error()));
    }
    return result;
  }

  // Yields either the tool owner, and the run goes on, or an AttemptResult that ends it. The
  // factory gets the registered token, while the wait for it is cut short by the caller's cancel_.
  std::variant<AttemptResult, AttemptToolOwner> make_owner(const AttemptObserver& observer) {
    auto making = factory_(observer, active_->token());
    auto made = making.get(cancel_);
    std::optional<AttemptResult> stopped;
    if (!made && made.error().kind == platform::async::JoinError::Kind::kCancelled) {
      // Stopped while the tools were being set up: the stop first, then the
      // factory still runs to its end.
      auto stop = memory_.stop_attempt(attempt_id_);
      // The second wait ignores cancellation so that an owner which does get built is received
      // here and can be closed, not dropped. If the stop worked, such an owner is returned;
      // respond then sees cancel_ set and execute closes the owner.
      made = making.get(CancellationToken::none());
      if (!stop) {
        if (made && *made) (void)std::move(**made).close();
        return AttemptResult(error::fail(std::move(stop.error())));
      }
    }
    // Folds both kinds of failure into one: an error the factory returned is kept as it is, and a
    // failure of the task itself becomes an internal error.
    Result<AttemptToolOwner> owner =
        made ? std::move(*made) : error::fail(ServiceError::internal("Tool setup failed: " + made.error().message()));
    if (owner) return std::move(*owner);
    auto failed = memory_.fail_active_attempt(attempt_id_);
    if (!failed) return AttemptResult(std::move(failed));
    // The setup error is reported only if the attempt really ended as Failed. In another phase,
    // such as Stopped, the view is the answer.
    if (failed->phase() == ar::Phase::Failed) return AttemptResult(error::fail(std::move(owner.error())));
    return AttemptResult(std::move(*failed));
  }

  // The responder run: answers from the state as it was at the execution
  // start, raced against both stop signals, then checks the evidence.
  AttemptResult respond(AttemptObserver& observer, memory_retrieval::navigation::Toolbox* toolbox) {
    const CancellationToken& stop = active_->token();
    // The state is moved out of snapshot_, so respond can run only once per Run. The configuration
    // likewise comes from the execution record, so an update made after the start doesn't affect
    // this answer.
    const memory_domain::shared::SharedState state(std::move(snapshot_.state));
    const MemoryConfig config = observer.view().state.execution->config;
    memory_pipeline::responder::ReplyInput request;
    request.conversation_id = captured_.scope.conversation_id;
    request.observer = &observer;
    request.external = toolbox;
    const auto& responder = memory_.responder();
    using ReplyResult = tl::expected<memory_pipeline::responder::Reply, memory_llm::LlmError>;
    const auto answer = [&](const CancellationToken& token) -> ReplyResult {
      return responder.reply_with_tools_checked(state, config, request, token);
    };

    // The responder's task borrows this frame; every exit joins it first.
    std::optional<platform::async::JoinHandle<ReplyResult>> task;
    // Declared after task, state, config, request and answer, so it is destroyed before them. An
    // early return thus aborts and joins a task that is still running while the things it borrows
    // still exist. Where task was reset, it does nothing.
    struct Joiner {
      std::optional<platform::async::JoinHandle<ReplyResult>>& task;
      ~Joiner() {
        if (!task) return;
        task->abort();
        (void)task->join(CancellationToken::none());
      }
    } joiner{task};

    std::optional<Result<memory_pipeline::responder::Reply>> outcome;
    // Cancelled by either the caller's token or the registered one, so the wait below needs only a
    // single token.
    const CancellationToken either = platform::async::child_of_both(cancel_, stop);
    const auto& runtime = memory_.inner().runtime;
    if (runtime) {
      platform::async::RuntimeHandle spawner = *runtime;
      task.emplace(spawner.spawn("memory.responder", answer));
      auto joined = task->join_op();
      // The token is tried first, so a stop wins a tie.
      if (auto which = platform::async::select(either, platform::async::Deadline(), joined); which) {
        // Three outcomes are flattened into one: the task broke down, the model call failed, or
        // there is a reply. task is reset since it has been joined; in the cancelled branch it
        // stays set for the steps below.
        auto done = joined.take();
        task.reset();
        if (!done) outcome = error::fail(ServiceError::internal("Responder task failed: " + done.error().message()));
        else if (!*done) outcome = error::fail(ServiceError::llm(std::move(done->error())));
        else outcome = std::move(**done);
      } else {
        outcome = error::fail(bad_request("Attempt cancelled"));
      }
    } else {
      // With no runtime the responder runs on the calling thread and takes the combined token
      // directly. A stop noticed after it returns still overrides a reply that was produced.
      auto done = answer(either);
      if (!done) outcome = error::fail(ServiceError::llm(std::move(done.error())));
      else outcome = std::move(*done);
      if (either.is_cancelled()) outcome = error::fail(bad_request("Attempt cancelled"));
    }

    // Only a failed stop is returned here. After a successful one the run goes on, and
    // settle_failure below gives back the stopped view when the outcome is an error.
    if (cancel_.is_cancelled())
      if (auto stopped = memory_.stop_attempt(attempt_id_); !stopped) return stopped;
    if (stop.is_cancelled()) {
      auto view = memory_.attempt(attempt_id_);
      if (!view) return view;
      // A tool call in flight is let settle; the observer then ends the
      // responder at its next checkpoint.
      if (task && tool_in_flight(*view)) {
        (void)task->join(CancellationToken::none());
        task.reset();
      }
      // The phase is read again because waiting for the tool may have let the attempt close. A
      // closed attempt is returned as it stands; one still open is marked failed.
      auto again = memory_.attempt(attempt_id_);
      if (!again || !attempts::is_open(again->phase())) return again;
      return memory_.fail_active_attempt(attempt_id_);
    }
    // Each branch above has set outcome, so the dereference is valid here.
    if (!*outcome) return settle_failure(memory_, attempt_id_, std::move(outcome->error()));
    memory_pipeline::responder::Reply reply = std::move(**outcome);

    // Flushing comes before the view is taken, since that view is checked below and handed to
    // finish_attempt_reply as the basis for completing the attempt.
    if (auto flushed = observer.flush(); !flushed)
      return settle_failure(memory_, attempt_id_, ServiceError::llm(flushed.error()));
    const AttemptView view = observer.view();
    const auto& response = reply.response;
    if (!response.completion) return settle_failure(memory_, attempt_id_, bad_request("Missing model completion evidence"));
    std::string finish;
    // EndTurn and Stop are the two reasons accepted as a complete answer. Any other one fails the
    // attempt even if text was produced.
    switch (response.completion->finish) {
      case brenvik_message::stream::FinishReason::EndTurn: finish = "end_turn"; break;
      case brenvik_message::stream::FinishReason::Stop: finish = "stop"; break;
      default: return settle_failure(memory_, attempt_id_, bad_request("Model did not finish an answer"));
    }
    const auto& captured = view.state.captured;
    // The reply must be finished, have no tool calls left over, and name the same model and
    // provider as the captured attempt. One mismatch is enough to fail it.
    if (!reply.finished || !response.tool_calls.empty() || response.model != captured.attempt.model ||
        response.completion->provider != captured.scope.authority.provider)
      return settle_failure(memory_, attempt_id_, bad_request("Model outcome conflicts with captured execution"));

    auto completed = memory_.finish_attempt_reply(view, reply, std::move(finish));
    if (!completed) return settle_failure(memory_, attempt_id_, std::move(completed.error()));
    return completed;
  }

  const Memory memory_;
  const ar::CapturedAttempt captured_;
  const std::optional<sr::MessageWithParts> input_;
  // The caller's own token. It is distinct from the one in active_, which other code can reach
  // through the registration.
  const CancellationToken cancel_;
  const Memory::OutputListener downstream_;
  Memory::ToolOwnerFactory factory_;
  const std::string attempt_id_;

  LedgerSnapshot snapshot_;        // the state and heads at the execution start
  std::unique_ptr<Active> active_;  // the registered stop token, until the run returns
};

}  // namespace

// Blocks until the attempt is settled or refused. The Run lives on this stack frame, so its
// registration is removed as the call returns. Pass an empty tool_factory when the attempt has
// tools disabled.
Memory::AttemptResult Memory::run_attempt_with_owned_tools(ar::CapturedAttempt captured,
                                                           std::optional<sr::MessageWithParts> input,
                                                           CancellationToken cancel, OutputListener downstream,
                                                           ToolOwnerFactory tool_factory) const {
  Run run(*this, std::move(captured), std::move(input), std::move(cancel), std::move(downstream),
          std::move(tool_factory));
  return run.run();
}

}  // namespace memory_service::memory
