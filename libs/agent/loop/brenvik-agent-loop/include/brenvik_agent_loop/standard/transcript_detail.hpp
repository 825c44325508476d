#pragma once
// Technical detail records of a turn's transcript: which provider and model
// served a request, how long it took, how it ended and what it used, or why
// it failed. Sent as `TranscriptDetail` updates under "<category>/<id>".
//
// Sending never waits; any thread holding the context.

#include <optional>
#include <string_view>

#include <brenvik_message/stream.hpp>
#include <brenvik_provider/error.hpp>
#include <platform/async/clock.hpp>
#include <platform/json/value.hpp>

#include "brenvik_agent_loop/context.hpp"

namespace brenvik_agent_loop::standard::transcript_detail {

inline constexpr std::string_view kNetwork = "Network";

// The step's token totals.
struct StepUsage {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint32_t cache_read = 0;
  std::uint32_t cache_write = 0;
  std::uint32_t reasoning = 0;
  std::optional<bool> input_reported;
  std::optional<bool> output_reported;
  bool reported = false;
};

void publish(const context::LoopContext& context, std::string_view id, std::string_view category,
             platform::json::Value detail);

// {"provider","model","elapsed_ms","finish","tokens":{...},"served_by"}
platform::json::Value completed_record(const context::LoopContext& context, std::uint64_t elapsed_ms,
                                       std::string_view finish, const StepUsage& usage,
                                       std::optional<std::string_view> served_by);
// {"provider","model","elapsed_ms","failure","retry_after_seconds","status"}
platform::json::Value failed_record(const context::LoopContext& context, platform::async::SteadyTime start,
                                    const brenvik_provider::error::ProviderError& error,
                                    const platform::async::Clock& clock = platform::async::Clock::real());

void completed(const context::LoopContext& context, std::string_view request_id, std::uint64_t elapsed_ms,
               std::string_view finish, const StepUsage& usage, std::optional<std::string_view> served_by);
void failed(const context::LoopContext& context, std::string_view request_id, platform::async::SteadyTime start,
            const brenvik_provider::error::ProviderError& error,
            const platform::async::Clock& clock = platform::async::Clock::real());

}  // namespace brenvik_agent_loop::standard::transcript_detail
