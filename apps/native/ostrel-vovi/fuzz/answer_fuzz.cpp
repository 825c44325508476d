// Arbitrary text through answer_html (first byte even) or arbitrary HTML
// through the sanitiser (odd). Either way the output, parsed again, holds
// only allowed elements, and every href and src has an https, http or mailto
// scheme; and the sanitiser gives what its tree walk alone gives.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel_vovi/citations_ui/citations_ui.hpp>
#include <platform/html/sanitize.hpp>

namespace {

// The citation buttons are the only markup added after sanitising.
bool allowed_tag(std::string_view tag) { return tag == "button" || ostrel_vovi::citations_ui::answer_policy().rule(tag) != nullptr; }

void check(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::vector<const GumboNode*> stack{output->root};
  bool root = true;
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = node->v.element;
    if (!root) {
      if (e.tag_namespace != GUMBO_NAMESPACE_HTML || e.tag == GUMBO_TAG_UNKNOWN ||
          !allowed_tag(gumbo_normalized_tagname(e.tag))) {
        std::abort();
      }
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        const std::string_view name = a->name;
        if (name.starts_with("on")) std::abort();
        if (name == "href" || name == "src") {
          const auto scheme = platform::html::url_scheme(a->value);
          if (!scheme || (*scheme != "https" && *scheme != "http" && *scheme != "mailto")) std::abort();
        }
      }
    }
    root = false;
    for (unsigned i = 0; i < e.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::vector<ostrel_vovi_citations::CitedSource> sources = {
        {1, "One \"<x>\"", "web", "p. 1", "e", "https://a.example/", "", std::nullopt},
        {2, "Two", "youtube", "0:10", "e", "https://www.youtube.com/watch?v=dQw4w9WgXcQ", "Book", 10}};
    check(ostrel_vovi::citations_ui::answer_html(nullptr, 1, text, sources,
                                                 {"https://media.test/a.png", "https://media.test/v.mp4"},
                                                 "media.test"));
  } else if (text.size() <= 8192) {
    // The parser's cost grows with the square of the nesting depth: bounded inputs only.
    const std::string out = platform::html::sanitize(text, ostrel_vovi::citations_ui::answer_policy());
    // Markup read without the tree comes out as the tree walk writes it.
    if (out != platform::html::detail::sanitize_tree(text, ostrel_vovi::citations_ui::answer_policy())) std::abort();
    check(out);
  }
  return 0;
}
