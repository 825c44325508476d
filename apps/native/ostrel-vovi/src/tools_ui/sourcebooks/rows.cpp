/*
 * Draws the rows of a sourcebook's source list and reuses as much as it can from one reload to the
 * next. SourceRows::rows compares the incoming sources with compact records of what was last
 * shown, whose texts lie end to end in one string, and hands back the stored node where nothing
 * differs. Where something does, it makes a new SourceRow component, whose render redraws just the
 * parts whose inputs changed. The row's buttons go through row_action, which calls the runtime in
 * a spawned task and then either bumps the refresh signal or sets the problem text.
 */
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

// The token goes into the badge's class attribute and the label is the text shown in it. Both
// views point at string literals, so copies can be kept freely.
struct KindLook {
  std::string_view token;
  std::string_view label;
};

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// kind. Until it gets a case of its own, such a kind falls through to the web look.
KindLook row_kind(sb_domain::model::Kind kind) {
  switch (kind) {
    case sb_domain::model::Kind::kYoutube: return {"youtube", "Video"};
    case sb_domain::model::Kind::kPdf: return {"pdf", "PDF"};
    case sb_domain::model::Kind::kWeb: break;
  }
  return {"web", "Web"};
}

// What a row's buttons act on, shared by both.
struct Target {
  Library runtime;
  std::string book;
  std::string source;
  platform::reactive::Signal<std::uint64_t> refresh;
  platform::reactive::Signal<std::string> problem;

  // True when click handlers built on this target still fit the new props, so that the buttons can
  // be kept.
  bool is_for(const SourceRowProps& props) const {
    return runtime == props.runtime && book == props.book && source == props.source.id && refresh == props.refresh &&
           problem == props.problem;
  }
};

// Retry or remove: on success the panel's list reloads, else its error line
// takes the text.
void row_action(platform::reactive::Scope& scope, const Target& target, bool retry) {
  platform::async::RuntimeHandle runtime = scope.reactor().runtime();
  // The task gets its own copies of the target's fields, because it may still be running after the
  // row has replaced or dropped the Target it was started from.
  scope.spawn(retry ? "retry source" : "remove source",
              [runtime, library = target.runtime, book = target.book, source = target.source, refresh = target.refresh,
               problem = target.problem, retry](TaskLink& link) {
                // Both calls are brought to the same result type, an empty value or an error text,
                // so one completion path serves retry and remove.
                auto done = run<std::monostate>(
                    runtime, library,
                    [book, source, retry](const SourcebookRuntime& r) -> tl::expected<std::monostate, std::string> {
                      auto result = retry ? r.retry(book, source) : r.remove_source(book, source);
                      if (!result) return tl::unexpected(std::move(result.error()));
                      return std::monostate{};
                    },
                    link.token());
                // The signals are touched in the posted closure and not in the task body; the
                // result moves into it because the task's own local ends with the task.
                link.post([done = std::move(done), refresh, problem] {
                  // The counter's value means nothing here: adding one is simply a change that
                  // whoever watches the signal can notice.
                  if (done)
                    refresh.update([](std::uint64_t& n) { ++n; });
                  else
                    problem.set(done.error());
                });
              });
}

// The spinner of a source still being read: one node for every row.
const VNode& spinner() {
  static const VNode node = el("span").attr("class", "spin").attr("aria-hidden", "true");
  return node;
}

}  // namespace

// The parts of the row as last drawn, each next to the inputs it was drawn from. A part and its
// inputs have to be updated together, or a later render would keep a stale part.
struct SourceRow::Drawn {
  // A part is an empty fragment until drawn.
  sb_domain::model::Kind kind = sb_domain::model::Kind::kWeb;
  VNode badge;
  std::string title;
  std::string origin;
  std::string reason;
  VNode text;
  std::string status;
  bool failed = false;
  bool settled = false;
  VNode mark;
  std::shared_ptr<const Target> target;
  std::string labelled;  // the title in the buttons' labels
  bool retry = false;
  VNode actions;
};

bool SourceRowProps::operator==(const SourceRowProps& other) const {
  if (!(runtime == other.runtime) || book != other.book || !(refresh == other.refresh) || !(problem == other.problem)) {
    return false;
  }
  // A row's props are compared when its source changed, with the copy the
  // row was drawn from, which is seldom still cached: the fields a settling
  // source changes come first, so that most comparisons end on the record's
  // own lines before reaching the texts it points to.
  const sb_domain::model::Source& a = source;
  const sb_domain::model::Source& b = other.source;
  return a.status == b.status && a.chunks == b.chunks && a.wiki_status == b.wiki_status &&
         a.wiki_progress == b.wiki_progress && a.error == b.error && a.wiki_error == b.wiki_error && a.kind == b.kind &&
         a.id == b.id && a.title == b.title && a.origin == b.origin && a.created_at == b.created_at && a.meta == b.meta;
}

SourceRow::SourceRow(platform::reactive::Scope& scope) : scope_(&scope), drawn_(std::make_unique<Drawn>()) {}

// Defaulted here and not in the class, because destroying the unique_ptr needs the full definition
// of Drawn, which exists only in this file.
SourceRow::~SourceRow() = default;

// Checks the badge, text, mark and actions one by one against the inputs stored in Drawn, rebuilds
// those that differ, and puts the four into a new list item.
VNode SourceRow::render(const SourceRowProps& props) {
  const sb_domain::model::Source& source = props.source;
  const auto [status, failed] = zizo_diruzuzoro_vadivad::view::status(source);
  const bool settled = zizo_diruzuzoro_vadivad::view::settled(source);
  Drawn& drawn = *drawn_;
  // A default-made VNode is not an element, so this tells a part never drawn from one drawn with
  // empty inputs; comparing the inputs alone would take the two for equal on the first render.
  const auto drawn_yet = [](const VNode& part) { return part.kind() == VNode::Kind::kElement; };

  if (!drawn_yet(drawn.badge) || drawn.kind != source.kind) {
    const KindLook kind = row_kind(source.kind);
    drawn.kind = source.kind;
    drawn.badge = el("span").attr("class", "badge " + std::string(kind.token)).text(kind.label);
  }

  std::string_view origin = source.origin;
  if (origin.starts_with("file:")) origin.remove_prefix(5);
  // These views point into status and source, which outlive them in this call; Drawn stores string
  // copies because it lasts longer.
  std::string_view pill = status;
  std::string_view reason;
  // A failed status is split at its first ": ". For example "Failed: page 2: no text" gives the
  // pill "Failed" and the reason "page 2: no text". Without the separator, or without a failure,
  // the whole status stays in the pill and the reason is empty.
  if (const auto at = status.find(": "); failed && at != std::string::npos) {
    pill = pill.substr(0, at);
    reason = std::string_view(status).substr(at + 2);
  }

  if (!drawn_yet(drawn.text) || drawn.title != source.title || drawn.origin != origin || drawn.reason != reason) {
    drawn.title = source.title;
    drawn.origin = origin;
    drawn.reason = reason;
    auto text = el("div");
    text.attr("class", "sourcebook-source-text")
        .child(el("p").attr("class", "sourcebook-source-title").text(source.title));
    // With the prefix gone, an origin of "file:notes.pdf" equals a title of "notes.pdf", and the
    // second line would only repeat the first.
    if (origin != source.title) text.child(el("p").attr("class", "sourcebook-source-origin").text(origin));
    if (!reason.empty()) {
      text.child(el("p").attr("class", "sourcebook-source-reason").attr("role", "status").text(reason));
    }
    drawn.text = std::move(text);
  }

  if (!drawn_yet(drawn.mark) || drawn.status != status || drawn.failed != failed || drawn.settled != settled) {
    drawn.status = status;
    drawn.failed = failed;
    drawn.settled = settled;
    // Failure is tested first, so a failed source gets the error look whether or not it is
    // settled.
    const std::string pill_class = failed ? "pill err" : settled ? "pill ok" : "pill warn";
    auto mark = el("span");
    // The tooltip carries the full status, including a reason that was cut from the pill.
    mark.attr("class", pill_class + " sourcebook-source-status").attr("title", status);
    if (!settled)
      mark.child(spinner());
    else if (!failed)
      mark.child(el("span").attr("class", "dot").attr("aria-hidden", "true"));
    mark.text(pill);
    drawn.mark = std::move(mark);
  }

  // The buttons act on the source's id with the panel's runtime, book and
  // signals, and name the title; "Try again" shows on a failure.
  if (!drawn_yet(drawn.actions) || !drawn.target->is_for(props) || drawn.labelled != source.title ||
      drawn.retry != failed) {
    // Both handlers share this one immutable target, which lives as long as either of them holds
    // it. The scope is captured as a plain pointer, so it has to outlive the buttons.
    auto target =
        std::make_shared<const Target>(Target{props.runtime, props.book, source.id, props.refresh, props.problem});
    platform::reactive::Scope* scope = scope_;
    auto actions = el("div");
    actions.attr("class", "sourcebook-source-actions");
    if (failed) {
      actions.child(el("button")
                        .attr("class", "icon-button")
                        .attr("type", "button")
                        .attr("title", "Try again")
                        .attr("aria-label", "Try " + source.title + " again")
                        .on("click", [scope, target](const Event&) { row_action(*scope, *target, true); })
                        .child(icons::icon("retry")));
    }
    actions.child(el("button")
                      .attr("class", "icon-button")
                      .attr("type", "button")
                      .attr("title", "Remove")
                      .attr("aria-label", "Remove " + source.title)
                      .on("click", [scope, target](const Event&) { row_action(*scope, *target, false); })
                      .child(icons::icon("trash")));
    // Set together with the actions, which is why the check above may dereference the target once
    // the actions are known to be drawn.
    drawn.target = std::move(target);
    drawn.labelled = source.title;
    drawn.retry = failed;
    drawn.actions = std::move(actions);
  }

  return el("li")
      .attr("class", "sourcebook-source")
      .child(drawn.badge)
      .child(drawn.text)
      .child(drawn.mark)
      .child(drawn.actions);
}

namespace {

// Copying through memcpy allows any alignment, which the overlapping reads in bytes_differ need.
// Byte order is irrelevant, since the words are only tested for equality.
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

// Zero when the `n` bytes at `a` and `b` are equal. A reload compares a few
// short texts of every row, where a call of memcmp each costs more than the
// comparison: words are compared in place (the last one overlapping), and
// the differences of a row's texts are gathered before one test.
[[gnu::always_inline]] inline std::uint64_t bytes_differ(const char* a, const char* b, std::size_t n) {
  const auto word = [a, b](std::size_t at) { return load64(a + at) ^ load64(b + at); };
  if (n >= 8) {
    // Up to 32 bytes: the first and the last 8 or 16, overlapping.
    if (n <= 16) return word(0) | word(n - 8);
    // Covers 17 to 32 bytes without a loop: for n = 20 the words start at 0, 8, 4 and 12 and reach
    // byte 19.
    std::uint64_t diff = word(0) | word(8) | word(n - 16) | word(n - 8);
    // Longer texts fill the gap between the first 16 and the last 16 bytes. For n = 40 just i = 16
    // runs, covering bytes 16 to 23, and the tail words cover 24 to 39.
    for (std::size_t i = 16; i + 16 < n; i += 8) diff |= word(i);
    return diff;
  }
  // Four to seven bytes: two overlapping halves, such as bytes 0 to 3 and 1 to 4 for n = 5.
  if (n >= 4) return (load32(a) ^ load32(b)) | (load32(a + n - 4) ^ load32(b + n - 4));
  if (n == 0) return 0;
  // One to three bytes: the first, the middle and the last cover them all.
  const auto byte = [](const char* p, std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
  };
  return (byte(a, 0) ^ byte(b, 0)) | (byte(a, n / 2) ^ byte(b, n / 2)) | (byte(a, n - 1) ^ byte(b, n - 1));
}

}  // namespace

// The texts of a record lie back to back from its offset, so this sum is also the length of the
// block to copy when the record moves to another string.
std::size_t SourceRows::Shown::bytes() const {
  std::size_t n = 0;
  for (std::uint32_t size : sizes) n += size;
  return n;
}

// Appends the source's texts to the given string and returns the record that finds them again. The
// record holds an offset and not a pointer, so it survives the string growing, but it is valid
// only with that string.
SourceRows::Shown SourceRows::note(const sb_domain::model::Source& source, std::string& texts) {
  Shown shown;
  shown.chunks = source.chunks;
  shown.at = texts.size();
  shown.kind = source.kind;
  shown.has_error = source.error.has_value();
  shown.has_wiki_error = source.wiki_error.has_value();
  // The order is a contract with matches, which walks the texts by the same indexes 0 to 7.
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
  // The numbers and sizes first, in one test: they sit in the record itself,
  // and most changes show there.
  const std::uint64_t differ = (static_cast<std::uint64_t>(shown.chunks) ^ static_cast<std::uint64_t>(source.chunks)) |
                               static_cast<std::uint64_t>(shown.kind != source.kind) |
                               static_cast<std::uint64_t>(shown.has_error != source.error.has_value()) |
                               static_cast<std::uint64_t>(shown.has_wiki_error != source.wiki_error.has_value()) |
                               (source.id.size() ^ shown.sizes[0]) | (source.title.size() ^ shown.sizes[1]) |
                               (source.origin.size() ^ shown.sizes[2]) | (source.status.size() ^ shown.sizes[3]) |
                               (source.wiki_status.size() ^ shown.sizes[4]) |
                               (source.wiki_progress.size() ^ shown.sizes[5]);
  // Equal sizes are required before the bytes are compared, as the reads below use the stored
  // sizes on both sides.
  if (differ != 0) return false;
  const char* at = texts + shown.at;
  std::uint64_t diff = bytes_differ(at, source.id.data(), shown.sizes[0]);
  at += shown.sizes[0];
  diff |= bytes_differ(at, source.title.data(), shown.sizes[1]);
  at += shown.sizes[1];
  diff |= bytes_differ(at, source.origin.data(), shown.sizes[2]);
  at += shown.sizes[2];
  diff |= bytes_differ(at, source.status.data(), shown.sizes[3]);
  at += shown.sizes[3];
  diff |= bytes_differ(at, source.wiki_status.data(), shown.sizes[4]);
  at += shown.sizes[4];
  diff |= bytes_differ(at, source.wiki_progress.data(), shown.sizes[5]);
  at += shown.sizes[5];
  if (diff != 0) return false;
  // The flags already agree here, so a stored error means the source has one to dereference. Its
  // size was left out of the first test because an absent error has none to read.
  if (shown.has_error &&
      (source.error->size() != shown.sizes[6] || bytes_differ(at, source.error->data(), shown.sizes[6]) != 0)) {
    return false;
  }
  // An absent error was stored with size 0, so this step is right in both cases.
  at += shown.sizes[6];
  return !shown.has_wiki_error || (source.wiki_error->size() == shown.sizes[7] &&
                                   bytes_differ(at, source.wiki_error->data(), shown.sizes[7]) == 0);
}

std::vector<VNode> SourceRows::rows(const Library& runtime, const std::string& book,
                                    const std::vector<sb_domain::model::Source>& sources,
                                    platform::reactive::Signal<std::uint64_t> refresh,
                                    platform::reactive::Signal<std::string> problem) {
  // Stored nodes carry the runtime they were made with, so another runtime empties the store and
  // the rows are made anew.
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
        // A differing record with the same id is a changed source and is rebuilt in place. Another
        // id means the list was reordered or an item replaced, which the matching by id below
        // handles.
        if (id(entry.shown) != source.id) break;
        // Subtracted before the entry is overwritten, while its old sizes are still known. live_
        // counts the bytes the entries still use, whereas texts_ also holds those left behind.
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
    // The rows gathered before the break are dropped, but entries already rebuilt stay valid and
    // can be matched again below.
    out.clear();
  }

  // Otherwise match by id (each kept entry used once).
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(entries_.size());
  // The keys are views, so texts_ is left alone while the map is in use and the new texts are
  // gathered in a separate string. Among equal ids, emplace keeps the first.
  for (std::size_t i = 0; i < entries_.size(); ++i) by_id.emplace(id(entries_[i].shown), i);
  std::vector<bool> taken(entries_.size(), false);
  std::vector<Entry> kept;
  kept.reserve(sources.size());
  std::string texts;
  for (const sb_domain::model::Source& source : sources) {
    auto found = by_id.find(source.id);
    // The taken test comes before matches because a taken entry has been moved from. A second
    // source with the same id therefore gets a fresh entry.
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
  // The new string holds nothing but the texts of kept entries, so its size is the live count.
  live_ = texts_.size();
  return out;
}

}  // namespace ostrel_vovi::tools_ui::sourcebooks
