#pragma once
// The stage interface, a stage's outcome, the context every stage runs with,
// and the helpers the stages share: event payloads, the strict schema
// builders, the 0-to-1 check, the wiki part of a stage input and the
// schema-constrained model call.
//
// A `StageContext` is built by the memory service for one run (or one turn
// summary task) and read by one thread at a time; its handles are shared
// with the memory. Calls block and honour the context's token and deadline.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <memory_domain/config.hpp>
#include <memory_domain/dag/ledger.hpp>
#include <memory_domain/models.hpp>
#include <memory_domain/shared.hpp>
#include <memory_domain/wiki/entity.hpp>
#include <memory_domain/wiki/split.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_retrieval/navigation.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/error.hpp"

namespace memory_retrieval::base {
class Retriever;
}

namespace memory_pipeline::stage {

namespace json = platform::json;
using error::PipelineError;

// The largest model reply a stage reads.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;
// The budget of a stage model the provider does not describe, in tokens.
inline constexpr std::uint64_t kDefaultContextWindow = 128'000;

struct StageOutcome {
  std::string stage;
  bool ran = false;  // false only for the outcome the runner writes for a failure
  std::string summary;
  friend bool operator==(const StageOutcome&, const StageOutcome&) = default;
};
// {"stage", "ran", "summary"}, all required.
const json::Record<StageOutcome>& describe(json::Tag<StageOutcome>);

// A value as an event payload: an object unchanged, anything else {"value": v}.
json::Object to_payload(json::Value value);

class StageContext {
 public:
  StageContext(memory_domain::config::MemoryConfig config, std::optional<std::string> scope,
               memory_domain::shared::SharedState state, std::shared_ptr<memory_domain::dag::ledger::Ledger> ledger,
               memory_llm::LlmProviderHandle provider, std::shared_ptr<memory_domain::shared::EventSink> events,
               platform::async::CancellationToken token = platform::async::CancellationToken::none(),
               platform::async::Deadline deadline = {});

  // Constant after construction.
  const memory_domain::config::MemoryConfig config;  // the copy taken for this run
  const std::optional<std::string> scope;             // a conversation id; none: the whole memory
  const memory_domain::shared::SharedState state;
  const std::shared_ptr<memory_domain::dag::ledger::Ledger> ledger;
  const memory_llm::LlmProviderHandle provider;
  const std::shared_ptr<memory_domain::shared::EventSink> events;
  const platform::async::CancellationToken token;
  const platform::async::Deadline deadline;

  std::optional<std::string_view> scope_view() const;

  // Hands the kind and `to_payload(value)` to the sink.
  void emit(std::string kind, json::Value value) const;
  // Each pair in order, as `emit` does.
  void emit_all(std::vector<std::pair<std::string, json::Value>> events) const;

  // The request budget of a stage model in tokens: its `context_window` in
  // the provider's `models()` (asked once per context; 128,000 when absent)
  // less a quarter kept for the answer.
  std::uint64_t context_budget(std::string_view model) const;

  // The schema-constrained model call: one request with the prompt as system
  // text and "Input:\n" + the input dumped with indent 2, under the schema;
  // with `navigation` the model may first browse the wiki. Emits "llm.call"
  // (and "retrieval.step" per navigation step) and reads the reply as `T`.
  template <class T>
  tl::expected<T, PipelineError> call_json_prompt(std::string_view stage_name, std::string_view prompt_name,
                                                  const memory_domain::config::StageModel& model,
                                                  std::string_view schema_name, json::Value schema,
                                                  json::Value input,
                                                  std::optional<std::vector<std::string>> navigation = {}) const {
    auto text = call_text(stage_name, prompt_name, model, schema_name, std::move(schema), std::move(input),
                          std::move(navigation));
    if (!text) return tl::unexpected(std::move(text.error()));
    json::ParseOptions options;
    options.max_bytes = kMaxReplyBytes;
    auto read = json::read_text<T>(*text, options);
    if (!read) return tl::unexpected(invalid_output(stage_name, read.error().message()));
    return std::move(*read);
  }

  // `call_json_prompt` with the prompt named after the stage.
  template <class T>
  tl::expected<T, PipelineError> call_json(std::string_view stage_name, const memory_domain::config::StageModel& model,
                                           std::string_view schema_name, json::Value schema, json::Value input,
                                           std::optional<std::vector<std::string>> navigation = {}) const {
    return call_json_prompt<T>(stage_name, stage_name, model, schema_name, std::move(schema), std::move(input),
                               std::move(navigation));
  }

  // The call up to the reply text, "llm.call" emitted.
  tl::expected<std::string, PipelineError> call_text(std::string_view stage_name, std::string_view prompt_name,
                                                     const memory_domain::config::StageModel& model,
                                                     std::string_view schema_name, json::Value schema,
                                                     json::Value input,
                                                     std::optional<std::vector<std::string>> navigation) const;

  // stage + " returned invalid output: " + reason.
  static PipelineError invalid_output(std::string_view stage_name, std::string_view reason);

 private:
  struct Models;
  std::shared_ptr<Models> models_;  // the provider's model list, asked once
};

// The system text of a call: the prompt, or with navigation the prompt, the
// wiki reading guide and the progressive-run note, each two line feeds apart.
std::string system_text(std::string_view prompt, bool navigation);
// The length of `system_text(prompt, navigation)`, without building it.
std::size_t system_text_size(std::string_view prompt, bool navigation);
// "Input:\n" + json_dumps(input, 2).
std::string user_text(const json::Value& input);
// The run note of progressive navigation (435 characters, no final line feed).
std::string_view progressive_note();

// {"stage": stage} followed by the step's own keys.
json::Object step_payload(std::string_view stage, const memory_retrieval::navigation::NavStep& step);

// {"type":"object","additionalProperties":false,"required":[keys…],"properties":…};
// a non-object gives an empty required list.
json::Value strict_object(json::Value properties);
// "type" t becomes [t, "null"] in place; without "type", [null, "null"] is
// appended. A non-object comes back unchanged.
json::Value nullable(json::Value schema);

// Passes for 0 <= value <= 1; else stage + " returned invalid output: " +
// field + " must be between 0 and 1, got " + the value's shortest text.
tl::expected<void, PipelineError> check_unit(std::string_view stage, std::string_view field, double value);
// The shortest round-trip text of a double, never with an exponent or ".0":
// 2, 1.5, -0.25, 0.0000001, NaN, inf, -inf.
std::string unit_text(double value);

// The wiki part of a stage input.
struct WikiPart {
  json::Object payload;                            // its keys, in order
  std::optional<std::vector<std::string>> slugs;  // progressive mode: the pinned slugs placed whole
};
// Progressive: "wiki_folders" and "pinned_pages" and the kept pinned slugs;
// upfront: "wiki_index" and "relevant_pages" (the retriever's pages for the
// query). Runs under the caller's read lock.
WikiPart wiki_payload(const memory_domain::state::MemoryState& state,
                      const memory_domain::config::MemoryConfig& config, std::string_view query, std::size_t top_k,
                      const memory_retrieval::base::Retriever& retriever, bool progressive);

// ---- records the promoter, splitter and gardener put into their inputs ----
// Each runs under the caller's read lock and copies what it shows.

// {"id", "text", "kind", "confidence"}; confidence null when not finite.
json::Value reflection_record(const memory_domain::models::Reflection& reflection, std::string text);
json::Value reflection_record(const memory_domain::models::Reflection& reflection);
// {"name": title, "summary"} per part page, in the given order.
json::Array existing_part_records(const std::vector<const memory_domain::models::WikiPage*>& parts);
// {"a", "b", "why", "pages": [page a or null, page b or null]} per pair.
json::Array candidate_pair_records(const memory_domain::wiki::Wiki& wiki,
                                   const std::vector<memory_domain::wiki::entity::DuplicateCandidate>& pairs);
// {"id", "mention", "text", "candidates", "pages"} per unresolved mention
// whose id is selected, in the wiki's order; "pages" holds the candidates
// that render.
json::Array mention_records(const memory_domain::wiki::Wiki& wiki, const std::vector<std::string>& selected);
// The plans with only the claim ids that name a claim (any status) of the
// page `slug`, repeats kept; every id dropped when the page is gone.
std::vector<memory_domain::wiki::split::PartPlan> clean_part_plans(
    std::vector<memory_domain::wiki::split::PartPlan> plans, std::string_view slug,
    const memory_domain::state::MemoryState& state);

// The tokens a text of `chars` characters counts: ⌈chars / 4⌉.
constexpr std::uint64_t tokens_of(std::uint64_t chars) { return chars / 4 + (chars % 4 != 0); }

class Stage {
 public:
  virtual ~Stage() = default;

  // "observer", "reflector", "promoter", "splitter" or "gardener".
  virtual std::string_view name() const = 0;
  // The trigger over the whole memory.
  bool should_run(const memory_domain::state::MemoryState& state, const memory_domain::config::MemoryConfig& config,
                  bool force) const {
    return should_run_in(state, config, force, std::nullopt);
  }
  // Whether the stage has work now; called under the state's read lock.
  virtual bool should_run_in(const memory_domain::state::MemoryState& state,
                             const memory_domain::config::MemoryConfig& config, bool force,
                             std::optional<std::string_view> scope) const = 0;
  // Runs the stage on the calling thread; takes no lock across a model call.
  virtual tl::expected<StageOutcome, PipelineError> run(const StageContext& context) const = 0;
};

}  // namespace memory_pipeline::stage
