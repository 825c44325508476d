/*
 * Shows which SourceBooks the current chat uses, once as switches in the quick tools menu and once
 * as chips. Both components load the whole list of books through run and take the enabled ids from
 * control::selection at render, so the loaded list supplies names while the selection decides what
 * is on. The switches write through set_enabled; the chips only lead to the SourceBooks page. They
 * differ in when they load: the switches once per mount, the chips whenever the chat's ids or the
 * runtime change.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <zizo_diruzuzoro_vadivad/view.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/tools_ui/sourcebooks.hpp"

namespace ostrel_vovi::tools_ui::sourcebooks {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::ResourceStatus;
using platform::reactive::Signal;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

namespace {

// A chat without a selection counts as one that uses no books, so callers need no separate case
// for it.
std::vector<std::string> chat_books(const app::Ui& ui) {
  auto selection = control::selection(ui);
  return selection ? std::move(selection->tools.sourcebooks) : std::vector<std::string>();
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Click handlers share ownership of this state, while the scope in it is only borrowed.
struct QuickSourceBooks::State {
  app::Ui ui;
  platform::reactive::Scope* scope = nullptr;
  // Handed to set_enabled with each switch click and read back in render, where a true value locks
  // the switches.
  Signal<bool> pending;
  // The runtime when the block mounted: the list loads once per mount.
  std::optional<Library> mounted;
  platform::reactive::Resource<std::vector<BookView>> books;
};

QuickSourceBooks::QuickSourceBooks(platform::reactive::Scope& scope) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.ui = app::ui_of(scope);
  s.scope = &scope;
  s.pending = scope.signal(false);
  // The source function below holds the state weakly, so it does not keep the state alive. With
  // the state gone, or mounted not yet set, it yields an empty Library.
  std::weak_ptr<State> weak = state_;
  const platform::async::RuntimeHandle runtime = scope.reactor().runtime();
  s.books = platform::reactive::make_resource<Library, std::vector<BookView>>(
      scope, "quick sourcebooks",
      [weak]() -> Library {
        auto state = weak.lock();
        return state && state->mounted ? *state->mounted : Library{};
      },
      [runtime](const Library& library, TaskLink& link) -> tl::expected<std::vector<BookView>, std::string> {
        // An empty Library gives an empty list rather than an error, so run is not called without
        // a runtime.
        if (!library) return std::vector<BookView>();
        return run<std::vector<BookView>>(
            runtime, library,
            [](const SourcebookRuntime& r) -> tl::expected<std::vector<BookView>, std::string> { return r.books(); },
            link.token());
      });
}

VNode QuickSourceBooks::render(const QuickSourceBooksProps& props) {
  State& s = *state_;
  const Library library{control::owner(s.ui).sourcebooks()};
  // Stored once and kept: it is a plain field and not a signal, so a later runtime does not by
  // itself start another load.
  if (!s.mounted) s.mounted = library;
  if (!library) return {};
  const std::vector<std::string> ids = chat_books(s.ui);
  // Two locks combine here: the one passed down by the enclosing menu and the block's own write in
  // progress.
  const bool locked = props.locked || s.pending.get();
  const std::shared_ptr<State> state = state_;

  std::vector<VNode> out;
  out.push_back(el("p").attr("class", "quick-tools-heading quick-connections-heading").text("SourceBooks"));
  const auto& loaded = s.books.get();
  if (loaded.status == ResourceStatus::kFailed) {
    out.push_back(el("p").attr("class", "quick-tools-note").attr("role", "alert").text(loaded.error));
  } else if (!loaded.value) {
    out.push_back(el("p").attr("class", "quick-tools-note").text("Loading SourceBooks\u2026"));
  } else if (loaded.value->empty()) {
    out.push_back(el("p").attr("class", "quick-tools-note").text("No SourceBooks yet."));
  } else {
    for (const BookView& book : *loaded.value) {
      // The load does not say which books are on, so this is worked out from the chat's ids at
      // each render and a switch moves without a reload.
      const bool on = listed(ids, book.id);
      const std::string id = "quick-sourcebook-" + book.id;
      out.push_back(el("button")
                        .key(book.id)
                        .attr("type", "button")
                        .attr("role", "switch")
                        .attr("class", "quick-tool-row")
                        .attr("id", id)
                        .attr("aria-label", "Use " + book.name)
                        .attr("aria-checked", on ? "true" : "false")
                        .attr("aria-disabled", locked ? "true" : "false")
                        .attr("title", zizo_diruzuzoro_vadivad::view::summary(book))
                        .on("click",
                            [state, locked, on, id, book = book.id](const Event&) {
                              if (locked) return;
                              if (state->ui.reactor != nullptr) bridge::focus(*state->ui.reactor, id);
                              // The target is the opposite of what was drawn, not a flip of the
                              // stored value. Two clicks on the same drawn row therefore ask for
                              // the same result twice, and set_enabled keeps one entry.
                              set_enabled(state->ui, book, !on, state->pending, *state->scope);
                            })
                        .child(el("span")
                                   .attr("class", "quick-sourcebook-name")
                                   .child(icons::icon("library"))
                                   .child(el("span").text(book.name)))
                        .child(el("span").attr("class", "quick-switch").attr("aria-hidden", "true")));
    }
  }
  out.push_back(el("button")
                    .attr("type", "button")
                    .attr("id", "quick-sourcebooks-manage")
                    .attr("class", "quick-tools-manage quick-sourcebooks-manage quick-manage-group")
                    .on("click",
                        [manage = props.onmanage](const Event&) {
                          if (manage) manage();
                        })
                    .child(icons::icon("library"))
                    .child(el("span").text("Manage SourceBooks"))
                    .child(el("span").attr("class", "menu-shortcut").child(icons::icon("right"))));
  return platform::reactive::fragment(std::move(out));
}

struct ActiveSourceBooks::State {
  app::Ui ui;
  platform::reactive::Resource<std::vector<BookView>> books;
};

ActiveSourceBooks::ActiveSourceBooks(platform::reactive::Scope& scope) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.ui = app::ui_of(scope);
  const app::Ui ui = s.ui;
  const platform::async::RuntimeHandle runtime = scope.reactor().runtime();
  // Keyed by the chat's ids: the list loads again only when they (or the
  // runtime) change, not at every change of the context's signals.
  auto key = scope.memo([ui]() -> std::pair<std::string, Library> {
    // Ids are joined in list order, so {a, b} gives "a,b" and {b, a} gives "b,a": a mere
    // reordering counts as a change as well.
    std::string ids;
    for (const std::string& id : chat_books(ui)) {
      if (!ids.empty()) ids += ",";
      ids += id;
    }
    return {std::move(ids), Library{control::owner(ui).sourcebooks()}};
  });
  s.books = platform::reactive::make_resource<std::pair<std::string, Library>, std::vector<BookView>>(
      scope, "active sourcebooks", [key]() -> std::pair<std::string, Library> { return key.get(); },
      [runtime](const std::pair<std::string, Library>& source,
                TaskLink& link) -> tl::expected<std::vector<BookView>, std::string> {
        // The ids in the first half of the key only trigger the load; the loader uses the Library
        // alone and asks for all books.
        if (!source.second) return std::vector<BookView>();
        auto books = run<std::vector<BookView>>(
            runtime, source.second,
            [](const SourcebookRuntime& r) -> tl::expected<std::vector<BookView>, std::string> { return r.books(); },
            link.token());
        // The chips hide failures.
        if (!books) return std::vector<BookView>();
        return books;
      });
}

VNode ActiveSourceBooks::render(const platform::reactive::NoProps&) {
  State& s = *state_;
  const std::vector<std::string> ids = chat_books(s.ui);
  const auto& loaded = s.books.get();
  // Chips are an extra, so any state other than a finished load draws nothing, with no loading or
  // error text.
  if (loaded.status != ResourceStatus::kReady || !loaded.value) return {};
  std::vector<VNode> chips;
  const app::Ui ui = s.ui;
  for (const BookView& book : *loaded.value) {
    // The list covers books the chat does not use, and the ids may have changed since it was
    // loaded, so it is filtered against the current ids.
    if (!listed(ids, book.id)) continue;
    chips.push_back(el("button")
                        .key(book.id)
                        .attr("class", "context-chip")
                        .attr("type", "button")
                        .attr("title", "Searching " + book.name + " in this chat")
                        .on("click", [ui](const Event&) { ui.page.set(app::Page::kSourceBooks); })
                        .child(icons::icon("library"))
                        .child(el("span").text(book.name)));
  }
  return platform::reactive::fragment(std::move(chips));
}

}  // namespace ostrel_vovi::tools_ui::sourcebooks
