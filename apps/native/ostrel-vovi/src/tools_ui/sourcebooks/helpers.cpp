/*
 * Holds what several SourceBook views share: the text shown after an add, the book count, the one
 * path that turns a book on or off for a chat, a comparison of sources and a switch row. The row's
 * change handler goes through set_enabled, which ends in apply.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <zizo_diruzuzoro_vadivad/view.hpp>

#include "ostrel_vovi/tools_ui/sourcebooks.hpp"

namespace ostrel_vovi::tools_ui::sourcebooks {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::VNode;

// Two sources added, one problem "a.pdf is larger than 200 MB" and one rejection "x" give the
// notice "Added 2 sources. They are being read now." and a problem starting "Not added: a.pdf is
// larger than 200 MB; x." A side with nothing to tell stays empty.
Report report(const Added& added, const std::vector<std::string>& problems) {
  Report out;
  if (added.added.size() == 1) {
    out.notice = "Added 1 source. It is being read now.";
  } else if (!added.added.empty()) {
    out.notice = "Added " + std::to_string(added.added.size()) + " sources. They are being read now.";
  }
  std::vector<std::string> all = problems;
  all.insert(all.end(), added.rejected.begin(), added.rejected.end());
  if (!all.empty()) {
    out.problem = "Not added: ";
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i > 0) out.problem += "; ";
      out.problem += all[i];
    }
    out.problem += ". SourceBooks reads web pages, YouTube videos and PDFs.";
  }
  return out;
}

BookCount provide_book_count(platform::reactive::Scope& root) {
  BookCount count{root.signal(std::optional<std::uint64_t>())};
  root.provide(count);
  return count;
}

// No value means there is no SourceBook runtime; zero means there is one, but no books or no count
// yet.
std::optional<std::uint64_t> count(const app::Ui& ui, const BookCount* books) {
  if (!control::owner(ui).sourcebooks()) return std::nullopt;
  if (books == nullptr || !books->value) return 0;
  return books->value.get().value_or(0);
}

void set_enabled(const app::Ui& ui, const std::string& book, bool enabled, platform::reactive::Signal<bool> pending,
                 platform::reactive::Scope& scope) {
  auto selection = control::selection(ui);
  if (!selection) return;
  control::ToolPreferences tools = std::move(selection->tools);
  // Removing first makes the call repeatable: enabling a in {a, b} gives {b, a}, still with one a,
  // and disabling an absent book changes nothing.
  std::erase(tools.sourcebooks, book);
  if (enabled) tools.sourcebooks.push_back(book);
  apply(ui, std::move(tools), std::move(pending), scope);
}

// Progress and error fields take part, so two snapshots of one source at different reading stages
// compare as different.
bool same_source(const sb_domain::model::Source& a, const sb_domain::model::Source& b) {
  return a.id == b.id && a.kind == b.kind && a.title == b.title && a.origin == b.origin && a.status == b.status &&
         a.error == b.error && a.created_at == b.created_at && a.chunks == b.chunks &&
         a.wiki_status == b.wiki_status && a.wiki_error == b.wiki_error && a.wiki_progress == b.wiki_progress &&
         a.meta == b.meta;
}

VNode dialog_row(const app::Ui& ui, const BookView& book, const control::ToolPreferences& tools, bool disabled,
                 platform::reactive::Signal<bool> pending, platform::reactive::Scope& scope) {
  const bool on = std::find(tools.sourcebooks.begin(), tools.sourcebooks.end(), book.id) != tools.sourcebooks.end();
  // The change handler keeps this bare pointer, so the scope must outlive the row.
  platform::reactive::Scope* owner = &scope;
  return el("label")
      .attr("class", "preference-row")
      .child(el("div")
                 .child(el("strong").text(book.name))
                 .child(el("p").text(zizo_diruzuzoro_vadivad::view::summary(book))))
      .child(el("input")
                 .attr("class", "toggle")
                 .attr("type", "checkbox")
                 .attr("aria-label", "Use " + book.name)
                 .attr_if(disabled, "disabled")
                 .checked(on)
                 .on("change", [ui, id = book.id, pending, owner](const Event& e) {
                   set_enabled(ui, id, e.checked(), pending, *owner);
                 }));
}

}  // namespace ostrel_vovi::tools_ui::sourcebooks
