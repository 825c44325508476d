// Windows, the extract request and the per-source build.

#include <algorithm>

#include <platform/text/utf8.hpp>
#include <sb_domain/cite.hpp>
#include <sb_domain/structure.hpp>
#include <sb_store/store.hpp>

#include "build_internal.hpp"
#include "sb_wiki/build.hpp"
#include "sb_wiki/prompts.hpp"

namespace sb_wiki::build {

namespace model = sb_domain::model;
using detail::build_log;
using detail::char_count;

std::size_t Window::passages() const {
  std::size_t n = 0;
  for (const auto& part : parts) n += part.chunks.size();
  return n;
}

// Bare passages joined by blank lines, without the labels and numbers of the request. It serves as
// the search text for titles and as the measure when a window is split.
std::string Window::text() const {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    for (const auto& chunk : part.chunks) {
      if (!first) out += "\n\n";
      out += chunk.text;
      first = false;
    }
  }
  return out;
}

// Fills windows greedily in section order, counting characters of passage text. With a budget of
// 100 and one section of passages of 60, 30 and 20, the first two share a window (90); the third
// would make 110, so it opens a second window as a continued part.
std::vector<Window> windows(const model::Source& source, const std::vector<model::Chunk>& chunks, std::size_t budget) {
  std::vector<Window> out;
  Window open;
  std::size_t sum = 0;
  for (const auto& section : sb_domain::structure::sections(source, chunks)) {
    WindowPart part{section.key, section.title, false, {}};
    for (const auto seq : section.seqs) {
      const auto found = std::find_if(chunks.begin(), chunks.end(), [&](const model::Chunk& c) { return c.seq == seq; });
      if (found == chunks.end()) continue;
      const std::size_t c = char_count(found->text);
      // A passage is never cut. One of 250 characters against a budget of 100 gets a window to
      // itself, because the next one is over budget again.
      if (sum + c > budget) {
        // When the limit falls right at the start of a section, the part is still empty: it moves
        // to the new window as it is and is not marked as continued.
        if (!part.chunks.empty()) {
          open.parts.push_back(std::move(part));
          part = WindowPart{section.key, section.title, true, {}};
        }
        // Guards against putting out an empty window when the very first passage is already over
        // budget.
        if (!open.parts.empty()) {
          out.push_back(std::move(open));
          open = Window{};
          sum = 0;
        }
      }
      part.chunks.push_back(*found);
      sum += c;
    }
    // The window stays open at the end of a section, so several short sections can share one.
    if (!part.chunks.empty()) open.parts.push_back(std::move(part));
  }
  if (!open.parts.empty()) out.push_back(std::move(open));
  return out;
}

std::vector<std::string> Builder::map_lines() const {
  std::vector<std::string> out;
  // A failed read is treated like an empty map, so the request is still sent.
  if (auto paths = store_->area_paths(); paths && !paths->empty()) {
    for (const auto& entry : *paths) out.push_back("- " + entry.second);
    return out;
  }
  return {"(empty)"};
}

std::vector<std::string> Builder::titles_for(std::string_view window_text,
                                             const std::vector<std::string>& made_titles) const {
  std::vector<model::Page> kept;
  if (auto pages = store_->pages()) {
    for (auto& page : *pages) {
      if (page.kind == "topic" || page.kind == "method") kept.push_back(std::move(page));
    }
  }
  // Up to 250 pages are listed in full. Beyond that, the list shrinks to the pages that a search
  // for the window's first 3000 characters finds, 80 at most, which keeps the request from growing
  // with the wiki.
  if (kept.size() > 250) {
    const auto hits = searcher_.pages(platform::text::first_chars(window_text, 3000), 80,
                                      std::vector<std::string>{"topic", "method"});
    std::vector<model::Page> found;
    // Walks the stored list instead of the hits, so lines keep the store's order and not the
    // search ranking.
    for (auto& page : kept) {
      if (std::any_of(hits.begin(), hits.end(), [&](const search::PageHit& hit) { return hit.page.id == page.id; })) {
        found.push_back(std::move(page));
      }
    }
    kept = std::move(found);
  }
  std::vector<std::string> lines;
  for (const auto& page : kept) lines.push_back("- " + page.title + (page.kind == "method" ? " (method)" : ""));
  // Titles made earlier in this build are added after the narrowing, so the model sees them even
  // if the search missed them. Those already listed are not repeated.
  for (const auto& title : made_titles) {
    if (std::none_of(kept.begin(), kept.end(), [&](const model::Page& page) { return page.title == title; })) {
      lines.push_back("- " + title);
    }
  }
  return lines;
}

// Besides building the request text, this fills `labels` for apply and adds new sections to
// `state.seen_sections`. It must run before apply for the same window, since the model answers in
// the labels and passage numbers given out here.
std::string Builder::extract_text(const model::Source& source, const Window& window, std::size_t total,
                                  BuildState& state, Labels& labels) const {
  std::vector<std::string> lines;
  lines.push_back("SOURCE: " + source.title + " (" + detail::kind_word(source.kind) + ")");
  lines.emplace_back();
  lines.emplace_back("WIKI PAGE TITLES THAT EXIST (reuse the exact title for the same subject):");
  auto titles = titles_for(window.text(), state.made_titles);
  if (titles.empty()) titles.emplace_back("(none yet)");
  lines.insert(lines.end(), titles.begin(), titles.end());
  lines.emplace_back();
  lines.emplace_back("MAP (areas that exist, as Domain > Area):");
  const auto map = map_lines();
  lines.insert(lines.end(), map.begin(), map.end());
  if (!state.started_methods.empty()) {
    lines.emplace_back();
    lines.emplace_back("METHODS STARTED EARLIER IN THIS SOURCE:");
    for (const auto& [title, step] : state.started_methods) {
      lines.push_back("- " + title + " (last step so far: " + step + ")");
    }
  }
  lines.emplace_back();
  lines.push_back("PART " + std::to_string(state.done + 1) + " OF " + std::to_string(total));
  labels.clear();
  std::size_t n = 0;
  for (const auto& part : window.parts) {
    // Labels are numbered over the whole source, not per window: a section first seen third is
    // "S3" wherever it continues, also after a split.
    auto seen = std::find_if(state.seen_sections.begin(), state.seen_sections.end(),
                             [&](const auto& entry) { return entry.first == part.key; });
    if (seen == state.seen_sections.end()) {
      state.seen_sections.emplace_back(part.key, part.title);
      // emplace_back may move the vector's storage, so the iterator is taken afresh for the label
      // number computed below.
      seen = state.seen_sections.end() - 1;
    }
    const std::string label = "S" + std::to_string(seen - state.seen_sections.begin() + 1);
    labels.emplace_back(label, part.key);
    lines.push_back("\n## " + label + " \u00B7 " + part.title + (part.continued ? " (continued)" : ""));
    for (const auto& chunk : part.chunks) {
      // The number runs on through the parts: after a part with two passages, the next one starts
      // at "[3]". cited_ids counts the same way.
      lines.push_back("[" + std::to_string(++n) + "] (" + sb_domain::cite::locator_label(source, chunk) + ") " +
                      chunk.text);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

BuildResult<> Builder::write_progress(const std::string& source_id, std::size_t done, std::size_t total,
                                      const platform::async::CancellationToken& token) {
  // Checked before the write, so that a cancelled build does not record further progress.
  if (token.is_cancelled()) return tl::unexpected(BuildError::cancelled());
  sb_store::SourcePatch patch;
  patch.wiki_progress = std::to_string(done) + "/" + std::to_string(total);
  if (auto written = store_->update_source(source_id, patch); !written) {
    return tl::unexpected(BuildError::store(written.error()));
  }
  return {};
}

// Clears the source's earlier content, then works through a queue of windows: request text, model
// call, apply. After the last window it writes the source page and tidies the wiki. The first
// error that splitting cannot help ends the build.
BuildResult<> Builder::build(const model::Source& source, Usage& usage, const platform::async::CancellationToken& token) {
  auto chunks = store_->chunks(source.id);
  if (!chunks) return tl::unexpected(BuildError::store(chunks.error()));
  {
    // The block ends the lock before the slow model calls begin, so other holders of write_lock_
    // need not wait for them.
    auto guard = write_lock_.lock(token);
    if (!guard) return tl::unexpected(BuildError::cancelled());
    if (auto removed = store_->remove_origin(source.id); !removed) {
      return tl::unexpected(BuildError::store(removed.error()));
    }
  }
  auto queued = windows(source, *chunks, kWindowBudget);
  std::deque<Window> queue(std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
  BuildState state;
  while (!queue.empty()) {
    Window window = std::move(queue.front());
    queue.pop_front();
    // Counted anew each round because splits lengthen the queue. With four windows and one done,
    // the total is 4; if the second is then split in two, the next round gives 1 + 1 + 3 = 5.
    const std::size_t total = state.done + 1 + queue.size();
    if (auto written = write_progress(source.id, state.done, total, token); !written) return written;
    Labels labels;
    const auto user = extract_text(source, window, total, state, labels);
    auto answer = call("wiki.extract", prompts::kExtract, user, prompts::kExtractSchema, usage, token);
    if (token.is_cancelled()) return tl::unexpected(BuildError::cancelled());
    if (!answer) {
      const auto& error = answer.error();
      // An unreadable answer or an invalid request may come from too much text at once, so a
      // smaller window is tried. Other errors would not change with the size. A window of one
      // passage cannot be divided further.
      const bool splittable =
          error.kind() == BuildError::Kind::kUnreadable ||
          (error.kind() == BuildError::Kind::kLlm && error.llm_error()->kind() == sb_llm::LlmError::Kind::kInvalid);
      if (!splittable || window.passages() <= 1) return tl::unexpected(answer.error());
      std::vector<model::Chunk> passages;
      for (const auto& part : window.parts) passages.insert(passages.end(), part.chunks.begin(), part.chunks.end());
      const auto text = window.text();
      // Two passages of 400 characters make a text of 802 with the blank line between them, so the
      // budget is 402: the first fits, the second would bring the sum to 800 and opens a new
      // window.
      auto split = windows(source, passages, char_count(text) / 2 + 1);
      // Very short passages can give back the same window: it would be tried
      // again without end, so the build fails with its error instead.
      if (split.size() <= 1) return tl::unexpected(answer.error());
      build_log().warn("extract failed; splitting the window",
                       {{"error", error.message()},
                        {"chunks", static_cast<unsigned long long>(passages.size())},
                        {"chars", static_cast<unsigned long long>(char_count(text))},
                        {"into", static_cast<unsigned long long>(split.size())}});
      // Pushed to the front in reverse, so the pieces come next and in reading order, ahead of the
      // windows still waiting.
      for (auto it = split.rbegin(); it != split.rend(); ++it) queue.push_front(std::move(*it));
      continue;
    }
    // Taken after the model has answered and held to the end of this round, so it covers the store
    // writes of one window.
    auto guard = write_lock_.lock(token);
    if (!guard) return tl::unexpected(BuildError::cancelled());
    if (auto applied = apply(*answer, window, labels, state, source, token); !applied) return applied;
    // Counts applied windows alone; a window that was split adds nothing itself, but its pieces
    // do.
    ++state.done;
  }
  // Brings the progress to its end, such as "5/5". A source that gives no windows skips the loop
  // and gets "0/0".
  if (auto written = write_progress(source.id, state.done, state.done, token); !written) return written;
  // Has to follow the loop, because `state` holds the section summaries of the whole source by
  // then. Tidying comes last and runs without write_lock_, which was released with the last
  // window.
  if (auto page = source_page(source, *chunks, state, usage, token); !page) return page;
  return tidy(usage, token);
}

}  // namespace sb_wiki::build
