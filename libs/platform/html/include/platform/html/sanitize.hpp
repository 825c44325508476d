#pragma once
// An allow-list HTML sanitiser over gumbo. The input is parsed as the body of
// a `div` (HTML fragment parsing, as a browser parses inner HTML), and the
// tree is written back keeping only what the policy allows:
//
// - script and style elements and comments go with all their content;
// - an allowed element keeps its allowed attributes, in source order; every
//   other element is unwrapped (its content stays);
// - a URL attribute stays only when its scheme, read as the URL standard
//   reads one (surrounding spaces and controls dropped, tabs and newlines
//   removed, case ignored), is one of the policy's; a relative URL has none;
// - forced attributes replace or join an element's own; `link_rel` is set on
//   every `a`.
//
// Writing escapes & < > and " in attribute values and & < > in text, so no
// value or text of the output holds a bare ">". The walk uses its own stack,
// never recursion. Simple, well-nested markup of known elements (what the
// Markdown renderer writes) is read directly, without building gumbo's tree,
// to the same output. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::html {

struct ElementRule {
  std::string tag;
  std::vector<std::string> attributes;
  // Attributes written with these values whatever the source says.
  std::vector<std::pair<std::string, std::string>> forced;
};

struct Policy {
  std::vector<ElementRule> elements;
  // Attributes whose value is a URL.
  std::vector<std::string> url_attributes = {"href", "src", "cite", "action", "formaction", "poster", "background"};
  // Lower-case schemes a URL attribute may have.
  std::vector<std::string> url_schemes = {"https", "http", "mailto"};
  std::optional<std::string> link_rel;

  // Formatted text: paragraphs, headings, emphasis, strong and struck text,
  // code, quotes, lists, tables, links, images, breaks and rules.
  static Policy formatted_text();
  // Adds `tag` (or more attributes of it) to the allow-list.
  Policy& allow(std::string_view tag, std::vector<std::string> attributes,
                std::vector<std::pair<std::string, std::string>> forced = {});
  const ElementRule* rule(std::string_view tag) const;
};

std::string sanitize(std::string_view html, const Policy& policy);

namespace detail {
// `sanitize` always through gumbo's tree, without the quick reading of simple
// markup that gives the same output (tests compare the two).
std::string sanitize_tree(std::string_view html, const Policy& policy);
}  // namespace detail

// The scheme of `url`, lower-cased, as the URL standard's parser finds it;
// none for a relative or scheme-less URL.
std::optional<std::string> url_scheme(std::string_view url);

}  // namespace platform::html
