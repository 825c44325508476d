#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zizo_diruzuzoro_vadivad/view.hpp>

#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/tools_ui/sourcebooks.hpp"

namespace ostrel_vovi::tools_ui::sourcebooks {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

namespace {

struct KindLook {
  std::string_view token;
  std::string_view label;
};

KindLook row_kind(sb_domain::model::Kind kind) {
  switch (kind) {
    case sb_domain::model::Kind::kYoutube: return {"youtube", "Video"};
    case sb_domain::model::Kind::kPdf: return {"pdf", "PDF"};
    case sb_domain::model::Kind::kWeb: break;
  }
  return {"web", "Web"};
}

// Retry or remove: on success the panel's list reloads, else its error line
// takes the text.
void row_action(platform::reactive::Scope& scope, const SourceRowProps& props, bool retry) {
  platform::async::RuntimeHandle runtime = scope.reactor().runtime();
  scope.spawn(retry ? "retry source" : "remove source",
              [runtime, library = props.runtime, book = props.book, source = props.source.id, refresh = props.refresh,
               problem = props.problem, retry](TaskLink& link) {
                auto done = run<std::monostate>(
                    runtime, library,
                    [book, source, retry](const SourcebookRuntime& r) -> tl::expected<std::monostate, std::string> {
                      auto result = retry ? r.retry(book, source) : r.remove_source(book, source);
                      if (!result) return tl::unexpected(std::move(result.error()));
                      return std::monostate{};
                    },
                    link.token());
                link.post([done = std::move(done), refresh, problem] {
                  if (done) refresh.update([](std::uint64_t& n) { ++n; });
                  else problem.set(done.error());
                });
              });
}

}  // namespace

SourceRow::SourceRow(platform::reactive::Scope& scope) : scope_(&scope) {}

VNode SourceRow::render(const SourceRowProps& props) {
  const sb_domain::model::Source& source = props.source;
  const auto [status, failed] = zizo_diruzuzoro_vadivad::view::status(source);
  const bool settled = zizo_diruzuzoro_vadivad::view::settled(source);
  const KindLook kind = row_kind(source.kind);
  std::string origin = source.origin;
  if (origin.starts_with("file:")) origin = origin.substr(5);
  std::string pill = status;
  std::string reason;
  if (const auto at = status.find(": "); failed && at != std::string::npos) {
    pill = status.substr(0, at);
    reason = status.substr(at + 2);
  }
  const std::string pill_class = failed ? "pill err" : settled ? "pill ok" : "pill warn";

  auto text = el("div");
  text.attr("class", "sourcebook-source-text").child(el("p").attr("class", "sourcebook-source-title").text(source.title));
  if (origin != source.title) text.child(el("p").attr("class", "sourcebook-source-origin").text(origin));
  if (!reason.empty()) {
    text.child(el("p").attr("class", "sourcebook-source-reason").attr("role", "status").text(reason));
  }

  auto mark = el("span");
  mark.attr("class", pill_class + " sourcebook-source-status").attr("title", status);
  if (!settled) mark.child(el("span").attr("class", "spin").attr("aria-hidden", "true"));
  else if (!failed) mark.child(el("span").attr("class", "dot").attr("aria-hidden", "true"));
  mark.text(pill);

  platform::reactive::Scope* scope = scope_;
  // Both buttons share one copy of the props the row was drawn with.
  auto shared = std::make_shared<const SourceRowProps>(props);
  auto actions = el("div");
  actions.attr("class", "sourcebook-source-actions");
  if (failed) {
    actions.child(el("button")
                      .attr("class", "icon-button")
                      .attr("type", "button")
                      .attr("title", "Try again")
                      .attr("aria-label", "Try " + source.title + " again")
                      .on("click", [scope, shared](const Event&) { row_action(*scope, *shared, true); })
                      .child(icons::icon("retry")));
  }
  actions.child(el("button")
                    .attr("class", "icon-button")
                    .attr("type", "button")
                    .attr("title", "Remove")
                    .attr("aria-label", "Remove " + source.title)
                    .on("click", [scope, shared](const Event&) { row_action(*scope, *shared, false); })
                    .child(icons::icon("trash")));

  return el("li")
      .attr("class", "sourcebook-source")
      .child(el("span").attr("class", "badge " + std::string(kind.token)).text(kind.label))
      .child(std::move(text))
      .child(std::move(mark))
      .child(std::move(actions));
}

namespace {

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint32_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether `n` bytes at `a` and `b` are equal. A reload compares a few short
// texts of every row, where a call of memcmp each costs more than the
// comparison: words are compared in place (the last one overlapping).
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    std::uint64_t diff = load64(a + n - 8) ^ load64(b + n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) diff |= load64(a + i) ^ load64(b + i);
    return diff == 0;
  }
  if (n >= 4) return ((load32(a) ^ load32(b)) | (load32(a + n - 4) ^ load32(b + n - 4))) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::size_t SourceRows::Shown::bytes() const {
  std::size_t n = 0;
  for (std::uint32_t size : sizes) n += size;
  return n;
}

SourceRows::Shown SourceRows::note(const sb_domain::model::Source& source, std::string& texts) {
  Shown shown;
  shown.chunks = source.chunks;
  shown.at = texts.size();
  shown.kind = source.kind;
  shown.has_error = source.error.has_value();
  shown.has_wiki_error = source.wiki_error.has_value();
  const std::string_view fields[Shown::kTexts] = {
      source.id,
      source.title,
      source.origin,
      source.status,
      source.wiki_status,
      source.wiki_progress,
      source.error ? std::string_view(*source.error) : std::string_view(),
      source.wiki_error ? std::string_view(*source.wiki_error) : std::string_view(),
  };
  for (std::size_t k = 0; k < Shown::kTexts; ++k) {
    shown.sizes[k] = static_cast<std::uint32_t>(fields[k].size());
    texts.append(fields[k]);
  }
  return shown;
}

bool SourceRows::matches(const Shown& shown, const char* texts, const sb_domain::model::Source& source) {
  if (shown.chunks != source.chunks || shown.kind != source.kind || shown.has_error != source.error.has_value() ||
      shown.has_wiki_error != source.wiki_error.has_value()) {
    return false;
  }
  // Sizes first: they sit in the records themselves, and most changes show there.
  const std::string* const fields[] = {&source.id,     &source.title,       &source.origin,
                                       &source.status, &source.wiki_status, &source.wiki_progress};
  constexpr std::size_t kAlways = std::size(fields);
  for (std::size_t k = 0; k < kAlways; ++k) {
    if (fields[k]->size() != shown.sizes[k]) return false;
  }
  const char* at = texts + shown.at;
  for (std::size_t k = 0; k < kAlways; ++k) {
    if (!same_bytes(at, fields[k]->data(), shown.sizes[k])) return false;
    at += shown.sizes[k];
  }
  if (shown.has_error &&
      (source.error->size() != shown.sizes[6] || !same_bytes(at, source.error->data(), shown.sizes[6]))) {
    return false;
  }
  at += shown.sizes[6];
  return !shown.has_wiki_error || (source.wiki_error->size() == shown.sizes[7] &&
                                   same_bytes(at, source.wiki_error->data(), shown.sizes[7]));
}

std::vector<VNode> SourceRows::rows(const Library& runtime, const std::string& book,
                                    const std::vector<sb_domain::model::Source>& sources,
                                    platform::reactive::Signal<std::uint64_t> refresh,
                                    platform::reactive::Signal<std::string> problem) {
  if (!(runtime == runtime_)) {
    entries_.clear();
    texts_.clear();
    live_ = 0;
    runtime_ = runtime;
  }
  auto make = [&](const sb_domain::model::Source& source) {
    return platform::reactive::component<SourceRow>(SourceRowProps{runtime, book, source, refresh, problem}, source.id);
  };
  std::vector<VNode> out;
  out.reserve(sources.size());

  // A reload mostly hands back the same sources in the same order: then each
  // entry is checked where it is and only a changed one is rebuilt.
  if (entries_.size() == sources.size()) {
    std::size_t i = 0;
    for (; i < sources.size(); ++i) {
      Entry& entry = entries_[i];
      const sb_domain::model::Source& source = sources[i];
      if (!matches(entry.shown, texts_.data(), source)) {
        if (id(entry.shown) != source.id) break;
        live_ -= entry.shown.bytes();
        entry = Entry{note(source, texts_), make(source)};
        live_ += entry.shown.bytes();
      }
      out.push_back(entry.node);
    }
    if (i == sources.size()) {
      // Rebuilt rows leave their old texts behind: drop them once they
      // outweigh the rest.
      if (texts_.size() > 2 * live_ + 4096) {
        std::string texts;
        texts.reserve(live_);
        for (Entry& entry : entries_) {
          const std::size_t at = texts.size();
          texts.append(texts_, entry.shown.at, entry.shown.bytes());
          entry.shown.at = at;
        }
        texts_ = std::move(texts);
      }
      return out;
    }
    out.clear();
  }

  // Otherwise match by id (each kept entry used once).
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) by_id.emplace(id(entries_[i].shown), i);
  std::vector<bool> taken(entries_.size(), false);
  std::vector<Entry> kept;
  kept.reserve(sources.size());
  std::string texts;
  for (const sb_domain::model::Source& source : sources) {
    auto found = by_id.find(source.id);
    if (found != by_id.end() && !taken[found->second] &&
        matches(entries_[found->second].shown, texts_.data(), source)) {
      taken[found->second] = true;
      Entry entry = std::move(entries_[found->second]);
      const std::size_t at = texts.size();
      texts.append(texts_, entry.shown.at, entry.shown.bytes());
      entry.shown.at = at;
      kept.push_back(std::move(entry));
    } else {
      kept.push_back(Entry{note(source, texts), make(source)});
    }
    out.push_back(kept.back().node);
  }
  entries_ = std::move(kept);
  texts_ = std::move(texts);
  live_ = texts_.size();
  return out;
}

}  // namespace ostrel_vovi::tools_ui::sourcebooks
