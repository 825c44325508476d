#include "platform/html/sanitize.hpp"

#include <gumbo.h>

#include <algorithm>
#include <memory>

namespace platform::html {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool void_element(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br",   "col",   "embed", "hr",  "img",
                                               "input", "link", "meta", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), tag) != std::end(kVoid);
}

void append_escaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_escaped(out, value, true);
  out += '"';
}

struct OutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

std::string_view tag_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  return {};
}

class Writer {
 public:
  Writer(const Policy& policy, std::string& out) : policy_(policy), out_(out) {}

  // Writes the start tag of an allowed element; false when it is unwrapped.
  bool open(const GumboElement& element) {
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    const std::string_view tag = tag_name(element);
    const ElementRule* rule = tag.empty() ? nullptr : policy_.rule(tag);
    if (rule == nullptr) return false;
    out_ += '<';
    out_ += tag;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      const std::string_view name = a->name;
      if (std::find(rule->attributes.begin(), rule->attributes.end(), name) == rule->attributes.end()) continue;
      if (std::any_of(rule->forced.begin(), rule->forced.end(), [&](const auto& f) { return f.first == name; })) {
        continue;
      }
      if (tag == "a" && policy_.link_rel && name == "rel") continue;
      if (url_attribute(name) && !allowed_url(a->value)) continue;
      append_attribute(out_, name, a->value);
    }
    for (const auto& [name, value] : rule->forced) append_attribute(out_, name, value);
    if (tag == "a" && policy_.link_rel) append_attribute(out_, "rel", *policy_.link_rel);
    out_ += '>';
    return true;
  }

  void close(const GumboElement& element) {
    const std::string_view tag = tag_name(element);
    if (void_element(tag)) return;
    out_ += "</";
    out_ += tag;
    out_ += '>';
  }

 private:
  bool url_attribute(std::string_view name) const {
    return std::find(policy_.url_attributes.begin(), policy_.url_attributes.end(), name) !=
           policy_.url_attributes.end();
  }
  bool allowed_url(std::string_view value) const {
    const auto scheme = url_scheme(value);
    return scheme && std::find(policy_.url_schemes.begin(), policy_.url_schemes.end(), *scheme) !=
                         policy_.url_schemes.end();
  }

  const Policy& policy_;
  std::string& out_;
};

}  // namespace

Policy Policy::formatted_text() {
  Policy p;
  for (std::string_view tag : {"p",  "br", "hr",     "h1",     "h2",    "h3",   "h4",    "h5",  "h6",
                               "em", "i",  "strong", "b",      "del",   "s",    "strike", "ins", "u",
                               "sub", "sup", "mark", "small",  "abbr",  "kbd",  "samp",  "var", "q",
                               "blockquote", "pre", "ul",   "li",    "dl",   "dt",    "dd",  "table",
                               "thead", "tbody", "tfoot", "tr", "caption", "div", "span"}) {
    p.allow(tag, {});
  }
  p.allow("a", {"href", "title"});
  p.allow("img", {"src", "alt", "title"});
  p.allow("code", {"class"});
  p.allow("ol", {"start"});
  p.allow("th", {"align"});
  p.allow("td", {"align"});
  return p;
}

Policy& Policy::allow(std::string_view tag, std::vector<std::string> attributes,
                      std::vector<std::pair<std::string, std::string>> forced) {
  auto it = std::find_if(elements.begin(), elements.end(), [&](const ElementRule& r) { return r.tag == tag; });
  if (it == elements.end()) {
    elements.push_back(ElementRule{std::string(tag), {}, {}});
    it = elements.end() - 1;
  }
  for (auto& a : attributes) {
    if (std::find(it->attributes.begin(), it->attributes.end(), a) == it->attributes.end()) {
      it->attributes.push_back(std::move(a));
    }
  }
  for (auto& f : forced) {
    if (std::find(it->attributes.begin(), it->attributes.end(), f.first) == it->attributes.end()) {
      it->attributes.push_back(f.first);
    }
    it->forced.push_back(std::move(f));
  }
  return *this;
}

const ElementRule* Policy::rule(std::string_view tag) const {
  for (const ElementRule& r : elements) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

std::optional<std::string> url_scheme(std::string_view url) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  std::size_t begin = 0;
  std::size_t end = url.size();
  while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
  std::string scheme;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') {
      if (scheme.empty()) return std::nullopt;
      return scheme;
    }
    const bool ok = scheme.empty() ? ascii_alpha(c) : (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return std::nullopt;
    scheme += lower(c);
  }
  return std::nullopt;
}

std::string sanitize(std::string_view html, const Policy& policy) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&options, html.data(), html.size()));
  std::string out;
  if (!output) return out;
  out.reserve(html.size() + html.size() / 8);
  Writer writer(policy, out);

  struct Frame {
    const GumboNode* node;
    unsigned next;
    bool written;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{output->root, 0, false});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* children = children_of(top.node);
    if (children == nullptr || top.next >= children->length) {
      if (top.written) writer.close(top.node->v.element);
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: append_escaped(out, child->v.text.text, false); break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = child->v.element;
        if (e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE) break;
        const bool written = writer.open(e);
        stack.push_back(Frame{child, 0, written});
        break;
      }
      default: break;  // comments and the document's own nodes
    }
  }
  return out;
}

}  // namespace platform::html
