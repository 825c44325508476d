#pragma once
// The bounded tool loop: sends a request, runs the tools the model calls,
// gives their results back and repeats until the model answers without a
// tool call, the toolbox stops offering tools, or a budget runs out (64 model
// rounds, 128 tool calls in a run).
//
// With an observer (the checked path) the model is called streamed and the
// observer's `checkpoint` is asked before every round, before and after every
// tool call and before the result; without one (the plain path) the model is
// called with `complete` and nothing is asked. Calls block on the caller's
// thread; the token and deadline go to every model and tool call. Tool calls
// run one at a time in the model's order.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>

#include "memory_retrieval/navigation.hpp"

namespace memory_retrieval::tool_loop {

inline constexpr std::uint64_t kMaxModelRounds = 64;
inline constexpr std::uint64_t kMaxToolCalls = 128;
inline constexpr std::string_view kTarget = "memory_retrieval::tool_loop";

struct ToolLoopResult {
  // The last response, with the run's usage (the toolbox's included), the sum
  // of all latencies and no tool calls.
  memory_llm::LlmResponse response;
  std::vector<navigation::NavStep> trail;
  std::uint64_t rounds = 0;
  std::uint64_t loaded_chars = 0;
  navigation::StopReason stop_reason = navigation::StopReason::kAnswered;
  // False when the model still called tools after the toolbox offered none.
  bool finished = false;
};

using LoopResult = tl::expected<ToolLoopResult, memory_llm::LlmError>;

// Called with each executed step whose note is not "skipped".
using OnStep = std::function<void(const navigation::NavStep&)>;

LoopResult run_tool_loop_checked(const memory_llm::LlmProvider& provider, navigation::Toolbox& toolbox,
                                 memory_llm::LlmRequest request, const OnStep& on_step,
                                 memory_llm::stream_observer::StreamObserver* observer,
                                 const platform::async::CancellationToken& token =
                                     platform::async::CancellationToken::none(),
                                 platform::async::Deadline deadline = {});

// With a sink: the checked path through a `SinkObserver`; without: plain.
LoopResult run_tool_loop_streaming(const memory_llm::LlmProvider& provider, navigation::Toolbox& toolbox,
                                   memory_llm::LlmRequest request, const OnStep& on_step,
                                   const memory_llm::TextSink* sink,
                                   const platform::async::CancellationToken& token =
                                       platform::async::CancellationToken::none(),
                                   platform::async::Deadline deadline = {});

// The plain path.
LoopResult run_tool_loop(const memory_llm::LlmProvider& provider, navigation::Toolbox& toolbox,
                         memory_llm::LlmRequest request, const OnStep& on_step,
                         const platform::async::CancellationToken& token = platform::async::CancellationToken::none(),
                         platform::async::Deadline deadline = {});

// Over the composition of the memory's toolbox and the outside one; a refused
// outside catalog is the result, and no model is called.
LoopResult run_tool_loop_with_external_checked(const memory_llm::LlmProvider& provider,
                                               navigation::Toolbox& memory_tools, navigation::Toolbox& external,
                                               memory_llm::LlmRequest request, const OnStep& on_step,
                                               memory_llm::stream_observer::StreamObserver* observer,
                                               const platform::async::CancellationToken& token =
                                                   platform::async::CancellationToken::none(),
                                               platform::async::Deadline deadline = {});

// "(no answer: the model kept calling tools after navigation stopped: " + the
// JSON list of the called tools' names + ")".
std::string fallback(const memory_llm::LlmResponse& response);

}  // namespace memory_retrieval::tool_loop
