/*
 * Lets a model explore the wiki through tool calls under a limit on steps and on characters
 * loaded. WikiNavigator::execute() runs one call against the shared state, turns its result or
 * error into text, charges that text to the budget and records the step. Pages read are
 * remembered, which both prevents sending them twice and decides which links may be followed. Once
 * a stop reason is set, tools() offers nothing and further calls are refused. The file also holds
 * the default call chain of Toolbox and the helpers that build tool schemas and bind arguments.
 */
#include "memory_retrieval/navigation.hpp"

#include <algorithm>
#include <limits>

#include <memory_domain/state.hpp>
#include <memory_domain/text.hpp>
#include <memory_domain/wiki/records.hpp>
#include <platform/text/utf8.hpp>

#include "memory_retrieval/difflib.hpp"
#include "memory_retrieval/pyfmt.hpp"

namespace memory_retrieval::navigation {

namespace text = memory_domain::text;
using memory_domain::state::MemoryState;
using memory_llm::ToolCall;
using memory_llm::ToolSpec;

namespace {

constexpr std::uint64_t kRecentMax = 12;
constexpr std::size_t kSearchTopK = 6;
constexpr std::string_view kCutNotice = "\n[…truncated: context budget used up]";

// One row per wiki tool, each with a single string parameter. may_be_missing lets bind() supply an
// empty string when the argument is absent, although the schema still lists it as required.
struct WikiTool {
  std::string_view name;
  std::string_view description;
  std::string_view parameter;
  std::string_view parameter_description;
  bool may_be_missing;
};

// The order here is the order in which tools are offered. A new row also needs a branch in
// run_wiki_tool().
constexpr WikiTool kWikiTools[] = {
    {"list_folder", "List a wiki folder: its summary, subfolders and pages (title, summary, claim count).", "path",
     "Folder path without trailing slash, e.g. \"projects\" or \"projects/lighthouse\"; \"\" is the root.", true},
    {"read_page", "Read one wiki page in full: summary, claims with their ids, and links.", "slug",
     "Page slug, e.g. \"people/user\".", false},
    {"search",
     "Keyword search over your LONG-TERM memory: every wiki page, i.e. what you know about the user from all past "
     "conversations. Returns matching page slugs with one-line summaries; read_page the ones you need. Matches "
     "words, not meaning: try synonyms (kids / children / sons).",
     "query", "Search keywords.", false},
    {"follow_link", "Read a page linked (See also) from a page you have already read.", "slug",
     "Slug of the linked page.", false},
    {"related",
     "Everything connected to an entity: its relations (works_at, child, ...), the entities that relate to it, and "
     "links. Use it for questions like \"everything at Ostrel\" or \"who is my son's teacher\".",
     "slug", "Entity slug, e.g. \"orgs/ostrel\" or \"me\".", false},
    {"recent", "The most recently updated entities, newest first: what the user has been dealing with lately.", "kind",
     "\"person\", \"org\", \"project\", \"place\", \"topic\", or \"\" for all.", true},
};

const WikiTool* wiki_tool(std::string_view name) {
  for (const WikiTool& t : kWikiTools)
    if (t.name == name) return &t;
  return nullptr;
}

// White space, then every "/" at either end; optionally one trailing ".md".
std::string clean_slug(std::string_view raw, bool drop_md) {
  std::string_view s = platform::text::trim(raw);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Runs after the slashes are gone, so "/people/user.md/" becomes "people/user".
  if (drop_md && s.size() >= 3 && s.substr(s.size() - 3) == ".md") s.remove_suffix(3);
  return std::string(s);
}

// Values above the signed maximum are capped, so the budget subtraction in execute() cannot
// overflow or wrap.
std::int64_t capped_signed(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_turn_tool(std::string_view name) { return name == "get_turns" || name == "search_turns"; }

}  // namespace

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::kAnswered: return "answered";
    case StopReason::kMaxSteps: return "max_steps";
    case StopReason::kBudget: return "budget";
  }
  // Reached only by a value outside the enumerators handled above.
  return "answered";
}

json::Value to_json(const NavStep& step) {
  json::Object o;
  o.insert_or_assign("step", step.step);
  o.insert_or_assign("tool", step.tool);
  o.insert_or_assign("args", step.args);
  o.insert_or_assign("chars", step.chars);
  o.insert_or_assign("total_chars", step.total_chars);
  o.insert_or_assign("ok", step.ok);
  o.insert_or_assign("note", step.note);
  json::Array slugs;
  for (const std::string& s : step.slugs) slugs.emplace_back(s);
  o.insert_or_assign("slugs", std::move(slugs));
  return o;
}

// This default ignores the token and the deadline and simply runs the call to its end.
ExecResult Toolbox::execute_checked(const ToolCall& call, const platform::async::CancellationToken&,
                                    platform::async::Deadline) {
  return execute(call);
}

// The default drops the conversation and goes on to execute_checked(), which in turn falls back to
// execute().
ExecResult Toolbox::execute_in_context(const ToolCall& call, std::span<const memory_llm::ChatMessage>,
                                       const platform::async::CancellationToken& token,
                                       platform::async::Deadline deadline) {
  return execute_checked(call, token, deadline);
}

// Builds the JSON schema for a tool taking exactly one required string; additionalProperties is
// false so that the schema forbids other arguments, which bind() refuses as well.
ToolSpec tool(std::string_view name, std::string_view description, std::string_view parameter,
              std::string_view parameter_description) {
  json::Object param;
  param.insert_or_assign("type", "string");
  param.insert_or_assign("description", parameter_description);
  json::Object properties;
  properties.insert_or_assign(std::string(parameter), std::move(param));
  json::Object schema;
  schema.insert_or_assign("type", "object");
  schema.insert_or_assign("additionalProperties", false);
  schema.insert_or_assign("required", json::Array{json::Value(parameter)});
  schema.insert_or_assign("properties", std::move(properties));
  return {std::string(name), std::string(description), std::move(schema)};
}

// Returns the whole table, whatever a given navigator offers; ComposedToolbox relies on this to
// reserve the names.
std::vector<ToolSpec> wiki_tool_specs() {
  std::vector<ToolSpec> out;
  for (const WikiTool& t : kWikiTools) out.push_back(tool(t.name, t.description, t.parameter, t.parameter_description));
  return out;
}

// Finds the one argument a tool takes and returns it as text. A member with another name is an
// error even when the right one is present, and the errors are worded like Python's own for a bad
// call. Arguments that are not an object count as absent.
tl::expected<std::string, std::string> bind(std::string_view tool_name, std::string_view parameter,
                                             bool may_be_missing, const json::Value& arguments) {
  const json::Value* found = nullptr;
  if (arguments.is_object()) {
    for (const json::Member& m : arguments.object()) {
      if (m.key() != parameter)
        return tl::unexpected("WikiNavigator._" + std::string(tool_name) + "() got an unexpected keyword argument '" +
                              m.key() + "'");
      // If the key is repeated, the first value is used.
      if (!found) found = &m.value();
    }
  }
  // Values that are not strings are accepted in their Python spelling: 5 becomes "5" and null
  // becomes "None".
  if (found) return pyfmt::py_str(*found);
  if (may_be_missing) return std::string();
  return tl::unexpected("WikiNavigator._" + std::string(tool_name) + "() missing 1 required positional argument: '" +
                        std::string(parameter) + "'");
}

// The pages in `loaded` count as already read: read_page() will not send them again, and their
// links can be followed from the first call.
WikiNavigator::WikiNavigator(memory_domain::shared::SharedState state, std::uint64_t max_steps,
                             std::uint64_t max_loaded_chars, std::vector<std::string> loaded,
                             std::optional<std::vector<std::string>> offered,
                             std::optional<short_term::ShortTermMemory> short_term)
    : short_term_(std::move(short_term)),
      state_(std::move(state)),
      loaded_(loaded.begin(), loaded.end()),
      max_steps_(max_steps),
      max_loaded_chars_(max_loaded_chars) {
  // A given list replaces the default set, even if it is empty. Without one, related and recent
  // are not offered.
  if (offered) offered_.insert(offered->begin(), offered->end());
  else offered_ = {"list_folder", "read_page", "search", "follow_link"};
  // With no steps allowed, navigation is stopped before the first call, so execute() refuses
  // everything.
  if (max_steps_ == 0) stop_reason_ = StopReason::kMaxSteps;
}

std::vector<ToolSpec> WikiNavigator::tools() const {
  std::vector<ToolSpec> out;
  // An empty list after the stop leaves the model no tool to choose, so it has to answer.
  if (stop_reason_) return out;
  for (const WikiTool& t : kWikiTools)
    if (offered_.count(std::string(t.name)))
      out.push_back(tool(t.name, t.description, t.parameter, t.parameter_description));
  // The turn tools depend only on short-term memory being present, not on offered_.
  if (short_term_)
    for (ToolSpec& s : short_term::tool_specs()) out.push_back(std::move(s));
  return out;
}

// Returns the page text together with the slug to mark as read. The marking itself is done by
// execute(), since this method is const.
tl::expected<WikiResult, std::string> WikiNavigator::read_page(const MemoryState& state,
                                                               std::string_view slug) const {
  const auto& wiki = state.wiki;
  std::optional<std::string> rendered = wiki.render_page(slug);
  if (!rendered) {
    std::vector<std::string> slugs;
    slugs.reserve(wiki.pages.size());
    for (const auto& entry : wiki.pages) slugs.push_back(entry.first);
    // At most three suggestions, each with a similarity of at least 0.5 to the slug asked for.
    const std::vector<std::string> close = difflib::get_close_matches(slug, slugs, 3, 0.5);
    std::string out = "no page '" + std::string(slug) + "'.";
    if (close.empty()) out += " Use list_folder or search to find pages.";
    else out += " Did you mean: " + join(close, ", ") + "?";
    return tl::unexpected(std::move(out));
  }
  // Tested after rendering, so a page that no longer exists is reported as missing even if it was
  // read earlier. The short reply spares the budget and carries no slug, as it is already
  // recorded.
  if (loaded_.count(std::string(slug)))
    return WikiResult{"(page " + std::string(slug) + " is already in your context)", {}};
  return WikiResult{std::move(*rendered), {std::string(slug)}};
}

tl::expected<WikiResult, std::string> WikiNavigator::related(const MemoryState& state, std::string_view slug) const {
  // The redirect is resolved first, so an error names the slug that was actually looked up, which
  // may differ from the one given.
  const std::string resolved = state.wiki.redirect(slug);
  std::optional<std::string> text = state.wiki.render_related(resolved);
  if (!text || text->empty()) return tl::unexpected("no page '" + resolved + "'. Use search to find it.");
  // No slug is returned: seeing an entity's relations does not count as reading its page, so it
  // does not open that page's links to follow_link.
  return WikiResult{std::move(*text), {}};
}

tl::expected<WikiResult, std::string> WikiNavigator::recent(const MemoryState& state, std::string_view raw) const {
  const std::string_view kind_text = platform::text::trim(raw);
  std::optional<memory_domain::models::EntityKind> kind;
  // Blank text, "all" and "any" leave `kind` unset, which asks for entities without a filter; any
  // other word must parse as a kind.
  if (!kind_text.empty() && kind_text != "all" && kind_text != "any") {
    kind = memory_domain::models::parse_entity_kind(kind_text);
    if (!kind)
      return tl::unexpected("unknown kind '" + std::string(kind_text) + "' (person, org, project, place, topic)");
  }
  std::vector<std::string> lines;
  for (const memory_domain::models::WikiPage* page : state.wiki.recent(kind, kRecentMax))
    lines.push_back(state.wiki.entity_line(*page));
  if (lines.empty()) return WikiResult{"No entities yet.", {}};
  return WikiResult{join(lines, "\n"), {}};
}

// Binds the argument and dispatches by name. It changes nothing in the navigator; what has to be
// remembered travels back in WikiResult::slugs.
tl::expected<WikiResult, std::string> WikiNavigator::run_wiki_tool(const MemoryState& state, std::string_view name,
                                                                   const json::Value& arguments) const {
  const WikiTool* t = wiki_tool(name);
  if (!t) return tl::unexpected("unknown tool " + std::string(name));
  tl::expected<std::string, std::string> arg = bind(t->name, t->parameter, t->may_be_missing, arguments);
  if (!arg) return tl::unexpected(std::move(arg.error()));
  const auto& wiki = state.wiki;

  if (name == "list_folder") {
    const std::string path = clean_slug(*arg, false);
    // A folder that does not exist yields no index, and the error then lists the top-level folders
    // so that the model can choose again.
    if (std::optional<std::string> index = wiki.render_folder_index(path, false)) return WikiResult{*index, {}};
    std::vector<std::string> top;
    // The root is the empty path and nested folders contain a slash, so "projects" is kept while
    // "projects/lighthouse" is not.
    for (const std::string& f : wiki.folders())
      if (!f.empty() && f.find('/') == std::string::npos) top.push_back(f);
    return tl::unexpected("no folder '" + path + "'. Top-level folders: " + (top.empty() ? "(none)" : join(top, ", ")));
  }
  if (name == "read_page") return read_page(state, clean_slug(*arg, true));
  if (name == "search") {
    const base::RetrievalResult hits = retriever_.retrieve(*arg, state, kSearchTopK);
    // Finding nothing is a successful answer, not an error, so the step is recorded as ok.
    if (hits.pages.empty()) return WikiResult{"No pages match '" + *arg + "'.", {}};
    std::string out;
    for (const base::PageHit& hit : hits.pages) {
      if (!out.empty()) out += '\n';
      const auto* page = wiki.page(hit.slug);
      // A hit whose page cannot be looked up is still listed, with an empty summary.
      out += "- [" + hit.slug + "] " + hit.title + " (score " + pyfmt::float_repr(hit.score) +
             "): " + (page ? page->summary : std::string());
    }
    return WikiResult{std::move(out), {}};
  }
  if (name == "follow_link") {
    const std::string slug = clean_slug(*arg, false);
    // The slug must appear exactly among the links of some page in loaded_. Loaded pages that are
    // no longer in the wiki are passed over.
    const bool linked = std::any_of(loaded_.begin(), loaded_.end(), [&](const std::string& from) {
      const auto* page = wiki.page(from);
      return page && std::find(page->links.begin(), page->links.end(), slug) != page->links.end();
    });
    if (!linked) return tl::unexpected("'" + slug + "' is not linked from a page you have read; use read_page instead.");
    return read_page(state, slug);
  }
  if (name == "related") return related(state, clean_slug(*arg, true));
  // Only "recent" is left here, as names outside the table were refused at the top.
  return recent(state, *arg);
}

Executed WikiNavigator::execute(const ToolCall& call) {
  NavStep step;
  // Steps count from 1, following the number of calls already in the trail.
  step.step = trail_.size() + 1;
  step.tool = call.name;
  step.args = call.arguments;

  // A refused call is neither added to the trail nor charged: its step shows the length of the
  // refusal but an unchanged total.
  if (stop_reason_) {
    Executed out;
    out.text = "Not executed: navigation stopped (" + std::string(to_string(*stop_reason_)) +
               "). Answer with what you have.";
    step.chars = text::char_len(out.text);
    step.total_chars = loaded_chars_;
    step.ok = false;
    step.note = "skipped";
    out.step = std::move(step);
    return out;
  }

  // Anything but an object is replaced by an empty one, so that arguments.object() below is valid.
  // It is static because `arguments` may refer to it.
  static const json::Value kNoArguments = json::Object{};
  const json::Value& arguments = call.arguments.is_object() ? call.arguments : kNoArguments;
  tl::expected<WikiResult, std::string> result;
  if (short_term_ && is_turn_tool(call.name)) {
    result = state_.read([&](const MemoryState& state) -> tl::expected<WikiResult, std::string> {
      // Refreshed from the same state just before the call, inside one read, so the tool answers
      // from what this read sees.
      short_term_->refresh(state);
      tl::expected<std::string, std::string> r = short_term_->execute(call.name, arguments.object());
      if (!r) return tl::unexpected(std::move(r.error()));
      return WikiResult{std::move(*r), {}};
    });
  } else if (offered_.count(call.name)) {
    result = state_.read([&](const MemoryState& state) { return run_wiki_tool(state, call.name, arguments); });
  } else {
    // A tool that exists but is not offered gets the same answer as one that does not exist.
    result = tl::unexpected("unknown tool " + call.name);
  }

  std::string out_text;
  if (result) {
    out_text = std::move(result->text);
    step.slugs = std::move(result->slugs);
    step.ok = true;
  } else {
    // Errors become text for the model and go through the budget below like any result, so a
    // failed call also uses up a step and characters.
    step.note = std::string(platform::text::trim(result.error()));
    out_text = "Error: " + step.note;
    step.ok = false;
  }

  const std::int64_t remaining = capped_signed(max_loaded_chars_) - capped_signed(loaded_chars_);
  std::uint64_t chars = text::char_len(out_text);
  // A text that fits exactly is not cut. With a limit of 1000 and 900 loaded, 100 more characters
  // pass, while 250 are cut to 100 and followed by the notice.
  if (capped_signed(chars) > remaining) {
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(remaining, 0));
    std::string cut(text::take_chars(out_text, keep));
    cut += kCutNotice;
    out_text = std::move(cut);
    stop_reason_ = StopReason::kBudget;
    // The budget note is appended to an error's note, so the reason for the failure is not lost.
    step.note = step.note.empty() ? "budget exhausted" : step.note + "; budget exhausted";
    // Counted again because the notice is charged too; the total can therefore end slightly above
    // the limit.
    chars = text::char_len(out_text);
  }
  step.chars = chars;
  // Adds without wrapping: a sum past the largest value stays at that value.
  loaded_chars_ = chars > std::numeric_limits<std::uint64_t>::max() - loaded_chars_
                      ? std::numeric_limits<std::uint64_t>::max()
                      : loaded_chars_ + chars;
  step.total_chars = loaded_chars_;
  // From here on read_page() answers briefly for these pages and follow_link accepts their links.
  for (const std::string& s : step.slugs) loaded_.insert(s);
  trail_.push_back(step);

  // Needs the step to be in the trail already. With max_steps 3, the third call still runs and
  // returns its result, and the fourth is refused. A budget stop set above keeps its reason.
  if (!stop_reason_ && trail_.size() >= max_steps_) stop_reason_ = StopReason::kMaxSteps;
  // Added after the count, so this closing line is not part of step.chars or of the total.
  if (stop_reason_)
    out_text += "\n\n[Navigation finished (" + std::string(to_string(*stop_reason_)) + "). Answer now with what you have.]";
  return {std::move(out_text), std::move(step)};
}

}  // namespace memory_retrieval::navigation
