/*
 * Narrows gathered context to what a restricted audience may see, by removing whole sections,
 * filtering the page hits, rendering the page section again from the remaining hits and adding the
 * notes that belong to the scope.
 */
#include <algorithm>

#include <memory_domain/state.hpp>
#include <memory_domain/wiki/entity.hpp>
#include <memory_domain/wiki/records.hpp>

#include "context_internal.hpp"
#include "memory_pipeline/context.hpp"

namespace memory_pipeline::context_scope {

using memory_pipeline::context::ContextSection;

void apply(const memory_domain::state::MemoryState& state, const memory_domain::audience::Scope& scope,
           std::vector<ContextSection>& sections, memory_retrieval::base::RetrievalResult& retrieval) {
  // An unrestricted scope keeps everything and gets no viewer notes.
  if (scope == memory_domain::audience::Scope{}) return;
  static constexpr std::string_view kWithheld[] = {"wiki_index",   "reflections",         "wiki_folders",
                                                    "pinned_pages", "observations",        "other_conversations"};
  std::erase_if(sections, [](const ContextSection& s) {
    return std::find(std::begin(kWithheld), std::end(kWithheld), s.name) != std::end(kWithheld);
  });
  std::erase_if(retrieval.pages, [&](const memory_retrieval::base::PageHit& h) {
    const auto* page = state.wiki.page(h.slug);
    // A hit whose page is missing is removed too, since its sensitivity cannot be checked. A page
    // without an entity kind stays.
    if (!page || page->sensitive) return true;
    const auto kind = memory_domain::wiki::entity::kind_of(*page);
    return kind == memory_domain::models::EntityKind::kMe || kind == memory_domain::models::EntityKind::kPerson;
  });
  const auto pages = std::find_if(sections.begin(), sections.end(), [](const ContextSection& s) {
    return s.name == "wiki_pages";
  });
  if (pages != sections.end()) {
    // The old text was rendered from the unfiltered hits, so filtering the hits alone would leave
    // removed pages in the prompt. If no page renders, the section goes away.
    ContextSection rebuilt = context::detail::wiki_pages_section(state, retrieval, true);
    if (rebuilt.items.empty()) sections.erase(pages);
    else *pages = std::move(rebuilt);
  }
  ContextSection notes{"viewer_notes", {}, {}};
  std::vector<std::string> lines;
  for (const memory_domain::audience::ViewerNote* note : state.notes_for(scope)) {
    lines.push_back("- [" + note->handle + "] " + note->text);
    notes.items.push_back(note->id);
  }
  if (!lines.empty()) {
    for (std::size_t i = 0; i < lines.size(); ++i) notes.text += (i ? "\n" : "") + lines[i];
    sections.push_back(std::move(notes));
  }
}

}  // namespace memory_pipeline::context_scope
