/*
 * Builds the SourceBook shelf: a searchable list beside the panel of one book, with a form that
 * creates new books. Shelf keeps its signals and its resource in one shared State. A render reads
 * the loaded list, or the cached one during a reload, picks the book to show and hands BookPanel
 * the signals it shares. Creating a book runs in a spawned task that posts its outcome back;
 * success selects the new id and bumps the reload counter, which makes the resource load again. An
 * effect copies a loaded list into the cache and its size into the application's book count.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <platform/text/utf8.hpp>
#include <zizo_diruzuzoro_vadivad/view.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/tools_ui/sourcebooks.hpp"

namespace ostrel_vovi::tools_ui::sourcebooks {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::ResourceStatus;
using platform::reactive::Signal;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

// Held by shared_ptr: event handlers capture it strongly, while the create task, the resource
// source and the effect hold weak pointers and do nothing useful once it is gone.
struct Shelf::State {
  app::Ui ui;
  platform::reactive::Scope* scope = nullptr;
  const BookCount* book_count = nullptr;
  // A plain field, not a signal: assigning it notifies nobody. The create task and the resource
  // source take whatever value is in it when they run.
  Library library;  // the last render's

  Signal<std::uint64_t> reload;
  Signal<std::optional<std::string>> selected;
  Signal<std::string> error;
  Signal<bool> creating;
  Signal<std::string> new_name;
  Signal<std::string> query;
  // Handed to BookPanel and read back in render, where a true value locks the panel.
  Signal<bool> pending;
  // Empty until the first load succeeds; after that it holds the last loaded list, so a reload has
  // something to show.
  Signal<std::optional<std::vector<BookView>>> cached;
  platform::reactive::Resource<std::vector<BookView>> books;
};

namespace {

// Starts one create task for the typed name. The signals are read with peek because this runs from
// an event handler and needs the values of the moment, not a subscription.
void shelf_create(const std::shared_ptr<Shelf::State>& state) {
  const std::string name = state->new_name.peek();
  // The disabled button mirrors this test, but the submit handler calls in here directly, so a
  // blank name or a second submit during a running create has to be stopped here as well.
  if (platform::text::is_blank(name) || state->creating.peek()) return;
  state->creating.set(true);
  state->error.set("");
  // The task may outlast the shelf. With a weak pointer it does not keep State alive, and its
  // posted callback can tell that the shelf is gone.
  std::weak_ptr<Shelf::State> weak = state;
  state->scope->spawn("create sourcebook", [weak, runtime = state->scope->reactor().runtime(),
                                            library = state->library, name](TaskLink& link) {
    // The task works on its own copies of the library and the name and touches no signal; signals
    // are written in the callback it posts.
    auto outcome = run<BookView>(
        runtime, library, [name](const SourcebookRuntime& r) { return r.create(name); }, link.token());
    link.post([weak, outcome = std::move(outcome)] {
      auto state = weak.lock();
      if (!state) return;
      // Cleared before the outcome is examined, so the form is usable again after a failure too. A
      // failure also keeps the typed name, which makes a retry possible without typing it again.
      state->creating.set(false);
      if (!outcome) {
        state->error.set(outcome.error());
        return;
      }
      // Selected before the list is reloaded. Until a list containing this id arrives, render
      // finds no match and leaves the panel side empty.
      state->selected.set(outcome->id);
      state->new_name.set("");
      // The name input is rendered without a bound value, so resetting new_name alone would leave
      // the typed text in the field; the field is emptied by its element id.
      if (state->ui.reactor != nullptr) bridge::set_field(*state->ui.reactor, "sourcebook-new-name", "");
      // The value itself means nothing; the change is what makes the resource source, which reads
      // this signal, produce a new key.
      state->reload.update([](std::uint64_t& n) { ++n; });
    });
  });
}

// Builds the form for both places it can appear. With no books yet it uses the primary button and
// a placeholder for the first name; otherwise it takes the quieter secondary look.
VNode shelf_create_form(const std::shared_ptr<Shelf::State>& state, bool has_books) {
  Shelf::State& s = *state;
  const bool creating = s.creating.get();
  // Suppresses the default action of a form submit, since the handler does the whole job itself.
  EventRules prevent;
  prevent.prevent = {Match::always()};
  std::vector<VNode> out;
  out.push_back(el("form")
                    .attr("class", "sourcebook-create")
                    .on(
                        "submit", [state](const Event&) { shelf_create(state); }, prevent)
                    .child(el("input")
                               .attr("id", "sourcebook-new-name")
                               .attr("class", "text-input")
                               .attr("maxlength", "80")
                               .attr("aria-label", "New SourceBook name")
                               .attr("placeholder", has_books ? "New SourceBook name" : "Name your first SourceBook")
                               .attr_if(creating, "disabled")
                               .on("input", [state](const Event& e) { state->new_name.set(std::string(e.value())); }))
                    .child(el("button")
                               .attr("class", has_books ? "button secondary" : "button primary")
                               .attr("type", "submit")
                               .attr_if(creating || platform::text::is_blank(s.new_name.get()), "disabled")
                               .text("Create")));
  // The error goes in a sibling after the form, so the result is a fragment of one or two nodes
  // rather than a single element.
  if (const std::string& error = s.error.get(); !error.empty()) {
    out.push_back(el("p").attr("class", "field-help sourcebook-error").attr("role", "alert").text(error));
  }
  return platform::reactive::fragment(std::move(out));
}

// The page for an empty shelf: a short pitch, the create form it is given, and a row for each kind
// of source. It takes the form by value and moves it into the tree.
VNode first_run_page(VNode form) {
  struct KindRow {
    std::string_view badge, text, bold, small;
  };
  constexpr KindRow kinds[] = {
      {"badge web", "Web", "Articles and docs", "Paste a link"},
      {"badge youtube", "Video", "YouTube", "Cited to the second"},
      {"badge pdf", "PDF", "Papers and books", "Cited to the page"},
  };
  auto list = el("div");
  list.attr("class", "sourcebook-kinds");
  for (const KindRow& k : kinds) {
    list.child(el("div")
                   .child(el("span").attr("class", std::string(k.badge)).text(k.text))
                   .child(el("b").text(k.bold))
                   .child(el("small").text(k.small)));
  }
  return el("div").attr("class", "utility-page").child(
      el("div")
          .attr("class", "sourcebook-first")
          .child(icons::icon("library"))
          .child(el("h1").text("Answers from what you trust"))
          .child(el("p").text("Collect web pages, videos and PDFs into a SourceBook. Switch it on in a chat and the "
                              "answers cite the exact passage they came from."))
          .child(std::move(form))
          .child(std::move(list)));
}

}  // namespace

// Creates the signals first and the resource and effect last, because those two read the signals
// through State.
Shelf::Shelf(platform::reactive::Scope& scope) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.ui = app::ui_of(scope);
  s.scope = &scope;
  s.book_count = scope.use<BookCount>();
  s.reload = scope.signal(std::uint64_t{0});
  s.selected = scope.signal(std::optional<std::string>());
  s.error = scope.signal(std::string());
  s.creating = scope.signal(false);
  s.new_name = scope.signal(std::string());
  s.query = scope.signal(std::string());
  s.pending = scope.signal(false);
  s.cached = scope.signal(std::optional<std::vector<BookView>>());
  // State owns the resource, so a strong capture in the resource's source would form a cycle that
  // keeps both alive.
  std::weak_ptr<State> weak = state_;
  const platform::async::RuntimeHandle runtime = scope.reactor().runtime();
  s.books = platform::reactive::make_resource<std::pair<std::uint64_t, Library>, std::vector<BookView>>(
      scope, "sourcebook shelf",
      [weak]() -> std::pair<std::uint64_t, Library> {
        auto state = weak.lock();
        if (!state) return {};
        // Reading reload here ties the resource to it. The loader ignores the number and uses just
        // the library half of the pair.
        return {state->reload.get(), state->library};
      },
      [runtime](const std::pair<std::uint64_t, Library>& source, TaskLink& link) {
        return run<std::vector<BookView>>(
            runtime, source.second,
            [](const SourcebookRuntime& r) -> tl::expected<std::vector<BookView>, std::string> { return r.shelf(); },
            link.token());
      });
  // Only a list that loaded writes the cache and the application's count.
  scope.effect([weak] {
    auto state = weak.lock();
    if (!state) return;
    const auto& loaded = state->books.get();
    // While loading or after a failure this returns early, so the cache and the count keep their
    // last good values.
    if (loaded.status != ResourceStatus::kReady || !loaded.value) return;
    state->cached.set(*loaded.value);
    // Both the context pointer and the signal inside it may be unset, so each is tested before the
    // write.
    if (state->book_count != nullptr && state->book_count->value) {
      state->book_count->value.set(static_cast<std::uint64_t>(loaded.value->size()));
    }
  });
}

VNode Shelf::render(const ShelfProps& props) {
  State& s = *state_;
  s.library = props.runtime;
  const std::shared_ptr<State> state = state_;
  const auto& loaded = s.books.get();
  const std::vector<BookView>* list = nullptr;
  // A failure is shown even when a cached list exists; the cache stands in just for a load that
  // has neither failed nor finished.
  if (loaded.status == ResourceStatus::kFailed) {
    return el("p").attr("class", "field-help").attr("role", "alert").text(loaded.error);
  }
  if (loaded.status == ResourceStatus::kReady && loaded.value) {
    // Borrows the list from the resource or, below, from the cache; nothing is copied, so the
    // pointer is for use within this render.
    list = &*loaded.value;
  } else if (const auto& cached = s.cached.get(); cached) {
    list = &*cached;
  } else {
    return el("p").attr("class", "field-help").text("Loading SourceBooks\u2026");
  }

  // A book that could not be opened is listed but never shown in the panel.
  const std::optional<std::string> selected = s.selected.get();
  const BookView* shown = nullptr;
  for (const BookView& book : *list) {
    // Without a selection the first book that opened is shown: for A (unopened), B, C that is B. A
    // selected id that is unopened or not in the list matches nothing, and shown stays null.
    if (!book.unopened && (!selected || book.id == *selected)) {
      shown = &book;
      break;
    }
  }
  const auto selection = control::selection(s.ui);
  const std::vector<std::string> ids = selection ? selection->tools.sourcebooks : std::vector<std::string>();
  // True if any of the three holds: the interface is locked, a panel operation is pending, or the
  // memory connection is not ready.
  const bool locked = control::locked(s.ui) || s.pending.get() || !memory_ui::ready(s.ui);
  // Built before the empty check because both outcomes need it: it is moved either into the
  // first-run page or into the foot of the list.
  VNode form = shelf_create_form(state, !list->empty());
  if (list->empty()) return first_run_page(std::move(form));

  auto is_on = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  const std::string query = platform::text::to_lower(platform::text::trim(s.query.get()));
  std::vector<VNode> items;
  for (const BookView& book : *list) {
    // Case-insensitive substring match on a trimmed query: "  Law " becomes "law" and finds "Tax
    // Law". The filter affects the list alone; the shown book stays in the panel even if its row
    // is hidden.
    if (!query.empty() && platform::text::to_lower(book.name).find(query) == std::string::npos) continue;
    // An unopened book becomes a plain div with no click handler or tab role, so it cannot be
    // selected from here.
    if (book.unopened) {
      items.push_back(el("div")
                          .key(book.id)
                          .attr("class", "library-item unopened")
                          .attr("data-book", book.id)
                          .child(icons::icon("book"))
                          .child(el("span")
                                     .child(el("b").attr("class", "sourcebook-tab-name").text(book.name))
                                     .child(el("small").text(zizo_diruzuzoro_vadivad::view::summary(book)))));
      continue;
    }
    const bool current = shown != nullptr && shown->id == book.id;
    auto item = el("button");
    item.key(book.id)
        .attr("type", "button")
        .attr("role", "tab")
        .attr("class", current ? "library-item on" : "library-item")
        .attr("aria-selected", current ? "true" : "false")
        .on("click",
            [state, id = book.id](const Event&) {
              state->selected.set(id);
              // The error belongs to the create form, so choosing another book dismisses it.
              state->error.set("");
            })
        .child(icons::icon("book"))
        .child(el("span")
                   .child(el("b").attr("class", "sourcebook-tab-name").text(book.name))
                   .child(el("small").text(zizo_diruzuzoro_vadivad::view::summary(book))));
    if (is_on(book.id)) {
      item.child(el("span")
                     .attr("class", "library-on")
                     .attr("title", "On in this conversation")
                     .attr("aria-label", "On in this conversation"));
    }
    items.push_back(std::move(item));
  }

  auto main = el("div");
  main.attr("class", "library-main");
  if (shown != nullptr) {
    // The book id is passed as the component's key, so that another book gets a panel of its own
    // rather than the state of the previous one. The panel receives the shelf's pending, reload
    // and selected signals and can act on the shelf through them.
    main.child(platform::reactive::component<BookPanel>(
        BookPanelProps{*shown, props.runtime, is_on(shown->id), locked, s.pending, s.reload, s.selected}, shown->id));
  }
  return el("div")
      .attr("class", "library-panes")
      .child(el("div")
                 .attr("class", "library-list")
                 .child(el("label")
                            .attr("class", "mem-search")
                            .child(icons::icon("search"))
                            .child(el("input")
                                       .attr("type", "search")
                                       .attr("placeholder", "Find a SourceBook")
                                       .attr("aria-label", "Find a SourceBook")
                                       .value(s.query.get())
                                       .on("input",
                                           [state](const Event& e) { state->query.set(std::string(e.value())); })))
                 .child(el("div")
                            .attr("class", "library-items")
                            .attr("role", "tablist")
                            .attr("aria-label", "Your SourceBooks")
                            .attr("aria-orientation", "vertical")
                            .children(std::move(items)))
                 .child(el("div").attr("class", "library-foot").child(std::move(form))))
      .child(std::move(main));
}

// Shows the shelf when the owner has a SourceBook runtime, and otherwise a notice that memory has
// to be open first. The runtime is wrapped in a Library and travels to Shelf as a prop.
VNode SourceBooksView::render(const platform::reactive::NoProps&) {
  if (auto runtime = control::owner(ui_).sourcebooks()) {
    return el("div").attr("class", "library").child(platform::reactive::component<Shelf>(ShelfProps{Library{runtime}}));
  }
  return el("div").attr("class", "utility-page").child(
      el("div")
          .attr("class", "utility-empty")
          .child(icons::icon("library"))
          .child(el("h2").text("SourceBooks"))
          .child(el("p").text("SourceBooks are available once your memory is open in the desktop app.")));
}

}  // namespace ostrel_vovi::tools_ui::sourcebooks
