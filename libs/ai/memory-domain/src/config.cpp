/*
 * Builds the preset memory configurations, checks a configuration before use and defines how it is
 * read from and written to JSON. A table of the five model stages drives the checks and the lookup
 * by name, so the stages are refused in the table's order. validate applies to a whole
 * configuration, and for configured access it includes require_inference, which can also be asked
 * alone just before models are needed. Defaults come from two levels in the JSON forms: one for a
 * missing section and one for a missing key inside a section.
 */
#include "memory_domain/config.hpp"

#include <platform/text/utf8.hpp>

namespace memory_domain::config {

std::string default_model() { return "gpt-6.1-sol"; }
std::string low() { return "low"; }
std::string ostrel() { return "ostrel"; }

// Stands in for a promoter section that is missing from the JSON; it differs from an empty section
// in its effort, "medium" instead of "low".
StageModel medium_model() { return StageModel{default_model(), "medium"}; }
StageModel summariser_model() { return StageModel{"gpt-6-luna", low()}; }

// Everything not set here keeps the default of MemoryConfig, including model access and the
// stages.
MemoryConfig MemoryConfig::entity_wiki() {
  MemoryConfig c;
  c.wiki.entities = true;
  c.retrieval.pinned_pages = {"me"};
  c.thresholds.keep_recent_tokens = 3000;
  return c;
}

// The entity_wiki preset with no model access. The result meets the first rule in validate, which
// refuses unconfigured access as soon as a stage still names a model or an effort.
MemoryConfig MemoryConfig::unconfigured() {
  MemoryConfig c = entity_wiki();
  c.model_access = ModelAccess::kUnconfigured;
  // The stages start with defaults from entity_wiki, so each one has to be blanked. This list is
  // separate from kStages: a new stage must be added to both, or it keeps its default model here.
  for (StageModel* s : {&c.observer, &c.reflector, &c.promoter, &c.responder, &c.summariser}) *s = StageModel{"", ""};
  return c;
}

namespace {

// Pairs a stage's public name with a pointer to its member, so that one table serves any
// MemoryConfig object.
struct NamedStage {
  std::string_view name;
  StageModel MemoryConfig::*stage;
};
// A stage left out of this table would be skipped by require_inference and validate, and stage()
// would not find it.
constexpr NamedStage kStages[] = {
    {"observer", &MemoryConfig::observer},   {"reflector", &MemoryConfig::reflector},
    {"promoter", &MemoryConfig::promoter},   {"responder", &MemoryConfig::responder},
    {"summariser", &MemoryConfig::summariser},
};

}  // namespace

// Returns the text of the first obstacle to running models, or nothing when there is none. Only
// the model is required, not the effort, and a model of spaces counts as missing.
std::optional<std::string> MemoryConfig::require_inference() const {
  if (model_access == ModelAccess::kUnconfigured) return "Connect model access before processing this memory";
  for (const NamedStage& s : kStages) {
    if (platform::text::trim((this->*s.stage).model).empty())
      return "Choose a model for the " + std::string(s.name) + " stage before processing this memory";
  }
  return std::nullopt;
}

// Returns the first broken rule, or nothing when the configuration holds together. The numeric
// limits are checked for both kinds of model access.
std::optional<std::string> MemoryConfig::validate() const {
  // Unconfigured access needs its own branch, because require_inference would refuse it outright
  // although it is a valid state to store.
  if (model_access == ModelAccess::kUnconfigured) {
    // Untrimmed: a single space is a selection.
    for (const NamedStage& s : kStages) {
      const StageModel& m = this->*s.stage;
      if (!m.model.empty() || !m.effort.empty())
        return "Unconfigured model access cannot contain model or effort selections";
    }
  } else if (auto failure = require_inference()) {
    return failure;
  }
  // Zero is refused here and for the next threshold, so both counts start at 1.
  if (thresholds.observe_after_messages == 0) return "thresholds.observe_after_messages must be at least 1";
  if (thresholds.reflect_after_observations == 0) return "thresholds.reflect_after_observations must be at least 1";
  // Written so that NaN fails too.
  if (!(thresholds.min_promote_confidence >= 0.0 && thresholds.min_promote_confidence <= 1.0))
    return "thresholds.min_promote_confidence must be between 0 and 1";
  // One message covers all three limits; it does not say which of them was zero.
  if (short_term.max_full_turns == 0 || short_term.max_summary_turns == 0 || short_term.search_hits == 0)
    return "short_term limits must be at least 1";
  // The bound itself is allowed: 200 passes and 199 is refused.
  if (short_term.max_message_chars < 200) return "short_term.max_message_chars must be at least 200";
  return std::nullopt;
}

// The name must match exactly, including case; an unknown one gives null. The pointer refers into
// this configuration, so it must not be used after the object is gone.
const StageModel* MemoryConfig::stage(std::string_view name) const {
  for (const NamedStage& s : kStages)
    if (s.name == name) return &(this->*s.stage);
  return nullptr;
}

// ---- JSON forms -------------------------------------------------------------

const json::Enum<ModelAccess>& describe(json::Tag<ModelAccess>) {
  static const json::Enum<ModelAccess> e{
      "ModelAccess",
      {{ModelAccess::kUnconfigured, "unconfigured"}, {ModelAccess::kConfigured, "configured"}},
      json::accept_index_when_buffered};
  return e;
}

const json::Enum<RetrievalStrategy>& describe(json::Tag<RetrievalStrategy>) {
  static const json::Enum<RetrievalStrategy> e{
      "RetrievalStrategy",
      {{RetrievalStrategy::kUpfront, "upfront"}, {RetrievalStrategy::kProgressive, "progressive"}},
      json::accept_index_when_buffered};
  return e;
}

// Inside a stage object the defaults are the same for every stage; the
// per-stage defaults apply only when the whole stage is missing.
const json::Record<StageModel>& describe(json::Tag<StageModel>) {
  using R = StageModel;
  // A stage object that gives only a model gets the effort "low", and one that gives only an
  // effort gets default_model().
  static const json::Record<R> r{"StageModel",
                                 {
                                     json::field("model", &R::model, json::defaulted_by([] { return default_model(); })),
                                     json::field("effort", &R::effort, json::defaulted_by([] { return low(); })),
                                 }};
  return r;
}

// Missing keys of the settings records keep the value-initialised defaults.
const json::Record<Thresholds>& describe(json::Tag<Thresholds>) {
  using R = Thresholds;
  // max_context_tokens is the one threshold that is left out of the output when it has no value.
  static const json::Record<R> r{
      "Thresholds",
      {
          json::field("observe_after_messages", &R::observe_after_messages, json::defaulted),
          json::field("keep_recent_messages", &R::keep_recent_messages, json::defaulted),
          json::field("keep_recent_tokens", &R::keep_recent_tokens, json::defaulted),
          json::field("max_context_tokens", &R::max_context_tokens, json::defaulted, json::omit_when_empty),
          json::field("reflect_after_observations", &R::reflect_after_observations, json::defaulted),
          json::field("min_promote_confidence", &R::min_promote_confidence, json::defaulted),
          json::field("consolidate_on_conversation_end", &R::consolidate_on_conversation_end, json::defaulted),
      }};
  return r;
}

const json::Record<RetrievalConfig>& describe(json::Tag<RetrievalConfig>) {
  using R = RetrievalConfig;
  static const json::Record<R> r{
      "RetrievalConfig",
      {
          json::field("strategy", &R::strategy, json::defaulted),
          json::field("top_k_pages", &R::top_k_pages, json::defaulted),
          json::field("include_index", &R::include_index, json::defaulted),
          json::field("upfront_search", &R::upfront_search, json::defaulted),
          json::field("pinned_pages", &R::pinned_pages, json::defaulted),
          json::field("max_steps", &R::max_steps, json::defaulted),
          json::field("max_loaded_tokens", &R::max_loaded_tokens, json::defaulted),
          json::field("navigate_reflector", &R::navigate_reflector, json::defaulted),
      }};
  return r;
}

const json::Record<ShortTermConfig>& describe(json::Tag<ShortTermConfig>) {
  using R = ShortTermConfig;
  static const json::Record<R> r{
      "ShortTermConfig",
      {
          json::field("enabled", &R::enabled, json::defaulted),
          json::field("summary_lines_in_context", &R::summary_lines_in_context, json::defaulted),
          json::field("max_full_turns", &R::max_full_turns, json::defaulted),
          json::field("max_summary_turns", &R::max_summary_turns, json::defaulted),
          json::field("max_message_chars", &R::max_message_chars, json::defaulted),
          json::field("search_hits", &R::search_hits, json::defaulted),
          json::field("recall_turns", &R::recall_turns, json::defaulted),
          json::field("recall_answer_chars", &R::recall_answer_chars, json::defaulted),
      }};
  return r;
}

const json::Record<WikiConfig>& describe(json::Tag<WikiConfig>) {
  using R = WikiConfig;
  // An empty wiki object turns entities on, whereas a missing one takes WikiConfig{} in the
  // MemoryConfig form.
  static const json::Record<R> r{"WikiConfig",
                                 {json::field("entities", &R::entities, json::defaulted_by([] { return true; }))}};
  return r;
}

// A missing section takes the configuration's default for it, which for the
// promoter, the summariser and the wiki differs from an empty object's.
const json::Record<MemoryConfig>& describe(json::Tag<MemoryConfig>) {
  using R = MemoryConfig;
  // Worked through for the summariser: a missing section gives summariser_model(), while an empty
  // object gives default_model() with effort "low", as the StageModel form fills it. Changing a
  // default in one of the two places therefore leaves the other as it was.
  static const json::Record<R> r{
      "MemoryConfig",
      {
          // The array form may end before it, as the other fields all have defaults.
          json::field("model_access", &R::model_access, json::may_end_array),
          json::field("llm", &R::llm, json::defaulted_by([] { return ostrel(); })),
          json::field("observer", &R::observer, json::defaulted_by([] { return StageModel{}; })),
          json::field("reflector", &R::reflector, json::defaulted_by([] { return StageModel{}; })),
          json::field("promoter", &R::promoter, json::defaulted_by([] { return medium_model(); })),
          json::field("responder", &R::responder, json::defaulted_by([] { return StageModel{}; })),
          json::field("summariser", &R::summariser, json::defaulted_by([] { return summariser_model(); })),
          json::field("thresholds", &R::thresholds, json::defaulted_by([] { return Thresholds{}; })),
          json::field("retrieval", &R::retrieval, json::defaulted_by([] { return RetrievalConfig{}; })),
          json::field("short_term", &R::short_term, json::defaulted_by([] { return ShortTermConfig{}; })),
          json::field("wiki", &R::wiki, json::defaulted_by([] { return WikiConfig{}; })),
      }};
  return r;
}

}  // namespace memory_domain::config
