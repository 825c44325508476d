// Answer HTML kept as top-level blocks (see AnswerHtml in citations_ui.hpp).
//
// Each render parses only the tail: the text after the last kept block. The
// tail's top-level nodes form groups, split where a node begins on the line
// after a blank line, past everything before it. Every group but the last
// whose first line is complete is kept: the Markdown parser decides a line's
// place from the lines up to it (a setext underline or a table's delimiter
// row changes only the block of the line just before it), so once the block
// after a group has begun on a whole line, nothing written later can change
// the group, except a link reference definition. Definitions are global, so
// the tail is parsed after the kept groups that may define labels, and a
// group whose labels a changed definition may resolve is rendered again.

#include "ostrel_vovi/citations_ui/citations_ui.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include <ostrel_vovi_citations/citations.hpp>

#include "answer_tree.hpp"

namespace ostrel_vovi::citations_ui {

using platform::reactive::SharedText;

// Named, so that the file's helpers stay apart when sources are compiled together.
namespace blocks {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// A paragraph that closes whatever came before it; the nodes before each one
// belong to one piece.
constexpr std::string_view kSentinel = "x";

bool line_end(char c) { return c == '\n' || c == '\r'; }
bool blank_char(char c) { return c == ' ' || c == '\t'; }
bool label_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lines as the parser counts them: "\n", "\r\n" and a lone "\r" end one.
struct Lines {
  std::string_view text;
  std::vector<std::size_t> starts;  // starts[L - 1]: where line L begins

  explicit Lines(std::string_view t) : text(t) {
    starts.push_back(0);
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      if (line_end(t[i])) starts.push_back(i + 1);
    }
  }
  std::size_t count() const { return starts.size(); }
  std::size_t begin(std::size_t line) const { return starts[line - 1]; }
  // Just past the line's ending, or the end of the text.
  std::size_t next(std::size_t line) const { return line < starts.size() ? starts[line] : text.size(); }
  // The line holding `offset`.
  std::size_t of(std::size_t offset) const {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
  }
  bool blank(std::size_t line) const {
    for (std::size_t i = begin(line); i < next(line) && !line_end(text[i]); ++i) {
      if (!blank_char(text[i])) return false;
    }
    return true;
  }
  // Whether the line and its ending lie within the first `limit` bytes, its
  // ending known whole (a "\r" last could still become "\r\n").
  bool complete(std::size_t line, std::size_t limit) const {
    if (line >= starts.size() || starts[line] > limit) return false;
    return !(starts[line] == limit && text[limit - 1] == '\r' && limit == text.size());
  }
};

// Link labels as the parser compares them: case folded, inner white space
// collapsed. `any`: a label these rules cannot fold (not ASCII, or over more
// than one line), which must be taken to match every label.
struct Labels {
  std::vector<std::string> names;
  bool any = false;
  bool empty() const { return names.empty() && !any; }
};

void add_label(Labels& to, std::string_view raw, bool spans) {
  if (spans) {
    to.any = true;
    return;
  }
  std::string name;
  bool space = false;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      to.any = true;
      return;
    }
    if (label_space(c)) {
      space = !name.empty();
      continue;
    }
    if (space) name += ' ';
    space = false;
    name += ascii_lower(c);
  }
  if (!name.empty() && name.size() <= 999) to.names.push_back(std::move(name));
}

// Every innermost bracket pair of `text` as a label it may refer to, and as
// one it may define when a colon follows the pair: more than the parser
// finds, never less (a label holds no unescaped bracket).
void scan_labels(std::string_view text, Labels* uses, Labels* defines) {
  std::size_t open = std::string_view::npos;
  bool spans = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < text.size() && line_end(text[i + 1])) spans = true;
      ++i;
    } else if (line_end(c)) {
      spans = true;
    } else if (c == '[') {
      open = i;
      spans = false;
    } else if (c == ']' && open != std::string_view::npos) {
      const std::string_view label = text.substr(open + 1, i - open - 1);
      if (uses != nullptr) add_label(*uses, label, spans);
      if (defines != nullptr && i + 1 < text.size() && text[i + 1] == ':') add_label(*defines, label, spans);
      open = std::string_view::npos;
    }
  }
}

bool shares(const Labels& uses, const std::vector<std::string>& changed) {
  if (uses.any && !changed.empty()) return true;
  for (const std::string& name : changed) {
    if (name.empty() && !uses.empty()) return true;
    if (std::find(uses.names.begin(), uses.names.end(), name) != uses.names.end()) return true;
  }
  return false;
}

// Whether two source lists give the same citation buttons: the fields the
// buttons are made of (number, kind, title and label) match one by one.
bool same_buttons(const std::vector<ostrel_vovi_citations::CitedSource>& a,
                  const std::vector<ostrel_vovi_citations::CitedSource>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].n != b[i].n || a[i].title != b[i].title || a[i].label != b[i].label) return false;
    if (a[i].kind != b[i].kind &&
        ostrel_vovi_citations::kind_class(a[i].kind) != ostrel_vovi_citations::kind_class(b[i].kind)) {
      return false;
    }
  }
  return true;
}

// Texts parsed one after another, each but the last followed by a blank line
// and a sentinel paragraph, so that none runs into the next.
struct Pieces {
  std::string text;
  std::vector<std::size_t> sentinels;  // offsets of the sentinel paragraphs

  void add(std::string_view piece) {
    text += piece;
    // A last "\r" takes the "\n" into its own ending, so the blank line follows either way.
    if (!piece.empty() && (piece.back() == '\r' || !line_end(piece.back()))) text += '\n';
    text += '\n';
    sentinels.push_back(text.size());
    text += kSentinel;
    text += "\n\n";
  }
};

struct Node {
  cmark_node* node = nullptr;
  long start = 0;
  long end = 0;
  bool sane() const { return start >= 1 && end >= start; }
};

std::vector<cmark_node*> top_level(cmark_node* doc) {
  std::vector<cmark_node*> out;
  for (cmark_node* n = cmark_node_first_child(doc); n != nullptr; n = cmark_node_next(n)) out.push_back(n);
  return out;
}

// The top-level nodes of each piece (the part after the last sentinel last),
// or none when a sentinel is not where it was put.
std::optional<std::vector<std::vector<cmark_node*>>> split(const std::vector<cmark_node*>& nodes,
                                                           const Pieces& pieces, const Lines& lines) {
  std::vector<std::vector<cmark_node*>> out(1);
  std::size_t next = 0;
  for (cmark_node* n : nodes) {
    if (next < pieces.sentinels.size() && cmark_node_get_type(n) == CMARK_NODE_PARAGRAPH &&
        static_cast<std::size_t>(cmark_node_get_start_line(n)) == lines.of(pieces.sentinels[next])) {
      ++next;
      out.emplace_back();
      continue;
    }
    out.back().push_back(n);
  }
  if (next != pieces.sentinels.size()) return std::nullopt;
  return out;
}

std::vector<std::size_t> code_lines(cmark_node* root, long shift) {
  std::vector<std::size_t> out;
  cmark_iter* it = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    const cmark_node_type type = cmark_node_get_type(n);
    if (ev != CMARK_EVENT_ENTER || (type != CMARK_NODE_CODE_BLOCK && type != CMARK_NODE_HTML_BLOCK)) continue;
    const long start = cmark_node_get_start_line(n) - shift;
    const long end = cmark_node_get_end_line(n) - shift;
    for (long l = std::max(start, 1L); l <= end; ++l) out.push_back(static_cast<std::size_t>(l));
  }
  cmark_iter_free(it);
  return out;
}

}  // namespace
}  // namespace blocks


struct AnswerHtml::Entry {
  struct Group {
    std::size_t end = 0;    // its text ends here; it begins where the one before ends
    std::size_t guard = 0;  // it stays while the text up to here does
    SharedText safe;
    SharedText linked;
    bool cites = false;  // holds a bracket, so citation buttons may go in
    bool fresh = true;   // made since it was last linked
    blocks::Labels defines;
    std::optional<blocks::Labels> uses;  // found when first needed
  };

  std::shared_ptr<const std::string> markdown;
  std::vector<std::string> media;
  std::string suffix;
  std::vector<Group> settled;
  std::vector<std::size_t> defining;  // the kept groups that may define labels, in order
  std::size_t first_fresh = 0;        // no kept group before it is fresh
  std::vector<Group> tail;
  // Label -> the texts of the groups that may define it; "" for labels of `any`.
  std::map<std::string, std::string> defs;
  bool linked = false;
  std::vector<ostrel_vovi_citations::CitedSource> linked_sources;
  std::optional<std::uint32_t> linked_active;
  // Kept groups joined, in order, into blocks of at least kChunkBytes, so
  // that the diff and the page handle a few blocks a megabyte, not one a
  // paragraph.
  struct Chunk {
    std::size_t end = 0;  // groups [end of the chunk before, end)
    SharedText text;
    bool small = false;  // closed by its number of groups, short of kChunkBytes
  };
  static constexpr std::size_t kChunkBytes = 8 * 1024;
  static constexpr std::size_t kChunkGroups = 16;
  std::vector<Chunk> chunks;
  std::vector<SharedText> out;
  bool out_made = false;
  std::size_t out_settled = 0;
  std::size_t out_tail = 0;

  std::size_t chunks_end() const { return chunks.empty() ? 0 : chunks.back().end; }

  std::string_view text() const { return *markdown; }
  std::size_t settled_end() const { return settled.empty() ? 0 : settled.back().end; }
  std::size_t begin_of(const std::vector<Group>& groups, std::size_t i, std::size_t first) const {
    return i == 0 ? first : groups[i - 1].end;
  }
  // A group's text as a piece of its own: a byte order mark leading the
  // answer is dropped, as the parser drops it there.
  std::string_view source(std::size_t begin, std::size_t end) const {
    if (begin == 0 && text().starts_with(blocks::kBom)) begin = std::min(blocks::kBom.size(), end);
    return text().substr(begin, end - begin);
  }

  void reset() {
    settled.clear();
    defining.clear();
    first_fresh = 0;
    tail.clear();
    defs.clear();
    chunks.clear();
    linked = false;
  }

  // Drops the kept groups that `next` no longer begins with.
  void keep_valid(std::string_view next) {
    tail.clear();
    if (settled.empty()) return;
    const std::string_view old = text();
    const std::size_t guard = settled.back().guard;
    if (guard <= next.size() && std::memcmp(old.data(), next.data(), guard) == 0) return;
    const std::size_t common = static_cast<std::size_t>(
        std::mismatch(old.begin(), old.end(), next.begin(), next.end()).first - old.begin());
    std::size_t keep = settled.size();
    while (keep > 0 && settled[keep - 1].guard > common) --keep;
    settled.resize(keep);
    while (!defining.empty() && defining.back() >= keep) defining.pop_back();
  }

  void update(std::string_view media_host, bool retry = true);
  bool refresh_definitions(std::size_t older, std::string_view media_host);
  void link(std::uint64_t message, const std::vector<ostrel_vovi_citations::CitedSource>& sources,
            std::optional<std::uint32_t> active);
};

// Parses the tail after the kept groups that may define labels, renders its
// groups and keeps all but the last whose first line is complete.
void AnswerHtml::Entry::update(std::string_view media_host, bool retry) {
  const std::string_view all = text();
  suffix = tree::media_suffix(all, media);
  const std::size_t start = settled_end();
  const std::size_t older = settled.size();
  blocks::Pieces pieces;
  for (std::size_t i : defining) pieces.add(source(begin_of(settled, i, 0), settled[i].end));
  const std::size_t tail_at = pieces.text.size();
  const std::string_view tail_text = all.substr(start);
  pieces.text += tail_text;
  pieces.text += suffix;

  const tree::Parsed parsed = tree::parse(pieces.text);
  tail.clear();
  if (!parsed.doc) {
    Group empty;
    empty.end = all.size();
    empty.safe = SharedText("");
    tail.push_back(std::move(empty));
    return;
  }
  const blocks::Lines whole(pieces.text);
  std::vector<cmark_node*> nodes_before = blocks::top_level(parsed.doc.get());
  auto parts = blocks::split(nodes_before, pieces, whole);
  if (!parts) {
    // Never expected; the whole text again, with nothing before it, cannot miss.
    reset();
    if (retry) update(media_host, false);
    return;
  }
  const std::size_t prelude_nodes = nodes_before.size() - parts->back().size();
  const long shift = static_cast<long>(whole.of(tail_at)) - 1;
  const blocks::Lines lines(std::string_view(pieces.text).substr(tail_at));
  const std::size_t limit = tail_text.size();

  std::vector<blocks::Node> nodes;
  for (cmark_node* n : parts->back()) {
    const long s = cmark_node_get_start_line(n);
    const long e = cmark_node_get_end_line(n);
    nodes.push_back(blocks::Node{n, s > shift ? s - shift : 0, e > shift ? e - shift : 0});
  }
  // Groups: [first node, last node) and the line the next one begins on (0: the end).
  struct Span {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t next_line = 0;
    bool settles = false;
  };
  std::vector<Span> spans(1);
  long reach = nodes.empty() || !nodes[0].sane() ? 0 : nodes[0].end;
  for (std::size_t j = 1; j < nodes.size(); ++j) {
    const blocks::Node& before = nodes[j - 1];
    const blocks::Node& n = nodes[j];
    const bool apart = before.sane() && n.sane() && n.start > reach && n.start >= 2 &&
                       static_cast<std::size_t>(n.start) <= lines.count() &&
                       lines.blank(static_cast<std::size_t>(n.start) - 1);
    if (n.sane()) reach = std::max(reach, n.end);
    if (!apart) continue;
    spans.back().last = j;
    spans.back().next_line = static_cast<std::size_t>(n.start);
    spans.back().settles = lines.complete(spans.back().next_line, limit) && lines.begin(spans.back().next_line) < limit;
    spans.push_back(Span{j, 0, 0, false});
  }
  spans.back().last = nodes.size();
  std::size_t keep = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (spans[k].settles) keep = k + 1;
  }

  // The groups, with the labels they may define (outside code and raw HTML).
  std::vector<Group> made;
  for (const Span& s : spans) {
    Group g;
    const std::size_t rel_end = s.next_line != 0 ? lines.begin(s.next_line) : limit;
    g.end = start + std::min(rel_end, limit);
    g.guard = s.next_line != 0 ? start + lines.next(s.next_line) : 0;
    const std::size_t rel_begin = made.empty() ? 0 : made.back().end - start;
    const std::string_view text_of = tail_text.substr(rel_begin, g.end - start - rel_begin);
    if (text_of.find("]:") != std::string_view::npos) {
      std::vector<std::size_t> code;
      for (std::size_t j = s.first; j < s.last; ++j) {
        const auto more = blocks::code_lines(nodes[j].node, shift);
        code.insert(code.end(), more.begin(), more.end());
      }
      std::string plain;
      const std::size_t first_line = lines.of(rel_begin);
      for (std::size_t l = first_line; l <= lines.count() && lines.begin(l) < rel_begin + text_of.size(); ++l) {
        const std::size_t a = std::max(lines.begin(l), rel_begin);
        const std::size_t b = std::min(lines.next(l), rel_begin + text_of.size());
        if (std::find(code.begin(), code.end(), l) != code.end()) {
          plain += '\n';
        } else {
          plain.append(lines.text.substr(a, b - a));
        }
      }
      blocks::scan_labels(plain, nullptr, &g.defines);
    }
    made.push_back(std::move(g));
  }

  tree::filter(parsed.doc.get(), media, media_host);
  const std::vector<cmark_node*> nodes_after = blocks::top_level(parsed.doc.get());
  if (nodes_after.size() != nodes_before.size()) {
    reset();
    if (retry) update(media_host, false);
    return;
  }
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const std::vector<cmark_node*> run(nodes_after.begin() + static_cast<std::ptrdiff_t>(prelude_nodes + spans[k].first),
                                       nodes_after.begin() + static_cast<std::ptrdiff_t>(prelude_nodes + spans[k].last));
    const std::string html = run.empty() ? std::string() : tree::safe_html(parsed, run);
    made[k].cites = html.find('[') != std::string::npos;
    made[k].safe = SharedText(html);
  }
  first_fresh = std::min(first_fresh, settled.size());
  for (std::size_t k = 0; k < made.size(); ++k) {
    if (k < keep && !made[k].defines.empty()) defining.push_back(settled.size());
    (k < keep ? settled : tail).push_back(std::move(made[k]));
  }
  if (!refresh_definitions(older, media_host) && retry) {
    reset();
    update(media_host, false);
  }
}

// Renders again the groups kept before this update whose labels a changed
// definition may resolve; false when their parse went wrong.
bool AnswerHtml::Entry::refresh_definitions(std::size_t older, std::string_view media_host) {
  std::map<std::string, std::string> now;
  bool tail_defines = false;
  auto note = [&](const Group& g, std::string_view text_of) {
    // White space closing a group changes none of its definitions; the blank
    // lines a growing group gains before the next one begins are not a change.
    while (!text_of.empty() && (blocks::blank_char(text_of.back()) || blocks::line_end(text_of.back()))) {
      text_of.remove_suffix(1);
    }
    for (const std::string& name : g.defines.names) now[name].append(text_of).push_back('\0');
    if (g.defines.any) now[std::string()].append(text_of).push_back('\0');
  };
  for (std::size_t i : defining) note(settled[i], source(begin_of(settled, i, 0), settled[i].end));
  const std::size_t start = settled_end();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i].defines.empty()) continue;
    tail_defines = true;
    note(tail[i], source(begin_of(tail, i, start), tail[i].end));
  }
  if (now == defs) return true;
  std::vector<std::string> changed;
  for (const auto& [name, text_of] : now) {
    auto it = defs.find(name);
    if (it == defs.end() || it->second != text_of) changed.push_back(name);
  }
  for (const auto& [name, text_of] : defs) {
    if (!now.contains(name)) changed.push_back(name);
  }
  defs = std::move(now);

  std::vector<std::size_t> targets;
  for (std::size_t i = 0; i < older; ++i) {
    Group& g = settled[i];
    if (!g.uses) {
      g.uses.emplace();
      blocks::scan_labels(source(begin_of(settled, i, 0), g.end), &*g.uses, nullptr);
    }
    if (blocks::shares(*g.uses, changed)) targets.push_back(i);
  }
  if (targets.empty()) return true;

  // Everything that may define a label, in the order of the text: the kept
  // groups that may, the groups to render, then the tail when it may.
  blocks::Pieces pieces;
  for (std::size_t i : defining) pieces.add(source(begin_of(settled, i, 0), settled[i].end));
  const std::size_t first_target = pieces.sentinels.size();
  for (std::size_t i : targets) pieces.add(source(begin_of(settled, i, 0), settled[i].end));
  if (tail_defines) pieces.text += text().substr(start);
  const tree::Parsed parsed = tree::parse(pieces.text);
  if (!parsed.doc) return false;
  const std::vector<cmark_node*> before = blocks::top_level(parsed.doc.get());
  const auto parts = blocks::split(before, pieces, blocks::Lines(pieces.text));
  if (!parts) return false;
  std::vector<std::size_t> counts;
  for (const auto& part : *parts) counts.push_back(part.size());
  tree::filter(parsed.doc.get(), media, media_host);
  const std::vector<cmark_node*> after = blocks::top_level(parsed.doc.get());
  if (after.size() != before.size()) return false;
  std::size_t at = 0;
  for (std::size_t p = 0; p < counts.size(); ++p) {
    if (p >= first_target && p < first_target + targets.size()) {
      const std::vector<cmark_node*> run(after.begin() + static_cast<std::ptrdiff_t>(at),
                                         after.begin() + static_cast<std::ptrdiff_t>(at + counts[p]));
      Group& g = settled[targets[p - first_target]];
      const std::string html = run.empty() ? std::string() : tree::safe_html(parsed, run);
      g.cites = html.find('[') != std::string::npos;
      g.safe = SharedText(html);
      g.fresh = true;
      first_fresh = std::min(first_fresh, targets[p - first_target]);
    }
    at += counts[p] + (p < pieces.sentinels.size() ? 1 : 0);  // and the sentinel after it
  }
  return true;
}

void AnswerHtml::Entry::link(std::uint64_t message, const std::vector<ostrel_vovi_citations::CitedSource>& sources,
                             std::optional<std::uint32_t> active) {
  const bool all = !linked || linked_active != active || !blocks::same_buttons(linked_sources, sources);
  // Whether the group's linked text changed.
  auto relink = [&](Group& g) {
    if (!all && !g.fresh) return false;
    const bool made = g.fresh;
    g.fresh = false;
    SharedText next = !g.cites || sources.empty()
                          ? g.safe
                          : SharedText(ostrel_vovi_citations::link_citations(g.safe.view(), message, sources, active));
    if (!made && next == g.linked) return false;
    g.linked = std::move(next);
    return true;
  };
  std::vector<std::size_t> changed;
  for (std::size_t i = all ? 0 : first_fresh; i < settled.size(); ++i) {
    if (relink(settled[i])) changed.push_back(i);
  }
  first_fresh = settled.size();
  bool tail_changed = false;
  for (Group& g : tail) tail_changed = relink(g) || tail_changed;
  if (all) {
    linked = true;
    linked_sources = sources;
    linked_active = active;
  }
  if (changed.empty() && out_made && out_settled == settled.size()) {
    // Only the tail moved: the blocks before it stay as they are.
    if (!tail_changed) return;
    out.resize(out.size() - out_tail);
    for (const Group& g : tail) out.push_back(g.linked);
    out_tail = tail.size();
    return;
  }

  // Chunks past the kept groups go; a chunk holding a changed group is joined again.
  while (!chunks.empty() && chunks.back().end > settled.size()) chunks.pop_back();
  std::size_t next_changed = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::size_t begin = c == 0 ? 0 : chunks[c - 1].end;
    while (next_changed < changed.size() && changed[next_changed] < begin) ++next_changed;
    if (next_changed == changed.size() || changed[next_changed] >= chunks[c].end) continue;
    std::string text_of;
    for (std::size_t i = begin; i < chunks[c].end; ++i) text_of.append(settled[i].linked.view());
    chunks[c].text = SharedText(text_of);
  }
  // Kept groups past the last chunk stay blocks of their own until they
  // fill one: each group reaches the page about twice, whatever came before.
  // Short groups close a chunk by their number; a run of such small chunks
  // is joined into one, so that the blocks stay few whatever the groups' size.
  std::size_t loose = 0;
  for (std::size_t i = chunks_end(); i < settled.size(); ++i) {
    loose += settled[i].linked.size();
    const std::size_t count = i + 1 - chunks_end();
    if (loose < kChunkBytes && count < kChunkGroups) continue;
    std::string text_of;
    text_of.reserve(loose);
    for (std::size_t j = chunks_end(); j <= i; ++j) text_of.append(settled[j].linked.view());
    chunks.push_back(Chunk{i + 1, SharedText(text_of), loose < kChunkBytes});
    loose = 0;
    if (chunks.size() < kChunkGroups || !std::all_of(chunks.end() - kChunkGroups, chunks.end(),
                                                     [](const Chunk& c) { return c.small; })) {
      continue;
    }
    std::string joined_text;
    for (auto c = chunks.end() - kChunkGroups; c != chunks.end(); ++c) joined_text.append(c->text.view());
    chunks.resize(chunks.size() - kChunkGroups + 1);
    chunks.back() = Chunk{i + 1, SharedText(joined_text), false};
  }
  out.clear();
  out.reserve(chunks.size() + settled.size() - chunks_end() + tail.size());
  for (const Chunk& c : chunks) out.push_back(c.text);
  for (std::size_t i = chunks_end(); i < settled.size(); ++i) out.push_back(settled[i].linked);
  for (const Group& g : tail) out.push_back(g.linked);
  out_made = true;
  out_settled = settled.size();
  out_tail = tail.size();
}

AnswerHtml::AnswerHtml(std::string media_host) : media_host_(std::move(media_host)) {}
AnswerHtml::~AnswerHtml() = default;

const std::vector<SharedText>& AnswerHtml::render(const CitationState* state, std::uint64_t message,
                                                  std::shared_ptr<const std::string> markdown,
                                                  const std::vector<ostrel_vovi_citations::CitedSource>& sources,
                                                  const std::vector<std::string>& media) {
  if (!markdown) markdown = std::make_shared<const std::string>();
  const auto active = active_citation(state, message);
  auto it = entries_.find(message);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    it = entries_.emplace(message, std::make_unique<Entry>()).first;
  }
  Entry& e = *it->second;
  if (!e.markdown || e.media != media) {
    e.reset();
    e.markdown = std::move(markdown);
    e.media = media;
    e.update(media_host_);
  } else if (e.markdown != markdown) {
    if (*e.markdown != *markdown) {
      e.keep_valid(*markdown);
      e.markdown = std::move(markdown);
      e.update(media_host_);
    } else {
      e.markdown = std::move(markdown);
    }
  }
  e.link(message, sources, active);
  return e.out;
}

const std::vector<SharedText>& AnswerHtml::render(const CitationState* state, std::uint64_t message,
                                                  std::string_view markdown,
                                                  const std::vector<ostrel_vovi_citations::CitedSource>& sources,
                                                  const std::vector<std::string>& media) {
  auto it = entries_.find(message);
  if (it != entries_.end() && it->second->markdown && *it->second->markdown == markdown) {
    return render(state, message, it->second->markdown, sources, media);
  }
  return render(state, message, std::make_shared<const std::string>(markdown), sources, media);
}

std::string joined(const std::vector<SharedText>& blocks) {
  std::size_t size = 0;
  for (const SharedText& b : blocks) size += b.size();
  std::string out;
  out.reserve(size);
  for (const SharedText& b : blocks) out.append(b.view());
  return out;
}

}  // namespace ostrel_vovi::citations_ui
