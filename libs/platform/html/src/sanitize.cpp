/*
 * Reduces HTML to what a policy allows, along two paths that are meant to write the same output.
 * sanitize first lets SimpleReader stream the markup straight into the result. When that gives up,
 * the partial result is dropped and sanitize_tree parses the whole input with gumbo and walks the
 * tree. Both paths hand their tags to Writer, the one place where attributes, URL schemes, forced
 * values and rel are decided. The reader escapes text itself, so a change to append_escaped has to
 * be matched there.
 */
#include "platform/html/sanitize.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>

namespace platform::html {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Elements that have no end tag in HTML; write_end relies on this list to write none for them.
bool void_element(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br",   "col",   "embed", "hr",  "img",
                                               "input", "link", "meta", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), tag) != std::end(kVoid);
}

// Copies unescaped runs in one piece and breaks only at a character that needs an entity. For a<b
// it appends a, then the entity, then b.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"':
        // A double quote can end only an attribute value, so in text it stays in the run.
        if (!attribute) continue;
        entity = "&quot;";
        break;
      default: continue;
    }
    out.append(text.data() + plain, i - plain);
    out += entity;
    // The next run starts after the replaced character; without this it would be copied as well.
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_escaped(out, value, true);
  out += '"';
}

// The parse options are a copy of the defaults with the allocator untouched, so the defaults can
// free the tree.
struct OutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// Picks the union member that matches the node type. Text and comment nodes have no children and
// give null, which the walk treats as a finished node.
const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

std::string_view tag_name(const GumboElement& element) {
  // An element gumbo does not know gets an empty name, so open unwraps it whatever the policy
  // lists.
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  return {};
}

// Turns allowed elements into tags on the output string. Start and end tags are separate calls,
// and the caller must write an end tag only for an element whose start was written.
class Writer {
 public:
  Writer(const Policy& policy, std::string& out) : policy_(policy), out_(out) {}

  // Writes the start tag of an allowed element; false when it is unwrapped.
  bool open(const GumboElement& element) {
    // SVG and MathML elements can share a name with an HTML one, so they are unwrapped before the
    // policy is asked.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    const std::string_view tag = tag_name(element);
    const ElementRule* rule = tag.empty() ? nullptr : policy_.rule(tag);
    if (rule == nullptr) return false;
    attributes_.clear();
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      // Views into strings gumbo owns, valid as long as the parse output lives.
      attributes_.emplace_back(a->name, a->value);
    }
    write_start(tag, *rule, attributes_);
    return true;
  }

  // The start tag of `tag` under `rule`, from its attributes in source order.
  void write_start(std::string_view tag, const ElementRule& rule,
                   const std::vector<std::pair<std::string_view, std::string_view>>& attributes) {
    out_ += '<';
    out_ += tag;
    for (const auto& [name, value] : attributes) {
      if (std::find(rule.attributes.begin(), rule.attributes.end(), name) == rule.attributes.end()) continue;
      // The forced value is written after this loop, so the source's own must not come out as
      // well.
      if (std::any_of(rule.forced.begin(), rule.forced.end(), [&](const auto& f) { return f.first == name; })) {
        continue;
      }
      // The policy's rel replaces the source's, even where the rule allows the attribute.
      if (tag == "a" && policy_.link_rel && name == "rel") continue;
      // Only the attribute is dropped; the element and its content stay.
      if (url_attribute(name) && !allowed_url(value)) continue;
      append_attribute(out_, name, value);
    }
    for (const auto& [name, value] : rule.forced) append_attribute(out_, name, value);
    if (tag == "a" && policy_.link_rel) append_attribute(out_, "rel", *policy_.link_rel);
    out_ += '>';
  }

  void close(const GumboElement& element) { write_end(tag_name(element)); }

  void write_end(std::string_view tag) {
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
  // A member rather than a local, so that one buffer serves all the elements of a walk.
  std::vector<std::pair<std::string_view, std::string_view>> attributes_;
};


// Markup that is simple enough to be read without building a tree: what the
// Markdown renderer writes. Only known elements of the policy, properly
// nested, double-quoted attributes, the common character references, and no
// construct for which the HTML tree builder would move, add or drop anything
// (a block opened inside a paragraph, an item closing its open sibling,
// table parts outside their place, text among table rows, a line feed right
// after <pre>, a link inside a link). Anything else makes the reader give up,
// and the caller parses the input with gumbo instead; for what the reader
// accepts, the output is the one the tree walk writes.
class SimpleReader {
 public:
  SimpleReader(const Policy& policy, std::string& out) : policy_(policy), out_(out), writer_(policy, out) {}

  // Sets the input and position but not the stack or the counters, so a reader serves a single
  // call. On false the output already holds a partial result that the caller must discard.
  bool read(std::string_view html) {
    html_ = html;
    at_ = 0;
    while (at_ < html_.size()) {
      if (html_[at_] == '<') {
        if (!tag()) return false;
        continue;
      }
      std::size_t end = html_.find('<', at_);
      // The last run of text reaches to the end of the input.
      if (end == std::string_view::npos) end = html_.size();
      if (!text(html_.substr(at_, end - at_))) return false;
      at_ = end;
    }
    // Elements still open at the end are closed innermost first, as the tree walk would close
    // them.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) writer_.write_end(it->name);
    return true;
  }

 private:
  enum Flags : unsigned {
    // May stand inside a paragraph, and is looked through when may_open searches for an open list
    // item.
    kPhrasing = 1U << 0,
    kVoid = 1U << 1,
    kHeading = 1U << 2,
    kTableContext = 1U << 3,  // its content is table parts and white space only
    kListItem = 1U << 4,
    kDefinitionItem = 1U << 5,
  };
  // Describes an element the reader can place. Its name is a view of a string literal, so entries
  // of the open stack can hold it without owning it.
  struct Known {
    std::string_view name;
    unsigned flags;
  };
  static const Known* known(std::string_view name) {
    static constexpr Known kKnown[] = {
        {"p", 0},          {"a", kPhrasing},       {"em", kPhrasing},     {"strong", kPhrasing},
        {"code", kPhrasing}, {"li", kListItem},    {"br", kPhrasing | kVoid}, {"span", kPhrasing},
        {"i", kPhrasing},  {"b", kPhrasing},       {"del", kPhrasing},    {"s", kPhrasing},
        {"strike", kPhrasing}, {"ins", kPhrasing}, {"u", kPhrasing},      {"sub", kPhrasing},
        {"sup", kPhrasing}, {"mark", kPhrasing},   {"small", kPhrasing},  {"abbr", kPhrasing},
        {"kbd", kPhrasing}, {"samp", kPhrasing},   {"var", kPhrasing},    {"q", kPhrasing},
        {"img", kPhrasing | kVoid}, {"input", kPhrasing | kVoid}, {"video", kPhrasing},
        {"hr", kVoid},     {"h1", kHeading},       {"h2", kHeading},      {"h3", kHeading},
        {"h4", kHeading},  {"h5", kHeading},       {"h6", kHeading},      {"blockquote", 0},
        {"pre", 0},        {"ul", 0},              {"ol", 0},             {"dl", 0},
        {"dt", kDefinitionItem}, {"dd", kDefinitionItem}, {"div", 0},     {"table", kTableContext},
        {"thead", kTableContext}, {"tbody", kTableContext}, {"tfoot", kTableContext},
        {"tr", kTableContext}, {"th", 0},          {"td", 0},             {"caption", 0},
    };
    for (const Known& k : kKnown) {
      // Names compare exactly and the table is lower case; an element not listed here ends the
      // quick reading.
      if (k.name == name) return &k;
    }
    return nullptr;
  }
  struct Open {
    std::string_view name;
    unsigned flags;
  };

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n'; }
  static bool name_char(char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c); }

  // The table part `child` may stand in `parent` (none: the root).
  static bool table_place(std::string_view parent, std::string_view child) {
    // Each part is accepted only directly under its proper parent. A tr straight in a table is
    // refused, because the tree builder would insert a tbody around it.
    if (child == "caption" || child == "thead" || child == "tbody" || child == "tfoot") return parent == "table";
    if (child == "tr") return parent == "thead" || parent == "tbody" || parent == "tfoot";
    if (child == "td" || child == "th") return parent == "tr";
    return false;
  }
  // Names the elements for which may_open asks table_place and skips its other checks.
  static bool table_part(std::string_view name) {
    return name == "caption" || name == "thead" || name == "tbody" || name == "tfoot" || name == "tr" ||
           name == "td" || name == "th";
  }

  // Appends the character of the reference at `text[i]` ("&…;") to `out`, raw
  // (attribute values) or escaped as text; the index moves past it. A bare
  // "&" stands for itself. False for any other reference.
  static bool reference(std::string_view text, std::size_t& i, std::string& out, bool escape) {
    const std::size_t start = i + 1;
    // An ampersand starts a reference only before a letter, digit or number sign, so in "a & b" it
    // stands for itself.
    if (start >= text.size() || !(ascii_alpha(text[start]) || ascii_digit(text[start]) || text[start] == '#')) {
      out += escape ? "&amp;" : "&";
      ++i;
      return true;
    }
    const std::size_t semicolon = text.find(';', start);
    // The limit of ten characters also keeps cp from overflowing: at most eight hex digits, which
    // fit 32 bits, or nine decimal ones.
    if (semicolon == std::string_view::npos || semicolon - start > 10) return false;
    const std::string_view body = text.substr(start, semicolon - start);
    i = semicolon + 1;
    std::uint32_t cp = 0;
    if (body == "amp") {
      cp = '&';
    } else if (body == "lt") {
      cp = '<';
    } else if (body == "gt") {
      cp = '>';
    } else if (body == "quot") {
      cp = '"';
    } else if (body == "apos") {
      cp = '\'';
    } else if (body.size() >= 2 && body[0] == '#') {
      const bool hex = body[1] == 'x' || body[1] == 'X';
      const std::string_view digits = body.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      for (char c : digits) {
        const std::uint32_t d = ascii_digit(c)             ? static_cast<std::uint32_t>(c - '0')
                                : hex && c >= 'a' && c <= 'f' ? static_cast<std::uint32_t>(c - 'a' + 10)
                                : hex && c >= 'A' && c <= 'F' ? static_cast<std::uint32_t>(c - 'A' + 10)
                                                              : 99;
        // No digit in base 16 or lower reaches 99, so the value marks a bad one, such as a letter
        // in a decimal reference.
        if (d == 99) return false;
        // For #x41 this gives 4, then 4 * 16 + 1 = 65, the letter A.
        cp = cp * (hex ? 16 : 10) + d;
      }
      // Only characters the tree builder keeps as they are.
      if (!plain_character(cp) && cp != '\t' && cp != '\n') return false;
    } else {
      // Other named references, such as copy, are left to gumbo, which has the full table.
      return false;
    }
    // These three characters must not reach text in bare form. A double quote passes as it is,
    // just as append_escaped leaves it in text.
    if (escape && (cp == '&' || cp == '<' || cp == '>')) {
      out += cp == '&' ? "&amp;" : cp == '<' ? "&lt;" : "&gt;";
      return true;
    }
    append_utf8(out, cp);
    return true;
  }

  // A character kept as it is: no control, surrogate or non-character.
  static bool plain_character(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
    // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF.
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    return cp <= 0x10FFFF;
  }

  // Expects a code point already checked by plain_character. U+20AC takes the three-byte branch
  // and becomes E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The length of the valid UTF-8 sequence at `text[i]` (a byte of 0x80 or
  // more) when its character is plain, else 0.
  static std::size_t multibyte(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // C0 and C1 are left out, as they could only begin an overlong form of an ASCII character.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      cp = b0 & 0x07;
    } else {
      return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return 0;
      // Each further byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233, or
      // U+00E9.
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point that needs this length. E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong.
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (cp < least || !plain_character(cp)) return 0;
    return length;
  }

  // Copies `text` to `out` with its references resolved (escaped again
  // when `escape`); false when it holds anything but plain characters.
  static bool copy_text(std::string_view text, std::string& out, bool escape) {
    std::size_t plain = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        // The sequence stays in the plain run and is copied with it, byte for byte.
        const std::size_t length = multibyte(text, i);
        if (length == 0) return false;
        i += length;
        continue;
      }
      // With escape off the text goes to a raw attribute value, which append_attribute escapes
      // later. Escaping a > here would then do it twice.
      if (c == '&' || (escape && c == '>')) {
        out.append(text.data() + plain, i - plain);
        if (c == '>') {
          out += "&gt;";
          ++i;
        } else if (!reference(text, i, out, escape)) {
          return false;
        }
        plain = i;
        continue;
      }
      // A carriage return or NUL ends the quick reading, because an HTML parser does not keep them
      // as they are. A < can come only from an attribute value, since text runs stop before one.
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || c == '<') return false;
      ++i;
    }
    out.append(text.data() + plain, text.size() - plain);
    return true;
  }

  bool text(std::string_view run) {
    // The tree builder drops a line feed right after the pre tag, and a reference might stand for
    // one, so both are left to it. The run is never empty, which makes front() valid.
    if (after_pre_ && (run.front() == '\n' || run.front() == '&')) return false;
    after_pre_ = false;
    if (!stack_.empty() && (stack_.back().flags & kTableContext) != 0) {
      for (char c : run) {
        // Other text between table parts would be moved out in front of the table by the tree
        // builder.
        if (!space(c)) return false;
      }
    }
    return copy_text(run, out_, true);
  }

  // Reads one tag starting at at_ and moves past it only on success. Nothing is written for a
  // start tag until its syntax, its rule and its place have been accepted.
  bool tag() {
    after_pre_ = false;
    std::size_t i = at_ + 1;
    const bool end = i < html_.size() && html_[i] == '/';
    if (end) ++i;
    const std::size_t name_start = i;
    // Upper-case names, comments and doctypes fail here and go to gumbo.
    if (i >= html_.size() || !(html_[i] >= 'a' && html_[i] <= 'z')) return false;
    while (i < html_.size() && name_char(html_[i])) ++i;
    const std::string_view name = html_.substr(name_start, i - name_start);
    const Known* k = known(name);
    if (k == nullptr) return false;
    if (end) {
      if (i >= html_.size() || html_[i] != '>') return false;
      // An end tag must match the innermost open element. Void elements are never pushed, so an
      // end tag for br is refused here too.
      if (stack_.empty() || stack_.back().name != k->name) return false;
      if (k->name == "p") --open_p_;
      if (k->name == "a") --open_a_;
      writer_.write_end(k->name);
      stack_.pop_back();
      at_ = i + 1;
      return true;
    }
    const ElementRule* rule = policy_.rule(k->name);
    // The tree walk would unwrap this element; the reader does not try to and gives up.
    if (rule == nullptr) return false;

    // The attributes, values resolved into `values_` (kept stable by
    // reserving before any view into it is taken).
    attributes_.clear();
    values_.clear();
    bool self_closing = false;
    while (true) {
      // Remembers the position before the white space, so that an attribute not set apart by any
      // can be refused below.
      const std::size_t before = i;
      while (i < html_.size() && space(html_[i])) ++i;
      if (i >= html_.size()) return false;
      if (html_[i] == '>') break;
      if (html_[i] == '/') {
        // A slash counts only directly before the closing bracket.
        if (i + 1 >= html_.size() || html_[i + 1] != '>') return false;
        self_closing = true;
        ++i;
        break;
      }
      if (i == before || !(html_[i] >= 'a' && html_[i] <= 'z')) return false;
      const std::size_t attr_start = i;
      while (i < html_.size() && (name_char(html_[i]) || html_[i] == '-')) ++i;
      const std::string_view attr = html_.substr(attr_start, i - attr_start);
      for (const auto& [seen, value] : attributes_) {
        // A parser would keep the first of two equal attributes; the reader refuses the tag
        // instead.
        if (seen == attr) return false;
      }
      // Stays empty for an attribute without a value, so checked is written as checked="".
      std::string_view value;
      if (i < html_.size() && html_[i] == '=') {
        // Unquoted and single-quoted values are left to gumbo.
        if (i + 1 >= html_.size() || html_[i + 1] != '"') return false;
        const std::size_t close = html_.find('"', i + 2);
        if (close == std::string_view::npos) return false;
        const std::string_view raw = html_.substr(i + 2, close - i - 2);
        // Without a reference the value can be a view of the input, and needs only a check of its
        // characters.
        if (raw.find('&') == std::string_view::npos) {
          if (!copy_check(raw)) return false;
          value = raw;
        } else {
          values_.emplace_back();
          if (!copy_text(raw, values_.back(), false)) return false;
          value = values_.back();
        }
        i = close + 1;
      }
      attributes_.emplace_back(attr, value);
      if (i < html_.size() && !space(html_[i]) && html_[i] != '>' && html_[i] != '/') return false;
    }
    // On an element that is not void the HTML parser ignores the slash and leaves the element
    // open, so this form goes to gumbo.
    if (self_closing && (k->flags & kVoid) == 0) return false;
    if (!may_open(*k)) return false;
    writer_.write_start(k->name, *rule, attributes_);
    // A void element takes no content, so it is not pushed and waits for no end tag.
    if ((k->flags & kVoid) == 0) {
      stack_.push_back(Open{k->name, k->flags});
      if (k->name == "p") ++open_p_;
      if (k->name == "a") ++open_a_;
      if (k->name == "pre") after_pre_ = true;
    }
    at_ = i + 1;
    return true;
  }

  // Whether a value without references holds only plain characters.
  static bool copy_check(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size();) {
      const auto c = static_cast<unsigned char>(raw[i]);
      if (c >= 0x80) {
        const std::size_t length = multibyte(raw, i);
        if (length == 0) return false;
        i += length;
        continue;
      }
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
      ++i;
    }
    return true;
  }

  // Whether the tree builder would put `k` where it stands, as it stands.
  bool may_open(const Known& k) const {
    const std::string_view parent = stack_.empty() ? std::string_view() : stack_.back().name;
    const unsigned parent_flags = stack_.empty() ? 0 : stack_.back().flags;
    // At the root the parent is empty, so a table part without its table is refused.
    if (table_part(k.name)) return table_place(parent, k.name);
    // A table, section or row takes only table parts directly; the tree builder would move
    // anything else out of the table.
    if ((parent_flags & kTableContext) != 0) return false;
    // A block start would make the tree builder close the open paragraph, at whatever depth it
    // lies.
    if ((k.flags & kPhrasing) == 0 && open_p_ > 0) return false;
    // Only the direct parent matters here: a heading straight inside another would close it.
    if ((k.flags & kHeading) != 0 && (parent_flags & kHeading) != 0) return false;
    if (k.name == "a" && open_a_ > 0) return false;
    if ((k.flags & (kListItem | kDefinitionItem)) != 0) {
      // An open item of the same kind, not behind another block, would be closed.
      for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
        // These do not shield an outer item, so the search goes on through them.
        if ((it->flags & kPhrasing) != 0 || it->name == "div" || it->name == "p") continue;
        // In ul, li, li the second item meets the first and is refused. In ul, li, ul, li the
        // inner ul stops the search first, so nested lists pass.
        if ((it->flags & k.flags & (kListItem | kDefinitionItem)) != 0) return false;
        break;
      }
    }
    return true;
  }

  const Policy& policy_;
  std::string& out_;
  Writer writer_;
  std::string_view html_;
  std::size_t at_ = 0;
  // The open elements, outermost first. Their flags are copied along, so the checks need no new
  // table lookup.
  std::vector<Open> stack_;
  // Counts of the open p and a elements, kept in step with the stack so that may_open need not
  // search it for them.
  std::size_t open_p_ = 0;
  std::size_t open_a_ = 0;
  bool after_pre_ = false;
  std::vector<std::pair<std::string_view, std::string_view>> attributes_;
  // Growing a deque at its end leaves existing strings where they are, so the views held in
  // attributes_ stay valid while later values are added.
  std::deque<std::string> values_;
};
}  // namespace

// Sets no link_rel and does not allow rel on links, so a caller that wants one has to set it on
// the returned policy.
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
  // Calls for the same tag extend one rule, so rule() finds everything in the first match.
  auto it = std::find_if(elements.begin(), elements.end(), [&](const ElementRule& r) { return r.tag == tag; });
  if (it == elements.end()) {
    elements.push_back(ElementRule{std::string(tag), {}, {}});
    // push_back may have moved the elements, so the iterator is taken again.
    it = elements.end() - 1;
  }
  for (auto& a : attributes) {
    if (std::find(it->attributes.begin(), it->attributes.end(), a) == it->attributes.end()) {
      it->attributes.push_back(std::move(a));
    }
  }
  for (auto& f : forced) {
    // A forced name also joins the allowed list, but the source's value for it is still skipped
    // when the tag is written.
    if (std::find(it->attributes.begin(), it->attributes.end(), f.first) == it->attributes.end()) {
      it->attributes.push_back(f.first);
    }
    it->forced.push_back(std::move(f));
  }
  return *this;
}

// The pointer goes into the elements vector, so a later allow that adds a tag may invalidate it.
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
    // Skipped inside the scheme as well, so "ht", a tab and "tps:" still read as https.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') {
      // A colon with nothing before it names no scheme.
      if (scheme.empty()) return std::nullopt;
      return scheme;
    }
    const bool ok = scheme.empty() ? ascii_alpha(c) : (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.');
    // A scheme starts with a letter, so /a:b ends at its slash, and a/b:c ends there too, before
    // the colon is reached.
    if (!ok) return std::nullopt;
    scheme += lower(c);
  }
  return std::nullopt;
}

std::string sanitize(std::string_view html, const Policy& policy) {
  std::string out;
  // Leaves an eighth extra for entities and added attributes, 1125 bytes for an input of 1000; the
  // string still grows if that is too little.
  out.reserve(html.size() + html.size() / 8);
  SimpleReader reader(policy, out);
  if (reader.read(html)) return out;
  return detail::sanitize_tree(html, policy);
}

std::string detail::sanitize_tree(std::string_view html, const Policy& policy) {
  GumboOptions options = kGumboDefaultOptions;
  // Parses as content of a div, so table parts without a table are treated as they would be there.
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // No parse errors are recorded, since nothing here reads them.
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&options, html.data(), html.size()));
  std::string out;
  if (!output) return out;
  out.reserve(html.size() + html.size() / 8);
  Writer writer(policy, out);

  // One level of the walk: the node, the index of its next child, and whether its start tag was
  // written and so needs an end tag.
  struct Frame {
    const GumboNode* node;
    unsigned next;
    bool written;
  };
  std::vector<Frame> stack;
  // The root is marked as not written, so only its content reaches the output.
  stack.push_back(Frame{output->root, 0, false});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* children = children_of(top.node);
    if (children == nullptr || top.next >= children->length) {
      if (top.written) writer.close(top.node->v.element);
      stack.pop_back();
      continue;
    }
    // The index moves on before any push, because pushing a frame may move the stack and leave top
    // dangling.
    const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: append_escaped(out, child->v.text.text, false); break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = child->v.element;
        // No frame is pushed, so the content is never visited.
        if (e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE) break;
        const bool written = writer.open(e);
        // An unwrapped element gets a frame as well, which is how its content stays while its tags
        // go.
        stack.push_back(Frame{child, 0, written});
        break;
      }
      default: break;  // comments and the document's own nodes
    }
  }
  return out;
}

}  // namespace platform::html
