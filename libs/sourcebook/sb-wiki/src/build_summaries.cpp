// The source page and the page summaries.

#include <algorithm>
#include <unordered_map>

#include <platform/json/write.hpp>
#include <sb_domain/structure.hpp>
#include <sb_store/store.hpp>

#include "build_internal.hpp"
#include "sb_wiki/build.hpp"
#include "sb_wiki/prompts.hpp"

namespace sb_wiki::build {

namespace json = platform::json;
namespace model = sb_domain::model;
using detail::array_member;

namespace {

// Keys outside this list never reach the prompt, among them the "wiki_tokens" member that
// Builder::run writes into meta.
constexpr std::string_view kSourceMetaKeys[] = {"site", "pages", "author", "channel", "duration", "published"};
// Caps on the lines one page puts into a summary prompt: 60 children for an area or domain page,
// 50 claims for the other kinds. Further lines are left out without a marker, in whatever order
// the store returned them.
constexpr std::size_t kChildLines = 60;
constexpr std::size_t kClaimLines = 50;

// The members of `meta` worth showing, in the order they stand there.
std::string shown_meta(const json::Value& meta) {
  // A meta that isn't an object leaves this empty, so the prompt shows an empty object instead of
  // failing.
  json::Object out;
  if (const auto* object = meta.if_object()) {
    for (const auto& member : *object) {
      if (std::find(std::begin(kSourceMetaKeys), std::end(kSourceMetaKeys), member.key()) != std::end(kSourceMetaKeys)) {
        out.insert_or_assign(member.key(), member.value());
      }
    }
  }
  return json::to_text(json::Value(std::move(out)));
}

// One section as the prompt and the claims both need it. An empty summary keeps the section out of
// both; a missing first_passage keeps it out of the claims alone, since a claim has to cite a
// passage.
struct SectionEntry {
  std::string title;
  std::string summary;
  std::optional<std::string> first_passage;
};

}  // namespace

// Works in two stages: the model is asked first, from what the build state has gathered, and the
// store is written afterwards under write_lock_. A failed or refused call therefore returns before
// the source's page has been touched.
BuildResult<> Builder::source_page(const model::Source& source, const std::vector<model::Chunk>& chunks,
                                   const BuildState& state, Usage& usage,
                                   const platform::async::CancellationToken& token) {
  // Section key to the id of the chunk holding the section's first seq. Sections without seqs get
  // no entry, and emplace keeps the first id if a key comes up twice.
  std::unordered_map<std::string, std::string> first_of;
  for (const auto& section : sb_domain::structure::sections(source, chunks)) {
    if (section.seqs.empty()) continue;
    const auto seq = section.seqs.front();
    const auto found = std::find_if(chunks.begin(), chunks.end(), [&](const model::Chunk& c) { return c.seq == seq; });
    if (found != chunks.end()) first_of.emplace(section.key, found->id);
  }
  std::vector<SectionEntry> entries;
  for (const auto& [key, title] : state.seen_sections) {
    SectionEntry entry{title, {}, std::nullopt};
    if (auto summaries = state.section_summaries.find(key); summaries != state.section_summaries.end()) {
      // A section can have several summaries; they are joined with single spaces, so "A." and "B."
      // become "A. B.".
      for (std::size_t i = 0; i < summaries->second.size(); ++i) {
        if (i > 0) entry.summary += ' ';
        entry.summary += summaries->second[i];
      }
    }
    if (auto first = first_of.find(key); first != first_of.end()) entry.first_passage = first->second;
    entries.push_back(std::move(entry));
  }

  std::string user = "SOURCE: " + source.title + " (" + detail::kind_word(source.kind) + ") " + shown_meta(source.meta);
  user += "\n\nSECTIONS:";
  for (const auto& entry : entries) {
    if (!entry.summary.empty()) user += "\n- " + entry.title + ": " + entry.summary;
  }
  user += "\n\nWIKI PAGES MADE FROM IT:";
  for (const auto& title : state.made_titles) user += "\n- " + title;

  auto answer = call("wiki.source_summary", prompts::kSourceSummary, user, prompts::kSourceSummarySchema, usage, token);
  if (!answer) return tl::unexpected(std::move(answer.error()));

  // Taken only now, so that other writers don't wait on the model's answer. No guard means the
  // token was cancelled while waiting.
  auto guard = write_lock_.lock(token);
  if (!guard) return tl::unexpected(BuildError::cancelled());
  auto page = store_->ensure_page("source", source.title.str(), source.id);
  if (!page) return tl::unexpected(BuildError::store(page.error()));
  std::vector<model::NewClaim> claims;
  std::vector<std::string> texts;
  for (const auto& entry : entries) {
    if (entry.summary.empty() || !entry.first_passage) continue;
    // claims and texts must grow together: the vector made from texts[i] belongs to claims[i]. The
    // embedded text also carries the source and section titles, while the stored claim text is the
    // bare summary.
    claims.push_back({"section", entry.summary, {*entry.first_passage}, entry.title});
    texts.push_back(source.title + " \u00B7 " + entry.title + ": " + entry.summary);
  }
  if (!claims.empty()) {
    if (auto added = store_->add_claims(*page, claims, source.id, embed(texts)); !added) {
      return tl::unexpected(BuildError::store(added.error()));
    }
  }
  if (auto set = store_->set_summary(page->id, s(*answer, "summary")); !set) {
    return tl::unexpected(BuildError::store(set.error()));
  }
  return {};
}

// Asks for the summaries of one batch of (page id, prompt block) pairs in a single call and stores
// them as they are read. Pages the model leaves out are not written, and summaries already stored
// stay when a later one fails.
BuildResult<> Builder::summarise(const std::vector<std::pair<std::string, std::string>>& batch, Usage& usage,
                                 const platform::async::CancellationToken& token) {
  std::string user;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) user += "\n\n";
    user += batch[i].second;
  }
  auto answer = call("wiki.summaries", prompts::kSummaries, user, prompts::kPageSummariesSchema, usage, token);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  for (const auto& element : array_member(*answer, "pages")) {
    const auto id = s(element, "id");
    const auto summary = s(element, "summary");
    // The ids come back from the model, so one that wasn't asked about must not overwrite another
    // page. An empty summary is skipped as well, which keeps the page's present one.
    const bool in_batch = std::any_of(batch.begin(), batch.end(), [&](const auto& entry) { return entry.first == id; });
    if (!in_batch || summary.empty()) continue;
    if (token.is_cancelled()) return tl::unexpected(BuildError::cancelled());
    if (auto set = store_->set_summary(id, summary); !set) return tl::unexpected(BuildError::store(set.error()));
  }
  return {};
}

// Holds summaries_lock_ through the whole pass, model calls included, so two passes can't
// summarise the same pages side by side.
BuildResult<> Builder::refresh_summaries(Usage& usage, const platform::async::CancellationToken& token) {
  auto guard = summaries_lock_.lock(token);
  if (!guard) return tl::unexpected(BuildError::cancelled());
  // The order matters: an area's prompt quotes its children's summaries and a domain's prompt
  // quotes those below it, so the lower level must be stored before the next one is read. That is
  // also why dirty_pages is asked again for each level.
  const std::vector<std::vector<std::string>> levels = {{"topic", "method"}, {"area"}, {"domain"}};
  for (const auto& kinds : levels) {
    auto dirty = store_->dirty_pages(kinds);
    if (!dirty) return tl::unexpected(BuildError::store(dirty.error()));
    auto sources = store_->sources();
    if (!sources) return tl::unexpected(BuildError::store(sources.error()));
    std::unordered_map<std::string, std::string> titles;
    for (const auto& source : *sources) titles.emplace(source.id, source.title);

    std::vector<std::pair<std::string, std::string>> batch;
    std::size_t batch_bytes = 0;
    for (const auto& id : *dirty) {
      auto page = store_->page(id);
      if (!page) return tl::unexpected(BuildError::store(page.error()));
      // The page can be gone since the dirty list was read; that is no error.
      if (!*page) continue;
      std::string block = "PAGE " + (*page)->id + ": " + (*page)->title + " (" + (*page)->kind + ")\n";
      std::vector<std::string> lines;
      if ((*page)->kind == "area" || (*page)->kind == "domain") {
        auto children = store_->children(id);
        if (!children) return tl::unexpected(BuildError::store(children.error()));
        for (std::size_t i = 0; i < children->size() && i < kChildLines; ++i) {
          lines.push_back("- " + (*children)[i].title + ": " + (*children)[i].summary);
        }
      } else {
        auto claims = store_->claims(id);
        if (!claims) return tl::unexpected(BuildError::store(claims.error()));
        for (std::size_t i = 0; i < claims->size() && i < kClaimLines; ++i) {
          const auto& claim = (*claims)[i];
          // An origin that matches no source id is shown as a saved answer.
          const auto title = titles.find(claim.origin);
          lines.push_back("- " + claim.text + " (from " +
                          (title != titles.end() ? title->second : std::string("a saved answer")) + ")");
        }
      }
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) block += '\n';
        block += lines[i];
      }
      // The batch is sent before a block that would take it over the limit. If the limit were
      // 1000, blocks of 600, 300 and 200 bytes would go out as 600 + 300, then 200. A single block
      // above the limit is still sent, alone and whole.
      if (!batch.empty() && batch_bytes + block.size() > kSummaryBatchBytes) {
        if (auto done = summarise(batch, usage, token); !done) return done;
        batch.clear();
        batch_bytes = 0;
      }
      batch_bytes += block.size();
      batch.emplace_back(id, std::move(block));
    }
    // The remainder must go out within this level, or the next level would quote old summaries.
    if (!batch.empty()) {
      if (auto done = summarise(batch, usage, token); !done) return done;
    }
  }
  return {};
}

}  // namespace sb_wiki::build
