/*
 * Draws the browser for one memory's content: a searchable list of pages beside either the chosen
 * page or the facts not yet on a page. A resource loads the content in a task and hands it over as
 * a shared immutable object; the view filters its pages, settles which slug is in effect and
 * mounts the matching article. Forgetting a fact runs from the article through the runtime, then
 * back by a callback that bumps a reload counter, which makes the resource load again. The view's
 * caches are tied to the content object they were built from, so a newly loaded object renews
 * them. Signals are touched on the interface thread only, and tasks get back there by posting to a
 * link.
 */
#include "ostrel_vovi/memory_browser/content.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include <platform/async/cancellation.hpp>
#include <platform/text/utf8.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/memory_browser.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/memory_browser/provenance.hpp"
#include "ostrel_vovi/memory_manage/forms.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/creation.hpp"

namespace ostrel_vovi::memory_browser {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::TaskLink;
using platform::reactive::text;
using platform::reactive::VNode;

constexpr std::string_view kConfirmText =
    "Forget this fact? It leaves this page, and the notes it was drawn from are blanked. Your chats are kept, so it "
    "can be learned again if it comes up.";

VNode item_sub(std::string sub) { return el("span").attr("class", "mem-item-sub").text(sub); }

}  // namespace

// Cuts the fraction off and does not round: 0.29 scales to 28.999999999999996 and gives 28. There
// is no cap at 100, so 1.5 gives 150.
std::uint64_t percent(double value) {
  const double scaled = value * 100.0;
  // Written as a negation because a comparison with NaN is false: `scaled <= 0` would let NaN
  // through to the cast below, where converting it to an integer is undefined.
  if (!(scaled > 0)) return 0;  // negative, zero and NaN
  // The largest 64-bit value has no exact double and rounds up to 2^64, so this must be >=: 2^64
  // itself does not fit, while the next double below it does.
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(std::trunc(scaled));
}

// Lowers each page once so that repeated searches need not. The title and the claims share one
// buffer, each text followed by a NUL, with `ends` holding the offset of each NUL: title "Tea" and
// claim "Hot" give "tea\0hot\0" and ends {3, 7}. Claims go in whatever their status; the summary,
// slug and section are not searched.
std::vector<LoweredPage> lower_pages(const std::vector<WikiPageView>& pages) {
  std::vector<LoweredPage> out;
  out.reserve(pages.size());
  for (const WikiPageView& page : pages) {
    LoweredPage lowered;
    lowered.ends.reserve(page.claims.size() + 1);
    auto add = [&](std::string_view text) {
      platform::text::append_lower(lowered.texts, text);
      // Taken from the buffer after lowering, since lowering can change the byte length of UTF-8
      // text, and before the NUL is added, so that the offset marks the end of the text alone.
      lowered.ends.push_back(lowered.texts.size());
      lowered.texts.push_back('\0');
    };
    add(page.title);
    for (const ClaimView& claim : page.claims) add(claim.text);
    out.push_back(std::move(lowered));
  }
  return out;
}

// Returns indexes in page order, not pages, so the caller can use them on the content's page list
// and on anything else laid out in parallel with it. The query is trimmed and lowered to match the
// lowered texts; a blank one passes all pages.
std::vector<std::size_t> filter_pages(const std::vector<LoweredPage>& pages, std::string_view query) {
  const std::string needle = platform::text::to_lower(platform::text::trim(query));
  std::vector<std::size_t> out;
  out.reserve(pages.size());
  if (needle.empty()) {
    for (std::size_t i = 0; i < pages.size(); ++i) out.push_back(i);
    return out;
  }
  // A query that itself holds a NUL could match across two texts: "a\0h" is found in "tea\0hot\0"
  // though neither text contains it. Such a query takes the slower loop below, which searches text
  // by text.
  if (needle.find('\0') == std::string::npos) {
    // No match can cross the NUL after a text: the whole page at once.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].texts.find(needle) != std::string::npos) out.push_back(i);
    }
    return out;
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const LoweredPage& page = pages[i];
    std::size_t start = 0;
    for (const std::size_t end : page.ends) {
      // For "tea\0hot\0" the ranges are [0, 3) and then [4, 7), so the separators are never part
      // of what is searched.
      if (std::string_view(page.texts).substr(start, end - start).find(needle) != std::string_view::npos) {
        out.push_back(i);
        // One matching text is enough; going on could list the page twice.
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

// ---- PageArticle -------------------------------------------------------------------

PageArticle::PageArticle(platform::reactive::Scope& scope)
    : scope_(&scope),
      open_fact_(scope.signal(std::optional<std::string>())),
      confirming_(scope.signal(false)),
      forgetting_(scope.signal(false)) {}

// Active claims become clickable facts, and the others are only counted for the note at the end. A
// single signal holds the id of the open fact, so opening one closes another, and only the open
// fact gets its provenance and its forget button.
VNode PageArticle::render(const PageArticleProps& props) {
  // Kept in a member so that a finished forget calls the callback of the latest render, while the
  // task itself never has to hold it.
  on_forgotten_ = props.on_forgotten;
  const WikiPageView& page = props.page;
  auto article = el("article");
  article.attr("class", "mem-page");
  article.child(el("h1").attr("class", "mem-title").text(page.title));
  if (!page.summary.empty()) article.child(el("p").attr("class", "mem-summary").text(page.summary));
  std::string meta;
  if (page.kind) meta = *page.kind + " · ";
  meta += page.slug + " · updated turn " + std::to_string(page.updated_turn);
  article.child(el("p").attr("class", "mem-meta").text(meta));

  const std::optional<std::string>& open = open_fact_.get();
  const bool confirming = confirming_.get();
  const bool forgetting = forgetting_.get();
  std::vector<VNode> facts;
  std::size_t history = 0;
  for (const ClaimView& claim : page.claims) {
    if (claim.status != "active") {
      ++history;
      continue;
    }
    // An empty optional equals no id, so nothing is open at the start.
    const bool is_open = open == claim.id;
    auto item = el("li");
    item.key(claim.id).attr("class", is_open ? "fact open" : "fact");
    if (claim.section) item.child(el("span").attr("class", "fact-section").text(*claim.section));
    item.child(el("button")
                   .attr("class", "fact-text")
                   .attr("type", "button")
                   .on("click",
                       [open_fact = open_fact_, confirming = confirming_, id = claim.id](const Event&) {
                         // Leaves the confirm step before the open fact changes; otherwise the
                         // next fact opened would show its destructive button straight away.
                         confirming.set(false);
                         // Looks at the signal at the time of the click instead of at `is_open`,
                         // which was only true of the render that made this handler.
                         if (open_fact.peek() == id) {
                           open_fact.set(std::nullopt);
                         } else {
                           open_fact.set(id);
                         }
                       })
                   .text(claim.text));
    if (is_open) {
      item.child(platform::reactive::component<ClaimProvenance>(ClaimProvenanceProps{props.memory_id, claim.id}));
      auto actions = el("div");
      actions.attr("class", "fact-actions");
      if (!confirming) {
        actions.child(el("button")
                          .attr("class", "button ghost small danger")
                          .attr("type", "button")
                          .attr("id", "fact-forget")
                          .on("click", [confirming = confirming_](const Event&) { confirming.set(true); })
                          .child(icons::icon("trash"))
                          .text("Forget this fact"));
      } else {
        actions.child(el("span").attr("class", "fact-confirm").text(kConfirmText));
        actions.child(el("button")
                          .attr("class", "button secondary small")
                          .attr("type", "button")
                          .on("click", [confirming = confirming_](const Event&) { confirming.set(false); })
                          .text("Cancel"));
        // The button is disabled while a forget runs, and forget() checks the same flag itself for
        // a click that arrives before the redraw.
        actions.child(el("button")
                          .attr("class", "button destructive small")
                          .attr("type", "button")
                          .attr("id", "fact-forget-confirm")
                          .attr_if(forgetting, "disabled")
                          .on("click", [this, props, id = claim.id](const Event&) { forget(props, id); })
                          .text("Forget"));
      }
      item.child(std::move(actions));
    }
    facts.push_back(std::move(item));
  }
  // A page whose claims are all inactive gets the empty text too, and then the history note below
  // it.
  if (!facts.empty()) {
    article.child(el("ul").attr("class", "facts").children(std::move(facts)));
  } else {
    article.child(el("p").attr("class", "mem-nofacts").text("No active facts on this page yet."));
  }
  if (history >= 1) {
    article.child(el("p")
                      .attr("class", "mem-history-note")
                      .text(std::to_string(history) + " superseded or removed fact(s) in history."));
  }
  return article;
}

// Starts on the interface thread, does the runtime calls in a task and reports back in two ways:
// through the article's link for its own state, and through the root's for the notice and the
// sync. Without a connection, or with a forget already running, it does nothing.
void PageArticle::forget(const PageArticleProps& props, const std::string& claim_id) {
  const app::Ui& ui = app::ui_of(*scope_);
  const std::shared_ptr<const memory_ui::MemoryConnection> connection = ui.memory.peek();
  if (!connection || !connection->runtime || forgetting_.peek()) return;
  // Set before the task is spawned, so that a second click cannot start another; both outcomes
  // below clear it again.
  forgetting_.set(true);
  // What must happen whatever becomes of the article goes through the root.
  const TaskLink root = scope_->reactor().root().link();
  const app::Slots& slots = app::slots_of(*scope_);
  // The task holds no signal of the article and no callback of its parent
  // (a signal must go on the interface thread): the article is reached
  // through its link, which runs a post only while the article lives.
  scope_->spawn("forget fact", [this, ui, root, runtime = connection->runtime, memory_id = props.memory_id, claim_id,
                                sync = slots.sync_once](TaskLink& link) {
    // The article's token covers only the load: once the commit has begun it
    // finishes, and the forgotten fact is reported.
    vovi_memory_runtime::Result<void> done;
    // Only success or failure of this load is used. Doing it as a step of its own leaves a point
    // where the work can still be dropped before anything is changed.
    auto loaded = runtime->get(memory_id, link.token());
    if (link.token().is_cancelled()) return;  // the article went first: nothing is committed
    if (!loaded) {
      // A failed load joins the failure path of the commit, so both clear the flag and show their
      // error in the same place.
      done = tl::unexpected(std::move(loaded.error()));
    } else {
      done = runtime->forget_fact(memory_id, claim_id, platform::async::CancellationToken::none());
    }
    if (done) {
      // The article may stay mounted through the reload, so its state has to be reset by hand. The
      // callback comes last, when the article is already back to rest.
      link.post([this] {
        open_fact_.set(std::nullopt);
        confirming_.set(false);
        forgetting_.set(false);
        if (on_forgotten_) on_forgotten_();
      });
      root.post([ui, sync] {
        ui.notice.set(std::string(kFactForgotten));
        if (sync) sync(ui);
      });
      return;
    }
    // Only the running flag is cleared: the fact stays open at its confirm step, so the user can
    // try again from there.
    link.post([this] { forgetting_.set(false); });
    root.post([ui, error = std::move(done.error())] { ui.notice.set(error); });
  });
}

// ---- NoticedArticle ------------------------------------------------------------------

bool NoticedArticleProps::operator==(const NoticedArticleProps& other) const {
  // Covers the same object on both sides as well as two nulls. After the null check the comparison
  // is by value, so a reload that brought equal data in a new object still counts as equal.
  if (content == other.content) return true;
  if (!content || !other.content) return false;
  return content->observations == other.content->observations &&
         content->reflections == other.content->reflections && content->pages == other.content->pages;
}

// Shows observations and reflections as fixed text with nothing to open or forget. Null content is
// drawn like empty content.
VNode NoticedArticle::render(const NoticedArticleProps& props) {
  static const MemoryContent kEmpty;
  const MemoryContent& content = props.content ? *props.content : kEmpty;
  auto article = el("article");
  article.attr("class", "mem-page");
  article.child(el("h1").attr("class", "mem-title").text("Noticed facts"));
  article.child(el("p")
                    .attr("class", "mem-meta")
                    .text("Facts observed from your conversations, before they are organised into entity pages."));
  if (!content.observations.empty()) {
    std::vector<VNode> items;
    items.reserve(content.observations.size());
    for (std::size_t i = 0; i < content.observations.size(); ++i) {
      const auto& o = content.observations[i];
      // A certainty of 0.5 with two source messages reads "50% · 2 source(s)" after the kind.
      const std::string when = o.kind + " · " + std::to_string(percent(o.certainty)) + "% · " +
                               std::to_string(o.source_message_ids.size()) + " source(s)";
      // The key is the position in the list, so an item inserted ahead of others shifts the keys
      // of those after it.
      items.push_back(el("li").key(std::to_string(i)).attr("class", "fact").child(
          el("div")
              .attr("class", "fact-static")
              .child(el("p").text(o.text))
              .child(el("span").attr("class", "fact-when").text(when))));
    }
    article.child(el("ul").attr("class", "facts").children(std::move(items)));
  } else {
    article.child(el("p")
                      .attr("class", "mem-nofacts")
                      .text("Nothing noticed yet. As you chat, facts appear here and graduate into pages."));
  }
  // Unlike the observations, an empty list here leaves out the heading and shows no text in its
  // place.
  if (!content.reflections.empty()) {
    article.child(el("h2").attr("class", "mem-subhead").text("Reflections"));
    std::vector<VNode> items;
    items.reserve(content.reflections.size());
    for (std::size_t i = 0; i < content.reflections.size(); ++i) {
      const auto& r = content.reflections[i];
      std::string when = r.kind + " · " + std::to_string(percent(r.confidence)) + "%";
      if (r.promote) when += " · promotable";
      items.push_back(el("li").key("r" + std::to_string(i)).attr("class", "fact").child(
          el("div")
              .attr("class", "fact-static")
              .child(el("p").text(r.text))
              .child(el("span").attr("class", "fact-when").text(when))));
    }
    article.child(el("ul").attr("class", "facts").children(std::move(items)));
  }
  return article;
}

// ---- MemoryContentView ---------------------------------------------------------------

namespace {

// What the content query starts from.
struct ContentSource {
  // The loader never looks at this value. It is here because reading the signal ties the query to
  // it, so that a bump loads the same memory again.
  std::uint64_t reload = 0;
  std::optional<std::string> memory_id;
  std::shared_ptr<const memory_ui::MemoryConnection> connection;
};

}  // namespace

// Wires up the reload loop: the callback bumps the counter, the source function reads the counter
// and the memory state, and the loader works from that snapshot alone, without touching a signal
// in its task.
MemoryContentView::MemoryContentView(platform::reactive::Scope& scope)
    : scope_(&scope),
      reload_(scope.signal(std::uint64_t{0})),
      selected_(scope.signal(std::optional<std::string>())),
      query_(scope.signal(std::string())) {
  const app::Ui ui = app::ui_of(scope);
  on_forgotten_ = [reload = reload_] { reload.set(reload.peek() + 1); };
  content_ = platform::reactive::make_resource<ContentSource, LoadedContent>(
      scope, "memory content",
      [ui, reload = reload_] {
        ContentSource source;
        source.reload = reload.get();
        const memory_ui::MemoryUiState& state = ui.memory_state.get();
        if (state.catalogue) source.memory_id = state.catalogue->selected_memory;
        // Peeked, so a change of connection alone does not start a load; the connection is taken
        // as it stands when the counter or the memory state next changes.
        source.connection = ui.memory.peek();
        return source;
      },
      [](const ContentSource& source, TaskLink& link) -> tl::expected<LoadedContent, std::string> {
        // Having no memory or no runtime is a successful result holding null, not an error; the
        // view shows its "unavailable" text for it.
        if (!source.memory_id || !source.connection || !source.connection->runtime) return LoadedContent();
        auto content = source.connection->runtime->content(*source.memory_id, link.token());
        // A failed load ends in the same null, so its error text goes no further than here.
        if (!content) return LoadedContent();
        return LoadedContent(std::make_shared<const MemoryContent>(std::move(*content)));
      });
}

// Works in a fixed order: content, passing pages, the slug in effect, the list, the article. Each
// step uses the one before, and the slug must be settled before the buttons are made because it
// decides which one is highlighted.
VNode MemoryContentView::render(const platform::reactive::NoProps&) {
  const app::Ui& ui = app::ui_of(*scope_);
  auto browser = el("div");
  browser.attr("class", "memory-browser");
  const auto& state = content_.get();
  if (!state.value) {
    return browser.child(
        el("p").attr("role", "status").attr("class", "memory-browser-loading").text("Opening memory…"));
  }
  // Two cases in one test: the load itself failed, or it succeeded with null. Past this point
  // `content` can be used without a check.
  if (!*state.value || !**state.value) {
    return browser.child(el("div")
                             .attr("class", "utility-empty")
                             .child(icons::icon("memory"))
                             .child(el("h2").text("Memory is unavailable"))
                             .child(el("p").text("Open a memory to see its content.")));
  }
  const std::shared_ptr<const MemoryContent>& content = **state.value;
  const std::string& query = query_.get();
  std::vector<std::size_t> passing;
  if (platform::text::trim(query).empty()) {
    // Every page passes: the texts are lowered only once a search needs them.
    passing.resize(content->pages.size());
    std::iota(passing.begin(), passing.end(), std::size_t{0});
  } else {
    // Compares object identity, not values. Holding the shared pointer keeps the old content
    // alive, so a new one can never turn up at the same address and be mistaken for it.
    if (lowered_for_ != content) {
      lowered_ = lower_pages(content->pages);
      lowered_for_ = content;
    }
    passing = filter_pages(lowered_, query);
  }

  const std::optional<std::string>& chosen = selected_.get();
  std::string effective;
  // An explicit choice wins. Without one the first passing page is shown, so typing a search moves
  // the article to the first match until something is clicked; with no match it falls back to the
  // noticed facts.
  if (chosen) {
    effective = *chosen;
  } else if (!passing.empty()) {
    effective = content->pages[passing.front()].slug;
  } else {
    effective = std::string(kNoticed);
  }

  // A page's button depends only on the page and whether it is the one
  // shown: the content is immutable, so each button is built once for it and
  // the page is handed the same node while it stays listed.
  if (buttons_for_ != content) {
    // Sized to the whole page list, not to the passing pages, since buttons are looked up by page
    // index: passing pages 2 and 5 use entries 2 and 5 whatever their place in the list.
    buttons_.assign(content->pages.size(), NavButton{});
    buttons_for_ = content;
  }
  std::vector<VNode> listed;
  // The three extra places are for the two headings and the "Noticed facts" button.
  listed.reserve(passing.size() + 3);
  if (!passing.empty()) {
    listed.push_back(el("h2").text("Pages"));
    for (std::size_t i : passing) {
      const WikiPageView& page = content->pages[i];
      const bool on = page.slug == effective;
      NavButton& cached = buttons_[i];
      // An entry not built yet holds no element. Otherwise only a change of highlight calls for a
      // new button, so going from one listed page to another rebuilds just those two.
      if (cached.node.kind() != VNode::Kind::kElement || cached.on != on) {
        auto button = el("button");
        button.key(page.slug)
            .attr("type", "button")
            .attr("class", on ? "mem-item on" : "mem-item")
            .on("click", [selected = selected_, slug = page.slug](const Event&) { selected.set(slug); })
            .child(el("span").attr("class", "mem-item-title").text(page.title));
        if (page.kind) button.child(item_sub(*page.kind));
        cached = NavButton{on, std::move(button)};
      }
      listed.push_back(cached.node);
    }
  }
  // Added whatever the search found, so the noticed facts can be reached even when no page
  // matches.
  listed.push_back(el("h2").text("Working memory"));
  listed.push_back(el("button")
                       .attr("type", "button")
                       .attr("class", effective == kNoticed ? "mem-item on" : "mem-item")
                       .on("click", [selected = selected_](const Event&) { selected.set(std::string(kNoticed)); })
                       .child(el("span").attr("class", "mem-item-title").text("Noticed facts"))
                       .child(item_sub(std::to_string(content->observations.size()) + " not yet on a page")));
  auto nav = el("nav");
  nav.attr("class", "mem-nav").children(std::move(listed));

  auto sidebar = el("aside");
  sidebar.attr("class", "mem-sidebar")
      .child(el("label")
                 .attr("class", "mem-search")
                 .child(icons::icon("search"))
                 .child(el("input")
                            .attr("type", "search")
                            .attr("placeholder", "Search memory")
                            .value(query_.get())
                            .on("input", [query = query_](const Event& e) { query.set(std::string(e.value())); })))
      .child(std::move(nav));

  // The selected page is looked up in the whole list, so it stays shown while
  // the search hides its button.
  const WikiPageView* shown = nullptr;
  // A chosen slug that the current content does not have leaves `shown` null, and the noticed
  // facts are drawn instead.
  if (effective != kNoticed) {
    for (const WikiPageView& page : content->pages) {
      if (page.slug == effective) {
        shown = &page;
        break;
      }
    }
  }
  VNode article;
  if (shown != nullptr) {
    std::string memory_id;
    if (const auto& catalogue = ui.memory_state.peek().catalogue) memory_id = catalogue->selected_memory;
    // The same page of the same content in the same memory: the node last
    // made for it (its props would compare equal), without copying the page.
    if (article_.node.kind() != VNode::Kind::kComponent || article_.content != content || article_.page != shown ||
        article_.memory_id != memory_id) {
      // Keyed by slug, so another page gets an article with fresh state instead of inheriting an
      // open fact or a confirm step. The memory id is copied here because the next statement moves
      // it into the cache.
      VNode made = platform::reactive::component<PageArticle>(PageArticleProps{*shown, memory_id, on_forgotten_},
                                                              shown->slug);
      // `shown` points into the content's page list, so the content is stored beside it to keep
      // that pointer valid for the comparison above.
      article_ = ShownArticle{content, shown, std::move(memory_id), std::move(made)};
    }
    article = article_.node;
  } else {
    article = platform::reactive::component<NoticedArticle>(NoticedArticleProps{content}, std::string(kNoticed));
  }
  return browser.child(el("div")
                           .attr("class", "memory-pages")
                           .child(std::move(sidebar))
                           .child(el("main").attr("class", "mem-article").child(std::move(article))));
}

}  // namespace ostrel_vovi::memory_browser

namespace ostrel_vovi::app {

platform::reactive::VNode MemoryBrowser::render(const platform::reactive::NoProps&) {
  return platform::reactive::component<memory_browser::MemoryContentView>();
}

// The two work hooks are filled only when empty, so a caller's own must be set before this call.
// The views and the forms are assigned regardless and replace what was there.
void add_memory_views(Slots& slots) {
  slots.memory_browser = [] { return platform::reactive::component<MemoryBrowser>(); };
  slots.memory_topbar_actions = [] { return platform::reactive::component<MemoryTopbarActions>(); };
  // The memory work the views start, unless the caller gave its own.
  if (!slots.sync_once) {
    slots.sync_once = [](const Ui& ui) {
      // Without a memory route the call does nothing, so a finished forget still shows its notice
      // and simply starts no sync.
      if (ui.memory_route) ui.memory_route->sync_once(ui);
    };
  }
  if (!slots.set_default_memory) {
    slots.set_default_memory = [](const Ui& ui, const std::string& memory_id) {
      memory_ui::set_default_memory(ui, memory_id);
    };
  }
  // The form slots are factories: the id comes in with each call and goes into the props, so one
  // slot serves whichever memory is asked for.
  slots.rename_memory_form = [](const std::string& id) {
    return platform::reactive::component<memory_manage::RenameMemoryForm>(memory_manage::RenameMemoryFormProps{id});
  };
  slots.forget_memory_form = [](const std::string& id) {
    return platform::reactive::component<memory_manage::ForgetMemoryForm>(memory_manage::ForgetMemoryFormProps{id});
  };
  slots.absorb_memory_form = [](const std::string& id) {
    return platform::reactive::component<memory_manage::AbsorbMemoryForm>(memory_manage::AbsorbMemoryFormProps{id});
  };
}

}  // namespace ostrel_vovi::app
