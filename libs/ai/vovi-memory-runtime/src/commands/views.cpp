// The catalogue of memories, a memory's configuration, and the read-only
// views of a memory: its messages' usage, what it has learned and where a
// claim came from. The views copy what they need under one hold of the
// state's read lock and hold nothing of the memory afterwards.
#include <algorithm>

#include <memory_domain/state.hpp>
#include <platform/json/codec.hpp>

#include "../blocking.hpp"
#include "vovi_memory_runtime/manage/forgetting.hpp"
#include "vovi_memory_runtime/runtime.hpp"

namespace vovi_memory_runtime {
namespace commands {
namespace {

// The text is the one the JSON codec writes for the value, so views show the same names as the
// serialized form. A failed write, or a value not written as a string, gives an empty text instead
// of an error.
template <class E>
std::string enum_text(E value) {
  auto written = platform::json::try_write_value(value);
  if (!written || !written->is_string()) return {};
  return written->string();
}

// The member's text when it is a string, else "".
std::string text_member(const platform::json::Value& object, std::string_view key) {
  const platform::json::Value* found = object.is_object() ? object.find(key) : nullptr;
  return found && found->is_string() ? found->string() : std::string();
}

// The string "text" of every element of the array member `key`.
std::vector<std::string> texts_of(const platform::json::Value& trace, std::string_view key) {
  // Elements without a string "text" are skipped, so the result can be shorter than the array and
  // its positions need not match. `trace` must already be known to be an object; unlike
  // `text_member`, this function does not check it.
  std::vector<std::string> out;
  const platform::json::Value* list = trace.find(key);
  if (!list || !list->is_array()) return out;
  for (const platform::json::Value& element : list->array()) {
    const platform::json::Value* text = element.is_object() ? element.find("text") : nullptr;
    if (text && text->is_string()) out.push_back(text->string());
  }
  return out;
}

}  // namespace

std::string enum_str(memory_domain::models::ClaimStatus value) { return enum_text(value); }
std::string enum_str(memory_domain::models::ObservationStatus value) { return enum_text(value); }
std::string enum_str(memory_domain::models::EntityKind value) { return enum_text(value); }
std::string enum_str(memory_domain::models::ObservationKind value) { return enum_text(value); }
std::string enum_str(memory_domain::models::Speaker value) { return enum_text(value); }
std::string enum_str(memory_domain::models::ReflectionStatus value) { return enum_text(value); }

std::uint64_t MessageDebug::total_input() const {
  std::uint64_t sum = 0;
  for (const StageUsage& stage : usage) sum += stage.input_tokens;  // unsigned: wraps
  return sum;
}

std::uint64_t MessageDebug::total_output() const {
  std::uint64_t sum = 0;
  for (const StageUsage& stage : usage) sum += stage.output_tokens;
  return sum;
}

// The page's markdown is rendered by looking its slug up in `wiki`, so `page` has to belong to
// that wiki. When nothing can be rendered the markdown is empty and the other fields are still
// filled.
WikiPageView page_view(const memory_domain::wiki::Wiki& wiki, const memory_domain::models::WikiPage& page) {
  WikiPageView view;
  view.slug = page.slug;
  view.title = page.title;
  view.summary = page.summary;
  view.markdown = wiki.to_markdown(page.slug).value_or(std::string());
  view.claims.reserve(page.claims.size());
  for (const memory_domain::models::WikiClaim& claim : page.claims) {
    view.claims.push_back(ClaimView{claim.id, claim.text, enum_str(claim.status), claim.section});
  }
  // A page without a kind leaves the view's field as it was constructed.
  if (page.kind) view.kind = enum_str(*page.kind);
  view.updated_turn = page.updated_turn;
  return view;
}

// Keeps one entry per stage in the order of the message's usage. A message without usage gets an
// empty list, for which both totals are 0.
MessageDebug message_debug_of(const memory_domain::models::Message& message) {
  MessageDebug debug;
  debug.context_tokens = message.context_tokens;
  if (message.usage) {
    debug.usage.reserve(message.usage->size());
    for (const auto& [stage, usage] : *message.usage) {
      debug.usage.push_back(StageUsage{stage, usage.input_tokens, usage.output_tokens, usage.calls});
    }
  }
  if (message.lookups) debug.lookups = *message.lookups;
  return debug;
}

// Message elements and the other two lists treat gaps differently: a message lacking its role or
// content keeps its place with an empty text, while an observation or reflection lacking its text
// is dropped.
TraceView trace_view(const platform::json::Value& trace) {
  TraceView view;
  // This check also covers the `texts_of` calls below, which search the trace without testing its
  // type.
  if (!trace.is_object()) return view;
  if (const platform::json::Value* messages = trace.find("messages"); messages && messages->is_array()) {
    for (const platform::json::Value& element : messages->array()) {
      view.messages.push_back(TraceMessage{text_member(element, "role"), text_member(element, "content")});
    }
  }
  view.observations = texts_of(trace, "observations");
  view.reflections = texts_of(trace, "reflections");
  return view;
}

}  // namespace commands

namespace {

using memory_domain::state::MemoryState;

tl::unexpected<std::string> view_error(std::string_view text) { return tl::unexpected(std::string(text)); }

}  // namespace

// The selection lock is held until the function returns, so the ids checked at the start are still
// the ones compared with the list and returned at the end, although the memories are read on the
// pool in between.
Result<commands::MemoryCatalogue> MemoryRuntime::catalogue(const CancellationToken& token) const {
  auto lock = this->lock(token);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  if (!selection_.default_memory) return view_error(manage::kDefaultMissing);
  if (!selection_.selected_memory) return view_error("Selected memory is missing");
  using Metas = std::vector<memory_domain::memory::MemoryMeta>;
  // The task holds a shared pointer to the runtime, not a bare `this`, so the runtime lives at
  // least as long as the closure does.
  auto list = [self = shared_from_this()]() -> Result<Metas> {
    const auto& service = self->service();
    auto ids = detail::texted(service->memory_ids());
    if (!ids) return tl::unexpected(std::move(ids.error()));
    Metas out;
    out.reserve(ids->size());
    for (const std::string& id : *ids) {
      // A memory that did not load when the profile opened is not listed.
      if (self->set_aside(id)) continue;
      auto memory = detail::texted(service->get(id));
      // One memory that cannot be fetched fails the whole catalogue; only those set aside are
      // passed over.
      if (!memory) return tl::unexpected(std::move(memory.error()));
      out.push_back(memory->meta());
    }
    return out;
  };
  auto metas = detail::on_pool(runtime_, "Memory catalogue task failed", token, std::move(list));
  if (!metas) return tl::unexpected(std::move(metas.error()));
  const auto listed = [&](const std::string& id) {
    return std::any_of(metas->begin(), metas->end(), [&](const auto& meta) { return meta.id == id; });
  };
  // Both selected ids must be among the listed memories. With memories a, b and c of which b is
  // set aside, the list is a and c, and a default of b ends in this error instead of a catalogue
  // pointing at an entry it does not contain.
  if (!listed(*selection_.default_memory) || !listed(*selection_.selected_memory)) {
    return view_error("Memory selection references missing data");
  }
  // The ids are copied because the runtime goes on using its selection; the list is local and can
  // be moved.
  return commands::MemoryCatalogue{*selection_.default_memory, *selection_.selected_memory, std::move(*metas)};
}

Result<void> MemoryRuntime::configure(std::string_view id, memory_domain::config::MemoryConfig config,
                                      const CancellationToken& token) const {
  // Checked before the memory is fetched, so a configuration naming another provider is refused
  // without touching the memory.
  if (config.llm != "ostrel") return tl::unexpected("Use the injected " + names_.label + " provider");
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  return detail::on_pool(runtime_, "Memory configuration task failed", token,
                         [memory = std::move(*memory), config = std::move(config), token]() mutable -> Result<void> {
                           // The closure owns the configuration and gives it away here, which is
                           // why it is mutable and meant to run once. The token is passed on as
                           // well, so that the update can see a cancellation after the task has
                           // started.
                           return detail::texted(memory.update_config(std::move(config), token));
                         });
}

// The map is ordered by message id, not by the order of the conversation, and is built wholly
// inside the read.
Result<std::map<std::string, commands::MessageDebug>> MemoryRuntime::message_debug(
    std::string_view id, const CancellationToken& token) const {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  return memory->state().read([](const MemoryState& state) {
    std::map<std::string, commands::MessageDebug> debug;
    for (const memory_domain::models::Message& message : state.messages) {
      // Should two messages share an id, the later one in the state replaces the earlier.
      debug.insert_or_assign(message.id, commands::message_debug_of(message));
    }
    return debug;
  });
}

// All three lists are built in a single read, so observations, reflections and pages describe the
// same moment of the memory. Every enum is turned into text here, leaving the caller with plain
// values.
Result<commands::MemoryContent> MemoryRuntime::content(std::string_view id, const CancellationToken& token) const {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  return memory->state().read([](const MemoryState& state) {
    using commands::enum_str;
    commands::MemoryContent content;
    content.observations.reserve(state.observations.size());
    for (const memory_domain::models::Observation& o : state.observations) {
      content.observations.push_back(commands::ObservationView{o.text, enum_str(o.kind), enum_str(o.speaker),
                                                               o.certainty, o.source_message_ids,
                                                               enum_str(o.status)});
    }
    content.reflections.reserve(state.reflections.size());
    for (const memory_domain::models::Reflection& r : state.reflections) {
      content.reflections.push_back(
          commands::ReflectionView{r.text, enum_str(r.kind), r.confidence, r.promote, enum_str(r.status)});
    }
    content.pages.reserve(state.wiki.pages.size());
    for (const auto& [slug, page] : state.wiki.pages) content.pages.push_back(commands::page_view(state.wiki, page));
    // Most recently updated pages come first. The sort is stable, so pages with equal turns stay
    // in the order of the wiki's container: turns 3, 7, 3 become 7, 3, 3 with the two 3s in their
    // former order.
    std::stable_sort(content.pages.begin(), content.pages.end(),
                     [](const auto& a, const auto& b) { return a.updated_turn > b.updated_turn; });
    return content;
  });
}

Result<commands::TraceView> MemoryRuntime::trace(std::string_view id, std::string_view claim_id,
                                                 const CancellationToken& token) const {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // The state's trace is turned into a view while the read still runs. An empty optional carries
  // "no such claim" out of it, and the error text is made afterwards.
  auto view = memory->state().read([&](const MemoryState& state) -> std::optional<commands::TraceView> {
    auto trace = state.trace_claim(claim_id);
    if (!trace) return std::nullopt;
    return commands::trace_view(*trace);
  });
  if (!view) return view_error(commands::kFactNotFound);
  return std::move(*view);
}

}  // namespace vovi_memory_runtime
