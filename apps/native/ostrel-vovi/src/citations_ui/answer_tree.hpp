#pragma once
// The steps of an answer's render that the whole render and the kept blocks
// share: the parse with tables, strikethrough and task lists, the filter of
// raw HTML, deep nesting and media on the parsed tree, and the sanitised HTML
// of a run of top-level nodes. Pure; any thread.

#include <cmark-gfm.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_vovi::citations_ui::tree {

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

struct Parsed {
  std::unique_ptr<cmark_parser, ParserFree> parser;
  std::unique_ptr<cmark_node, NodeFree> doc;  // null when the parser failed
};

// The text appended for the generated media the Markdown does not already hold.
std::string media_suffix(std::string_view markdown, const std::vector<std::string>& media);

Parsed parse(std::string_view text);

// Model's raw HTML to text, over-deep structure to its text, images and video
// links classified against the answer's own media. Top-level nodes are kept
// one for one (some are replaced), in order.
void filter(cmark_node* doc, const std::vector<std::string>& media, std::string_view media_host);

// The rendered HTML of `nodes` (the document's top-level children), one
// after another, sanitised.
std::string safe_html(const Parsed& parsed, const std::vector<cmark_node*>& nodes);

}  // namespace ostrel_vovi::citations_ui::tree
