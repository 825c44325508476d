/*
 * Holds what the pipeline stages share: the context they run in, the path of a model call, and the
 * JSON records and schemas they send. A call passes through StageContext::call_text, which checks
 * the configuration, loads the prompt, writes the input as the user message, and calls the
 * provider directly or through a wiki navigation loop. It then emits one event describing the call
 * and returns the raw text. The size helpers mirror the text builders, so a stage can fit its
 * input to the budget before calling.
 */
#include "memory_pipeline/stage.hpp"

#include <climits>
#include <cmath>
#include <unordered_set>
#include <limits>
#include <mutex>

#include <memory_domain/state.hpp>
#include <memory_retrieval/base.hpp>
#include <memory_retrieval/pyfmt.hpp>
#include <memory_retrieval/tool_loop.hpp>
#include <platform/json/compact_size.hpp>
#include <platform/json/number.hpp>
#include <platform/json/write.hpp>
#include <platform/text/spare_buffer.hpp>
#include <platform/text/utf8.hpp>

#include "memory_pipeline/prompts.hpp"

namespace memory_pipeline::stage {

using memory_domain::config::MemoryConfig;
using memory_domain::config::StageModel;
using memory_llm::LlmError;

const json::Record<StageOutcome>& describe(json::Tag<StageOutcome>) {
  static const json::Record<StageOutcome> r{"StageOutcome",
                                            {
                                                json::field("stage", &StageOutcome::stage),
                                                json::field("ran", &StageOutcome::ran),
                                                json::field("summary", &StageOutcome::summary),
                                            }};
  return r;
}

// Event payloads must be objects, so another kind of value is wrapped: the string "x" becomes
// {"value": "x"}. An object passes through unchanged.
json::Object to_payload(json::Value value) {
  if (value.is_object()) return std::move(value.object());
  json::Object wrapped;
  wrapped.insert_or_assign("value", std::move(value));
  return wrapped;
}

// The provider's model list, taken on first use.
struct StageContext::Models {
  // Copies of a context share this through a shared pointer, so the flag and the list it guards
  // stay together and the provider is asked once for all of them.
  std::once_flag once;
  std::vector<memory_llm::ModelInfo> list;
};

StageContext::StageContext(MemoryConfig config_in, std::optional<std::string> scope_in,
                           memory_domain::shared::SharedState state_in,
                           std::shared_ptr<memory_domain::dag::ledger::Ledger> ledger_in,
                           memory_llm::LlmProviderHandle provider_in,
                           std::shared_ptr<memory_domain::shared::EventSink> events_in,
                           platform::async::CancellationToken token_in, platform::async::Deadline deadline_in)
    : config(std::move(config_in)),
      scope(std::move(scope_in)),
      state(std::move(state_in)),
      ledger(std::move(ledger_in)),
      provider(std::move(provider_in)),
      events(std::move(events_in)),
      token(std::move(token_in)),
      deadline(deadline_in),
      models_(std::make_shared<Models>()) {}

std::optional<std::string_view> StageContext::scope_view() const {
  // The view points into the context's own string, so it must not outlive the context.
  if (!scope) return std::nullopt;
  return std::string_view(*scope);
}

void StageContext::emit(std::string kind, json::Value value) const {
  // Without a sink events are dropped, so stages can emit without checking.
  if (!events) return;
  events->emit(std::move(kind), to_payload(std::move(value)));
}

void StageContext::emit_all(std::vector<std::pair<std::string, json::Value>> list) const {
  for (auto& [kind, value] : list) emit(std::move(kind), std::move(value));
}

std::uint64_t StageContext::context_budget(std::string_view model) const {
  // Several threads may ask at once; call_once makes the others wait until the list is filled.
  // With no provider the list stays empty and the default window applies.
  std::call_once(models_->once, [&] {
    if (provider) models_->list = provider->models();
  });
  std::uint64_t window = kDefaultContextWindow;
  // An entry with the right id but no window doesn't end the search; a later entry with the same
  // id may still supply one.
  for (const auto& info : models_->list)
    if (info.id == model && info.context_window) {
      window = *info.context_window;
      break;
    }
  // Keeps a quarter of the window free: 200000 gives a budget of 150000. The division comes first,
  // so no step can overflow.
  return window - window / 4;
}

PipelineError StageContext::invalid_output(std::string_view stage_name, std::string_view reason) {
  std::string text(stage_name);
  text += " returned invalid output: ";
  text += reason;
  return PipelineError::invalid(std::move(text));
}

std::string_view progressive_note() {
  static constexpr std::string_view kNote =
      "In this run the input does NOT contain the full wiki index or retrieved pages. It has the\n"
      "top-level folder index (`wiki_folders`) and the pinned pages. Navigate to the folders and\n"
      "pages the input concerns before producing your output: read a page before referring to its\n"
      "claims (claim ids must come from pages you read), and check the right folder before creating\n"
      "a page so you neither duplicate an existing page nor misfile a new one.";
  return kNote;
}

std::string system_text(std::string_view prompt, bool navigation) {
  // Without navigation the prompt is used as it stands. With it, the navigation prompt and the
  // note follow, each after a blank line. The two go together, since the note tells the model that
  // the full index is absent from the input.
  std::string out(prompt);
  if (!navigation) return out;
  out += "\n\n";
  out += prompts::load("navigation").value_or("");
  out += "\n\n";
  out += progressive_note();
  return out;
}

std::size_t system_text_size(std::string_view prompt, bool navigation) {
  if (!navigation) return prompt.size();
  // Must match system_text piece by piece; the 4 is its two separators of two newlines each. If
  // that text changes and this sum doesn't, budgets are worked out from the wrong size.
  return prompt.size() + 4 + prompts::load("navigation").value_or("").size() + progressive_note().size();
}

std::string user_text(const json::Value& input) {
  static constexpr std::string_view kHead = "Input:\n";
  // Room for the indented text at once (a quarter more than the compact
  // form), so a megabyte input is not copied again and again as it grows;
  // the request body is later built in the same buffer, whose memory the
  // HTTP layer gives back once it is sent.
  const std::size_t compact = json::unescaped_size(input);
  // For a compact size of 1000 this asks for 7 + 1000 + 250 = 1257 characters. It is a starting
  // capacity, not a limit on the text.
  std::string out = platform::text::spare_buffer::take(kHead.size() + compact + compact / 4);
  out += kHead;
  memory_retrieval::pyfmt::write_json(out, input, 2);
  return out;
}

tl::expected<std::string, PipelineError> StageContext::call_text(std::string_view stage_name,
                                                                 std::string_view prompt_name, const StageModel& model,
                                                                 std::string_view schema_name, json::Value schema,
                                                                 json::Value input,
                                                                 std::optional<std::vector<std::string>> navigation) const {
  // The checks run from configuration to model to prompt, and each returns before a request is
  // built. A model name made of spaces counts as not chosen.
  if (std::optional<std::string> refused = config.require_inference())
    return tl::unexpected(PipelineError::llm(LlmError::rejected(std::move(*refused))));
  if (platform::text::trim(model.model).empty())
    return tl::unexpected(
        PipelineError::llm(LlmError::rejected("Choose a model for the " + std::string(stage_name) + " stage")));
  const std::optional<std::string_view> prompt = prompts::load(prompt_name);
  if (!prompt) return tl::unexpected(PipelineError::no_prompt(std::string(prompt_name)));

  // The presence of a navigation list, even an empty one, selects navigation; its contents are the
  // slugs the navigator starts with.
  std::string system = system_text(*prompt, navigation.has_value());
  std::vector<memory_llm::ChatMessage> messages(1);
  messages[0].role = memory_llm::Role::User;
  // The input is written out here but kept, because the event below carries it as JSON.
  messages[0].content = user_text(input);
  memory_llm::LlmRequest request =
      memory_llm::LlmRequest::make(std::string(stage_name), system, std::move(messages), model.model, model.effort);
  request.schema_name = std::string(schema_name);
  request.json_schema = std::move(schema);

  memory_llm::LlmResponse response;
  std::optional<memory_retrieval::tool_loop::ToolLoopResult> navigated;
  if (!navigation) {
    memory_llm::LlmResult called = provider->complete(std::move(request), token, deadline);
    if (!called) return tl::unexpected(PipelineError::llm(std::move(called.error())));
    response = std::move(*called);
  } else {
    const std::uint64_t tokens = config.retrieval.max_loaded_tokens;
    // The same four characters per token as in the responder, held at the maximum where the
    // multiplication would wrap.
    const std::uint64_t chars = tokens > std::numeric_limits<std::uint64_t>::max() / 4
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : tokens * 4;
    memory_retrieval::navigation::WikiNavigator navigator(state, config.retrieval.max_steps, chars,
                                                          std::move(*navigation));
    const std::string stage_text(stage_name);
    // Steps are reported while the loop runs, so they reach the sink even if the loop later fails
    // and no call event follows.
    auto on_step = [&](const memory_retrieval::navigation::NavStep& step) {
      emit("retrieval.step", step_payload(stage_text, step));
    };
    memory_retrieval::tool_loop::LoopResult run =
        memory_retrieval::tool_loop::run_tool_loop(*provider, navigator, std::move(request), on_step, token, deadline);
    if (!run) return tl::unexpected(PipelineError::llm(std::move(run.error())));
    // The response is taken out first; what remains in navigated serves for the trail and the
    // counters.
    response = std::move(run->response);
    navigated = std::move(*run);
  }

  json::Object payload;
  // Eight members describe a plain call, and navigation adds five more. Keep both numbers in step
  // with the inserts below.
  payload.reserve(navigated ? 13 : 8);  // the members below
  payload.insert_or_assign("stage", std::string(stage_name));
  payload.insert_or_assign("model", response.model);
  payload.insert_or_assign("effort", model.effort);
  payload.insert_or_assign("latency_ms", response.latency_ms);
  payload.insert_or_assign("usage", json::write_value(response.usage));
  payload.insert_or_assign("system", std::move(system));
  payload.insert_or_assign("input", std::move(input));
  // The text is copied here, since the original is moved out as the return value after the event
  // is sent.
  payload.insert_or_assign("output", response.text);
  if (navigated) {
    payload.insert_or_assign("rounds", navigated->rounds);
    payload.insert_or_assign("steps", static_cast<std::uint64_t>(navigated->trail.size()));
    payload.insert_or_assign("loaded_chars", navigated->loaded_chars);
    payload.insert_or_assign("stopped", std::string(memory_retrieval::navigation::to_string(navigated->stop_reason)));
    json::Array trail;
    trail.reserve(navigated->trail.size());
    for (const auto& step : navigated->trail) trail.push_back(memory_retrieval::navigation::to_json(step));
    payload.insert_or_assign("trail", std::move(trail));
  }
  // Reached after a successful call; the error paths above return without this event.
  emit("llm.call", std::move(payload));
  return std::move(response.text);
}

// Flattens a step into one object with the stage name in front. A step that doesn't convert to an
// object leaves the stage name alone.
json::Object step_payload(std::string_view stage, const memory_retrieval::navigation::NavStep& step) {
  json::Object out;
  out.insert_or_assign("stage", std::string(stage));
  json::Value fields = memory_retrieval::navigation::to_json(step);
  if (json::Object* object = fields.if_object())
    for (json::Member& member : *object) out.insert_or_assign(member.key(), std::move(member.value()));
  return out;
}

json::Value strict_object(json::Value properties) {
  // Lists each property as required and forbids extra ones, so properties "text" and "kind" give
  // required ["text", "kind"]. The names must be read before properties is moved into the result.
  json::Array required;
  if (const json::Object* object = properties.if_object())
    for (const json::Member& member : *object) required.emplace_back(member.key());
  json::Object out;
  out.insert_or_assign("type", "object");
  out.insert_or_assign("additionalProperties", false);
  out.insert_or_assign("required", std::move(required));
  out.insert_or_assign("properties", std::move(properties));
  return out;
}

json::Value nullable(json::Value schema) {
  json::Object* object = schema.if_object();
  if (!object) return schema;
  // A schema of {"type": "string"} becomes {"type": ["string", "null"]}; its other members stay as
  // they are.
  if (json::Value* type = object->find("type")) {
    json::Array both;
    both.push_back(std::move(*type));
    both.emplace_back("null");
    *type = std::move(both);
    return schema;
  }
  object->insert_or_assign("type", json::Array{json::Value(nullptr), json::Value("null")});
  return schema;
}

std::string unit_text(double value) {
  // NaN is the one value that differs from itself. It and the infinities are handled first because
  // they have no digits to write.
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";
  // Plain notation at every exponent, no ".0" on integral values.
  static constexpr json::number::Layout kPlain{INT_MIN / 2, INT_MAX / 2, 1, false, false};
  std::string out;
  json::number::append_digits(out, json::number::shortest(value), kPlain);
  return out;
}

tl::expected<void, PipelineError> check_unit(std::string_view stage, std::string_view field, double value) {
  // Written as what is accepted, so NaN fails both comparisons and is rejected. Both 0 and 1 pass,
  // while a confidence of 1.5 from the reflector ends in "confidence must be between 0 and 1, got
  // 1.5".
  if (value >= 0.0 && value <= 1.0) return {};
  std::string text(stage);
  text += " returned invalid output: ";
  text += field;
  text += " must be between 0 and 1, got ";
  text += unit_text(value);
  return tl::unexpected(PipelineError::invalid(std::move(text)));
}

WikiPart wiki_payload(const memory_domain::state::MemoryState& state, const MemoryConfig& config,
                      std::string_view query, std::size_t top_k, const memory_retrieval::base::Retriever& retriever,
                      bool progressive) {
  const auto& wiki = state.wiki;
  WikiPart part;
  // Progressive mode sends the top-level folders and the pinned pages and leaves the rest to
  // navigation. The query, the retriever and top_k play no part in it.
  if (progressive) {
    std::vector<std::string> kept;
    json::Array pinned;
    for (const std::string& slug : config.retrieval.pinned_pages) {
      // A pinned slug whose page doesn't exist is skipped, so neither the input nor the starting
      // slugs mention it.
      if (!wiki.page(slug)) continue;
      kept.push_back(slug);
      if (std::optional<std::string> text = wiki.render_page(slug)) pinned.emplace_back(std::move(*text));
    }
    part.payload.insert_or_assign("wiki_folders", wiki.render_folder_index("", false).value_or(""));
    part.payload.insert_or_assign("pinned_pages", std::move(pinned));
    part.slugs = std::move(kept);
    return part;
  }
  // Otherwise the whole index goes in along with the pages retrieved for the query. The slugs are
  // left unset here.
  const memory_retrieval::base::RetrievalResult hits = retriever.retrieve(query, state, top_k);
  json::Array index;
  for (const auto& entry : wiki.index()) index.push_back(json::write_value(entry));
  json::Array relevant;
  // Pages keep the retriever's order, and a hit that can't be rendered is left out.
  for (const auto& hit : hits.pages)
    if (std::optional<std::string> text = wiki.render_page(hit.slug)) relevant.emplace_back(std::move(*text));
  part.payload.insert_or_assign("wiki_index", std::move(index));
  part.payload.insert_or_assign("relevant_pages", std::move(relevant));
  return part;
}

// Takes the text apart from the reflection so that a shortened one can be used; the overload below
// passes the full text. A non-finite confidence becomes null, as JSON can't express it.
json::Value reflection_record(const memory_domain::models::Reflection& reflection, std::string text) {
  json::Object r;
  r.reserve(4);
  r.insert_or_assign("id", reflection.id);
  r.insert_or_assign("text", std::move(text));
  r.insert_or_assign("kind", json::write_value(reflection.kind));
  r.insert_or_assign("confidence",
                     std::isfinite(reflection.confidence) ? json::Value(reflection.confidence) : json::Value());
  return r;
}

json::Value reflection_record(const memory_domain::models::Reflection& reflection) {
  return reflection_record(reflection, reflection.text);
}

// The page title goes out as "name", the same key the splitter's schema uses for new parts.
json::Array existing_part_records(const std::vector<const memory_domain::models::WikiPage*>& parts) {
  json::Array out;
  out.reserve(parts.size());
  for (const auto* part : parts) {
    json::Object r;
    r.insert_or_assign("name", part->title);
    r.insert_or_assign("summary", part->summary);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

json::Value rendered_or_null(const memory_domain::wiki::Wiki& wiki, std::string_view slug) {
  if (std::optional<std::string> text = wiki.render_page(slug)) return std::move(*text);
  return nullptr;
}

json::Array text_array(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

json::Array candidate_pair_records(const memory_domain::wiki::Wiki& wiki,
                                   const std::vector<memory_domain::wiki::entity::DuplicateCandidate>& pairs) {
  json::Array out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    json::Object r;
    r.insert_or_assign("a", pair.first);
    r.insert_or_assign("b", pair.second);
    r.insert_or_assign("why", pair.reason);
    // The pages line up with "a" and "b": a page that can't be rendered becomes null instead of
    // being dropped, so the second entry still belongs to "b".
    r.insert_or_assign("pages", json::Array{rendered_or_null(wiki, pair.first), rendered_or_null(wiki, pair.second)});
    out.push_back(std::move(r));
  }
  return out;
}

json::Array mention_records(const memory_domain::wiki::Wiki& wiki, const std::vector<std::string>& selected) {
  json::Array out;
  if (selected.empty()) return out;
  // The set holds views into selected, which outlives it, so no id is copied.
  const std::unordered_set<std::string_view> chosen(selected.begin(), selected.end());
  // Records follow the order of the wiki's unresolved list, not that of the selection. A selected
  // id no longer in that list gives no record, and a repeated id has no extra effect.
  for (const auto& mention : wiki.unresolved) {
    if (!chosen.contains(mention.id)) continue;
    json::Array pages;
    for (const std::string& slug : mention.candidates)
      if (std::optional<std::string> text = wiki.render_page(slug)) pages.emplace_back(std::move(*text));
    json::Object r;
    r.insert_or_assign("id", mention.id);
    r.insert_or_assign("mention", mention.mention);
    r.insert_or_assign("text", mention.text);
    // This lists the candidates in full, while the pages above hold those that could be rendered,
    // so the two arrays may differ in length and must not be matched by position.
    r.insert_or_assign("candidates", text_array(mention.candidates));
    r.insert_or_assign("pages", std::move(pages));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<memory_domain::wiki::split::PartPlan> clean_part_plans(
    std::vector<memory_domain::wiki::split::PartPlan> plans, std::string_view slug,
    const memory_domain::state::MemoryState& state) {
  // Drops claim ids the page doesn't have: if the model names c1 and c9 and the page holds c1, c1
  // remains. A missing page empties the claim lists. The plans themselves stay, in number and
  // order, even when left without claims.
  const memory_domain::models::WikiPage* page = state.wiki.page(slug);
  for (auto& plan : plans) {
    std::vector<std::string> kept;
    if (page)
      for (std::string& id : plan.claim_ids)
        if (page->claim(id)) kept.push_back(std::move(id));
    plan.claim_ids = std::move(kept);
  }
  return plans;
}

}  // namespace memory_pipeline::stage
