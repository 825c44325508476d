/*
 * Draws the panel of one SourceBook and runs its actions: adding links or files, renaming,
 * deleting, and switching the book on for the chat. The work runs in tasks spawned on the scope;
 * they carry copies of what they need and post the outcome back, where the panel is reached
 * through a weak pointer and left alone if it is gone. Outcomes land in signals that render reads.
 * Two counters drive reloads: refresh for the panel's sources and props.reload for the shelf. File
 * adds go through FileAdd, which alternates between reading files and submitting batches.
 */
#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <platform/async/sleep.hpp>
#include <platform/text/utf8.hpp>
#include <zizo_diruzuzoro_vadivad/view.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"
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
using sb_domain::model::Source;

namespace {

constexpr auto kSettleEvery = std::chrono::milliseconds{2500};

// The number has no meaning of its own; a change of it is what makes its readers load again.
void bump(const Signal<std::uint64_t>& counter) {
  counter.update([](std::uint64_t& n) { ++n; });
}

}  // namespace

// Event handlers hold this state by shared_ptr, tasks and posted callbacks by weak_ptr, so a
// running task does not keep a closed panel alive.
struct BookPanel::State {
  app::Ui ui;
  platform::reactive::Scope* scope = nullptr;
  // Set by the first render, before any effect or task reads them.
  std::string book_id;
  std::string mounted_name;
  // Replaced at each render, so handlers that go through the state see the latest props and not
  // those of the render that created them.
  BookPanelProps props;

  // Part of the key of the sources resource: a bump gives a new key and so a new load.
  Signal<std::uint64_t> refresh;
  Signal<bool> hovering;
  Signal<std::string> link_text;
  Signal<std::string> notice;
  // One line shared by adds, renames and deletes, so a later message replaces an earlier one.
  Signal<std::string> problem;
  // Set by start_add and cleared by finish_add. While it is true the link field, the file picker
  // and the delete buttons are disabled.
  Signal<bool> adding;
  Signal<bool> confirm_delete;
  Signal<bool> renaming;
  Signal<std::optional<std::string>> rename_text;  // none: the name at mount
  platform::reactive::Resource<std::vector<Source>> sources;
  SourceRows rows;

  // Lets the member functions below hand out a weak reference to the state they run on; the
  // constructor sets it.
  std::weak_ptr<State> self;

  std::string rename_value() const { return rename_text.peek().value_or(mounted_name); }
  platform::async::RuntimeHandle runtime() const { return scope->reactor().runtime(); }

  // The end of an add: the error, or the report of what was accepted; the
  // lists reload either way.
  void finish_add(const tl::expected<Added, std::string>& outcome, const std::vector<std::string>& problems) {
    adding.set(false);
    if (!outcome) {
      // Clears the "Adding…" text. The other branch does the same by writing the report's notice,
      // even if that is empty.
      notice.set("");
      problem.set(outcome.error());
    } else {
      Report lines = report(*outcome, problems);
      notice.set(std::move(lines.notice));
      problem.set(std::move(lines.problem));
    }
    // An error reloads too, because a file add may fail after earlier batches were stored.
    bump(refresh);
    bump(props.reload);
  }

  // Opens an add and must be matched by one finish_add, which alone clears the adding flag.
  void start_add() {
    adding.set(true);
    problem.set("");
    notice.set("Adding\u2026");
  }

  void add_links(std::vector<std::string> links);
  void add_files(std::vector<platform::reactive::FileRef> files);
};

namespace {

// Adds files in input order: each is checked on its reported size, read, and
// gathered into batches of at most kBatchBytes, one `add_files` call per
// batch, so a large drop never holds more than one batch in memory. The
// answers are combined into one report; an error stops the add (earlier
// batches stay added).
struct FileAdd : std::enable_shared_from_this<FileAdd> {
  explicit FileAdd(platform::async::RuntimeHandle pool) : runtime(std::move(pool)) {}
  // Weak, so that closing the panel ends the job: step, submit and the posted answer each stop
  // when it cannot be locked.
  std::weak_ptr<BookPanel::State> panel;
  Library library;
  std::string book;
  platform::async::RuntimeHandle runtime;
  std::vector<platform::reactive::FileRef> files;
  // Index of the first file not yet dealt with. It stays put while a full batch is sent, so the
  // file that did not fit is taken up again afterwards.
  std::size_t next = 0;
  std::vector<std::pair<std::string, std::string>> batch;
  std::uint64_t batch_bytes = 0;
  // Tells an add whose batches have all been answered from one that has sent nothing yet; both
  // reach the end with an empty batch.
  bool submitted_any = false;
  // Failures found on this side, before the runtime saw the file. They are joined with the
  // runtime's own rejections in the final report.
  std::vector<std::string> problems;
  Added combined;

  // Takes the job one stage further and returns. The end of a read or the answer to a batch calls
  // it again, so there is one read or one submission at a time and files keep their order.
  void step() {
    auto state = panel.lock();
    if (!state) return;
    // A file of exactly kMaxFileBytes passes; larger ones are noted and skipped without being
    // read.
    while (next < files.size() && files[next].size() > kMaxFileBytes) {
      problems.push_back(files[next].name() + " is larger than 200 MB");
      ++next;
    }
    if (next == files.size()) {
      // What is left goes out as the last batch. If nothing was ever sent, as when all files were
      // too large, an empty batch is sent and its answer ends the add. If batches were sent and
      // none is left, no further answer will come, so the add is finished right here.
      if (!batch.empty() || !submitted_any) submit(true);
      else state->finish_add(std::move(combined), problems);
      return;
    }
    const platform::reactive::FileRef& file = files[next];
    // With made-up figures: at a limit of 100 and 60 gathered, a file of 50 would make 110, so the
    // 60 go out first. The test for an empty batch matters: without it a file above the limit
    // would cause empty submissions over and over.
    if (!batch.empty() && batch_bytes + file.size() > kBatchBytes) {
      submit(false);
      return;
    }
    read(*state, file);
  }

  void read(BookPanel::State& state, const platform::reactive::FileRef& file) {
    // Both callbacks of the read need the buffer and the flag, and they run after this function
    // has returned, so the two live on the heap.
    auto content = std::make_shared<std::string>();
    // The reported size has already passed the limit check in step, which bounds this reservation.
    content->reserve(static_cast<std::size_t>(file.size()));
    auto too_large = std::make_shared<bool>(false);
    // The callback at the end of the read owns the job from here on; no other owner is guaranteed
    // while the read runs.
    auto self = shared_from_this();
    file.read(
        *state.scope,
        [content, too_large](std::string_view bytes) {
          // The page may deliver more than it reported: never hold more than the limit.
          if (*too_large || content->size() + bytes.size() > kMaxFileBytes) {
            *too_large = true;
            return;
          }
          content->append(bytes);
        },
        [self, content, too_large, name = file.name()](const platform::reactive::FileReadEnd& end) {
          // A failed read is reported as such even when the limit was passed as well, so a file
          // adds at most one problem.
          if (!end.ok) {
            self->problems.push_back("Could not read " + name);
          } else if (*too_large) {
            self->problems.push_back(name + " is larger than 200 MB");
          } else {
            // The size has to be taken before the next line moves the content away.
            self->batch_bytes += content->size();
            self->batch.emplace_back(name, std::move(*content));
          }
          // Reached on success and on failure alike, so a file that cannot be read is passed over
          // and the job goes on.
          ++self->next;
          self->step();
        });
  }

  void submit(bool last) {
    auto state = panel.lock();
    if (!state) return;
    submitted_any = true;
    // The batch is emptied and its byte count reset together; the next step relies on the two
    // agreeing.
    auto pairs = std::exchange(batch, {});
    batch_bytes = 0;
    auto self = shared_from_this();
    state->scope->spawn("add files", [self, last, pairs = std::move(pairs)](TaskLink& link) mutable {
      auto outcome = run<Added>(
          self->runtime, self->library,
          [book = self->book, pairs = std::move(pairs)](const SourcebookRuntime& r) mutable {
            return r.add_files(book, std::move(pairs));
          },
          link.token());
      // The task itself touches neither the panel nor the job's progress; both are changed in this
      // posted callback.
      link.post([self, last, outcome = std::move(outcome)]() mutable {
        auto state = self->panel.lock();
        if (!state) return;
        // Ends the add at once: files from next onwards are not read.
        if (!outcome) {
          state->finish_add(outcome, self->problems);
          return;
        }
        // Answers pile up over the batches, so three batches still end in one report with a single
        // total.
        for (auto& source : outcome->added) self->combined.added.push_back(std::move(source));
        for (auto& text : outcome->rejected) self->combined.rejected.push_back(std::move(text));
        // After an earlier batch the job resumes with the file that had not fitted.
        if (last) state->finish_add(std::move(self->combined), self->problems);
        else self->step();
      });
    });
  }
};

}  // namespace

void BookPanel::State::add_links(std::vector<std::string> links) {
  start_add();
  auto runtime_handle = runtime();
  // The runtime, book and links are copied or moved into the task, which lets it run without the
  // panel.
  scope->spawn("add links", [runtime_handle, library = props.runtime, book = book_id, links = std::move(links),
                             weak = self](TaskLink& link) mutable {
    auto outcome = run<Added>(
        runtime_handle, library,
        [book, links = std::move(links)](const SourcebookRuntime& r) { return r.add_links(book, links); },
        link.token());
    link.post([weak, outcome = std::move(outcome)] {
      // The problem list is empty because links are not checked one by one on this side;
      // rejections come with the outcome.
      if (auto state = weak.lock()) state->finish_add(outcome, {});
    });
  });
}

void BookPanel::State::add_files(std::vector<platform::reactive::FileRef> files) {
  start_add();
  auto job = std::make_shared<FileAdd>(runtime());
  job->library = props.runtime;
  job->book = book_id;
  job->files = std::move(files);
  job->panel = self;
  // All fields must be set before this call, since step may read or submit straight away. From
  // then on the pending callbacks own the job, not this function.
  job->step();
}

namespace {

// The switch's title: the open conversation's, when it is a live one with messages.
std::string use_title(const state::Workspace& workspace) {
  if (workspace.active) {
    for (const auto& chat : workspace.chats) {
      // Ids decide first, then the archived flag. An archived or empty chat falls through to the
      // general wording, as does a missing active chat.
      if (chat.id != *workspace.active || chat.archived) continue;
      if (!chat.messages.empty()) return "Use in \u201C" + chat.title + "\u201D";
      break;
    }
  }
  return "Use in this chat";
}

// The name is taken at submit, so typing during the request does not alter it. On failure the form
// stays open with the message; on success it closes and the shelf reloads to bring the new name
// in.
void panel_rename(const std::shared_ptr<BookPanel::State>& state) {
  std::weak_ptr<BookPanel::State> weak = state;
  state->scope->spawn("rename sourcebook", [weak, runtime = state->runtime(), library = state->props.runtime,
                                            book = state->book_id, name = state->rename_value()](TaskLink& link) {
    auto outcome = run<BookView>(
        runtime, library, [book, name](const SourcebookRuntime& r) { return r.rename(book, name); }, link.token());
    link.post([weak, outcome = std::move(outcome)] {
      auto state = weak.lock();
      if (!state) return;
      if (!outcome) {
        state->problem.set(outcome.error());
        return;
      }
      state->renaming.set(false);
      bump(state->props.reload);
    });
  });
}

void panel_delete(const std::shared_ptr<BookPanel::State>& state) {
  // Switching the book off for the chat is requested before the removal task is spawned.
  if (state->props.on) {
    set_enabled(state->ui, state->book_id, false, state->props.pending, *state->scope);
  }
  std::weak_ptr<BookPanel::State> weak = state;
  state->scope->spawn("delete sourcebook", [weak, runtime = state->runtime(), library = state->props.runtime,
                                            book = state->book_id](TaskLink& link) {
    auto outcome = run<std::monostate>(
        runtime, library,
        [book](const SourcebookRuntime& r) -> tl::expected<std::monostate, std::string> {
          // Only the error of remove is of interest; monostate stands for a success that has
          // nothing to return.
          auto done = r.remove(book);
          if (!done) return tl::unexpected(std::move(done.error()));
          return std::monostate{};
        },
        link.token());
    link.post([weak, outcome = std::move(outcome)] {
      auto state = weak.lock();
      if (!state) return;
      if (!outcome) {
        // The confirmation closes on failure, so another attempt has to be confirmed again.
        state->confirm_delete.set(false);
        state->problem.set(outcome.error());
        return;
      }
      // The selection is dropped before the reload, so the shelf is not asked to reload while
      // still pointing at the removed book.
      state->props.selected.set(std::nullopt);
      bump(state->props.reload);
    });
  });
}

// Shows either the title with its buttons or the rename form, depending on the renaming signal.
// Delete is disabled during an add, here and in the confirmation.
VNode panel_header(const std::shared_ptr<BookPanel::State>& state, const BookView& book) {
  BookPanel::State& s = *state;
  if (!s.renaming.get()) {
    return el("div")
        .attr("class", "library-title")
        .child(el("div")
                   .child(el("h1").text(book.name))
                   .child(el("p")
                              .attr("class", "library-meta sourcebook-meta")
                              .text(zizo_diruzuzoro_vadivad::view::summary(book))))
        .child(el("button")
                   .attr("class", "icon-button")
                   .attr("type", "button")
                   .attr("title", "Rename")
                   .attr("aria-label", "Rename " + book.name)
                   .on("click", [state](const Event&) { state->renaming.set(true); })
                   .child(icons::icon("edit")))
        .child(el("button")
                   .attr("class", "icon-button")
                   .attr("type", "button")
                   .attr("title", "Delete SourceBook")
                   .attr("aria-label", "Delete SourceBook")
                   .attr_if(s.adding.get(), "disabled")
                   .on("click", [state](const Event&) { state->confirm_delete.set(true); })
                   .child(icons::icon("trash")));
  }
  // Before any typing there is no rename text and the name at mount counts, so Save starts enabled
  // for a name like "Physics"; typing only spaces disables it.
  const bool blank = platform::text::is_blank(s.rename_text.get().value_or(s.mounted_name));
  EventRules submit_rules;
  // Stops the browser's own form submission, which would leave the page.
  submit_rules.prevent = {Match::always()};
  return el("div").attr("class", "library-title").child(
      el("form")
          .attr("class", "library-rename sourcebook-rename")
          .on(
              "submit", [state](const Event&) { panel_rename(state); }, submit_rules)
          .child(el("input")
                     .attr("id", "sourcebook-rename")
                     .attr("class", "text-input")
                     .attr("maxlength", "80")
                     .attr("aria-label", "SourceBook name")
                     .initial_value(book.name)
                     .on("input", [state](const Event& e) { state->rename_text.set(std::string(e.value())); }))
          .child(el("button")
                     .attr("class", "button primary")
                     .attr("type", "submit")
                     .attr_if(blank, "disabled")
                     .text("Save"))
          .child(el("button")
                     .attr("class", "button ghost")
                     .attr("type", "button")
                     .on("click", [state](const Event&) { state->renaming.set(false); })
                     .text("Cancel")));
}

VNode panel_add_area(const std::shared_ptr<BookPanel::State>& state) {
  BookPanel::State& s = *state;
  const bool adding = s.adding.get();
  EventRules prevent;
  // Needed for drops as well as for the form: a browser lets an element take a drop only if the
  // dragover default is cancelled, and would otherwise open the dropped item itself.
  prevent.prevent = {Match::always()};
  auto hover = [state](const Event&) { state->hovering.set(true); };
  return el("div")
      .attr("class", s.hovering.get() ? "sourcebook-drop hover" : "sourcebook-drop")
      .on("dragenter", hover, prevent)
      .on("dragover", hover, prevent)
      .on("dragleave", [state](const Event&) { state->hovering.set(false); })
      .on(
          "drop",
          [state](const Event& e) {
            state->hovering.set(false);
            // Files take precedence: a drop that carries both files and text adds just the files.
            if (!e.files.empty()) {
              state->add_files(e.files);
              return;
            }
            // The link list is preferred and plain text is the fallback, so a drop with an empty
            // "uri_list" and a link in "text" still works.
            std::string_view data = e.string("uri_list");
            if (platform::text::is_blank(data)) data = e.string("text");
            auto links = zizo_diruzuzoro_vadivad::view::links_in(data);
            if (links.empty()) {
              state->problem.set("Drop links or PDF files here.");
              return;
            }
            state->add_links(std::move(links));
          },
          prevent)
      .child(el("form")
                 .attr("class", "sourcebook-link")
                 .on(
                     "submit",
                     [state](const Event&) {
                       // Nothing is cleared when no link is found, so the typed text stays for
                       // correction.
                       auto links = zizo_diruzuzoro_vadivad::view::links_in(state->link_text.peek());
                       if (links.empty()) {
                         state->problem.set("Enter a link that starts with https://");
                         return;
                       }
                       state->add_links(std::move(links));
                       // The signal and the input are cleared separately, because the input
                       // reports into the signal but does not take its value from it.
                       state->link_text.set("");
                       if (state->ui.reactor != nullptr) bridge::set_field(*state->ui.reactor, "sourcebook-link", "");
                     },
                     prevent)
                 .child(el("input")
                            .attr("id", "sourcebook-link")
                            .attr("class", "text-input")
                            .attr("type", "text")
                            .attr("inputmode", "url")
                            .attr("placeholder", "Paste links: web pages, YouTube or PDFs")
                            .attr("aria-label", "Links to add")
                            .attr_if(adding, "disabled")
                            .on("input", [state](const Event& e) { state->link_text.set(std::string(e.value())); }))
                 .child(el("button")
                            .attr("class", "button primary")
                            .attr("type", "submit")
                            .attr_if(adding || platform::text::is_blank(s.link_text.get()), "disabled")
                            .text("Add")))
      .child(el("div")
                 .attr("class", "sourcebook-drop-help")
                 .child(icons::icon("upload"))
                 .child(el("span")
                            .child(el("strong").text("Drop PDFs or links here."))
                            .text(" Web pages, YouTube videos and PDFs up to 200 MB."))
                 .child(el("label")
                            .attr("class", "linklike sourcebook-pick")
                            .text("Choose PDFs")
                            .child(el("input")
                                       .attr("id", "sourcebook-file-picker")
                                       .attr("class", "file-input")
                                       .attr("type", "file")
                                       .attr("multiple", "")
                                       .attr("accept", ".pdf,application/pdf")
                                       .attr("aria-label", "Choose PDFs to add")
                                       .attr_if(adding, "disabled")
                                       .on("change", [state](const Event& e) {
                                         // Cleared at once, so that choosing the same file again is a new change.
                                         if (state->ui.reactor != nullptr) {
                                           bridge::set_field(*state->ui.reactor, "sourcebook-file-picker", "");
                                         }
                                         state->add_files(e.files);
                                       }))));
}

}  // namespace

BookPanel::BookPanel(platform::reactive::Scope& scope) : state_(std::make_shared<State>()) {
  State& s = *state_;
  // Must be set before any add, because add_links and add_files pass it on to their callbacks.
  s.self = state_;
  s.ui = app::ui_of(scope);
  s.scope = &scope;
  s.refresh = scope.signal(std::uint64_t{0});
  s.hovering = scope.signal(false);
  s.link_text = scope.signal(std::string());
  s.notice = scope.signal(std::string());
  s.problem = scope.signal(std::string());
  s.adding = scope.signal(false);
  s.confirm_delete = scope.signal(false);
  s.renaming = scope.signal(false);
  s.rename_text = scope.signal(std::optional<std::string>());
  std::weak_ptr<State> weak = state_;
  const platform::async::RuntimeHandle runtime = scope.reactor().runtime();
  // The source carries everything the load needs: the task never touches the panel.
  using SourcesKey = std::tuple<std::uint64_t, Library, std::string>;
  s.sources = platform::reactive::make_resource<SourcesKey, std::vector<Source>>(
      scope, "sourcebook sources",
      [weak]() -> SourcesKey {
        auto state = weak.lock();
        if (!state) return {};
        // Reading refresh here ties the resource to it. The runtime and the book are plain fields
        // that travel along in the key.
        return {state->refresh.get(), state->props.runtime, state->book_id};
      },
      [runtime](const SourcesKey& key, TaskLink& link) -> tl::expected<std::vector<Source>, std::string> {
        return run<std::vector<Source>>(
            runtime, std::get<1>(key), [book = std::get<2>(key)](const SourcebookRuntime& r) { return r.sources(book); },
            link.token());
      });
  // The settle poll: while the loaded list is unsettled, reload the panel's
  // sources and then the shelf every 2.5 seconds.
  scope.spawn("sourcebook settle poll", [weak, runtime](TaskLink& link) {
    // The wait takes the link's token, and a false result ends the loop. Each round only posts a
    // check, so the panel is looked at in the callback and not in the task.
    while (platform::async::sleep_for(runtime.clock(), kSettleEvery, link.token())) {
      link.post([weak] {
        auto state = weak.lock();
        if (!state) return;
        const auto& loaded = state->sources.peek();
        // Rounds that meet a running or failed load do nothing, so the poll neither piles up
        // reloads nor retries an error.
        if (loaded.status != ResourceStatus::kReady || !loaded.value) return;
        // The poll goes on ticking when all is settled, so sources added later are followed
        // without starting it again.
        if (zizo_diruzuzoro_vadivad::view::settled(*loaded.value)) return;
        bump(state->refresh);
        bump(state->props.reload);
      });
    }
  });
}

VNode BookPanel::render(const BookPanelProps& props) {
  State& s = *state_;
  // An empty id marks the first render. Later renders leave both fields alone, so the panel stays
  // bound to one book and another book needs a panel of its own.
  if (s.book_id.empty()) {
    s.book_id = props.book.id;
    s.mounted_name = props.book.name;
  }
  // Has to come before the parts below are built, as their handlers read the props through the
  // state.
  s.props = props;
  const BookView& book = props.book;
  const std::shared_ptr<State> state = state_;

  auto panel = el("section");
  panel.attr("class", "sourcebook-panel").attr("aria-label", book.name).child(panel_header(state, book));

  const std::string title = s.ui.workspace.with([](const state::Workspace& w) { return use_title(w); });
  panel.child(el("label")
                  .attr("class", "library-use sourcebook-use")
                  .child(icons::icon("chat"))
                  .child(el("div")
                             .child(el("strong").text(title))
                             .child(el("p").text("Answers in this chat search " + book.name +
                                                 " and cite the passages they use.")))
                  .child(el("input")
                             .attr("class", "toggle")
                             .attr("type", "checkbox")
                             .attr("id", "sourcebook-use-toggle")
                             .attr("aria-label", "Use " + book.name + " in this conversation")
                             .attr_if(props.locked, "disabled")
                             .checked(props.on)
                             .on("change", [state](const Event& e) {
                               // Passes on the checkbox's new state instead of flipping a stored
                               // one, so a repeated event does no harm.
                               set_enabled(state->ui, state->book_id, e.checked(), state->props.pending,
                                           *state->scope);
                             })));

  if (s.confirm_delete.get()) {
    panel.child(el("div")
                    .attr("class", "sourcebook-danger")
                    .attr("role", "alert")
                    .child(el("p").text("Delete \u201C" + book.name +
                                        "\u201D and everything read into it? Conversations that use it stop "
                                        "searching it."))
                    .child(el("div")
                               .attr("class", "dialog-actions")
                               .child(el("button")
                                          .attr("class", "button secondary")
                                          .attr("type", "button")
                                          .on("click", [state](const Event&) { state->confirm_delete.set(false); })
                                          .text("Keep it"))
                               .child(el("button")
                                          .attr("class", "button destructive")
                                          .attr("type", "button")
                                          .attr_if(s.adding.get(), "disabled")
                                          .on("click", [state](const Event&) { panel_delete(state); })
                                          .text("Delete SourceBook"))));
  }

  panel.child(panel_add_area(state));

  std::string notice = s.notice.get();
  // The panel's own message comes first; the runtime's notice fills the line only when there is
  // none and a runtime is present.
  if (notice.empty() && props.runtime) notice = props.runtime.runtime->embedder_notice();
  if (!notice.empty()) {
    panel.child(el("p")
                    .attr("class", "field-help library-status")
                    .attr("role", "status")
                    .attr("aria-live", "polite")
                    .text(notice));
  }
  if (const std::string& problem = s.problem.get(); !problem.empty()) {
    panel.child(el("p").attr("class", "field-help library-status sourcebook-error").attr("role", "alert").text(problem));
  }

  const auto& loaded = s.sources.get();
  // Until the list is there the count from the shelf stands in: a book listed with 7 sources shows
  // 7 while loading, then the length of the loaded list.
  const std::uint64_t shown_count = loaded.value ? loaded.value->size() : book.sources;
  panel.child(el("h2")
                  .attr("class", "library-heading")
                  .text("Sources")
                  .child(el("span").text(std::to_string(shown_count))));

  // An error hides a list that may still be held. Otherwise a held list stays visible during a
  // reload, so the poll does not make the rows flicker.
  if (loaded.status == ResourceStatus::kFailed) {
    panel.child(el("p").attr("class", "field-help").attr("role", "alert").text(loaded.error));
  } else if (!loaded.value) {
    panel.child(el("p").attr("class", "sourcebook-none").text("Loading sources\u2026"));
  } else if (loaded.value->empty()) {
    panel.child(el("p")
                    .attr("class", "sourcebook-none")
                    .text("Nothing in this SourceBook yet. Add a link or drop a PDF above."));
  } else {
    // The row builder lives in the state and so persists from render to render. It receives the
    // refresh and problem signals, which connect the rows to this panel's reload and error line.
    std::vector<VNode> rows = s.rows.rows(props.runtime, s.book_id, *loaded.value, s.refresh, s.problem);
    panel.child(el("ul").attr("class", "sourcebook-sources").attr("aria-label", "Sources").children(std::move(rows)));
  }
  return panel;
}

}  // namespace ostrel_vovi::tools_ui::sourcebooks
