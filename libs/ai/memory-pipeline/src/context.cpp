/*
 * Builds what the responder model is given: a system prompt with memory sections, the recent
 * messages of one conversation and a record of how both were chosen. The builder gathers named
 * sections from the wiki, reflections, observations, messages and short-term memory, passes them
 * through the audience scoping, then through the budget fit, and only then writes them into the
 * prompt text. This order must hold: a section written earlier would escape the scoping, and
 * prompt text added before the fit is counted as its fixed cost. The finished context can then
 * report its own size and a JSON summary.
 */
#include "memory_pipeline/context.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <memory_domain/state.hpp>
#include <memory_domain/text.hpp>
#include <memory_domain/turns.hpp>
#include <memory_domain/wiki/entity.hpp>
#include <memory_domain/wiki/records.hpp>

#include "context_internal.hpp"
#include "memory_pipeline/prompts.hpp"

namespace memory_pipeline::context {

namespace json = platform::json;
namespace text = memory_domain::text;
using memory_domain::config::MemoryConfig;
using memory_domain::config::RetrievalStrategy;
using memory_domain::models::Message;
using memory_domain::models::ObservationStatus;
using memory_domain::models::ReflectionStatus;
using memory_domain::models::Speaker;
using memory_domain::state::MemoryState;
using memory_retrieval::base::PageHit;
using memory_retrieval::base::RetrievalResult;

namespace {

// Shared by the whole query, not granted to each mention.
constexpr std::size_t kMaxMentionHits = 8;
constexpr std::size_t kOtherMessageChars = 500;

// Ties the name a section carries in code to the title the model reads above it.
struct SectionName {
  std::string_view name;
  std::string_view heading;
};

// The order here does not matter to the prompt, which follows the order in which sections are
// pushed. A new section needs an entry here, or it is printed with an empty title.
constexpr SectionName kHeadings[] = {
    {"wiki_folders", "WIKI FOLDERS (top level; navigate with tools)"},
    {"pinned_pages", "PINNED PAGES"},
    {"wiki_index", "WIKI INDEX"},
    {"wiki_pages", "WIKI PAGES (retrieved)"},
    {"reflections", "REFLECTIONS (not yet in wiki)"},
    {"observations", "OBSERVATIONS (recent, unconsolidated)"},
    {"other_conversations", "OTHER CONVERSATIONS (recent messages not yet observed)"},
    {"this_conversation", "THIS CONVERSATION (short-term memory)"},
    {"recalled_turns", "EARLIER IN THIS CONVERSATION (recalled: they match the new message)"},
    {"viewer_notes", "NOTES ABOUT THE VIEWERS YOU ARE ANSWERING (approved by the host)"},
};

// A prompt that cannot be loaded becomes empty text instead of an error, so the context is still
// built without it.
std::string_view prompt(std::string_view name) { return prompts::load(name).value_or(std::string_view()); }

// Sums the sizes first, so the result is allocated once. Three parts with a two-character
// separator reserve the parts plus 4; no parts give an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::size_t size = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const std::string& p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A message without a conversation id belongs to no conversation, whatever id is asked for.
bool in_conversation(const Message& m, std::string_view id) { return m.conversation_id && *m.conversation_id == id; }

// An estimate from the length of the content alone; role and id are not counted.
std::uint64_t message_tokens(const Message& m) { return budget::tokens_of_chars(text::char_len(m.content)); }

std::string_view speaker_name(Speaker s) { return memory_domain::models::describe(json::Tag<Speaker>{}).text(s); }

}  // namespace

// A linear scan over the small table; an unknown name gives an empty view.
std::string_view heading(std::string_view section_name) {
  for (const SectionName& s : kHeadings)
    if (s.name == section_name) return s.heading;
  return {};
}

ContextSection detail::wiki_pages_section(const MemoryState& state, const RetrievalResult& retrieval, bool rendered_only) {
  ContextSection s{"wiki_pages", {}, {}};
  std::vector<std::string> bodies;
  for (const PageHit& hit : retrieval.pages) {
    std::optional<std::string> page = state.wiki.render_page(hit.slug);
    if (page) bodies.push_back(std::move(*page));
    // Moving the text out leaves the optional engaged, so this test still tells whether the page
    // was rendered.
    if (page || !rendered_only) s.items.push_back(hit.slug);
  }
  s.text = joined(bodies, "\n\n");
  return s;
}

// Starts from the last `keep` messages, moves the start back while `tokens` allows, and then back
// again to the first unobserved message. The result is one unbroken run up to the newest message,
// copied out of the state.
std::vector<Message> recent_window(const MemoryState& state, std::uint64_t keep, std::uint64_t tokens,
                                   std::optional<std::string_view> conversation_id) {
  if (!conversation_id) return {};
  std::vector<const Message*> msgs;
  for (const Message& m : state.messages)
    if (in_conversation(m, *conversation_id)) msgs.push_back(&m);
  const std::size_t n = msgs.size();
  // With 10 messages and `keep` 4 the window starts at index 6. The comparison comes first, so the
  // subtraction cannot wrap and the cast cannot lose bits.
  std::size_t start = keep >= n ? 0 : n - static_cast<std::size_t>(keep);
  if (tokens > 0 && start > 0) {
    std::uint64_t sum = 0;
    for (std::size_t i = start; i < n; ++i) sum += message_tokens(*msgs[i]);
    std::size_t earliest = start;
    // Walks back from the start while the sum stays within `tokens`. If the last four messages
    // cost 60 of 100 and indexes 5, 4 and 3 cost 15, 15 and 20, the sum reaches 90 and `earliest`
    // becomes 4.
    for (std::size_t i = start; i-- > 0;) {
      const std::uint64_t t = message_tokens(*msgs[i]);
      // Testing the sum first keeps `tokens - sum` from wrapping when the kept messages alone are
      // over the allowance.
      if (sum > tokens || t > tokens - sum) break;
      sum += t;
      earliest = i;
    }
    // The extended window must open on a user message, so it does not begin with a reply whose
    // question is cut off. If the extension holds none, the start stays where `keep` put it.
    for (std::size_t i = earliest; i < start; ++i)
      if (msgs[i]->role == Speaker::kUser) {
        start = i;
        break;
      }
  }
  // Unobserved messages have not passed through the observer yet, so the window reaches back to
  // the first of them regardless of both limits. When all are observed this stays `n` and the
  // minimum below picks `start`.
  std::size_t unobserved = n;
  for (std::size_t i = 0; i < n; ++i)
    if (!msgs[i]->observed) {
      unobserved = i;
      break;
    }
  std::vector<Message> out;
  for (std::size_t i = std::min(start, unobserved); i < n; ++i) out.push_back(*msgs[i]);
  return out;
}

// Puts the pages the query mentions first, then adds up to `top_k` others from the retriever. The
// two groups share one set of slugs, so no page appears twice. The sensitive flag is checked only
// for the retriever's pages; a mentioned page is taken as it is.
RetrievalResult entity_retrieval(const memory_retrieval::base::Retriever& retriever, const MemoryState& state,
                                 std::string_view query, std::size_t top_k) {
  RetrievalResult out{std::string(query), {}};
  std::set<std::string, std::less<>> hit;
  for (const memory_domain::wiki::entity::Mention& mention : state.wiki.find_mentions(query)) {
    for (const std::string& slug : mention.candidates) {
      if (out.pages.size() >= kMaxMentionHits) break;
      if (hit.count(slug)) continue;
      const auto* page = state.wiki.page(slug);
      // A mention hit has score 0.0 and carries the mention as its matched term; a slug without a
      // page still counts, with an empty title.
      out.pages.push_back({slug, page ? page->title : std::string(), 0.0, {mention.mention}});
      hit.insert(slug);
    }
    if (out.pages.size() >= kMaxMentionHits) break;
  }
  // Zero means mentions only, and the retriever is not called. The progressive strategy relies on
  // this.
  if (top_k == 0) return out;
  // Asks for more than `top_k`, because hits already found by mention, sensitive pages and missing
  // pages are skipped below. With `top_k` 5 and 2 mention hits it asks for 5 + 2 + 4 = 11. The sum
  // stops at the largest size instead of wrapping.
  const std::size_t e = out.pages.size();
  std::size_t k = top_k;
  for (const std::size_t add : {e, std::size_t{4}})
    k = add > std::numeric_limits<std::size_t>::max() - k ? std::numeric_limits<std::size_t>::max() : k + add;
  std::size_t kept = 0;
  for (PageHit& h : retriever.retrieve(query, state, k).pages) {
    if (kept >= top_k) break;
    if (hit.count(h.slug)) continue;
    const auto* page = state.wiki.page(h.slug);
    if (!page || page->sensitive) continue;
    // The slug must be recorded before the hit is moved away.
    hit.insert(h.slug);
    out.pages.push_back(std::move(h));
    ++kept;
  }
  return out;
}

// Gives nothing when there is no conversation id, the feature is off, or the conversation is
// unknown or no longer live; the builder then leaves out the short-term sections and their
// prompts.
std::optional<memory_retrieval::short_term::ShortTermMemory> short_term_memory(
    const MemoryState& state, const MemoryConfig& config, std::optional<std::string_view> conversation_id) {
  if (!conversation_id || !config.short_term.enabled) return std::nullopt;
  const auto* conversation = state.conversation(*conversation_id);
  if (!conversation || !conversation->is_live()) return std::nullopt;
  return memory_retrieval::short_term::ShortTermMemory(state, conversation->id, config.short_term);
}

// The default scope stands for no audience restriction, so the scoping step returns without
// changing anything.
ResponderContext ContextBuilder::build(const MemoryState& state, std::string_view query, const MemoryConfig& config,
                                       std::optional<std::string_view> conversation_id) const {
  return build_scoped(state, query, config, conversation_id, memory_domain::audience::Scope{});
}

// The strategy decides how the wiki enters: progressive gives the top folders, the pinned pages
// and mentioned pages, while upfront gives retrieved pages and, if configured, the index. The
// later sections are gathered the same way for both.
ResponderContext ContextBuilder::build_scoped(const MemoryState& state, std::string_view query,
                                              const MemoryConfig& config,
                                              std::optional<std::string_view> conversation_id,
                                              const memory_domain::audience::Scope& scope) const {
  ResponderContext ctx;
  const auto& wiki = state.wiki;
  const bool has_pages = wiki.pages.size() > 0;
  const bool progressive = config.retrieval.strategy == RetrievalStrategy::kProgressive;
  const bool entities = config.wiki.entities;
  std::vector<ContextSection>& sections = ctx.sections;

  if (progressive) {
    if (has_pages) sections.push_back({"wiki_folders", wiki.render_folder_index("", false).value_or(""), {}});
    std::vector<std::string> bodies;
    for (const std::string& slug : config.retrieval.pinned_pages) {
      // A pinned slug whose page does not exist is skipped, so `ctx.pinned` holds existing pages
      // in configured order.
      if (!wiki.page(slug)) continue;
      ctx.pinned.push_back(slug);
      if (std::optional<std::string> page = wiki.render_page(slug)) bodies.push_back(std::move(*page));
    }
    if (!ctx.pinned.empty()) sections.push_back({"pinned_pages", joined(bodies, "\n\n"), ctx.pinned});
    ctx.retrieval = entities ? entity_retrieval(*retriever_, state, query, 0) : RetrievalResult::empty(std::string(query));
    // A page both pinned and mentioned would otherwise be printed in two sections.
    std::erase_if(ctx.retrieval.pages, [&](const PageHit& h) {
      return std::find(ctx.pinned.begin(), ctx.pinned.end(), h.slug) != ctx.pinned.end();
    });
    if (!ctx.retrieval.pages.empty()) sections.push_back(detail::wiki_pages_section(state, ctx.retrieval, false));
  } else {
    // The configured count is 64 bits wide; clamping keeps it from being truncated where `size_t`
    // is narrower.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(config.retrieval.top_k_pages, SIZE_MAX));
    ctx.retrieval = entities ? entity_retrieval(*retriever_, state, query, k) : retriever_->retrieve(query, state, k);
    if (config.retrieval.include_index && has_pages) {
      std::vector<std::string> lines;
      for (const memory_domain::wiki::IndexEntry& entry : wiki.index()) {
        if (!entities) {
          lines.push_back("- [" + entry.slug + "] " + entry.title + ": " + entry.summary);
          continue;
        }
        const auto* page = wiki.page(entry.slug);
        if (!page) continue;
        if (!page->sensitive) {
          lines.push_back(wiki.entity_line(*page));
          continue;
        }
        // With entities on, a sensitive page is listed by slug, title and kind only, as in "-
        // [slug] Title (page; sensitive)" when it has no kind. Its summary must not get into this
        // line.
        const auto kind = memory_domain::wiki::entity::kind_of(*page);
        lines.push_back("- [" + entry.slug + "] " + page->title + " (" +
                        std::string(kind ? memory_domain::models::to_string(*kind) : "page") + "; sensitive)");
      }
      sections.push_back({"wiki_index", joined(lines, "\n"), {}});
    }
    if (!ctx.retrieval.pages.empty()) sections.push_back(detail::wiki_pages_section(state, ctx.retrieval, false));
  }

  {
    ContextSection s{"reflections", {}, {}};
    std::vector<std::string> lines;
    const auto& kinds = memory_domain::models::describe(json::Tag<memory_domain::models::ObservationKind>{});
    for (const auto& r : state.reflections) {
      // Only pending reflections are listed, which is what the section's title promises: the
      // others are not waiting to enter the wiki.
      if (r.status != ReflectionStatus::kPending) continue;
      lines.push_back("- [" + std::string(kinds.text(r.kind)) + "] " + r.text);
      s.items.push_back(r.id);
    }
    if (!lines.empty()) {
      s.text = joined(lines, "\n");
      sections.push_back(std::move(s));
    }
    ContextSection o{"observations", {}, {}};
    // The buffer is shared with the reflections above; without clearing, their lines would be
    // repeated here.
    lines.clear();
    for (const auto& ob : state.observations) {
      if (ob.status != ObservationStatus::kOpen) continue;
      lines.push_back("- [" + std::string(kinds.text(ob.kind)) + ", from " + std::string(speaker_name(ob.speaker)) +
                      "] " + ob.text);
      o.items.push_back(ob.id);
    }
    if (!lines.empty()) {
      o.text = joined(lines, "\n");
      sections.push_back(std::move(o));
    }
  }
  {
    // Lines written straight into the body: there may be many thousands.
    ContextSection s{"other_conversations", {}, {}};
    // Remembers the last conversation found, so a run of messages from the same one needs a single
    // lookup.
    const memory_domain::models::Conversation* last = nullptr;
    for (const Message& m : state.messages) {
      if (m.observed) continue;
      // With a conversation id, that conversation's own messages are skipped, since the recent
      // window carries its unobserved ones. Without an id, messages that belong to no conversation
      // are skipped.
      if (conversation_id ? in_conversation(m, *conversation_id) : !m.conversation_id) continue;
      const memory_domain::models::Conversation* conversation = nullptr;
      if (m.conversation_id) {
        conversation = last && last->id == *m.conversation_id ? last : state.conversation(*m.conversation_id);
        last = conversation;
      }
      // The id is added after the text, so an empty list means this is the first line and needs no
      // separator.
      if (!s.items.empty()) s.text += '\n';
      s.text += "- [";
      s.text += conversation ? std::string_view(conversation->title) : std::string_view("?");
      s.text += "] ";
      s.text += speaker_name(m.role);
      s.text += ": ";
      s.text += text::take_chars(m.content, kOtherMessageChars);
      s.items.push_back(m.id);
    }
    if (!s.items.empty()) sections.push_back(std::move(s));
  }

  ctx.system = std::string(prompt("responder"));
  if (progressive) {
    ctx.system += "\n\n";
    ctx.system += prompt("navigation");
  }
  // Must come before the short-term block, which reads the first recent message to find its turn.
  ctx.recent = recent_window(state, config.thresholds.keep_recent_messages, config.thresholds.keep_recent_tokens,
                             conversation_id);

  if (auto stm = short_term_memory(state, config, conversation_id); stm && !stm->turns().empty()) {
    // The turn at which the recent window opens. With 12 turns and a window opening in turn 9 this
    // is 9; if the window is empty, or its first message has no turn or turn 0, it stays at the
    // last turn, 12.
    std::uint64_t current = stm->turns().size();
    if (!ctx.recent.empty())
      if (const auto t = stm->turn_of(ctx.recent.front().id); t && *t != 0) current = *t;
    sections.push_back(
        {"this_conversation", stm->context_text(current, config.short_term.summary_lines_in_context), {}});
    ctx.system += "\n\n";
    ctx.system += prompt("short_term");
    ctx.system += "\n\n";
    ctx.system += prompt("no_repeat");
    const auto recalled = stm->recall(
        query, current, static_cast<std::size_t>(std::min<std::uint64_t>(config.short_term.recall_turns, SIZE_MAX)),
        static_cast<std::size_t>(std::min<std::uint64_t>(config.short_term.recall_answer_chars, SIZE_MAX)));
    if (!recalled.empty()) {
      ContextSection s{"recalled_turns", {}, {}};
      std::vector<std::string> texts;
      for (const auto& r : recalled) {
        texts.push_back(r.text);
        // The items here are turn numbers written as text, not message ids.
        s.items.push_back(std::to_string(r.turn));
      }
      s.text = joined(texts, "\n\n");
      sections.push_back(std::move(s));
    }
    ctx.current_turn = current;
  }

  // Must run after the last section is gathered and before the fit, so that withheld text takes no
  // budget and the viewer notes added here are counted.
  context_scope::apply(state, scope, sections, ctx.retrieval);

  // The wiki search instructions are left out for a scoped audience, as well as when there are no
  // pages to search.
  if (!progressive && config.retrieval.upfront_search && has_pages && scope == memory_domain::audience::Scope{}) {
    ctx.system += "\n\n";
    ctx.system += prompt("wiki_search");
  }
  if (entities && has_pages) {
    ctx.system += "\n\n";
    ctx.system += prompt("entities");
  }

  // The fixed cost is the system text so far, so every instruction prompt must be appended above
  // this call. Sections are passed separately because their text is not in it yet.
  ctx.budget = budget::fit(sections, ctx.recent, budget::tokens_of_chars(text::char_len(ctx.system)),
                           config.thresholds.max_context_tokens, config.thresholds.keep_recent_messages);

  // Only a reservation, so a low estimate costs at most another allocation. The 20 fits the
  // empty-memory line exactly; each section adds 6 characters around its title, 5 counted below
  // and one taken from the 20.
  std::size_t system_size = ctx.system.size() + 20;
  for (const ContextSection& s : sections) system_size += s.text.size() + heading(s.name).size() + 5;
  ctx.system.reserve(system_size);
  for (const ContextSection& s : sections) {
    ctx.system += "\n\n## ";
    ctx.system += heading(s.name);
    ctx.system += '\n';
    ctx.system += s.text;
  }
  // Judged on what is left after the scoping and the fit, not on whether the state holds anything.
  if (sections.empty()) ctx.system += "\n\n(Memory is empty.)";

  if (conversation_id && !conversation_id->empty()) {
    // Counted against the final window: 30 messages in the conversation and 12 in `recent` give 18
    // dropped. The comparison keeps the unsigned difference from wrapping.
    const auto in_this = static_cast<std::uint64_t>(std::count_if(
        state.messages.begin(), state.messages.end(), [&](const Message& m) { return in_conversation(m, *conversation_id); }));
    ctx.dropped_messages = in_this > ctx.recent.size() ? in_this - ctx.recent.size() : 0;
  }
  ctx.strategy = progressive ? "progressive" : "upfront";
  return ctx;
}

// The section texts are already part of `system`, so adding them again would count them twice.
std::uint64_t ResponderContext::total_chars() const {
  std::uint64_t chars = text::char_len(system);
  for (const Message& m : recent) chars += text::char_len(m.content);
  return chars + loaded_chars;
}

// Values that are not set, such as the stop reason and the current turn, are written as null,
// while the budget is left out entirely when no token limit is recorded.
json::Value ResponderContext::summary() const {
  json::Object o;
  o.insert_or_assign("strategy", strategy);
  json::Array secs;
  for (const ContextSection& s : sections) {
    json::Object so;
    so.insert_or_assign("name", s.name);
    so.insert_or_assign("chars", static_cast<std::uint64_t>(text::char_len(s.text)));
    json::Array items;
    for (const std::string& i : s.items) items.emplace_back(i);
    so.insert_or_assign("items", std::move(items));
    so.insert_or_assign("text", s.text);
    secs.emplace_back(std::move(so));
  }
  o.insert_or_assign("sections", std::move(secs));
  o.insert_or_assign("retrieval", memory_retrieval::base::to_json(retrieval));
  json::Array ids;
  for (const Message& m : recent) ids.emplace_back(m.id);
  o.insert_or_assign("recent_message_ids", std::move(ids));
  o.insert_or_assign("dropped_messages", dropped_messages);
  // The total already includes the loaded characters, so they are taken off: 9000 in total with
  // 2000 loaded gives 7000 at the start.
  const std::uint64_t initial = total_chars() - loaded_chars;
  o.insert_or_assign("initial_chars", initial);
  o.insert_or_assign("loaded_chars", loaded_chars);
  o.insert_or_assign("total_chars", initial + loaded_chars);
  o.insert_or_assign("steps", static_cast<std::uint64_t>(trail.size()));
  o.insert_or_assign("rounds", rounds);
  o.insert_or_assign("stopped", stopped ? json::Value(memory_retrieval::navigation::to_string(*stopped)) : json::Value());
  json::Array steps;
  for (const auto& step : trail) steps.push_back(memory_retrieval::navigation::to_json(step));
  o.insert_or_assign("trail", std::move(steps));
  o.insert_or_assign("current_turn", current_turn ? json::Value(*current_turn) : json::Value());
  if (budget.max_tokens != 0) o.insert_or_assign("budget", budget::to_json(budget));
  return o;
}

}  // namespace memory_pipeline::context
