#pragma once
// A memory's configuration: model access, the provider, each stage's model
// and effort, and the consolidation, retrieval, short-term and wiki settings.
// Plain values: built from the defaults or a preset, copied, compared field by
// field, checked by `validate`, written to and read from JSON (key tables in
// FORMAT.md). Any thread.
//
// The default configuration is `MemoryConfig{}`; each settings record's
// default is its value-initialised form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec.hpp>

namespace memory_domain::config {

enum class ModelAccess : std::uint8_t { kUnconfigured, kConfigured };
enum class RetrievalStrategy : std::uint8_t { kUpfront, kProgressive };

// The named defaults, which the readers also use for missing keys.
std::string default_model();  // "gpt-6.1-sol"
std::string low();            // "low"
std::string ostrel();         // "ostrel", the default provider name

struct StageModel {
  std::string model = default_model();
  std::string effort = low();

  friend bool operator==(const StageModel&, const StageModel&) = default;
};

StageModel medium_model();      // "gpt-6.1-sol", "medium": the promoter's default
StageModel summariser_model();  // "gpt-6-luna", "low": the summariser's default

struct Thresholds {
  std::uint64_t observe_after_messages = 4;
  std::uint64_t keep_recent_messages = 4;
  std::uint64_t keep_recent_tokens = 0;
  std::uint64_t max_context_tokens = 0;  // 0: no budget; left out of JSON when 0
  std::uint64_t reflect_after_observations = 6;
  double min_promote_confidence = 0.6;  // compared as a float: NaN unequal, 0 == -0
  bool consolidate_on_conversation_end = true;

  friend bool operator==(const Thresholds&, const Thresholds&) = default;
};

struct RetrievalConfig {
  RetrievalStrategy strategy = RetrievalStrategy::kUpfront;
  std::uint64_t top_k_pages = 4;
  bool include_index = true;
  bool upfront_search = true;
  std::vector<std::string> pinned_pages = {"people/user"};
  std::uint64_t max_steps = 8;
  std::uint64_t max_loaded_tokens = 6000;
  bool navigate_reflector = false;

  friend bool operator==(const RetrievalConfig&, const RetrievalConfig&) = default;
};

struct ShortTermConfig {
  bool enabled = true;
  std::uint64_t summary_lines_in_context = 0;
  std::uint64_t max_full_turns = 8;
  std::uint64_t max_summary_turns = 100;
  std::uint64_t max_message_chars = 3000;
  std::uint64_t search_hits = 6;
  std::uint64_t recall_turns = 2;
  std::uint64_t recall_answer_chars = 800;

  friend bool operator==(const ShortTermConfig&, const ShortTermConfig&) = default;
};

// `entities` is false here and in the default configuration, but a "wiki"
// object without the key reads as true.
struct WikiConfig {
  bool entities = false;

  friend bool operator==(const WikiConfig&, const WikiConfig&) = default;
};

struct MemoryConfig {
  std::optional<ModelAccess> model_access;  // absent counts as configured
  std::string llm = ostrel();
  StageModel observer;
  StageModel reflector;
  StageModel promoter = medium_model();
  StageModel responder;
  StageModel summariser = summariser_model();
  Thresholds thresholds;
  RetrievalConfig retrieval;
  ShortTermConfig short_term;
  WikiConfig wiki;

  // The default with entity pages on, pinned pages ["me"] and a recent-message
  // window of 3000 tokens.
  static MemoryConfig entity_wiki();
  // `entity_wiki` with access "unconfigured" and every stage text empty.
  static MemoryConfig unconfigured();

  // The first failure text, or none when the configuration is acceptable.
  std::optional<std::string> validate() const;
  // Whether model work may run: none, or the failure text.
  std::optional<std::string> require_inference() const;
  // The stage of that exact name ("observer", "reflector", "promoter",
  // "responder", "summariser"), or nullptr.
  const StageModel* stage(std::string_view name) const;

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

namespace json = platform::json;
const json::Enum<ModelAccess>& describe(json::Tag<ModelAccess>);
const json::Enum<RetrievalStrategy>& describe(json::Tag<RetrievalStrategy>);
const json::Record<StageModel>& describe(json::Tag<StageModel>);
const json::Record<Thresholds>& describe(json::Tag<Thresholds>);
const json::Record<RetrievalConfig>& describe(json::Tag<RetrievalConfig>);
const json::Record<ShortTermConfig>& describe(json::Tag<ShortTermConfig>);
const json::Record<WikiConfig>& describe(json::Tag<WikiConfig>);
const json::Record<MemoryConfig>& describe(json::Tag<MemoryConfig>);

}  // namespace memory_domain::config
