#pragma once
// The `subagent` tool: one self-contained task handed to a silent run of the
// memory's bounded tool loop with the attempt's other tools (not the
// conversation, the memory or `subagent` itself). The run is
// `Memory::run_subagent` over a child `MemoryTools`, whose calls are recorded
// in the same attempt with "parent_call" set; `MemoryTools::delegate` runs one
// call (subagent.cpp).
//
// Limits: task and instructions at most 16,384 bytes each after trimming; one
// run 900 s, then at most 30 s more to stop; the result for the model at most
// 6,144 bytes of the reply; a failure text at most 600 bytes.

#include <chrono>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>
#include <memory_service/memory/attempt_observer.hpp>

namespace ostrel_vovi_memory_tools::subagent {

inline constexpr std::size_t kMaxArgumentBytes = 16'384;
inline constexpr std::size_t kReplyBytes = 6'144;
inline constexpr std::chrono::seconds kRunLimit{900};
inline constexpr std::chrono::seconds kStopGrace{30};

// The fixed system prompt (321 bytes).
extern const std::string_view kSystemPrompt;

struct Arguments {
  std::string task;
  std::optional<std::string> instructions;
};

// The tool's spec, offered last.
memory_llm::ToolSpec spec();

// The trimmed task and instructions, or the text the model reads instead:
// "The subagent needs a non-empty task." or "The subagent's task is too long.
// Shorten it and try again.".
tl::expected<Arguments, std::string> arguments(const platform::json::Value& arguments);

// The fixed prompt, with the instructions after it when there are any.
std::string system_prompt(const std::optional<std::string>& instructions);

// Keeps the run silent: every streamed event is dropped and, like every
// checkpoint, answered by the parent attempt's checkpoint. Requests are
// admitted as the parent's and belong to its captured attempt.
class Quiet final : public memory_llm::stream_observer::StreamObserver {
 public:
  explicit Quiet(memory_service::memory::attempt_observer::AttemptObserver parent) : parent_(std::move(parent)) {}

  std::optional<brenvik_message::attempt_record::CapturedAttempt> captured_attempt() const override {
    return parent_.captured_attempt();
  }
  std::shared_ptr<ostrel_request_phases::admission::Admission> request_admission() const override {
    return parent_.request_admission();
  }
  memory_llm::stream_observer::Checked checkpoint() override { return parent_.checkpoint(); }
  memory_llm::stream_observer::Checked observe(std::optional<std::string_view>) override {
    return parent_.checkpoint();
  }

 private:
  memory_service::memory::attempt_observer::AttemptObserver parent_;
};

}  // namespace ostrel_vovi_memory_tools::subagent
