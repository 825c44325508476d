#include "testing_support/mirror_dom.hpp"

#include <gumbo.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <platform/crypto/base64.hpp>
#include <platform/json/buffered.hpp>
#include <platform/json/number.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/plain.hpp>
#include <platform/json/write.hpp>

namespace testing_support {

namespace json = platform::json;

namespace {
constexpr std::string_view kPrefix = "__vovi.apply(";
constexpr std::string_view kSuffix = ")";

bool bubbles(std::string_view type) {
  return type != "focus" && type != "blur" && type != "scroll" && type != "mouseenter" && type != "mouseleave";
}

void escape(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

std::optional<std::uint64_t> u64(const json::Value& v) {
  auto n = v.as_u64();
  if (!n) return std::nullopt;
  return *n;
}

// A member of a patch object; a repeated key gives its last value, as in a
// parsed `Value`.
std::optional<json::Node> member(const json::Node& object, std::string_view key) {
  std::optional<json::Node> found;
  for (auto [k, v] : object.members()) {
    if (k.string() == key) found = v;
  }
  return found;
}

// The numbers inside "__vovi.readFile(a,b,c)".
std::vector<std::uint64_t> read_file_args(std::string_view src) {
  std::vector<std::uint64_t> out;
  auto at = src.find("__vovi.readFile(");
  if (at == std::string_view::npos) return out;
  const char* p = src.data() + at + 16;
  const char* end = src.data() + src.size();
  while (p < end && out.size() < 3) {
    std::uint64_t n = 0;
    auto [next, ec] = std::from_chars(p, end, n);
    if (ec != std::errc()) break;
    out.push_back(n);
    p = next;
    if (p < end && *p == ',') ++p;
  }
  return out;
}
}  // namespace

// An element of an op as either patch reader gives it: its kind, a string's
// contents or a number's text, a boolean's value, a number's value as
// `Value::as_u64` reads it, and from the general reader the node itself (a
// listener's rules become a value from it).
struct MirrorDom::OpArg {
  json::Kind kind = json::Kind::kNull;
  bool boolean = false;
  std::string_view text;
  std::optional<std::uint64_t> number;
  const json::Node* node = nullptr;
};

namespace {

using OpArg = MirrorDom::OpArg;

// A number text as `Value::as_u64` reads it.
std::optional<std::uint64_t> u64_of(std::string_view text) {
  auto integer = json::number::to_integer(text);
  if (!integer || integer->negative) return std::nullopt;
  return integer->magnitude;
}

std::optional<std::uint64_t> u64(const OpArg& arg) { return arg.number; }

json::Value value_of(const OpArg& arg) {
  if (arg.node) return arg.node->to_value();
  switch (arg.kind) {
    case json::Kind::kNull: return json::Value();
    case json::Kind::kBoolean: return json::Value(arg.boolean);
    case json::Kind::kNumber: return json::Value::number_from_text(arg.text).value_or(json::Value());
    case json::Kind::kString: return json::Value(std::string(arg.text));
    case json::Kind::kArray: return json::Value(json::Array());
    case json::Kind::kObject: return json::Value(json::Object());
  }
  return json::Value();
}

// `node` must outlive the element.
OpArg arg_of(const json::Node& node) {
  OpArg arg;
  arg.kind = node.kind();
  if (arg.kind == json::Kind::kString) arg.text = node.string();
  if (arg.kind == json::Kind::kNumber) {
    arg.text = node.number_text();
    arg.number = u64_of(arg.text);
  }
  if (arg.kind == json::Kind::kBoolean) arg.boolean = node.boolean();
  arg.node = &node;
  return arg;
}

// The reactor writes every patch as `{"seq":n,"ops":[…],"evals":[…]}` without
// spaces. A patch of that shape whose ops hold only unsigned integers,
// strings without escapes, null, booleans and `{}`, and which runs no
// scripts, is read here straight from the text. Anything else is left to the
// general reader (`read` says false), which gives the same ops for any text
// this reader accepts: every text it accepts is valid JSON.
class PatchScanner {
 public:
  explicit PatchScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Every op's elements in `args`, one past each op's last in `ends`, and
  // the text of the evals array, which the caller reads as JSON.
  bool read(std::vector<OpArg>& args, std::vector<std::size_t>& ends, OpArg& seq, std::string_view& evals) {
    if (!literal("{\"seq\":") || !number(seq) || !literal(",\"ops\":[")) return false;
    if (!next(']')) {
      for (;;) {
        if (!next('[')) return false;
        for (;;) {
          OpArg& a = args.emplace_back();
          if (!arg(a)) return false;
          if (next(',')) continue;
          if (next(']')) break;
          return false;
        }
        ends.push_back(args.size());
        if (next(',')) continue;
        if (next(']')) break;
        return false;
      }
    }
    if (!literal(",\"evals\":") || p_ == end_ || end_[-1] != '}') return false;
    evals = std::string_view(p_, static_cast<std::size_t>(end_ - p_ - 1));
    return true;
  }

 private:
  bool next(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // An unsigned integer without leading zeros, read as it is scanned.
  bool number(OpArg& out) {
    const char* from = p_;
    if (p_ == end_ || !digit(*p_)) return false;
    std::uint64_t value = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (; p_ < end_ && digit(*p_); ++p_) value = value * 10 + static_cast<std::uint64_t>(*p_ - '0');
    }
    out.kind = json::Kind::kNumber;
    out.text = std::string_view(from, static_cast<std::size_t>(p_ - from));
    // Up to 19 digits cannot overflow; longer ones are read again, checked.
    out.number = out.text.size() <= 19 ? std::optional(value) : u64_of(out.text);
    return true;
  }

  // A string without escapes or control characters, in valid UTF-8.
  bool string(OpArg& out) {
    const void* close = std::memchr(p_ + 1, '"', static_cast<std::size_t>(end_ - p_ - 1));
    if (close == nullptr) return false;
    const char* last = static_cast<const char*>(close);
    const std::string_view text(p_ + 1, static_cast<std::size_t>(last - p_ - 1));
    if (!json::is_plain_string_text(text)) {
      // Beyond plain ASCII: no escape or control character, and UTF-8 as
      // the JSON reader checks it.
      const auto escaped = [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; };
      if (std::any_of(text.begin(), text.end(), escaped)) return false;
      if (!json::Value::string_checked(std::string(text))) return false;
    }
    out.kind = json::Kind::kString;
    out.text = text;
    p_ = last + 1;
    return true;
  }

  bool arg(OpArg& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string(out);
      case 'n': return literal("null");
      case 't':
        out.kind = json::Kind::kBoolean;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = json::Kind::kBoolean;
        return literal("false");
      case '{':
        out.kind = json::Kind::kObject;
        return literal("{}");
      default: return number(out);
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool rules_match(const json::Value& conditions, const json::Value& d) {
  if (!conditions.is_array()) return false;
  for (const json::Value& c : conditions.array()) {
    if (!c.is_object()) continue;
    bool all = true;
    for (const auto& m : c.object()) {
      if (m.key() == "always") {
        all = all && m.value() == json::Value(true);
        continue;
      }
      const json::Value* got = d.find(m.key());
      all = all && got != nullptr && *got == m.value();
    }
    if (all) return true;
  }
  return false;
}

const std::string* MirrorDom::Node::attr(std::string_view name) const {
  for (const auto& [n, v] : attrs) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool MirrorDom::Node::has_class(std::string_view cls) const {
  const std::string* c = attr("class");
  if (c == nullptr) return false;
  std::string_view rest = *c;
  while (!rest.empty()) {
    auto space = rest.find(' ');
    if (rest.substr(0, space) == cls) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

std::string MirrorDom::Node::text_content() const {
  if (kind == Kind::kText) return text;
  std::string out;
  for (const Node* c : children) out += c->text_content();
  return out;
}

MirrorDom::MirrorDom(platform::async::MainThread& main) : main_(main) { main_node_ = make(Node::Kind::kElement); main_node_->tag = "main"; }

MirrorDom::~MirrorDom() { *alive_ = false; }

MirrorDom::Node* MirrorDom::make(Node::Kind kind) {
  if (arena_.empty() || arena_used_ == kArenaBlock) {
    arena_.push_back(std::make_unique<Node[]>(kArenaBlock));
    arena_used_ = 0;
  }
  Node& node = arena_.back()[arena_used_++];
  node.kind = kind;
  return &node;
}

void MirrorDom::post(const json::Value& message) {
  std::string text = json::to_text(message);
  messages_.push_back(text);
  main_.post([this, alive = alive_, text = std::move(text)] {
    if (*alive && reactor_ != nullptr) reactor_->receive(text);
  });
}

void MirrorDom::load() {
  for (Node* c : main_node_->children) c->parent = nullptr;
  main_node_->children.clear();
  clear_nodes();
  for (auto& call : evals_) call.ended = true;
  json::Object ready;
  ready.insert_or_assign("t", "ready");
  post(json::Value(std::move(ready)));
}

void MirrorDom::send(std::string script) {
  std::string_view text = script;
  if (text.substr(0, kPrefix.size()) != kPrefix || text.size() < kPrefix.size() + kSuffix.size() ||
      text.substr(text.size() - kSuffix.size()) != kSuffix) {
    errors_.push_back("not an apply call: " + script.substr(0, 80));
    return;
  }
  std::string_view payload = text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  applies_.emplace_back(payload);
  // The buffers of the last patch, capacity kept: a page's first patch needs
  // hundreds of kilobytes of them, and fresh memory is faulted in page by page.
  std::vector<OpArg>& args = scan_args_;
  std::vector<std::size_t>& ends = scan_ends_;
  args.clear();
  ends.clear();
  args.reserve(payload.size() / 6);  // about one element in six bytes of a page's ops
  ends.reserve(payload.size() / 20);  // and one op in twenty
  OpArg seq;
  std::string_view evals_text;
  if (PatchScanner(payload).read(args, ends, seq, evals_text)) {
    // The evals (a patch that moves the caret or focus carries one) are read
    // before any op applies: when they are not a JSON array the patch is
    // read again whole below, as one that does not scan.
    std::optional<json::Buffered> evals;
    if (evals_text != "[]") {
      auto parsed = json::Buffered::parse(evals_text);
      if (parsed && parsed->root().kind() == json::Kind::kArray) evals = std::move(*parsed);
    }
    if (evals_text == "[]" || evals) {
      std::size_t from = 0;
      for (const std::size_t end : ends) {
        apply_op(std::span<const OpArg>(args).subspan(from, end - from));
        from = end;
      }
      if (auto number = u64(seq)) post_applied(*number);
      if (evals) {
        for (const json::Node e : evals->root().elements()) run_eval(e.to_value());
      }
      return;
    }
  }
  // Any other patch: read in place (the buffered form views the text)
  // rather than built as a tree of values.
  auto parsed = json::Buffered::parse(payload);
  if (!parsed || parsed->root().kind() != json::Kind::kObject) {
    errors_.push_back("malformed apply payload");
    return;
  }
  const json::Node root = parsed->root();
  if (auto ops = member(root, "ops"); ops && ops->kind() == json::Kind::kArray) {
    std::vector<json::Node> elements;
    for (const json::Node op : ops->elements()) {
      if (op.kind() != json::Kind::kArray || op.size() == 0) {
        errors_.push_back("malformed op");
        continue;
      }
      elements.clear();
      for (const json::Node element : op.elements()) elements.push_back(element);
      args.clear();
      for (const json::Node& element : elements) args.push_back(arg_of(element));
      apply_op(args);
    }
  }
  if (auto seq_node = member(root, "seq")) {
    if (auto number = u64(arg_of(*seq_node))) post_applied(*number);
  }
  if (auto evals = member(root, "evals"); evals && evals->kind() == json::Kind::kArray) {
    for (const json::Node e : evals->elements()) run_eval(e.to_value());
  }
}

void MirrorDom::post_applied(std::uint64_t seq) {
  applied_ = seq;
  json::Object applied;
  applied.insert_or_assign("t", "applied");
  applied.insert_or_assign("seq", applied_);
  post(json::Value(std::move(applied)));
}

MirrorDom::Node* MirrorDom::node_of(std::uint64_t id) const {
  if (id < dense_ids_.size()) return dense_ids_[id];
  if (id < kDenseIds) return nullptr;
  auto it = sparse_ids_.find(id);
  return it == sparse_ids_.end() ? nullptr : it->second;
}

void MirrorDom::set_node(std::uint64_t id, Node* node) {
  if (id >= kDenseIds) {
    sparse_ids_[id] = node;
    return;
  }
  // Ids come in rising order: grow by doubling rather than one slot at a time.
  if (id >= dense_ids_.size()) {
    const std::size_t size = std::min<std::size_t>(std::max<std::size_t>(id + 1, dense_ids_.size() * 2), kDenseIds);
    dense_ids_.resize(size, nullptr);
  }
  dense_ids_[id] = node;
}

void MirrorDom::erase_node(std::uint64_t id) {
  if (id >= kDenseIds) {
    sparse_ids_.erase(id);
  } else if (id < dense_ids_.size()) {
    dense_ids_[id] = nullptr;
  }
}

void MirrorDom::clear_nodes() {
  dense_ids_.clear();
  sparse_ids_.clear();
}

// Every op but a create names a node it finds: the lookup stays inline, the
// error out of the way.
inline MirrorDom::Node* MirrorDom::known(std::uint64_t id, std::string_view op) {
  if (id < dense_ids_.size() && dense_ids_[id] != nullptr) return dense_ids_[id];
  if (Node* n = node_of(id)) return n;
  unknown(id, op);
  return nullptr;
}

void MirrorDom::unknown(std::uint64_t id, std::string_view op) {
  errors_.push_back(std::string(op) + ": unknown node " + std::to_string(id));
}

void MirrorDom::detach(Node* node) {
  if (node->parent == nullptr) return;
  auto& siblings = node->parent->children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
  node->parent = nullptr;
}

void MirrorDom::forget(Node* node) {
  if (node->vovi_id != 0) erase_node(node->vovi_id);
  for (Node* c : node->children) forget(c);
}

void MirrorDom::rebuild_children(Node* node) {
  for (Node* c : node->children) c->parent = nullptr;
  node->children.clear();
  for (auto& block : node->html_blocks) {
    for (Node* c : block) {
      c->parent = node;
      node->children.push_back(c);
    }
  }
}

std::vector<MirrorDom::Node*> MirrorDom::parse_html(std::string_view html, bool svg) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = svg ? GUMBO_TAG_SVG : GUMBO_TAG_DIV;
  options.fragment_namespace = svg ? GUMBO_NAMESPACE_SVG : GUMBO_NAMESPACE_HTML;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::vector<Node*> out;
  struct Convert {
    MirrorDom& self;
    Node* operator()(const GumboNode* g) {
      if (g->type == GUMBO_NODE_TEXT || g->type == GUMBO_NODE_WHITESPACE || g->type == GUMBO_NODE_CDATA) {
        Node* n = self.make(Node::Kind::kText);
        n->text = g->v.text.text;
        return n;
      }
      if (g->type != GUMBO_NODE_ELEMENT && g->type != GUMBO_NODE_TEMPLATE) return nullptr;
      const GumboElement& e = g->v.element;
      Node* n = self.make(Node::Kind::kElement);
      n->svg = e.tag_namespace == GUMBO_NAMESPACE_SVG;
      if (e.tag == GUMBO_TAG_UNKNOWN) {
        GumboStringPiece piece = e.original_tag;
        gumbo_tag_from_original_text(&piece);
        n->tag.assign(piece.data, piece.length);
        std::transform(n->tag.begin(), n->tag.end(), n->tag.begin(), [](unsigned char c) { return std::tolower(c); });
      } else {
        n->tag = gumbo_normalized_tagname(e.tag);
      }
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        n->attrs.emplace_back(a->name, a->value);
      }
      for (unsigned i = 0; i < e.children.length; ++i) {
        if (Node* c = (*this)(static_cast<const GumboNode*>(e.children.data[i]))) {
          c->parent = n;
          n->children.push_back(c);
        }
      }
      return n;
    }
  } convert{*this};
  // A fragment parses into an <html> root whose children are the fragment's nodes.
  const GumboNode* root = output->root;
  if (root != nullptr && root->type == GUMBO_NODE_ELEMENT) {
    for (unsigned i = 0; i < root->v.element.children.length; ++i) {
      if (Node* c = convert(static_cast<const GumboNode*>(root->v.element.children.data[i]))) out.push_back(c);
    }
  }
  gumbo_destroy_output(&options, output);
  return out;
}

void MirrorDom::apply_op(std::span<const OpArg> op) {
  auto code = u64(op[0]);
  if (!code) return errors_.push_back("op without a code");
  if (*code == 10) {
    for (Node* c : main_node_->children) c->parent = nullptr;
    main_node_->children.clear();
    clear_nodes();
    return;
  }
  const auto node = op.size() < 2 ? std::nullopt : u64(op[1]);
  if (!node) return errors_.push_back("op without a node");
  const std::uint64_t id = *node;
  auto str = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i < op.size() && op[i].kind == json::Kind::kString) return op[i].text;
    return std::nullopt;
  };
  switch (*code) {
    case 0: {
      Node* n = make(Node::Kind::kElement);
      n->vovi_id = id;
      n->tag = str(2).value_or("");
      n->svg = op.size() > 3 && op[3].kind == json::Kind::kNumber && op[3].text == "1";
      set_node(id, n);
      return;
    }
    case 1: {
      Node* n = node_of(id);
      if (n == nullptr) {
        n = make(Node::Kind::kText);
        n->vovi_id = id;
        set_node(id, n);
      }
      n->text = str(2).value_or("");
      return;
    }
    case 2:
      if (Node* n = known(id, "append")) n->text += str(2).value_or("");
      return;
    case 3: {
      Node* n = known(id, "attr");
      if (n == nullptr || !str(2)) return;
      const std::string_view name = *str(2);
      auto it = std::find_if(n->attrs.begin(), n->attrs.end(), [&](const auto& p) { return p.first == name; });
      if (const auto value = str(3)) {
        if (it != n->attrs.end()) {
          it->second = *value;
        } else {
          // Most elements carry a few attributes: room for them at the first.
          if (n->attrs.empty()) n->attrs.reserve(4);
          n->attrs.emplace_back(name, *value);
        }
      } else if (it != n->attrs.end()) {
        n->attrs.erase(it);
      }
      return;
    }
    case 4: {
      Node* n = known(id, "prop");
      if (n == nullptr || !str(2) || op.size() < 4) return;
      if (*str(2) == "value" && op[3].kind == json::Kind::kString) n->value = std::string(op[3].text);
      if (*str(2) == "checked" && op[3].kind == json::Kind::kBoolean) n->checked = op[3].boolean;
      if (*str(2) == "selected" && op[3].kind == json::Kind::kBoolean) n->selected = op[3].boolean;
      return;
    }
    case 5: {
      Node* n = known(id, "html");
      if (n == nullptr || op.size() < 5) return;
      auto index = u64(op[2]);
      auto count = u64(op[4]);
      if (!index || !count) return errors_.push_back("html: bad index");
      if (n->html_blocks.empty()) {
        for (Node* c : n->children) forget(c);
      }
      if (const auto html = str(3)) {
        if (n->html_blocks.size() <= *index) n->html_blocks.resize(*index + 1);
        n->html_blocks[*index] = parse_html(*html, n->svg);
      }
      n->html_blocks.resize(*count);
      rebuild_children(n);
      return;
    }
    case 6: {
      Node* n = known(id, "insert");
      if (n == nullptr || op.size() < 4) return;
      auto parent_id = u64(op[2]);
      auto before_id = u64(op[3]);
      if (!parent_id || !before_id) return errors_.push_back("insert: bad ids");
      Node* parent = *parent_id == 0 ? main_node_ : known(*parent_id, "insert parent");
      if (parent == nullptr) return;
      Node* before = *before_id == 0 ? nullptr : known(*before_id, "insert before");
      if (*before_id != 0 && before == nullptr) return;
      detach(n);
      if (parent->children.empty()) parent->children.reserve(4);
      auto at = before == nullptr ? parent->children.end()
                                  : std::find(parent->children.begin(), parent->children.end(), before);
      if (before != nullptr && at == parent->children.end()) {
        return errors_.push_back("insert: before is not a child of parent");
      }
      parent->children.insert(at, n);
      n->parent = parent;
      return;
    }
    case 7:
      if (Node* n = known(id, "remove")) {
        detach(n);
        forget(n);
      }
      return;
    case 8:
      if (Node* n = known(id, "listen"); n != nullptr && str(2)) {
        json::Value rules = op.size() > 3 ? value_of(op[3]) : json::Value(json::Object());
        const std::string_view type = *str(2);
        if (auto it = n->listeners.lower_bound(type); it != n->listeners.end() && it->first == type) {
          it->second = std::move(rules);
        } else {
          n->listeners.emplace_hint(it, std::string(type), std::move(rules));
        }
      }
      return;
    case 9:
      if (Node* n = known(id, "unlisten"); n != nullptr && str(2)) {
        if (auto it = n->listeners.find(*str(2)); it != n->listeners.end()) n->listeners.erase(it);
      }
      return;
    default:
      errors_.push_back("unknown op " + std::to_string(*code));
  }
}

void MirrorDom::run_eval(const json::Value& eval) {
  EvalCall call;
  if (const json::Value* e = eval.find("e")) call.e = u64(*e).value_or(0);
  if (const json::Value* l = eval.find("label"); l != nullptr && l->is_string()) call.label = l->string();
  if (const json::Value* s = eval.find("src"); s != nullptr && s->is_string()) call.src = s->string();
  if (const json::Value* d = eval.find("done")) call.wants_done = *d == json::Value(true);
  evals_.push_back(call);
  if (call.label == "vovi.read_file") return serve_read(call);
  if (call.label == "vovi.release_file") {
    auto args = read_file_args("__vovi.readFile(" + call.src.substr(call.src.find('(') + 1));
    if (!args.empty()) files_.erase(args[0]);
    return finish(call.e);
  }
  auto it = scripts_.find(call.label);
  if (it == scripts_.end()) return finish(call.e);
  const Script& script = it->second;
  switch (script.mode) {
    case Mode::kAnswer:
      for (const auto& v : script.replies) reply(call.e, v);
      return finish(call.e);
    case Mode::kFail:
      return fail_eval(call.e, script.message);
    case Mode::kNever:
    case Mode::kOnDemand:
      return;
  }
}

void MirrorDom::serve_read(const EvalCall& call) {
  auto args = read_file_args(call.src);
  auto it = args.size() == 3 ? files_.find(args[0]) : files_.end();
  if (it == files_.end()) return fail_eval(call.e, "No such file");
  if (it->second.failure) return fail_eval(call.e, *it->second.failure);
  const std::string& bytes = it->second.bytes;
  const std::uint64_t offset = std::min<std::uint64_t>(args[1], bytes.size());
  const std::uint64_t length = std::min<std::uint64_t>(args[2], bytes.size() - offset);
  json::Object chunk;
  chunk.insert_or_assign("b64", platform::crypto::base64_encode(std::string_view(bytes).substr(offset, length)));
  chunk.insert_or_assign("eof", offset + length >= bytes.size());
  reply(call.e, json::Value(std::move(chunk)));
  finish(call.e);
}

void MirrorDom::answer(std::string label, std::vector<json::Value> replies) {
  scripts_[std::move(label)] = Script{Mode::kAnswer, std::move(replies), {}};
}
void MirrorDom::fail(std::string label, std::string message) {
  scripts_[std::move(label)] = Script{Mode::kFail, {}, std::move(message)};
}
void MirrorDom::never(std::string label) { scripts_[std::move(label)] = Script{Mode::kNever, {}, {}}; }
void MirrorDom::on_demand(std::string label) { scripts_[std::move(label)] = Script{Mode::kOnDemand, {}, {}}; }

void MirrorDom::reply(std::uint64_t e, const json::Value& value) {
  json::Object m;
  m.insert_or_assign("t", "reply");
  m.insert_or_assign("e", e);
  m.insert_or_assign("v", value);
  post(json::Value(std::move(m)));
}

void MirrorDom::finish(std::uint64_t e) {
  for (auto& call : evals_) {
    if (call.e != e || call.ended) continue;
    call.ended = true;
    if (!call.wants_done) return;
    json::Object m;
    m.insert_or_assign("t", "eval_done");
    m.insert_or_assign("e", e);
    post(json::Value(std::move(m)));
    return;
  }
}

void MirrorDom::fail_eval(std::uint64_t e, std::string_view message) {
  for (auto& call : evals_) {
    if (call.e == e) call.ended = true;
  }
  json::Object m;
  m.insert_or_assign("t", "eval_error");
  m.insert_or_assign("e", e);
  m.insert_or_assign("message", message);
  post(json::Value(std::move(m)));
}

std::vector<std::string> MirrorDom::labels() const {
  std::vector<std::string> out;
  for (const auto& call : evals_) out.push_back(call.label);
  return out;
}

std::uint64_t MirrorDom::add_file(std::string name, std::string mime, std::string bytes) {
  const std::uint64_t fid = next_fid_++;
  files_[fid] = File{std::move(name), std::move(mime), std::move(bytes), std::nullopt};
  return fid;
}

json::Value MirrorDom::file_entry(std::uint64_t fid) const {
  json::Object o;
  o.insert_or_assign("fid", fid);
  auto it = files_.find(fid);
  if (it != files_.end()) {
    o.insert_or_assign("name", it->second.name);
    o.insert_or_assign("size", static_cast<std::uint64_t>(it->second.bytes.size()));
    o.insert_or_assign("mime", it->second.mime);
  }
  return json::Value(std::move(o));
}

void MirrorDom::fail_reads(std::uint64_t fid, std::string message) { files_[fid].failure = std::move(message); }

template <class Pred>
void MirrorDom::walk(const Node* node, Pred&& pred, std::vector<const Node*>& out) const {
  for (const Node* c : node->children) {
    if (c->kind != Node::Kind::kElement) continue;
    if (pred(*c)) out.push_back(c);
    walk(c, pred, out);
  }
}

const MirrorDom::Node* MirrorDom::by_id(std::string_view id) const {
  std::vector<const Node*> out;
  walk(main_node_, [&](const Node& n) { return n.attr("id") && *n.attr("id") == id; }, out);
  return out.empty() ? nullptr : out.front();
}

std::vector<const MirrorDom::Node*> MirrorDom::by_class(std::string_view cls) const {
  std::vector<const Node*> out;
  walk(main_node_, [&](const Node& n) { return n.has_class(cls); }, out);
  return out;
}

const MirrorDom::Node* MirrorDom::by_role(std::string_view role) const {
  std::vector<const Node*> out;
  walk(main_node_, [&](const Node& n) { return n.attr("role") && *n.attr("role") == role; }, out);
  return out.empty() ? nullptr : out.front();
}

const MirrorDom::Node* MirrorDom::by_label(std::string_view label) const {
  std::vector<const Node*> out;
  walk(main_node_, [&](const Node& n) { return n.attr("aria-label") && *n.attr("aria-label") == label; }, out);
  return out.empty() ? nullptr : out.front();
}

const MirrorDom::Node* MirrorDom::by_text(std::string_view text) const {
  std::vector<const Node*> out;
  walk(main_node_, [&](const Node& n) { return n.text_content() == text; }, out);
  return out.empty() ? nullptr : out.back();
}

const MirrorDom::Node* MirrorDom::by_vovi_id(std::uint64_t id) const { return node_of(id); }

std::string MirrorDom::serialize(const Node& node) {
  std::string out;
  if (node.kind == Node::Kind::kText) {
    escape(out, node.text, false);
    return out;
  }
  out += '<' + node.tag;
  for (const auto& [name, value] : node.attrs) {
    out += ' ' + name + "=\"";
    escape(out, value, true);
    out += '"';
  }
  if (node.tag == "input" || node.tag == "textarea" || node.tag == "select") {
    if (node.value && !node.value->empty()) {
      out += " .value=\"";
      escape(out, *node.value, true);
      out += '"';
    }
    if (node.checked) out += " .checked";
  }
  out += '>';
  for (const Node* c : node.children) out += serialize(*c);
  out += "</" + node.tag + '>';
  return out;
}

std::string MirrorDom::serialize() const {
  std::string out;
  for (const Node* c : main_node_->children) out += serialize(*c);
  return out;
}

MirrorDom::Dispatched MirrorDom::dispatch(const Node& target, std::string_view type, json::Value data) {
  if (!data.is_object()) data = json::Object();
  Dispatched result;
  for (const Node* node = &target; node != nullptr && node != main_node_; node = node->parent) {
    auto it = node->vovi_id != 0 ? node->listeners.find(type) : node->listeners.end();
    if (it != node->listeners.end()) {
      const json::Value& rules = it->second;
      const json::Value* only = rules.find("only");
      if (only == nullptr || rules_match(*only, data)) {
        json::Object m;
        m.insert_or_assign("t", "event");
        m.insert_or_assign("id", node->vovi_id);
        m.insert_or_assign("type", type);
        m.insert_or_assign("d", data);
        post(json::Value(std::move(m)));
        ++result.posted;
      }
      if (const json::Value* p = rules.find("prevent"); p != nullptr && rules_match(*p, data)) result.prevented = true;
      if (const json::Value* s = rules.find("stop"); s != nullptr && rules_match(*s, data)) {
        result.stopped = true;
        break;
      }
    }
    if (!bubbles(type)) break;
  }
  return result;
}

MirrorDom::Dispatched MirrorDom::click(const Node& target, int button) {
  json::Object d;
  d.insert_or_assign("button", button);
  d.insert_or_assign("x", 0);
  d.insert_or_assign("y", 0);
  d.insert_or_assign("shift", false);
  d.insert_or_assign("ctrl", false);
  d.insert_or_assign("alt", false);
  d.insert_or_assign("meta", false);
  return dispatch(target, "click", json::Value(std::move(d)));
}

MirrorDom::Dispatched MirrorDom::key(const Node& target, std::string_view type, std::string_view key, bool shift,
                                     bool ctrl, bool composing) {
  json::Object d;
  d.insert_or_assign("key", key);
  d.insert_or_assign("code", key.size() == 1 ? "Key" + std::string(1, static_cast<char>(std::toupper(key[0]))) : std::string(key));
  d.insert_or_assign("shift", shift);
  d.insert_or_assign("ctrl", ctrl);
  d.insert_or_assign("alt", false);
  d.insert_or_assign("meta", false);
  d.insert_or_assign("composing", composing);
  d.insert_or_assign("repeat", false);
  return dispatch(target, type, json::Value(std::move(d)));
}

MirrorDom::Dispatched MirrorDom::type_text(const Node& target, std::string_view value) {
  auto& node = const_cast<Node&>(target);
  node.value = std::string(value);
  json::Object d;
  d.insert_or_assign("value", value);
  d.insert_or_assign("checked", node.checked);
  return dispatch(target, "input", json::Value(std::move(d)));
}

MirrorDom::Dispatched MirrorDom::set_checked(const Node& target, bool checked) {
  auto& node = const_cast<Node&>(target);
  node.checked = checked;
  json::Object d;
  d.insert_or_assign("value", node.value.value_or("on"));
  d.insert_or_assign("checked", checked);
  return dispatch(target, "change", json::Value(std::move(d)));
}

}  // namespace testing_support
