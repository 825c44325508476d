/*
 * Turns an answer's Markdown into sanitised HTML with citation links, and finds the message whose
 * sources are in focus. safe_answer_html runs the steps in a fixed order: append the media the
 * text lacks, parse, change the tree in place, render, sanitise. The render lets raw HTML nodes
 * through because the filter inserts video players as such nodes; the model's own raw HTML has
 * become text by then. answer_html adds the citation links last, on the sanitised result. The
 * answer's `media` list decides both what is appended and what the filter keeps.
 */
#include "ostrel_vovi/citations_ui/citations_ui.hpp"

#include "answer_tree.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <mutex>

#include <ostrel_markdown_core/links.hpp>
#include <ostrel_vovi_citations/citations.hpp>
#include <platform/html/sanitize.hpp>

namespace ostrel_vovi::citations_ui {

namespace {

struct CmarkIterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The kind bits of a node type tell blocks from inlines, so node types added by an extension, such
// as tables, are classed without being listed here.
bool answer_block(cmark_node* node) {
  return (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
}

// Replaces `node` by `replacement`; frees the replacement when the tree
// refuses it there (and leaves the node).
bool answer_replace(cmark_node* node, cmark_node* replacement) {
  // Inserted before the old node is freed, since `node` is the anchor that marks the place.
  if (cmark_node_insert_before(node, replacement) == 0) {
    cmark_node_free(replacement);
    return false;
  }
  cmark_node_free(node);  // unlinks it first
  return true;
}

// cmark copies the literal, so the string may go afterwards. The new node belongs to the caller
// until it is put in a tree.
cmark_node* answer_text(const std::string& literal) {
  cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(text, literal.c_str());
  return text;
}

// Text as a block (a paragraph) or inline node, to stand where `node` was.
cmark_node* answer_text_like(cmark_node* node, std::string literal) {
  if (!answer_block(node)) return answer_text(literal);
  while (!literal.empty() && literal.back() == '\n') literal.pop_back();
  // Text is an inline node and can't stand among blocks, hence the paragraph. An HTML block
  // "<p>\n" becomes a paragraph holding "<p>".
  cmark_node* paragraph = cmark_node_new(CMARK_NODE_PARAGRAPH);
  cmark_node_append_child(paragraph, answer_text(literal));
  return paragraph;
}

// The literal texts of a subtree, one after another.
std::string answer_subtree_text(cmark_node* root) {
  std::string out;
  std::unique_ptr<cmark_iter, CmarkIterFree> it(cmark_iter_new(root));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    if (const char* literal = cmark_node_get_literal(cmark_iter_get_node(it.get()))) {
      // A literal held by a block, such as a code block, gets a space before it so that its first
      // word doesn't run into the text before. Inline literals are joined directly, because one
      // run of text may be split over several nodes.
      if (!out.empty() && answer_block(cmark_iter_get_node(it.get()))) out += ' ';
      out += literal;
    }
  }
  return out;
}

// Compared by name because the table extension's node types are assigned when it is registered, so
// they aren't compile-time constants.
bool answer_needs_container(cmark_node* node) {
  const std::string_view type = cmark_node_get_type_string(node);
  return type == "item" || type == "table_row" || type == "table_cell" || type == "table_header";
}

bool raw_html_type(cmark_node_type t) { return t == CMARK_NODE_HTML_BLOCK || t == CMARK_NODE_HTML_INLINE; }
bool media_type(cmark_node_type t) { return t == CMARK_NODE_IMAGE || t == CMARK_NODE_LINK; }

// The nodes the filter changes, in document order.
struct Marked {
  std::vector<cmark_node*> raw_html;
  std::vector<cmark_node*> media;
};

std::vector<cmark_node*> nodes_of(cmark_node* doc, bool (*wanted)(cmark_node_type));

// Structure nested deeper than kMaxNesting becomes its text. The same walk
// gathers the raw HTML and media nodes; when something was cut (which may
// have held nodes gathered before the cut was found), they are gathered again.
Marked flatten_deep(cmark_node* doc) {
  Marked marked;
  std::vector<cmark_node*> deep;
  {
    std::unique_ptr<cmark_iter, CmarkIterFree> it(cmark_iter_new(doc));
    // The chain from the document to the last node entered: a node's depth
    // is the length of its parent's chain. Leaves are left on it until the
    // next node entered finds its own parent.
    std::vector<cmark_node*> chain;
    for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* node = cmark_iter_get_node(it.get());
      cmark_node* parent = cmark_node_parent(node);
      if (parent == nullptr) {
        chain.assign(1, node);
        continue;
      }
      while (!chain.empty() && chain.back() != parent) chain.pop_back();
      const std::size_t d = chain.size();
      // With just the document on the chain, a top-level node gets d = 1, so depths up to
      // kMaxNesting stay. A childless node beyond the limit stays too: flattening it would remove
      // no nesting.
      if (d > kMaxNesting && cmark_node_first_child(node) != nullptr) {
        // Items and table parts stand only in their container: cut that instead.
        cmark_node* cut = node;
        while (answer_needs_container(cut) && cmark_node_parent(cut) != doc) cut = cmark_node_parent(cut);
        deep.push_back(cut);
        // Resuming at the exit of `cut` skips the rest of its subtree, so nothing below it is
        // visited or listed for a second cut.
        cmark_iter_reset(it.get(), cut, CMARK_EVENT_EXIT);
        continue;
      }
      chain.push_back(node);
      const cmark_node_type type = cmark_node_get_type(node);
      if (raw_html_type(type)) marked.raw_html.push_back(node);
      if (media_type(type)) marked.media.push_back(node);
    }
  }
  if (deep.empty()) return marked;
  // The cuts wait until the iterator is gone, because they free nodes the walk could still step
  // on.
  for (cmark_node* node : deep) answer_replace(node, answer_text_like(node, answer_subtree_text(node)));
  return Marked{nodes_of(doc, raw_html_type), nodes_of(doc, media_type)};
}

std::vector<cmark_node*> nodes_of(cmark_node* doc, bool (*wanted)(cmark_node_type)) {
  std::vector<cmark_node*> out;
  std::unique_ptr<cmark_iter, CmarkIterFree> it(cmark_iter_new(doc));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it.get());
    // A node with children is met again on exit; counting the enter event alone lists it once,
    // parents before their children.
    if (ev == CMARK_EVENT_ENTER && wanted(cmark_node_get_type(node))) out.push_back(node);
  }
  return out;
}

// The model's raw HTML is shown as written.
void raw_html_to_text(const std::vector<cmark_node*>& raw) {
  // The literal belongs to the node, so it is copied into the replacement before answer_replace
  // frees the node. The renderer escapes text nodes: "<b>" comes out as "&lt;b&gt;".
  for (cmark_node* node : raw) {
    const char* literal = cmark_node_get_literal(node);
    answer_replace(node, answer_text_like(node, literal != nullptr ? literal : ""));
  }
}

// Moves the children of `node` before it, then removes it.
void unwrap(cmark_node* node) {
  // Taking the first child each time and placing it right before `node` keeps the order: node[a,
  // b] becomes a, node[b], then a, b, node.
  while (cmark_node* child = cmark_node_first_child(node)) {
    cmark_node_unlink(child);
    cmark_node_insert_before(node, child);
  }
  cmark_node_free(node);
}

std::string video_element(std::string_view src) {
  std::string escaped;
  for (char c : src) {
    if (c == '&') {
      escaped += "&amp;";
    } else {
      escaped += c;
    }
  }
  // Quotes come second: done first, the `&` of `&quot;` would itself turn into `&amp;`. So `a&b"c`
  // becomes `a&amp;b"c`, then `a&amp;b&quot;c`.
  std::string value;
  for (char c : escaped) {
    if (c == '"') {
      value += "&quot;";
    } else {
      value += c;
    }
  }
  return R"(<video controls preload="metadata" playsinline src=")" + value + R"("></video>)";
}

// An image stays when it is the answer's own and https; one on the media host that isn't the
// answer's own goes with its alt text; others shrink to their alt text. A link to a video becomes
// a player when it is the answer's own, goes when it is another on the media host, and otherwise
// stays a link, as do links to anything else.
void filter_media(const std::vector<cmark_node*>& found, const std::vector<std::string>& media,
                  std::string_view media_host) {
  // Innermost first: a node removed later may hold one handled earlier, never the reverse.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    cmark_node* node = *it;
    const char* url = cmark_node_get_url(node);
    // `dest` points into the node's own storage, so it must not be read after the node is freed or
    // replaced.
    const std::string_view dest = url != nullptr ? url : "";
    const MediaClass cls = classify_media(dest, media, media_host);
    if (cmark_node_get_type(node) == CMARK_NODE_IMAGE) {
      if (ostrel_markdown_core::https(dest) && cls == MediaClass::kOwn) continue;
      if (cls == MediaClass::kMediaHost) {
        cmark_node_free(node);
      } else {
        unwrap(node);
      }
      continue;
    }
    if (!ostrel_markdown_core::is_video(dest)) continue;
    if (cls == MediaClass::kOwn) {
      // The player takes the place of the whole link, link text included.
      cmark_node* video = cmark_node_new(CMARK_NODE_HTML_INLINE);
      cmark_node_set_literal(video, video_element(dest).c_str());
      answer_replace(node, video);
    } else if (cls == MediaClass::kMediaHost) {
      cmark_node_free(node);
    }
  }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Built on first use and then shared by reference; initialisation of a local static is
// thread-safe.
const platform::html::Policy& answer_policy() {
  static const platform::html::Policy policy = [] {
    platform::html::Policy p = platform::html::Policy::formatted_text();
    p.url_schemes = {"https", "http", "mailto"};
    p.link_rel = "noopener noreferrer";
    p.allow("input", {"type", "checked"}, {{"disabled", ""}});
    // These are the attributes video_element writes, so the two must change together.
    p.allow("video", {"src", "controls", "preload", "playsinline"});
    return p;
  }();
  return policy;
}

MediaClass classify_media(std::string_view address, const std::vector<std::string>& media,
                          std::string_view media_host) {
  for (const std::string& own : media) {
    if (own == address) return MediaClass::kOwn;
  }
  static constexpr std::string_view kHttps = "https://";
  if (address.size() <= 7 || !address.starts_with(kHttps)) return MediaClass::kForeign;
  std::string_view authority = address.substr(kHttps.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // With user info the real host stands after the '@'. Such an address is foreign outright, so the
  // part before the '@' can't pass for the host.
  if (authority.find('@') != std::string_view::npos) return MediaClass::kForeign;
  const std::string_view raw_host = authority.substr(0, authority.find(':'));
  if (raw_host.empty()) return MediaClass::kForeign;
  std::string host;
  host.reserve(raw_host.size());
  for (char c : raw_host) host += ascii_lower(c);
  if (host == media_host) return MediaClass::kMediaHost;
  // A subdomain counts when a dot stands right before the suffix. For media host "b.c", "a.b.c"
  // has '.' at 5 - 3 - 1 = 1 and matches; "ab.c" has 'a' at 0 and doesn't.
  if (host.size() > media_host.size() && host.ends_with(media_host) &&
      host[host.size() - media_host.size() - 1] == '.') {
    return MediaClass::kMediaHost;
  }
  return MediaClass::kForeign;
}

namespace tree {

std::string media_suffix(std::string_view markdown, const std::vector<std::string>& media) {
  std::string suffix;
  for (const std::string& address : media) {
    // An address found anywhere in the text, or already appended, is skipped, so a duplicate in
    // `media` is added once.
    if (markdown.find(address) != std::string_view::npos || suffix.find(address) != std::string::npos) continue;
    if (ostrel_markdown_core::is_video(address)) {
      // The blank line ends an open paragraph. A video goes in as a link because filter_media
      // turns such links into players.
      suffix += "\n\n[Video](" + address + ")";
    } else {
      suffix += "\n\n![Generated image](" + address + ")";
    }
  }
  return suffix;
}

// The parser is returned along with the tree because safe_html takes the list of attached
// extensions from it.
Parsed parse(std::string_view text) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  Parsed parsed{std::unique_ptr<cmark_parser, ParserFree>(cmark_parser_new(CMARK_OPT_DEFAULT)), nullptr};
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parsed.parser.get(), ext);
    }
  }
  cmark_parser_feed(parsed.parser.get(), text.data(), text.size());
  parsed.doc.reset(cmark_parser_finish(parsed.parser.get()));
  return parsed;
}

// Run this once per tree: a second run would show the inserted video players as text.
void filter(cmark_node* doc, const std::vector<std::string>& media, std::string_view media_host) {
  const Marked marked = flatten_deep(doc);
  // Must come before filter_media, which may free an image or link with raw HTML inside it and so
  // leave dangling pointers in this list.
  raw_html_to_text(marked.raw_html);
  filter_media(marked.media, media, media_host);
}

std::string safe_html(const Parsed& parsed, const std::vector<cmark_node*>& nodes) {
  cmark_llist* extensions = cmark_parser_get_syntax_extensions(parsed.parser.get());
  // The renderer's buffer is freed by the allocator that made it: the default one, since the
  // parser was created without another.
  cmark_mem* mem = cmark_get_default_mem_allocator();
  if (nodes.size() == 1) {
    // Sanitised straight from the renderer's buffer, without a copy.
    char* rendered = cmark_render_html(nodes.front(), CMARK_OPT_UNSAFE, extensions);
    if (rendered == nullptr) return {};
    std::string html = platform::html::sanitize(rendered, answer_policy());
    mem->free(rendered);
    return html;
  }
  std::string joined;
  for (cmark_node* node : nodes) {
    char* rendered = cmark_render_html(node, CMARK_OPT_UNSAFE, extensions);
    if (rendered == nullptr) continue;
    // The pieces are joined first and sanitised once as a whole. A node that fails to render is
    // left out.
    joined += rendered;
    mem->free(rendered);
  }
  return platform::html::sanitize(joined, answer_policy());
}

}  // namespace tree

std::string safe_answer_html(std::string_view markdown, const std::vector<std::string>& media,
                             std::string_view media_host) {
  // The text is copied only when media is appended to it.
  const std::string suffix = tree::media_suffix(markdown, media);
  std::string text;
  if (!suffix.empty()) text = std::string(markdown) + suffix;
  const tree::Parsed parsed = tree::parse(suffix.empty() ? markdown : std::string_view(text));
  if (!parsed.doc) return {};
  tree::filter(parsed.doc.get(), media, media_host);
  return tree::safe_html(parsed, {parsed.doc.get()});
}

// Gives nothing when there is no state or focus, when the focus is on another message, or when it
// names a message without a number.
std::optional<std::uint32_t> active_citation(const CitationState* state, std::uint64_t message) {
  if (state == nullptr) return std::nullopt;
  const auto& focus = state->focus.get();
  if (!focus || focus->first != message) return std::nullopt;
  return focus->second;
}

std::string answer_html(const CitationState* state, std::uint64_t message, std::string_view markdown,
                        const std::vector<ostrel_vovi_citations::CitedSource>& sources,
                        const std::vector<std::string>& media, std::string_view media_host) {
  const auto active = active_citation(state, message);
  // The links are added after sanitising, so their markup isn't held to answer_policy.
  return ostrel_vovi_citations::link_citations(safe_answer_html(markdown, media, media_host), message, sources,
                                               active);
}

// Picks from the open, unarchived conversation. With sources on messages 2 and 3, focus {2, 1}
// gives message 2 with 1 selected; a focus on a message that is absent or has no sources falls
// through to message 3.
std::optional<Focused> focused(const state::Workspace& workspace, const std::optional<FocusTarget>& focus) {
  if (!workspace.active) return std::nullopt;
  const state::Conversation* open = nullptr;
  for (const state::Conversation& c : workspace.chats) {
    if (c.id == *workspace.active && !c.archived) {
      open = &c;
      break;
    }
  }
  if (open == nullptr) return std::nullopt;
  if (focus) {
    for (const state::Message& m : open->messages) {
      if (m.id == focus->first && !m.sources.empty()) return Focused{m.sources, m.id, focus->second};
    }
  }
  // The newest answer with sources stands in. No number is selected, because the focused one
  // counted another message's sources.
  for (auto it = open->messages.rbegin(); it != open->messages.rend(); ++it) {
    if (!it->user && !it->sources.empty()) return Focused{it->sources, it->id, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace ostrel_vovi::citations_ui
