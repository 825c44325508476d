// The attempt stream observer: the guard, buffered output committed in
// pieces, the flush timer, tool facts and the credential gate.
#include "memory_service/memory/attempt_observer.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <ostrel_request_phases/admission.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

namespace attempt_observer {

namespace {

namespace payload = memory_domain::dag::payload;
using memory_domain::dag::ledger::Durability;
using platform::async::CancellationToken;
using platform::async::SteadyTime;

// How long buffered output may wait for more before it is committed.
constexpr std::chrono::milliseconds kCoalesce{250};

const LlmError& refused() {
  static const LlmError error = LlmError::rejected("Attempt no longer admits output");
  return error;
}

bool continuation(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  return b >= 0x80 && b <= 0xBF;
}

// Whether the scope's user message is held, in its conversation, with the
// captured fingerprint. The cached position and record spare a scan and a
// hash on every check while the message stays as it was. The scan runs from
// the newest message: a running attempt's user message is among the last.
bool input_present(const MemoryState& state, const brenvik_message::attempt_record::AttemptScope& scope,
                   InputCache* cache) {
  const auto matches = [&](std::size_t i) {
    const auto& message = state.messages[i];
    if (!message.canonical || message.canonical->message.id() != scope.user_message_id) return false;
    if (!message.conversation_id || *message.conversation_id != scope.conversation_id) return false;
    if (cache && cache->record && cache->position == i && *cache->record == *message.canonical)
      return cache->fingerprint == scope.input_fingerprint;
    auto fingerprint = memory_domain::dag::attempt::input_fingerprint(*message.canonical);
    if (!fingerprint) return false;
    if (cache) {
      cache->position = i;
      cache->record = *message.canonical;
      cache->fingerprint = *fingerprint;
    }
    return *fingerprint == scope.input_fingerprint;
  };
  if (cache && cache->record && cache->position < state.messages.size() && matches(cache->position)) return true;
  for (std::size_t i = state.messages.size(); i > 0; --i)
    if (matches(i - 1)) return true;
  return false;
}

// Whether `scope` belongs to `memory`. The id is read once per cache and
// memory: it never changes.
bool same_memory(const Memory& memory, const brenvik_message::attempt_record::AttemptScope& scope,
                 InputCache* cache) {
  const void* of = &memory.inner();
  if (cache && cache->memory_of == of) return scope.memory_id == cache->memory_id;
  std::string id = memory.id();
  const bool same = scope.memory_id == id;
  if (cache) {
    cache->memory_of = of;
    cache->memory_id = std::move(id);
  }
  return same;
}

}  // namespace

Checked guard_phase(const Memory& memory, const AttemptView& view, Phase expected, InputCache* cache) {
  const auto& scope = view.state.captured.scope;
  if (!same_memory(memory, scope, cache)) return tl::unexpected(refused());
  const bool admits = memory.state().read([&](const MemoryState& s) {
    if (cache && cache->passed_at == s.dag_folded && cache->passed_phase == expected &&
        cache->passed_node == view.node.text())
      return true;
    const auto* folded = s.attempts.find(view.id());
    if (!folded || folded->captured.attempt.phase != expected) return false;
    // A view read back at the node the attempt is still at is the saved
    // state: every change of the attempt moves its node.
    const bool read_back = cache && !cache->read_back_node.empty() && cache->read_back_node == view.node.text();
    if (read_back ? folded->revision != view.state.revision : !(*folded == view.state)) return false;
    const auto* node = s.node_of.find(view.id());
    if (!node || !(*node == view.node)) return false;
    if (!input_present(s, scope, cache)) return false;
    if (cache) {
      cache->passed_at = s.dag_folded;
      cache->passed_node = view.node.text();
      cache->passed_phase = expected;
    }
    return true;
  });
  if (!admits) return tl::unexpected(refused());
  return {};
}

Checked guard(const Memory& memory, const AttemptView& view, InputCache* cache) {
  return guard_phase(memory, view, Phase::Running, cache);
}

// What the view lock guards.
struct Locked {
  AttemptView view;
  std::string buffer;                // output not committed yet
  std::optional<SteadyTime> oldest;  // when the buffer's first byte arrived
  std::optional<SteadyTime> last_commit;  // when output was last committed
  InputCache input;
  std::optional<LlmError> failure;  // a timed commit's failure, for the next caller
};

struct AttemptObserver::Shared {
  Shared(Memory memory, AttemptView view, Memory::OutputListener listener, const platform::async::Clock& clock)
      : captured(view.state.captured),
        memory(std::move(memory)),
        listener(std::move(listener)),
        clock(clock),
        view(read_back(std::move(view))) {}
  ~Shared() { timer_stop.cancel(); }

  // The lock's content for a view just read from the memory.
  static Locked read_back(AttemptView view) {
    Locked locked{std::move(view), {}, {}, {}, {}, {}};
    locked.input.read_back_node = locked.view.node.text();
    return locked;
  }

  // Constant.
  const brenvik_message::attempt_record::CapturedAttempt captured;
  const Memory memory;
  const Memory::OutputListener listener;
  const platform::async::Clock& clock;

  platform::async::Mutex<Locked> view;

  // The flush timer. Lock order: the view lock, then timer_mutex.
  std::mutex timer_mutex;
  std::optional<SteadyTime> due;  // guarded by timer_mutex
  bool timer_started = false;     // guarded by timer_mutex
  const std::shared_ptr<platform::async::Notify> wake = std::make_shared<platform::async::Notify>();
  const CancellationToken timer_stop;
};

namespace {

using Shared = AttemptObserver::Shared;

constexpr std::string_view kAnswerTooLong = "The answer was longer than 1 MiB; the part before that is kept.";

platform::async::Mutex<Locked>::Guard lock_view(Shared& shared) {
  // One token for every lock: copying a fresh one costs two reference counts
  // per call, twice per streamed chunk.
  static const CancellationToken never = CancellationToken::none();
  return std::move(*shared.view.lock(never));
}

void set_due(Shared& shared, const Locked& locked) {
  const std::lock_guard lock(shared.timer_mutex);
  shared.due = locked.oldest ? std::optional<SteadyTime>(*locked.oldest + kCoalesce) : std::nullopt;
}

void drop_buffer(Shared& shared, Locked& locked) {
  locked.buffer.clear();
  locked.oldest.reset();
  set_due(shared, locked);
}

void forward(const Shared& shared, const AttemptView& view, std::optional<std::string> piece) {
  if (!shared.listener) return;
  const auto& scope = view.state.captured.scope;
  shared.listener(
      AttemptOutputNotice{scope.memory_id, scope.conversation_id, view.id(), view.state.revision, view.node.text(),
                          std::move(piece)});
}

// Commits a change made on the view and brings the view up to date.
Result<void> update(Shared& shared, Locked& locked, payload::Payload change, Durability durability) {
  if (auto written = shared.memory.update_attempt(locked.view, std::move(change), durability); !written)
    return written;
  locked.input.read_back_node = locked.view.node.text();
  return {};
}

// Commits one piece (or, with none, a restart), then checks the new view and
// tells the listener.
Checked persist_output(Shared& shared, Locked& locked, std::optional<std::string> piece) {
  const AttemptView& was = locked.view;
  // The ledger keeps at most so much of an answer: the piece that would go
  // past it is not offered, and the user is told why the answer stops there.
  constexpr std::size_t kLimit = memory_domain::dag::attempt::kPartialLimit;
  const std::size_t kept = std::min(was.state.partial.size(), kLimit);
  if (piece && piece->size() > kLimit - kept) return tl::unexpected(LlmError::other(std::string(kAnswerTooLong)));
  payload::Payload change =
      piece ? payload::Payload(payload::AttemptProgress{was.id(), was.state.revision, was.state.partial.size(), *piece})
            : payload::Payload(payload::AttemptRestarted{was.id(), was.state.revision, was.state.partial.size()});
  if (!update(shared, locked, std::move(change), Durability::kSynced))
    return tl::unexpected(LlmError::other("Could not save attempt output"));
  locked.last_commit = shared.clock.now();
  if (auto admits = guard(shared.memory, locked.view, &locked.input); !admits) return admits;
  forward(shared, locked.view, std::move(piece));
  return {};
}

// Commits the buffer in pieces: all of it, or only full pieces (what is left
// then starts a new wait).
Checked commit_buffer(Shared& shared, Locked& locked, bool all) {
  while (!locked.buffer.empty() && (all || locked.buffer.size() >= kPieceBytes)) {
    std::size_t cut = std::min(kPieceBytes, locked.buffer.size());
    if (cut < locked.buffer.size())
      while (cut > 0 && continuation(locked.buffer[cut])) --cut;
    if (cut == 0) {
      drop_buffer(shared, locked);
      return tl::unexpected(LlmError::invalid_output("Invalid output boundary"));
    }
    std::string piece = locked.buffer.substr(0, cut);
    locked.buffer.erase(0, cut);
    if (auto persisted = persist_output(shared, locked, std::move(piece)); !persisted) {
      drop_buffer(shared, locked);
      return persisted;
    }
  }
  if (locked.buffer.empty()) locked.oldest.reset();
  else locked.oldest = shared.clock.now();
  set_due(shared, locked);
  return {};
}

// The guard, then the whole buffer; a refusal drops what was buffered (it
// was never shown).
Checked guarded_flush(Shared& shared, Locked& locked) {
  if (locked.failure) return tl::unexpected(*locked.failure);
  if (auto admits = guard(shared.memory, locked.view, &locked.input); !admits) {
    drop_buffer(shared, locked);
    return admits;
  }
  return commit_buffer(shared, locked, true);
}

// Commits the buffer once its oldest byte has waited long enough.
void flush_when_due(Shared& shared) {
  auto locked = lock_view(shared);
  if (locked->buffer.empty() || !locked->oldest || locked->failure) return;
  if (shared.clock.now() < *locked->oldest + kCoalesce) return;
  if (auto flushed = guarded_flush(shared, *locked); !flushed) locked->failure = flushed.error();
}

// The timer task: sleeps until the buffer is due (on the runtime's clock),
// then commits it. It holds the observer only while it works, and ends with
// the observer's last copy.
void start_timer(const std::shared_ptr<Shared>& shared) {
  {
    const std::lock_guard lock(shared->timer_mutex);
    if (shared->timer_started) return;
    shared->timer_started = true;
  }
  const auto& runtime = shared->memory.inner().runtime;
  if (!runtime) return;
  std::weak_ptr<Shared> weak = shared;
  platform::async::RuntimeHandle spawner = *runtime;
  (void)spawner.spawn("memory.attempt_output", [weak, wake = shared->wake, stop = shared->timer_stop,
                                                  clock = &shared->clock](const CancellationToken& task) {
    const CancellationToken token = platform::async::child_of_both(task, stop);
    while (!token.is_cancelled()) {
      std::optional<SteadyTime> due;
      {
        auto held = weak.lock();
        if (!held) return;
        const std::lock_guard lock(held->timer_mutex);
        due = held->due;
      }
      if (!due) {
        (void)wake->notified(token);
        continue;
      }
      if (clock->now() < *due) {
        (void)wake->notified(token, platform::async::Deadline::at(*clock, *due));
        continue;
      }
      auto held = weak.lock();
      if (!held) return;
      flush_when_due(*held);
    }
  });
}

class AttemptGate final : public ostrel_request_phases::admission::Admission {
 public:
  explicit AttemptGate(AttemptObserver observer) : observer_(std::move(observer)) {}
  ostrel_request_phases::admission::Outcome admit(ostrel_request_phases::admission::CredentialAuthority authority,
                                                  const CancellationToken&) override {
    return observer_.admit(authority.source, authority.identity);
  }

 private:
  AttemptObserver observer_;
};

Result<void> persist_fact_locked(Shared& shared, Locked& locked, payload::Payload change, Phase expected,
                                 Durability durability) {
  if (auto flushed = commit_buffer(shared, locked, true); !flushed) return error::fail(ServiceError::llm(flushed.error()));
  if (auto written = update(shared, locked, std::move(change), durability); !written) return written;
  if (auto admits = guard_phase(shared.memory, locked.view, expected, &locked.input); !admits)
    return error::fail(ServiceError::bad_request(admits.error().message()));
  return {};
}

}  // namespace

std::optional<brenvik_message::attempt_record::CapturedAttempt> AttemptObserver::captured_attempt() const {
  return shared_->captured;
}

std::shared_ptr<ostrel_request_phases::admission::Admission> AttemptObserver::request_admission() const {
  return std::make_shared<AttemptGate>(*this);
}

Checked AttemptObserver::checkpoint() {
  auto locked = lock_view(*shared_);
  Locked& l = *locked;
  if (l.failure) return tl::unexpected(*l.failure);
  if (auto admits = guard(shared_->memory, l.view, &l.input); !admits) {
    drop_buffer(*shared_, l);
    return admits;
  }
  // Providers check in before every streamed chunk, so a checkpoint commits
  // only output that has waited its time; the rest waits for its piece, the
  // timer, a tool fact or the end of the reply.
  if (l.oldest && shared_->clock.now() - *l.oldest >= kCoalesce) return commit_buffer(*shared_, l, true);
  return {};
}

Checked AttemptObserver::observe(std::optional<std::string_view> delta) {
  auto locked = lock_view(*shared_);
  Locked& l = *locked;
  if (l.failure) return tl::unexpected(*l.failure);
  if (auto admits = guard(shared_->memory, l.view, &l.input); !admits) {
    drop_buffer(*shared_, l);
    return admits;
  }
  if (!delta) {
    if (auto flushed = commit_buffer(*shared_, l, true); !flushed) return flushed;
    return persist_output(*shared_, l, std::nullopt);
  }
  if (delta->empty()) return {};

  const SteadyTime now = shared_->clock.now();
  const bool first = l.buffer.empty();
  if (first) l.oldest = now;
  l.buffer.append(*delta);
  // Text after a quiet spell (the answer's first words above all) is what the
  // user waits for: it goes at once. Only text close behind a commit waits,
  // which still bounds the nodes to about one per 250 ms.
  if (first && (!l.last_commit || now - *l.last_commit >= kCoalesce)) return commit_buffer(*shared_, l, true);
  if (l.buffer.size() >= kPieceBytes)
    if (auto flushed = commit_buffer(*shared_, l, false); !flushed) return flushed;
  if (!l.buffer.empty() && l.oldest && now - *l.oldest >= kCoalesce)
    if (auto flushed = commit_buffer(*shared_, l, true); !flushed) return flushed;
  if (l.buffer.empty()) return {};
  if (first) {
    set_due(*shared_, l);
    start_timer(shared_);
    shared_->wake->notify_one();
  }
  return {};
}

Checked AttemptObserver::flush() {
  auto locked = lock_view(*shared_);
  return guarded_flush(*shared_, *locked);
}

Result<void> AttemptObserver::record_tool(memory_domain::dag::tool_record::ToolRecord record, Durability durability) {
  auto locked = lock_view(*shared_);
  if (auto admits = guard(shared_->memory, locked->view, &locked->input); !admits) {
    drop_buffer(*shared_, *locked);
    return error::fail(ServiceError::bad_request(admits.error().message()));
  }
  payload::AttemptToolUpdated change{locked->view.id(), locked->view.state.revision, std::move(record)};
  return persist_fact_locked(*shared_, *locked, std::move(change), Phase::Running, durability);
}

Result<void> AttemptObserver::persist_fact(memory_domain::dag::payload::Payload change, Phase expected,
                                           Durability durability) {
  auto locked = lock_view(*shared_);
  return persist_fact_locked(*shared_, *locked, std::move(change), expected, durability);
}

Result<void> AttemptObserver::persist_approval(brenvik_protocol::approval::ToolApproval approval, Phase from,
                                               Phase to, Durability durability) {
  auto locked = lock_view(*shared_);
  if (auto admits = guard_phase(shared_->memory, locked->view, from, &locked->input); !admits)
    return error::fail(ServiceError::bad_request(admits.error().message()));
  payload::AttemptApprovalUpdated change{locked->view.id(), locked->view.state.revision, std::move(approval)};
  return persist_fact_locked(*shared_, *locked, std::move(change), to, durability);
}

AttemptView AttemptObserver::view() const {
  auto locked = lock_view(*shared_);
  return locked->view;
}

const std::string& AttemptObserver::attempt_id() const { return shared_->captured.attempt.id; }

tl::expected<void, std::string> AttemptObserver::admit(std::string_view source, std::string_view identity) const {
  auto locked = lock_view(*shared_);
  if (auto admits = guard(shared_->memory, locked->view, &locked->input); !admits)
    return tl::unexpected(admits.error().message());
  const auto& authority = shared_->captured.scope.authority;
  if (!authority.credential_source || *authority.credential_source != source || !authority.credential_identity ||
      *authority.credential_identity != identity)
    return tl::unexpected(std::string("Actual issuing credential does not match captured execution"));
  return {};
}

}  // namespace attempt_observer

Result<attempt_observer::AttemptObserver> Memory::observe_attempt(std::string_view attempt_id,
                                                                  OutputListener listener) const {
  auto view = attempt(attempt_id);
  if (!view) return error::fail(std::move(view.error()));
  if (auto admits = attempt_observer::guard(*this, *view); !admits)
    return error::fail(ServiceError::bad_request(admits.error().message()));
  const platform::async::Clock& clock =
      inner_->runtime ? inner_->runtime->clock() : platform::async::Clock::real();
  return attempt_observer::AttemptObserver(
      std::make_shared<attempt_observer::AttemptObserver::Shared>(*this, std::move(*view), std::move(listener), clock));
}

}  // namespace memory_service::memory
