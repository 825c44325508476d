#pragma once
// The reflector: one model call that rewrites the whole observation list
// (combining, superseding, dropping, adding patterns), then puts back the
// pinned notes the model left out.
//
// `run` blocks the calling thread while the model answers and takes no token.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "brenvik_agent_loop/observational_memory/observer.hpp"

namespace brenvik_agent_loop::observational_memory {

// Fewer observations than this are never reflected on (the reflector's
// default and the end-of-turn step's own check).
inline constexpr std::size_t kMinReflectionObservations = 10;

struct ReflectorConfig {
  std::string provider = "anthropic";  // selects nothing
  std::string model = "claude-3-5-haiku-latest";  // selects nothing
  std::size_t min_observations = kMinReflectionObservations;
  std::uint32_t max_tokens = 8192;
  float temperature = 0.2f;
  float target_compression = 0.7f;    // shown to the model as a percentage
  bool preserve_high_priority = true;  // adds the high-priority note to the user message

  static ReflectorConfig defaults() { return {}; }
};

struct ReflectorResult {
  std::vector<Observation> observations;  // parsed notes, then restored pinned ones
  std::vector<std::string> patterns;      // lower case
  std::string raw_output;
  std::size_t input_count = 0;
  std::size_t output_count = 0;  // parsed notes, before restoring pinned ones
  std::size_t dropped = 0;
  std::size_t merged = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

struct ReflectorError {
  enum class Kind { ProviderError, StreamError, InsufficientObservations, EmptyOutput };
  Kind kind = Kind::EmptyOutput;
  std::string text;          // ProviderError, StreamError
  std::size_t count = 0;     // InsufficientObservations
  std::size_t minimum = 0;   // InsufficientObservations

  // `ProviderError("…")`, `StreamError("…")`,
  // `InsufficientObservations { count: 9, minimum: 10 }`, `EmptyOutput`.
  std::string debug() const;
};

// "- 🔴 14:22 [pinned] text\n" indented by two spaces per depth, then the
// children one level deeper, at every depth.
std::string format_observation_for_reflector(const Observation& observation, std::size_t depth);
std::string build_reflector_prompt(std::span<const Observation> observations, Time now, const ReflectorConfig& config);
ReflectorResult parse_reflector_output(std::string reply, std::size_t input_count, float confidence);
// The first white-space separated word that is only digits (after an
// optional "+") and fits; none otherwise.
std::optional<std::uint64_t> extract_number(std::string_view text);
// Appends to `output` the pinned notes of `input` (and pinned children, as
// top-level notes) that it lacks; returns how many it appended.
std::size_t preserve_pinned_observations(std::span<const Observation> input, std::vector<Observation>& output);

class ReflectorAgent {
 public:
  ReflectorAgent(ReflectorConfig config, std::shared_ptr<const brenvik_provider::LanguageModel> model)
      : config_(std::move(config)), model_(std::move(model)) {}

  const ReflectorConfig& config() const { return config_; }

  tl::expected<ReflectorResult, ReflectorError> run(std::span<const Observation> observations, Time now) const;

 private:
  ReflectorConfig config_;
  std::shared_ptr<const brenvik_provider::LanguageModel> model_;
};

}  // namespace brenvik_agent_loop::observational_memory
