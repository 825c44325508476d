/*
 * Turns the HTML of a web page into titled text blocks plus author, site and publication data.
 * extract() parses the page with gumbo, and survey() walks the tree once to gather text statistics
 * and metadata candidates. article() scores elements from those statistics and picks the main
 * content, which markdown() writes out as text. That text passes through clean_markdown() and
 * strip_links() before blocks_from_markdown() cuts it into paragraphs under their headings. The
 * stages share node pointers into the gumbo tree, so the tree must stay alive until the text has
 * been written.
 */
#include "sb_ingest/web.hpp"

#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

namespace sb_ingest::web {

namespace {

namespace json = platform::json;

// Matches a citation mark in two forms, a bracketed mark inside sup tags or a bracketed link to a
// fragment: "<sup>[12]</sup>" and "[a](#ref)" match, while "[3](/page)" does not, because its
// target lacks the "#". The pattern is compiled once, on the first call.
const RE2& citation_pattern() {
  static const RE2 pattern(
      R"re((?i)<sup>[\s\p{Z}]*\[(?:\p{Nd}+|[a-z]|note \p{Nd}+)\][\s\p{Z}]*</sup>|\[[\s\p{Z}]*(?:\p{Nd}+|[a-z]|note \p{Nd}+)[\s\p{Z}]*\]\(#[^)]*\))re");
  return pattern;
}
// Matches the tags alone, so what they enclose stays: "<sup>2</sup>" leaves "2". The \b stops a
// longer tag name that merely starts with one of these from matching.
const RE2& inline_tag_pattern() {
  static const RE2 pattern(R"re((?i)</?(?:sup|sub|pad|span|small|abbr)\b[^>]*>)re");
  return pattern;
}
// The outer group captures the whole separator, which gives blocks_from_markdown() its position
// and length. The middle part is greedy, so several blank lines in a row form one separator.
const RE2& paragraph_pattern() {
  static const RE2 pattern(R"re((\n[\s\p{Z}]*\n))re");
  return pattern;
}

// Knows ASCII white space alone; a no-break space counts as text here, unlike in the patterns
// above, which include \p{Z}.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// gumbo's allocations: a failure calls the installed new-handler (the
// extraction program's ends the process) and otherwise stops the process.
void* allocate(void*, size_t size) {
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    // Read again on each round, since a handler may install another one. A handler that returns is
    // expected to have freed some memory, and malloc is then tried again.
    std::new_handler handler = std::get_new_handler();
    if (!handler) std::abort();
    handler();
  }
}
void deallocate(void*, void* p) { std::free(p); }

// Elements whose whole content counts as page furniture: text_of() skips them, and survey() counts
// them without descending, so their text adds to no score.
bool dropped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_FORM: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_FOOTER:
      return true;
    default:
      return false;
  }
}

// Left out of the Markdown together with their content.
bool skipped_in_markdown(GumboTag tag) {
  // Beyond dropped(), this adds IMG and FIGURE. A figure's text therefore still counts in
  // survey()'s statistics although it is not written out.
  switch (tag) {
    case GUMBO_TAG_IMG: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE:
      return true;
    default:
      return dropped(tag);
  }
}

// markdown() asks this after its own branches for headings, LI and PRE, so it decides for the
// remaining tags.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_PRE:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_TR: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HR: case GUMBO_TAG_BODY:
      return true;
    default:
      return false;
  }
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// A missing attribute and an empty one both give an empty view. The view points into the parse
// tree and must not outlive it.
std::string_view attribute(const GumboNode* node, const char* name) {
  if (node->type != GUMBO_NODE_ELEMENT) return {};
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a ? std::string_view(a->value) : std::string_view();
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower has undefined behaviour for negative values,
  // which bytes of non-ASCII text would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Must hold before children_of() is called: a node's data is a union, and for a text node the
// children vector would be read from the wrong member.
bool has_child_nodes(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_DOCUMENT;
}
const GumboVector& children_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// The text inside `root`, white space collapsed, dropped elements left out.
std::string text_of(const GumboNode* root) {
  std::string out;
  // An explicit stack in place of recursion keeps deeply nested markup from exhausting the call
  // stack.
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      for (const char* p = node->v.text.text; *p; ++p) {
        if (is_space(*p)) {
          if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
          out.push_back(*p);
        }
      }
      continue;
    }
    if (!has_child_nodes(node)) continue;
    // Applies to the root as well, so asking for the text of a dropped element gives an empty
    // string.
    if (node->type == GUMBO_NODE_ELEMENT && dropped(node->v.element.tag)) continue;
    const GumboVector& kids = children_of(node);
    // Pushed last to first, so that the first child is popped first and the text comes out in page
    // order.
    for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
  return std::string(trim(out));
}

// Totals over an element's whole subtree. The sizes are bytes of UTF-8, so "é" counts as 2.
// survey() fills the first three fields and article() the last two.
struct Stats {
  std::size_t text = 0;   // characters of text inside
  std::size_t links = 0;  // characters of text inside links
  std::size_t commas = 0;
  double score = 0;
  // Tells an element that was never a candidate from one whose score happens to be 0.
  bool scored = false;
};

// Adds up hints from the class and id attributes by substring. Each attribute counts at most once
// per direction, so the result lies between -50 and 50: "main-content" gives 25, not 50, and
// "post-footer" gives -25 + 25 = 0.
int class_weight(const GumboNode* node) {
  static constexpr const char* kNegative[] = {"comment", "com-", "contact", "foot", "footer", "footnote", "masthead",
                                              "media", "meta", "outbrain", "promo", "related", "scroll", "shoutbox",
                                              "sidebar", "sponsor", "shopping", "tags", "tool", "widget", "banner",
                                              "combx", "menu", "share", "social", "nav", "ad-"};
  static constexpr const char* kPositive[] = {"article", "body", "content", "entry", "hentry", "h-entry", "main",
                                              "page", "pagination", "post", "text", "blog", "story"};
  int weight = 0;
  for (const char* name : {"class", "id"}) {
    const std::string value = lower(attribute(node, name));
    if (value.empty()) continue;
    bool negative = false;
    for (const char* word : kNegative) negative = negative || value.find(word) != std::string::npos;
    bool positive = false;
    for (const char* word : kPositive) positive = positive || value.find(word) != std::string::npos;
    if (negative) weight -= 25;
    if (positive) weight += 25;
  }
  return weight;
}

// The starting score of a candidate, before its text earns any points.
double tag_score(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_DIV: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN: case GUMBO_TAG_SECTION: return 5;
    case GUMBO_TAG_PRE: case GUMBO_TAG_TD: case GUMBO_TAG_BLOCKQUOTE: return 3;
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_OL: case GUMBO_TAG_UL: case GUMBO_TAG_DL: case GUMBO_TAG_DD:
    case GUMBO_TAG_DT: case GUMBO_TAG_LI: return -3;
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_TH: return -5;
    default: return 0;
  }
}

// The elements whose text earns points for themselves and their ancestors. Text that sits directly
// in a DIV earns none, so a page without one of these holding at least 25 bytes yields no article.
bool scores_text(GumboTag tag) {
  return tag == GUMBO_TAG_P || tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_BLOCKQUOTE ||
         tag == GUMBO_TAG_LI;
}

// Each field keeps the first non-empty candidate in page order; extract() decides which field wins
// over which.
struct Metadata {
  std::string og_title, title, h1, author, rel_author, byline, site, published, time;
};

// One pass over the document: text statistics of every element (children
// before parents), the metadata candidates and the dropped elements' count.
struct Survey {
  std::unordered_map<const GumboNode*, Stats> stats;
  std::vector<const GumboNode*> elements;  // children before their parents
  Metadata meta;
  std::size_t dropped = 0;
};

// Each node with children is visited twice: first to read metadata and queue its children, then,
// marked done, to add its finished totals to its parent.
Survey survey(const GumboNode* root) {
  Survey out;
  std::vector<std::pair<const GumboNode*, bool>> stack{{root, false}};
  while (!stack.empty()) {
    // Copies the pair; a reference would dangle after pop_back().
    auto [node, done] = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA) {
      std::string_view text(node->v.text.text);
      const GumboNode* parent = node->parent;
      if (parent) {
        Stats& s = out.stats[parent];
        // Trimmed so that indentation around the text does not count as content; white space
        // inside it does.
        s.text += trim(text).size();
        s.commas += static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
      }
      continue;
    }
    if (!has_child_nodes(node)) continue;
    if (done) {
      // The document node lands here too, which is why article() checks the node type.
      out.elements.push_back(node);
      const GumboNode* parent = node->parent;
      if (parent) {
        // An unordered_map keeps references to its elements valid when it grows, so this one
        // survives the insertion that the look-up of the parent may cause.
        Stats& mine = out.stats[node];
        // All text inside a link is link text. For "<p>See <a>here</a></p>" the link has text 4
        // and links 4, and the paragraph ends with text 3 + 4 = 7 and links 4.
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_A) mine.links = mine.text;
        Stats& up = out.stats[parent];
        up.text += mine.text;
        up.links += mine.links;
        up.commas += mine.commas;
      }
      continue;
    }
    if (node->type == GUMBO_NODE_ELEMENT) {
      const GumboTag tag = node->v.element.tag;
      Metadata& m = out.meta;
      if (tag == GUMBO_TAG_META) {
        const std::string property = lower(attribute(node, "property"));
        const std::string name = lower(attribute(node, "name"));
        const std::string content(trim(attribute(node, "content")));
        if (property == "og:title" && m.og_title.empty()) m.og_title = content;
        if (property == "og:site_name" && m.site.empty()) m.site = content;
        if (property == "article:published_time" && m.published.empty()) m.published = content;
        if (name == "author" && m.author.empty()) m.author = content;
      } else if (tag == GUMBO_TAG_TITLE && m.title.empty()) {
        m.title = text_of(node);
      } else if (tag == GUMBO_TAG_H1 && m.h1.empty()) {
        m.h1 = text_of(node);
      } else if (tag == GUMBO_TAG_TIME && m.time.empty()) {
        m.time = std::string(trim(attribute(node, "datetime")));
      } else if (tag == GUMBO_TAG_A && m.rel_author.empty() && lower(attribute(node, "rel")) == "author") {
        m.rel_author = text_of(node);
      }
      // Parents are visited before their children, so an outer element named "byline" wins over
      // one inside it. One without text leaves the field empty for a later match.
      if (m.byline.empty()) {
        const std::string cls = lower(attribute(node, "class")) + " " + lower(attribute(node, "id"));
        if (cls.find("byline") != std::string::npos) m.byline = text_of(node);
      }
      // Tested after the metadata of the element itself has been read. Skipping the rest means it
      // adds nothing to its parent, and dropped elements nested inside it are not counted
      // separately.
      if (dropped(tag)) {
        ++out.dropped;
        continue;
      }
    }
    // Pushed before the children, so it is popped after all of them, when its totals are complete.
    stack.push_back({node, true});
    const GumboVector& kids = children_of(node);
    for (unsigned i = kids.length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(kids.data[i]), false});
  }
  return out;
}

// The share of text inside links, from 0 to 1; an element without text counts as 0, which avoids
// dividing by zero.
double link_density(const Stats& s) { return s.text == 0 ? 0.0 : static_cast<double>(s.links) / s.text; }

// The article: the best-scoring element and its good siblings, in page order.
std::vector<const GumboNode*> article(Survey& page) {
  for (const GumboNode* node : page.elements) {
    if (node->type != GUMBO_NODE_ELEMENT || !scores_text(node->v.element.tag)) continue;
    const Stats& s = page.stats[node];
    if (s.text < 25) continue;
    // One point, one per comma and up to three for length. A paragraph of 250 bytes with 4 commas
    // earns 1 + 4 + 2.5 = 7.5, of which its parent gets 7.5 and its grandparent 3.75.
    const double score = 1.0 + static_cast<double>(s.commas) + std::min(static_cast<double>(s.text) / 100.0, 3.0);
    const GumboNode* parent = node->parent;
    for (int level = 0; level < 2 && parent && parent->type == GUMBO_NODE_ELEMENT; ++level) {
      Stats& p = page.stats[parent];
      // The starting score is given once, on the first contribution: a DIV with class "content"
      // starts at 5 + 25 = 30, and the paragraph above lifts it to 37.5.
      if (!p.scored) {
        p.scored = true;
        p.score = tag_score(parent->v.element.tag) + class_weight(parent);
      }
      p.score += level == 0 ? score : score / 2.0;
      parent = parent->parent;
    }
    Stats& own = page.stats[node];
    // Children come first in the list, so a blockquote already scored through its own paragraphs
    // is left alone; its text is theirs and would otherwise count twice in its score.
    if (!own.scored) {
      own.scored = true;
      own.score = tag_score(node->v.element.tag) + class_weight(node) + score;
    }
  }
  const GumboNode* best = nullptr;
  double best_score = 0;
  for (const GumboNode* node : page.elements) {
    const Stats& s = page.stats[node];
    if (!s.scored) continue;
    // Link-heavy elements such as menus lose score in proportion: 40 points with half the text in
    // links become 20.
    const double adjusted = s.score * (1.0 - link_density(s));
    // The first candidate is taken whatever its score, so a negative one can still win. On a tie
    // the earlier element stays, which puts a child before its parent.
    if (!best || adjusted > best_score) {
      best = node;
      best_score = adjusted;
    }
  }
  if (!best) return {};
  const GumboNode* parent = best->parent;
  if (!parent || parent->type != GUMBO_NODE_ELEMENT) return {best};
  std::vector<const GumboNode*> kept;
  // A sibling needs a fifth of the best score but at least 10: with a best of 100 the bar is 20,
  // with 30 it is 10 rather than 6.
  const double threshold = std::max(10.0, best_score * 0.2);
  const GumboVector& kids = parent->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* sibling = static_cast<const GumboNode*>(kids.data[i]);
    // Kept without a test, since its own score may lie below the minimum of 10.
    if (sibling == best) {
      kept.push_back(sibling);
      continue;
    }
    if (sibling->type != GUMBO_NODE_ELEMENT || dropped(sibling->v.element.tag)) continue;
    const auto found = page.stats.find(sibling);
    if (found == page.stats.end()) continue;
    const Stats& s = found->second;
    const double adjusted = s.score * (1.0 - link_density(s));
    // Lets in a paragraph standing beside the main container, such as a lead, whose own score
    // misses the bar.
    const bool good_paragraph = sibling->v.element.tag == GUMBO_TAG_P && s.text > 80 && link_density(s) < 0.25;
    if ((s.scored && adjusted >= threshold) || good_paragraph) kept.push_back(sibling);
  }
  return kept;
}

// Markdown of the article's nodes, written without recursion: each element
// pushes its closing text below its children.
std::string markdown(const std::vector<const GumboNode*>& roots) {
  std::string out;
  struct Item {
    const GumboNode* node;
    std::string close;  // written after the children when node is null
  };
  std::vector<Item> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, {}});
  // A counter rather than a flag, so that leaving a nested PRE does not end the outer one.
  int in_pre = 0;
  // Writes nothing at the very start of the output. Surplus newlines elsewhere do no harm, because
  // paragraph_pattern() takes a run of them as one separator.
  auto blank_line = [&out] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty()) out += "\n\n";
  };
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!item.node) {
      // A marker for the end of a PRE, not text to write. The other closing texts are empty or
      // begin with a newline, "]", "*" or "<", so none can equal it.
      if (item.close == "\x01") {
        --in_pre;
        blank_line();
      } else {
        out += item.close;
      }
      continue;
    }
    const GumboNode* node = item.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      for (const char* p = node->v.text.text; *p; ++p) {
        // Outside PRE a run of white space becomes one space, and none is added after a newline,
        // so a paragraph's text starts flush. Inside PRE each byte is copied as it stands.
        if (in_pre == 0 && is_space(*p)) {
          if (!out.empty() && !is_space(out.back())) out.push_back(' ');
        } else {
          out.push_back(*p);
        }
      }
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboTag tag = node->v.element.tag;
    if (skipped_in_markdown(tag)) continue;
    std::string open;
    std::string close;
    bool block = false;
    if (const int level = heading_level(tag); level > 0) {
      blank_line();
      open = std::string(static_cast<std::size_t>(level), '#') + " ";
      close = "\n\n";
    } else if (tag == GUMBO_TAG_BR) {
      // A single newline keeps the text in the same paragraph; two BR in a row form a blank line
      // and so split it.
      out += "\n";
      continue;
    } else if (tag == GUMBO_TAG_A && !attribute(node, "href").empty()) {
      open = "[";
      close = "](" + std::string(attribute(node, "href")) + ")";
    } else if (tag == GUMBO_TAG_STRONG || tag == GUMBO_TAG_B) {
      open = close = "**";
    } else if (tag == GUMBO_TAG_EM || tag == GUMBO_TAG_I) {
      open = close = "*";
    } else if (tag == GUMBO_TAG_SUP || tag == GUMBO_TAG_SUB || tag == GUMBO_TAG_SPAN || tag == GUMBO_TAG_SMALL ||
               tag == GUMBO_TAG_ABBR) {
      const char* name = gumbo_normalized_tagname(tag);
      open = "<" + std::string(name) + ">";
      close = "</" + std::string(name) + ">";
    } else if (tag == GUMBO_TAG_LI) {
      blank_line();
      open = "- ";
      block = true;
    } else if (tag == GUMBO_TAG_PRE) {
      blank_line();
      ++in_pre;
      close = "\x01";
    } else if (is_block(tag)) {
      block = true;
      blank_line();
    }
    // Opening text goes out now, while the closing text waits on the stack below the children:
    // "<p>Hi <b>x</b></p>" becomes "Hi **x**" followed by a blank line.
    out += open;
    if (block) close = "\n\n";
    stack.push_back({nullptr, std::move(close)});
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(kids.data[i]), {}});
  }
  return out;
}

// A blank value adds no key, so a reader of the metadata finds the key absent rather than empty.
void set_trimmed(json::Object& meta, const char* key, std::string_view value) {
  value = trim(value);
  if (!value.empty()) meta.insert_or_assign(key, std::string(value));
}

}  // namespace

std::string clean_markdown(std::string_view text) {
  std::string out(text);
  // Citations must go first: once the sup tags are gone, "<sup>[12]</sup>" would be a bare "[12]"
  // that the pattern no longer matches.
  RE2::GlobalReplace(&out, citation_pattern(), "");
  RE2::GlobalReplace(&out, inline_tag_pattern(), "");
  return out;
}

// Replaces each link by its label, so "see [docs](/d) now" becomes "see docs now". A bracket that
// opens no complete link is copied as text.
std::string strip_links(std::string_view text) {
  std::string out;
  // The output is never longer than the input, so this one allocation is enough.
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('[', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    const std::size_t middle = text.find("](", open + 1);
    // A label may not span lines. In "[1]\nsee [docs](/d)" the first bracket is kept as text and
    // the search resumes right after it, so the later link is still found and the result is
    // "[1]\nsee docs".
    if (middle == std::string_view::npos || text.substr(open + 1, middle - open - 1).find('\n') != std::string_view::npos) {
      out.push_back('[');
      at = open + 1;
      continue;
    }
    const std::size_t close = text.find(')', middle + 2);
    if (close == std::string_view::npos) {
      out.push_back('[');
      at = open + 1;
      continue;
    }
    out.append(text.substr(open + 1, middle - open - 1));
    at = close + 1;
  }
  return out;
}

// Cuts the text at blank lines and gives each paragraph the path of headings above it. The title
// stands in as the heading for paragraphs that come before the first one.
std::vector<sb_domain::model::Block> blocks_from_markdown(std::string_view text, std::string_view title) {
  std::vector<sb_domain::model::Block> blocks;
  std::vector<std::pair<int, std::string>> headings;
  std::int64_t counter = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece separator;
  std::vector<std::string_view> paragraphs;
  const char* start = text.data();
  while (RE2::FindAndConsume(&input, paragraph_pattern(), &separator)) {
    // The separator is a view into the input text, so its address marks where the paragraph ends
    // and the next begins. The paragraphs are views as well and rely on the caller's text.
    paragraphs.emplace_back(start, static_cast<std::size_t>(separator.data() - start));
    start = separator.data() + separator.size();
  }
  // What follows the last separator, or the whole text when there is none.
  paragraphs.emplace_back(start, static_cast<std::size_t>(text.data() + text.size() - start));
  for (std::string_view paragraph : paragraphs) {
    paragraph = trim(paragraph);
    if (paragraph.empty()) continue;
    const std::size_t line_end = paragraph.find('\n');
    std::string_view first = paragraph.substr(0, line_end);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    std::size_t hashes = 0;
    while (hashes < first.size() && first[hashes] == '#') ++hashes;
    std::string_view body = paragraph;
    // One to six hashes and then a space make a heading; "#tag" or seven hashes remain ordinary
    // text.
    if (hashes >= 1 && hashes <= 6 && hashes < first.size() && first[hashes] == ' ') {
      std::string_view heading = trim(first.substr(hashes));
      while (!heading.empty() && heading.front() == '*') heading.remove_prefix(1);
      while (!heading.empty() && heading.back() == '*') heading.remove_suffix(1);
      heading = trim(heading);
      const int level = static_cast<int>(hashes);
      while (!headings.empty() && headings.back().first >= level) headings.pop_back();
      headings.emplace_back(level, std::string(heading));
      body = line_end == std::string_view::npos ? std::string_view() : trim(paragraph.substr(line_end + 1));
      // A heading on its own makes no block but stays on the stack for the paragraphs that follow.
      if (body.empty()) continue;
    }
    std::string path;
    for (const auto& [level, heading] : headings) {
      if (!path.empty()) path += " > ";
      path += heading;
    }
    sb_domain::model::Block block;
    block.text = std::string(body);
    block.heading = path.empty() ? std::string(title) : path;
    // Holds the bare path, which is empty before the first heading even though the block's heading
    // then shows the title.
    block.locator.insert_or_assign("section", path);
    // Counts from 1 across the whole page, not per section; empty paragraphs and lone headings use
    // up no number.
    block.locator.insert_or_assign("para", ++counter);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

extraction::Result extract(std::string_view html, std::string_view url) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = allocate;
  options.deallocator = deallocate;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output) return tl::unexpected(IngestError::failed("the page could not be parsed"));
  // Frees the tree on every way out, the early error returns included, with the same options and
  // so the matching deallocator. The options are declared first and thus outlive it.
  struct Release {
    const GumboOptions* options;
    GumboOutput* output;
    ~Release() { gumbo_destroy_output(options, output); }
  } release{&options, output};

  Survey page = survey(output->document);
  const auto roots = article(page);
  if (roots.empty()) return tl::unexpected(IngestError::failed(std::string(kNoText)));
  // The order matters: clean_markdown() recognises a citation link by its "(#" target, which
  // strip_links() removes.
  const std::string text = strip_links(clean_markdown(markdown(roots)));

  const Metadata& m = page.meta;
  const std::string article_title(
      trim(!m.og_title.empty() ? m.og_title : !m.title.empty() ? m.title : m.h1));
  Page out;
  out.blocks = blocks_from_markdown(text, article_title);
  // An article can be found and still give no text, for instance when its paragraphs all sit
  // inside a FIGURE, which is scored but not written.
  if (out.blocks.empty()) return tl::unexpected(IngestError::failed(std::string(kNoText)));
  // Each candidate is trimmed before the test, so one made up of white space gives way to the
  // next: the author meta tag, then a rel="author" link, then the byline.
  set_trimmed(out.meta, "author", !trim(m.author).empty() ? m.author : !trim(m.rel_author).empty() ? m.rel_author : m.byline);
  set_trimmed(out.meta, "site", m.site);
  set_trimmed(out.meta, "published", !trim(m.published).empty() ? m.published : m.time);
  out.title = article_title.empty() ? std::string(url) : article_title;
  // Counts dropped elements over the whole page, not just within the article.
  out.skipped = page.dropped;
  return out;
}

}  // namespace sb_ingest::web
