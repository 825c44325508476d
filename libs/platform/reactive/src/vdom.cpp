/*
 * Builds the node descriptions that the renderer compares and mounts, and reads the JSON data of
 * events. An Element gathers tag, attributes, listeners and content through chained calls, then
 * turning it into a VNode moves that data into a shared node. Attribute names are checked as they
 * are added, and a refused one is logged and left out while the chain goes on. Text and fragments
 * become nodes directly, and a default VNode shares a single empty fragment.
 */
#include "platform/reactive/vdom.hpp"

#include <platform/log/log.hpp>

#include "platform/reactive/detail/pool.hpp"

namespace platform::reactive {

namespace {
const log::Logger kLog{"platform_reactive"};

// Digits, '-' and '.' may not come first: "aria-label" passes, "1a" does not. Spaces, quotes, '='
// and bytes outside ASCII are refused anywhere.
bool name_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':') return true;
  return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}
}  // namespace

bool attribute_allowed(std::string_view name) {
  // The loop below would let an empty name through.
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!name_char(name[i], i == 0)) return false;
  }
  // Event handler attributes would run their value as script.
  return !(name.size() >= 2 && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N'));
}

Match Match::always() {
  Match m;
  m.fields_.object().insert_or_assign("always", true);
  return m;
}

Match& Match::field(std::string_view name, json::Value v) {
  fields_.object().insert_or_assign(std::string(name), std::move(v));
  return *this;
}

// Each field must be present in the data and equal, and extra data is ignored. A match without
// fields therefore accepts any event.
bool Match::matches(const json::Value& d) const {
  for (const auto& member : fields_.object()) {
    // Not looked up in the data. With true it adds no condition, so other fields still count; any
    // other value makes the match fail.
    if (member.key() == "always") {
      if (member.value() == json::Value(true)) continue;
      return false;
    }
    const json::Value* got = d.find(member.key());
    if (got == nullptr || !(*got == member.value())) return false;
  }
  return true;
}

// The view points into this event's data and must not outlive it. A missing field and one of
// another type both give an empty view.
std::string_view Event::string(std::string_view field) const {
  const json::Value* v = data.find(field);
  return v != nullptr && v->is_string() ? std::string_view(v->string()) : std::string_view();
}

bool Event::flag(std::string_view field) const {
  const json::Value* v = data.find(field);
  return v != nullptr && v->is_bool() && v->boolean();
}

namespace {
const std::shared_ptr<const FragmentData>& empty_fragment() {
  static const std::shared_ptr<const FragmentData> empty = detail::make_node<FragmentData>();
  return empty;
}
}  // namespace

VNode::VNode() : VNode(empty_fragment()) {}
// Takes the data out of a named element as well, so an element is good for one node only.
VNode::VNode(Element& element) : VNode(detail::make_node<ElementData>(std::move(element.data_))) {}
VNode::VNode(Element&& element) : VNode(detail::make_node<ElementData>(std::move(element.data_))) {}

Element::Element(std::string tag) { data_.tag = std::move(tag); }

Element& Element::key(std::string k) {
  data_.key = std::move(k);
  return *this;
}

Element& Element::ns(Namespace n) {
  data_.ns = n;
  return *this;
}

// Setting a name again replaces its value and keeps its first position. Names are compared
// exactly, so another casing counts as another attribute.
Element& Element::attr(std::string name, std::string value) {
  if (!attribute_allowed(name)) {
    kLog.error("Attribute refused", {{"tag", data_.tag}, {"name", name}});
    return *this;
  }
  for (auto& [n, v] : data_.attrs) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  // Most elements have a few attributes: one allocation, not a doubling per attribute.
  if (data_.attrs.empty()) data_.attrs.reserve(4);
  data_.attrs.emplace_back(std::move(name), std::move(value));
  return *this;
}

Element& Element::attr_if(bool on, std::string name, std::string value) {
  return on ? attr(std::move(name), std::move(value)) : *this;
}

Element& Element::value(std::string v) {
  data_.value = std::move(v);
  return *this;
}

Element& Element::initial_value(std::string v) {
  data_.initial_value = std::move(v);
  return *this;
}

Element& Element::checked(bool v) {
  data_.checked = v;
  return *this;
}

Element& Element::selected(bool v) {
  data_.selected = v;
  return *this;
}

// Appends, so a second listener for the same type joins the first.
Element& Element::on(std::string type, Handler handler, EventRules rules) {
  data_.listeners.push_back(Listener{std::move(type), std::move(handler), std::move(rules)});
  return *this;
}

Element& Element::on_mounted(MountedHandler handler) {
  data_.mounted = std::move(handler);
  return *this;
}

Element& Element::inner_html(std::string_view html) { return inner_html(std::vector<SharedText>{share(html)}); }

// Raw HTML takes the place of the children added so far. Keeping it in blocks lets a change in one
// be told from the rest.
Element& Element::inner_html(std::vector<SharedText> blocks) {
  data_.children.clear();
  data_.html = std::move(blocks);
  return *this;
}

Element& Element::child(VNode node) {
  if (data_.children.empty()) data_.children.reserve(4);
  data_.children.push_back(std::move(node));
  return *this;
}

// An element without children takes the vector whole; otherwise the nodes go after those already
// there.
Element& Element::children(std::vector<VNode> nodes) {
  if (data_.children.empty()) {
    data_.children = std::move(nodes);
    return *this;
  }
  for (auto& n : nodes) data_.children.push_back(std::move(n));
  return *this;
}

// Qualified, because inside the class the plain name finds this member and not the free function.
Element& Element::text(std::string_view t) { return child(reactive::text(t)); }

VNode text(std::string_view t) { return VNode(detail::make_node<TextData>(TextData{SharedText(t)})); }
// Keeps the buffer of the given text, so a text grown from an earlier one can still be recognised
// as its extension. The overload above copies the bytes and starts afresh.
VNode text(SharedText t) { return VNode(detail::make_node<TextData>(TextData{std::move(t)})); }
VNode fragment(std::vector<VNode> children, std::optional<std::string> key) {
  return VNode(detail::make_node<FragmentData>(FragmentData{std::move(key), std::move(children)}));
}

}  // namespace platform::reactive
