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

std::vector<VNode> SourceRows::rows(const Library& runtime, const std::string& book,
                                    const std::vector<sb_domain::model::Source>& sources,
                                    platform::reactive::Signal<std::uint64_t> refresh,
                                    platform::reactive::Signal<std::string> problem) {
  if (!(runtime == runtime_)) {
    entries_.clear();
    runtime_ = runtime;
  }
  auto make = [&](const sb_domain::model::Source& source) {
    return platform::reactive::component<SourceRow>(SourceRowProps{runtime, book, source, refresh, problem}, source.id);
  };
  std::vector<VNode> out;
  out.reserve(sources.size());

  // A reload mostly hands back the same sources in the same order: then each
  // entry is checked where it is and only a changed one is rebuilt.
  bool in_place = entries_.size() == sources.size();
  for (std::size_t i = 0; in_place && i < sources.size(); ++i) in_place = entries_[i].source.id == sources[i].id;
  if (in_place) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      Entry& entry = entries_[i];
      if (!same_source(entry.source, sources[i])) {
        entry.source = sources[i];
        entry.node = make(sources[i]);
      }
      out.push_back(entry.node);
    }
    return out;
  }

  // Otherwise match by id (each kept entry used once).
  std::unordered_map<std::string, std::size_t> by_id;
  by_id.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) by_id.emplace(entries_[i].source.id, i);
  std::vector<bool> taken(entries_.size(), false);
  std::vector<Entry> kept;
  kept.reserve(sources.size());
  for (const sb_domain::model::Source& source : sources) {
    auto found = by_id.find(source.id);
    if (found != by_id.end() && !taken[found->second] && same_source(entries_[found->second].source, source)) {
      taken[found->second] = true;
      kept.push_back(std::move(entries_[found->second]));
    } else {
      kept.push_back(Entry{source, make(source)});
    }
    out.push_back(kept.back().node);
  }
  entries_ = std::move(kept);
  return out;
}

}  // namespace ostrel_vovi::tools_ui::sourcebooks
