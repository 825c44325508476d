#pragma once
// Subagent runs: one delegated task of a running answer attempt, answered by
// a fresh model conversation with its own bounded tool loop on the memory's
// provider (`Memory::run_subagent`). `Renamed` gives the run's tool calls ids
// with a run-specific prefix, so they never collide with the attempt's own
// or another run's: the prefix is taken off every id sent to the model and
// put on every tool-call id it answers with. Any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>

namespace memory_service::memory::subagent {

class Renamed final : public memory_llm::LlmProvider {
 public:
  // "s" + the run number in decimal + "_"; `inner` is borrowed for the run.
  Renamed(std::uint64_t run, const memory_llm::LlmProvider& inner)
      : prefix_("s" + std::to_string(run) + "_"), inner_(inner) {}

  const std::string& prefix() const { return prefix_; }
  // The request as the model sees it: tool-call ids and call ids lose the
  // prefix where they begin with it.
  memory_llm::LlmRequest outgoing(const memory_llm::LlmRequest& request) const;

  platform::json::Value status() const override { return inner_.status(); }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest& request,
                                    const platform::async::CancellationToken& token,
                                    platform::async::Deadline deadline) const override;
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest& request,
                                                      memory_llm::stream_observer::StreamObserver& observer,
                                                      const platform::async::CancellationToken& token,
                                                      platform::async::Deadline deadline) const override;

 private:
  memory_llm::LlmResult incoming(memory_llm::LlmResult result) const;

  const std::string prefix_;
  const memory_llm::LlmProvider& inner_;
};

}  // namespace memory_service::memory::subagent
