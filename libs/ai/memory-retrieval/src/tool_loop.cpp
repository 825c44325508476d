/*
 * Runs a conversation between a model and a toolbox. Each round sends the full history, executes
 * the calls in the reply, appends their results and asks again. It ends with a result when a reply
 * has no calls, or when it came from a round that offered no tools. A spent round or call budget,
 * a provider or tool error, or a failed observer check returns an error instead, and the history
 * is dropped. The other entry points only prepare an observer or a joint toolbox and then hand
 * over to run_tool_loop_checked.
 */
#include "memory_retrieval/tool_loop.hpp"

#include <limits>

#include <platform/log/span.hpp>

#include "memory_retrieval/composed_tools.hpp"
#include "memory_retrieval/pyfmt.hpp"

namespace memory_retrieval::tool_loop {

namespace log = platform::log;
using memory_llm::ChatMessage;
using memory_llm::LlmError;
using memory_llm::LlmRequest;
using memory_llm::LlmResponse;
using memory_llm::Role;

namespace {

// Clamps before the cast, so a count above the int64 maximum is logged as that maximum and not as
// a negative number.
std::int64_t as_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// Tests against max - a because a + b could already have wrapped: with a = max - 1 and b = 2, 2 >
// 1 holds and the result is max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A span of the loop's target at debug level, or a disabled one when nothing
// records it.
log::Span debug_span(std::string_view name, std::initializer_list<std::string_view> declared, log::Fields values) {
  if (!log::enabled(log::Level::kDebug, kTarget)) return log::Span();
  return log::Span::open(log::Level::kDebug, kTarget, name, declared, values);
}

}  // namespace

// Keeps repeated names and their order, so two calls of search read as ["search", "search"].
std::string fallback(const LlmResponse& response) {
  platform::json::Array names;
  names.reserve(response.tool_calls.size());
  for (const memory_llm::ToolCall& call : response.tool_calls) names.emplace_back(call.name);
  return "(no answer: the model kept calling tools after navigation stopped: " + pyfmt::json_dumps(names) + ")";
}

LoopResult run_tool_loop_checked(const memory_llm::LlmProvider& provider, navigation::Toolbox& toolbox,
                                 LlmRequest request, const OnStep& on_step,
                                 memory_llm::stream_observer::StreamObserver* observer,
                                 const platform::async::CancellationToken& token, platform::async::Deadline deadline) {
  const log::Span run_span = debug_span("tool_loop", {"memory.stage", "rounds", "tool_calls"},
                                        {{"memory.stage", request.stage}});
  const log::Span::Entered entered = run_span.enter();

  // The history grows here across rounds, while request stays behind as a template that is copied
  // each round. Tools set by the caller are discarded, since the toolbox alone decides what is
  // offered.
  std::vector<ChatMessage> messages = std::move(request.messages);
  request.messages.clear();
  request.tools.clear();
  memory_llm::Usage usage;
  std::uint64_t latency = 0;
  std::uint64_t rounds = 0;
  std::uint64_t tool_calls = 0;

  for (;;) {
    // Checked before the increment, so exactly kMaxModelRounds model calls can be made and the
    // next pass is refused.
    if (rounds >= kMaxModelRounds) return tl::unexpected(LlmError::rejected("Model round budget exhausted"));
    if (observer)
      if (auto c = observer->checkpoint(); !c) return tl::unexpected(std::move(c.error()));
    ++rounds;
    // Asked anew each round, because a toolbox may withdraw its tools once it has stopped.
    std::vector<memory_llm::ToolSpec> offered = toolbox.tools();
    // Must be read before offered is moved into the round below.
    const bool none_offered = offered.empty();
    LlmRequest round = request;
    round.messages = messages;
    round.tools = std::move(offered);

    // The observer gets a std::nullopt from here only between rounds, before the second and later
    // streams start, and never ahead of the first.
    memory_llm::LlmResult called = [&]() -> memory_llm::LlmResult {
      if (!observer) return provider.complete(round, token, deadline);
      if (rounds >= 2)
        if (auto o = observer->observe(std::nullopt); !o) return tl::unexpected(std::move(o.error()));
      return provider.complete_streaming_checked(round, *observer, token, deadline);
    }();
    if (!called) return tl::unexpected(std::move(called.error()));
    LlmResponse response = std::move(*called);
    usage += response.usage;
    latency = add_saturating(latency, response.latency_ms);

    // Calls in a reply to a round without tools are not executed; they only lead to the fallback
    // text and finished = false.
    const bool finish = response.tool_calls.empty() || none_offered;
    if (!finish) {
      // The batch is refused as a whole before any of it runs: with 2 calls left, a reply with 3
      // executes none.
      const std::uint64_t remaining = tool_calls >= kMaxToolCalls ? 0 : kMaxToolCalls - tool_calls;
      if (response.tool_calls.size() > remaining)
        return tl::unexpected(LlmError::rejected("Tool call budget exhausted"));

      // The assistant turn goes into the history before its results, so that each result's call_id
      // refers to a call already stated there.
      ChatMessage turn;
      turn.role = Role::Assistant;
      turn.content = response.text;
      turn.tool_calls = response.tool_calls;
      messages.push_back(std::move(turn));
      for (const memory_llm::ToolCall& call : response.tool_calls) {
        if (observer)
          if (auto c = observer->checkpoint(); !c) return tl::unexpected(std::move(c.error()));
        tool_calls = add_saturating(tool_calls, 1);
        log::Span call_span;
        // The name strings are built only when the run is being recorded; otherwise call_span
        // stays a default span.
        if (!run_span.is_disabled())
          call_span = log::Span::open(log::Level::kDebug, kTarget, "tool.call",
                                      {"otel.name", "tool.name", "tool.round", "tool.note", "tool.result_chars"},
                                      {{"otel.name", "tool " + call.name},
                                       {"tool.name", call.name},
                                       {"tool.round", as_i64(rounds)}});
        // The toolbox sees the history as it stands now, including the results of earlier calls
        // from the same reply.
        navigation::ExecResult executed = call_span.in_scope(
            [&] { return toolbox.execute_in_context(call, messages, token, deadline); });
        if (!executed) return tl::unexpected(std::move(executed.error()));
        if (observer)
          if (auto c = observer->checkpoint(); !c) return tl::unexpected(std::move(c.error()));
        call_span.record("tool.note", executed->step.note);
        // Must come before the text is moved into the message below.
        call_span.record("tool.result_chars", as_i64(executed->text.size()));
        ChatMessage result;
        result.role = Role::Tool;
        result.content = std::move(executed->text);
        result.call_id = call.id;
        messages.push_back(std::move(result));
        // A step noted "skipped" still answers its call in the history, but the callback is not
        // told of it.
        if (executed->step.note != "skipped" && on_step) on_step(executed->step);
      }
      continue;
    }

    // Text that came along with unexecuted calls is kept; the fallback fills in only when there is
    // none.
    if (!response.tool_calls.empty() && response.text.empty()) response.text = fallback(response);
    if (observer)
      if (auto c = observer->checkpoint(); !c) return tl::unexpected(std::move(c.error()));
    run_span.record("rounds", as_i64(rounds));
    run_span.record("tool_calls", as_i64(tool_calls));

    ToolLoopResult out;
    // Must be read before the calls are cleared, or the answer would always count as finished.
    out.finished = response.tool_calls.empty();
    response.tool_calls.clear();
    // The sum over all rounds plus what the tools themselves used replaces the last round's own
    // figures.
    response.usage = usage + toolbox.tool_usage();
    response.latency_ms = latency;
    out.response = std::move(response);
    out.trail = toolbox.trail();
    out.rounds = rounds;
    out.loaded_chars = toolbox.loaded_chars();
    out.stop_reason = toolbox.stop_reason().value_or(navigation::StopReason::kAnswered);
    return out;
  }
}

LoopResult run_tool_loop_streaming(const memory_llm::LlmProvider& provider, navigation::Toolbox& toolbox,
                                   LlmRequest request, const OnStep& on_step, const memory_llm::TextSink* sink,
                                   const platform::async::CancellationToken& token, platform::async::Deadline deadline) {
  // Without a sink the observer is null, which makes the loop use the plain complete call and skip
  // the checkpoints.
  if (!sink) return run_tool_loop_checked(provider, toolbox, std::move(request), on_step, nullptr, token, deadline);
  memory_llm::stream_observer::SinkObserver observer(*sink);
  return run_tool_loop_checked(provider, toolbox, std::move(request), on_step, &observer, token, deadline);
}

LoopResult run_tool_loop(const memory_llm::LlmProvider& provider, navigation::Toolbox& toolbox, LlmRequest request,
                         const OnStep& on_step, const platform::async::CancellationToken& token,
                         platform::async::Deadline deadline) {
  return run_tool_loop_streaming(provider, toolbox, std::move(request), on_step, nullptr, token, deadline);
}

LoopResult run_tool_loop_with_external_checked(const memory_llm::LlmProvider& provider,
                                               navigation::Toolbox& memory_tools, navigation::Toolbox& external,
                                               LlmRequest request, const OnStep& on_step,
                                               memory_llm::stream_observer::StreamObserver* observer,
                                               const platform::async::CancellationToken& token,
                                               platform::async::Deadline deadline) {
  // A refused catalog returns here, before the model is called at all.
  auto composed = composed_tools::ComposedToolbox::create(memory_tools, external);
  if (!composed) return tl::unexpected(std::move(composed.error()));
  return run_tool_loop_checked(provider, *composed, std::move(request), on_step, observer, token, deadline);
}

}  // namespace memory_retrieval::tool_loop
