/*
 * Keeps a durable record of model requests, so that a request already answered gets its stored
 * result instead of being sent again. journal() wraps a provider when there is a binding; a call
 * on the wrapper takes a permit, settles records left by earlier sends, finds or captures its own
 * record and then sends it or reuses its result. A record goes from Queued to Running before the
 * provider is called, and from there to Completed, Failed or Interrupted. Recovery interrupts
 * every Running record, so it must come before the call's own send and must not overlap another.
 */
#include "memory_service/stage_work.hpp"

#include <exception>
#include <utility>

#include <memory_domain/dag/ledger.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_domain/dag/stage_work_rules.hpp>
#include <platform/json/codec.hpp>
#include <platform/text/utf8.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

namespace {

using brenvik_message::attempt_record::Phase;
using memory_domain::dag::ledger::DagError;
using memory_domain::dag::stage_work::CapturedStageWork;
using memory_domain::dag::stage_work::StageWorkState;
using memory_llm::LlmError;
namespace json = platform::json;
namespace payload = memory_domain::dag::payload;

constexpr std::string_view kRecoveryText =
    "Process stopped with an uncertain request outcome; explicit recovery is required";
// The most characters of a provider's error text a record keeps.
constexpr std::size_t kStoredErrorChars = 2048;

// Returns a copy, so the record can be used after the state read has ended.
std::optional<StageWorkState> stage_record(const MemoryState& state, const std::string& id) {
  if (const StageWorkState* work = state.stage_work.find(id)) return *work;
  return std::nullopt;
}

// What answering a request needs of its record. Completed work answers from
// its stored result, read back under the state's lock: neither the record nor
// its request (often the largest value the state holds) is copied out.
struct Admitted {
  Phase phase = Phase::Queued;
  std::string id;
  std::optional<StageWorkState> queued;           // Queued: the record to send
  std::optional<memory_llm::LlmResponse> reused;  // Completed: the stored response
  std::string unreadable;                         // Completed without a readable result: why
};

// Used as the projection of admit_as, so it runs inside the state read. A Queued record is copied
// whole because send needs its id and revision. A stored result that cannot be read is reported
// through unreadable, and the caller turns that into an error.
Admitted answer_from(const StageWorkState& record) {
  Admitted found{record.phase, record.captured.id, std::nullopt, std::nullopt, {}};
  if (record.phase == Phase::Queued) found.queued = record;
  if (record.phase != Phase::Completed) return found;
  if (!record.result) {
    found.unreadable = "Completed stage has no result";
    return found;
  }
  auto read = json::read_value<memory_llm::LlmResponse>(*record.result);
  if (read)
    found.reused = std::move(*read);
  else
    found.unreadable = read.error().message();
  return found;
}

// Discards streamed text: the plain call of the journal.
class DiscardObserver final : public memory_llm::stream_observer::StreamObserver {
 public:
  memory_llm::stream_observer::Checked observe(std::optional<std::string_view>) override { return {}; }
};

}  // namespace

// Marks the Running records as Interrupted. They are collected first and committed after the read,
// since each commit changes the map being walked. The first failed commit ends the loop, and
// records handled before it stay interrupted.
Result<void> Memory::recover_stage_work() const {
  const std::vector<StageWorkState> running = inner_->state.read([](const MemoryState& state) {
    std::vector<StageWorkState> found;
    for (const auto& [id, work] : state.stage_work)
      if (work.phase == Phase::Running) found.push_back(work);
    return found;
  });
  for (const StageWorkState& work : running) {
    auto committed = inner_->ledger->commit(payload::StageWorkChanged{
        work.captured.id, work.revision, Phase::Interrupted, std::nullopt, std::string(kRecoveryText)});
    if (!committed) return error::fail(ServiceError::from(committed.error()));
  }
  return {};
}

namespace stage_work {

// Marks a failure of the journal itself with the prefix and the unavailable kind. Errors from the
// provider are passed on without it, so callers can tell the two apart.
LlmError error(std::string_view text) {
  std::string message(kRetentionPrefix);
  message += text;
  return LlmError::unavailable(std::move(message));
}

// Without a binding the provider is returned unwrapped, and its calls leave no record.
memory_llm::LlmProviderHandle journal(const Memory& memory, memory_llm::LlmProviderHandle provider,
                                      const memory_domain::config::MemoryConfig& config, const std::string&,
                                      const std::optional<brenvik_message::attempt_record::Binding>& binding) {
  if (!binding) return provider;
  return std::make_shared<Journal>(memory, std::move(provider), config, *binding);
}

// Built on the first request and then shared. The reference outlives the lock, which works only as
// long as identities_ is not filled again once set.
const memory_domain::dag::stage_work::IdentityPrefix& Journal::identities() const {
  const std::lock_guard lock(identities_mutex_);
  // A memory's id never changes, so the one read here holds for every request.
  if (!identities_) identities_.emplace(memory_.id(), binding_, config_, 1);
  return *identities_;
}

// Finds the request's record, or captures it as new work, and returns what project makes of it.
// The projection runs inside the state read, so the caller decides how much is copied. Exceptions
// are turned into error values here.
template <class Project>
auto Journal::admit_as(const memory_llm::LlmRequest& request, Project project) const
    -> tl::expected<std::invoke_result_t<Project&, const StageWorkState&>, LlmError> {
  using Found = std::invoke_result_t<Project&, const StageWorkState&>;
  try {
    auto request_json = json::try_write_value(request);
    if (!request_json) return tl::unexpected(error(request_json.error().message()));
    const memory_domain::dag::stage_work::IdentityPrefix& identities = this->identities();
    // The fields `CapturedStageWork::create` sets; the id is made once below,
    // where the state says which identity the request has now.
    CapturedStageWork work;
    work.memory_id = identities.memory_id();
    work.binding = binding_;
    work.config = config_;
    work.request_format = 1;
    work.request = std::move(*request_json);

    // The id of this request now: a request whose earlier captures were all
    // given up is captured again under its repeat identity.
    const auto current_id = [&](const MemoryState& state) {
      // The result depends on the state as well as the request, so it is worked out anew in each
      // read and not kept between them.
      return identities.identity(work.request, memory_domain::dag::stage_work::stopped_captures(state, work));
    };
    const auto find = [&](const MemoryState& state, const std::string& id) -> std::optional<Found> {
      if (const StageWorkState* record = state.stage_work.find(id)) return project(*record);
      return std::nullopt;
    };
    if (auto known = memory_.state().read([&](const MemoryState& state) { return find(state, current_id(state)); }))
      return std::move(*known);

    // Checked again under the commit lock: a concurrent admission of the same
    // request may have captured it since.
    std::optional<Found> existing;
    auto committed = memory_.ledger()->commit_built(
        [&](const MemoryState& state,
            const std::vector<memory_domain::dag::node::NodeId>& heads) -> tl::expected<payload::Payload, DagError> {
          // A copy, because current_id reads work.request through its reference and needs it
          // intact.
          CapturedStageWork captured = work;
          captured.id = current_id(state);
          // The assignment is meant: a record found here is kept for the caller, and the error
          // returned next only calls off the commit.
          if ((existing = find(state, captured.id)))
            return tl::unexpected(DagError::invalid("stage work already captured"));
          captured.heads.clear();
          for (const auto& head : heads) captured.heads.emplace_back(head.text());
          // Carries the id out of the builder for the read that follows the commit.
          work.id = captured.id;
          return payload::Payload(payload::StageWorkCaptured{std::move(captured)});
        });
    // Must be tested before committed: when the record already existed, the commit failed on
    // purpose and the request is still admitted.
    if (existing) return std::move(*existing);
    if (!committed) return tl::unexpected(error(committed.error().message()));
    if (auto admitted = memory_.state().read([&](const MemoryState& state) { return find(state, work.id); }))
      return std::move(*admitted);
    return tl::unexpected(error("Missing stage work after admission"));
  } catch (const std::exception& failed) {
    return tl::unexpected(error(failed.what()));
  }
}

tl::expected<StageWorkState, LlmError> Journal::admit(const memory_llm::LlmRequest& request) const {
  return admit_as(request, [](const StageWorkState& record) { return record; });
}

// Commits one phase change against the revision in the given record and returns the record as it
// stands afterwards. A further change has to start from the returned record, as send does with
// running.
tl::expected<StageWorkState, LlmError> Journal::change(const StageWorkState& state, Phase phase,
                                                       std::optional<json::Value> result,
                                                       std::optional<std::string> error_text) const {
  try {
    const std::string& id = state.captured.id;
    auto read = memory_.ledger()->commit_and_read(
        payload::StageWorkChanged{id, state.revision, phase, std::move(result), std::move(error_text)},
        [&id](const MemoryState& folded) { return stage_record(folded, id); });
    if (!read) return tl::unexpected(error(read.error().message()));
    if (!*read) return tl::unexpected(error("Missing stage work after transition"));
    return std::move(**read);
  } catch (const std::exception& failed) {
    return tl::unexpected(error(failed.what()));
  }
}

// Gives up the interrupted records, so their requests can be captured again under a repeat
// identity. After one full success settled_ makes later calls return at once, so work interrupted
// later through this journal stays blocked.
tl::expected<void, LlmError> Journal::stop_interrupted() const {
  if (settled_.load()) return {};
  try {
    const std::vector<StageWorkState> interrupted = memory_.state().read([](const MemoryState& state) {
      std::vector<StageWorkState> found;
      for (const auto& [id, work] : state.stage_work)
        if (work.phase == Phase::Interrupted) found.push_back(work);
      return found;
    });
    for (const StageWorkState& work : interrupted)
      if (auto stopped = change(work, Phase::Stopped, std::nullopt, std::nullopt); !stopped)
        return tl::unexpected(std::move(stopped.error()));
  } catch (const std::exception& failed) {
    return tl::unexpected(error(failed.what()));
  }
  // Set only when all the changes went through; after a failure the next call tries again.
  settled_.store(true);
  return {};
}

// Takes the streaming path, so plain and streamed calls share the same records and the same rules.
memory_llm::LlmResult Journal::do_complete(const memory_llm::LlmRequest& request,
                                           const platform::async::CancellationToken& token,
                                           platform::async::Deadline deadline) const {
  DiscardObserver discard;
  return do_complete_streaming_checked(request, discard, token, deadline);
}

memory_llm::LlmResult Journal::do_complete_streaming_checked(const memory_llm::LlmRequest& request,
                                                             memory_llm::stream_observer::StreamObserver& observer,
                                                             const platform::async::CancellationToken& token,
                                                             platform::async::Deadline deadline) const {
  if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(std::move(checked.error()));
  // Refused before a permit is taken or anything is recorded.
  if (observer.captured_attempt()) return tl::unexpected(LlmError::rejected("Responder attempts cannot use the stage journal"));

  platform::async::Semaphore& semaphore = memory_.inner().stage_work_permit;
  platform::async::Permit permit;
  // Tried without waiting first, so a call that gets its permit at once is admitted only once,
  // further down.
  if (auto taken = semaphore.try_acquire()) {
    permit = std::move(*taken);
  } else if (taken.error() == platform::async::TryAcquireError::kClosed) {
    return tl::unexpected(error("semaphore closed"));
  } else {
    // Recorded before waiting, so a request that waits is already durable.
    if (auto admitted = admit_as(request, [](const StageWorkState& record) { return record.phase; }); !admitted)
      return tl::unexpected(std::move(admitted.error()));
    // If the wait is cancelled or runs out of time, the record stays Queued, and a later call for
    // the same request can find it and send it.
    auto waited = semaphore.acquire(token, deadline);
    if (!waited) return tl::unexpected(error("semaphore " + std::string(platform::async::describe(waited.error()))));
    permit = std::move(*waited);
  }

  // Asked again because the wait may have been long, and the steps below commit changes.
  if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(std::move(checked.error()));
  try {
    // Runs on each call, not only after a restart: a send whose final commit failed also leaves
    // its record Running.
    if (auto recovered = memory_.recover_stage_work(); !recovered)
      return tl::unexpected(error(recovered.error().message()));
  } catch (const std::exception& failed) {
    return tl::unexpected(error(failed.what()));
  }
  // Comes after recovery, so on a journal's first call the records just interrupted are given up
  // too and do not block their requests.
  if (auto settled = stop_interrupted(); !settled) return tl::unexpected(std::move(settled.error()));

  // The phase is read again under the permit, as another call may have completed the same work
  // during the wait.
  auto found = admit_as(request, answer_from);
  if (!found) return tl::unexpected(std::move(found.error()));

  memory_llm::LlmResponse response;
  switch (found->phase) {
    case Phase::Queued: {
      auto sent = send(request, *found->queued, observer, token, deadline);
      if (!sent) return sent;
      response = std::move(*sent);
      break;
    }
    case Phase::Completed: {
      if (!found->reused) return tl::unexpected(error(found->unreadable));
      response = std::move(*found->reused);
      json::Object reused;
      reused.insert_or_assign("work_id", std::move(found->id));
      memory_.emit("stage.work_reused", std::move(reused));
      break;
    }
    // Any phase but Queued and Completed ends here, Failed included, and the provider is not
    // called.
    default:
      return tl::unexpected(
          LlmError::rejected("Stage work is running or interrupted; it will not be repeated automatically"));
  }

  if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(std::move(checked.error()));
  // The observer gets the full text in one piece, after the result is stored, and a reused answer
  // is delivered in the same way as a new one.
  if (!response.text.empty())
    if (auto observed = observer.observe(std::string_view(response.text)); !observed)
      return tl::unexpected(std::move(observed.error()));
  return response;
}

memory_llm::LlmResult Journal::send(const memory_llm::LlmRequest& request, const StageWorkState& state,
                                    memory_llm::stream_observer::StreamObserver& observer,
                                    const platform::async::CancellationToken& token,
                                    platform::async::Deadline deadline) const {
  // Committed before the provider is called. A process that dies during the call leaves a Running
  // record, which recovery interrupts instead of sending the request a second time.
  auto running = change(state, Phase::Running, std::nullopt, std::nullopt);
  if (!running) return tl::unexpected(std::move(running.error()));

  Deferred deferred(observer);
  auto sent = provider_->complete_streaming_checked(request, deferred, token, deadline);
  if (!sent) {
    // A refusal is certain: nothing was done, so nothing blocks. Any other
    // failure may have reached the model, so the work is not sent again here.
    const bool refused =
        sent.error().kind() == LlmError::Kind::kAuth || sent.error().kind() == LlmError::Kind::kRejected;
    std::string stored(refused ? "Request was refused: " : "Request outcome is uncertain: ");
    // Only the record is shortened; the caller still gets the provider's full error through sent.
    stored += platform::text::first_chars(sent.error().message(), kStoredErrorChars);
    // A kAuth error ends as Failed with the refusal text, while an unavailable provider ends as
    // Interrupted. If this change cannot be committed, the journal's error takes the place of the
    // provider's.
    if (auto ended = change(*running, refused ? Phase::Failed : Phase::Interrupted, std::nullopt, std::move(stored));
        !ended)
      return tl::unexpected(std::move(ended.error()));
    return sent;
  }

  // Left "Running" when the response has no JSON form: the next recovery
  // interrupts it.
  auto result = json::try_write_value(*sent);
  if (!result) return tl::unexpected(error(result.error().message()));
  // The response is handed out only once it is stored. If this commit fails, the caller gets an
  // error although the provider answered, and the record stays Running until the next recovery.
  if (auto completed = change(*running, Phase::Completed, std::move(*result), std::nullopt); !completed)
    return tl::unexpected(std::move(completed.error()));
  return sent;
}

}  // namespace stage_work

}  // namespace memory_service::memory
