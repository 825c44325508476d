#pragma once
// The stage-work journal: the provider a memory's processing stages call when
// the memory has a provider binding. Every request is recorded in the ledger
// as captured stage work before it is sent; identical completed work is
// answered from the record ("stage.work_reused") without a model call; a
// request whose outcome is uncertain ends "Interrupted" and is not sent again
// by the journal that lost it. The next journal of the memory (the next
// consolidation pass, replay lane or summary run) gives such work up as
// "Stopped" and sends the request once more under a repeat identity.
//
// Stage requests of one memory go out one at a time under the memory's
// stage-work permit; a request that has to wait is recorded "Queued" first.
// Ledger work runs on the caller's thread. Any thread.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <brenvik_message/attempt_record.hpp>
#include <memory_domain/config.hpp>
#include <memory_domain/dag/stage_work.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>

#include "memory_service/memory.hpp"

namespace memory_service::memory::stage_work {

using memory_domain::dag::stage_work::StageWorkState;

inline constexpr std::string_view kRetentionPrefix = "Stage work could not be retained: ";

// `Unavailable` with kRetentionPrefix followed by `text`.
memory_llm::LlmError error(std::string_view text);

// The inner provider itself without a binding, else a journal over it.
memory_llm::LlmProviderHandle journal(const Memory& memory, memory_llm::LlmProviderHandle provider,
                                      const memory_domain::config::MemoryConfig& config, const std::string& memory_id,
                                      const std::optional<brenvik_message::attempt_record::Binding>& binding);

// Handed to the inner provider in place of the caller's observer: streamed
// text is held back (the caller gets the whole text once it is recorded),
// but every delta still asks the caller's checkpoint.
class Deferred final : public memory_llm::stream_observer::StreamObserver {
 public:
  explicit Deferred(memory_llm::stream_observer::StreamObserver& wrapped) : wrapped_(wrapped) {}
  std::shared_ptr<ostrel_request_phases::admission::Admission> request_admission() const override {
    return wrapped_.request_admission();
  }
  memory_llm::stream_observer::Checked checkpoint() override { return wrapped_.checkpoint(); }
  memory_llm::stream_observer::Checked observe(std::optional<std::string_view>) override {
    return wrapped_.checkpoint();
  }

 private:
  memory_llm::stream_observer::StreamObserver& wrapped_;
};

class Journal final : public memory_llm::LlmProvider {
 public:
  Journal(Memory memory, memory_llm::LlmProviderHandle provider, memory_domain::config::MemoryConfig config,
          brenvik_message::attempt_record::Binding binding)
      : memory_(std::move(memory)),
        provider_(std::move(provider)),
        config_(std::move(config)),
        binding_(std::move(binding)) {}

  // The record of the request's work: the one already in the state (nothing
  // committed), else a new capture ("Queued") with the ledger's heads.
  tl::expected<StageWorkState, memory_llm::LlmError> admit(const memory_llm::LlmRequest& request) const;
  // Commits one phase change of `state`'s work and reads the record back.
  tl::expected<StageWorkState, memory_llm::LlmError> change(const StageWorkState& state,
                                                            brenvik_message::attempt_record::Phase phase,
                                                            std::optional<platform::json::Value> result,
                                                            std::optional<std::string> error) const;

  platform::json::Value status() const override { return provider_->status(); }
  std::vector<memory_llm::ModelInfo> models() const override { return provider_->models(); }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest& request,
                                    const platform::async::CancellationToken& token,
                                    platform::async::Deadline deadline) const override;
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest& request,
                                                      memory_llm::stream_observer::StreamObserver& observer,
                                                      const platform::async::CancellationToken& token,
                                                      platform::async::Deadline deadline) const override;

 private:
  // `admit`, with `project(record)` taken under the lock the record was found
  // under in place of a copy of the whole record.
  template <class Project>
  auto admit_as(const memory_llm::LlmRequest& request, Project project) const
      -> tl::expected<std::invoke_result_t<Project&, const StageWorkState&>, memory_llm::LlmError>;
  // The identities of this journal's requests, made on first use.
  const memory_domain::dag::stage_work::IdentityPrefix& identities() const;
  // Gives up every "Interrupted" work as "Stopped"; once per journal.
  tl::expected<void, memory_llm::LlmError> stop_interrupted() const;
  memory_llm::LlmResult send(const memory_llm::LlmRequest& request, const StageWorkState& state,
                             memory_llm::stream_observer::StreamObserver& observer,
                             const platform::async::CancellationToken& token, platform::async::Deadline deadline) const;

  const Memory memory_;
  const memory_llm::LlmProviderHandle provider_;
  const memory_domain::config::MemoryConfig config_;
  const brenvik_message::attempt_record::Binding binding_;
  // Whether this journal already gave up the memory's interrupted work.
  mutable std::atomic<bool> settled_{false};
  // Set once under `identities_mutex_`, then never changed: the memory's id,
  // binding and configuration are fixed for the journal's life.
  mutable std::mutex identities_mutex_;
  mutable std::optional<memory_domain::dag::stage_work::IdentityPrefix> identities_;
};

}  // namespace memory_service::memory::stage_work
