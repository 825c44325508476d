#pragma once
// Virtual DOM nodes: elements (HTML and SVG), texts, components and fragments.
// Nodes are immutable once built and cheap to copy (they share their data).
//
//   VNode row = el("li").key(id).attr("class", "row")
//                   .on("click", on_pick, EventRules{.prevent = {Match::always()}})
//                   .child(text(title));
//
// - Attributes keep the order they were given in. A name starting with "on"
//   (any case), or one that is not a valid attribute name, is refused: it is
//   logged and never reaches the page.
// - Texts are shared immutable strings (text.hpp): a text that extends the one
//   on the page sends only its tail, found without comparing the two when the
//   new text was made by `extended` from the old one.
// - `inner_html(blocks)` gives an element raw HTML as blocks keyed by position;
//   a re-render sends only the blocks that changed. Such an element has no
//   other children.
// - `initial_value` is written once, when the element is created; `value`,
//   `checked` and `selected` are written when they differ from what the page
//   last reported.
// - A builder is consumed when it becomes a VNode.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <platform/json/value.hpp>

#include "platform/reactive/callback.hpp"
#include "platform/reactive/file.hpp"
#include "platform/reactive/text.hpp"

namespace platform::reactive {

class Scope;
class ComponentBase;

// One declarative condition on an event's data: every named field must equal
// the event's, or `always()`.
class Match {
 public:
  static Match always();
  Match& key(std::string_view v) { return field("key", v); }
  Match& code(std::string_view v) { return field("code", v); }
  Match& shift(bool v) { return field("shift", v); }
  Match& ctrl(bool v) { return field("ctrl", v); }
  Match& alt(bool v) { return field("alt", v); }
  Match& meta(bool v) { return field("meta", v); }
  Match& composing(bool v) { return field("composing", v); }
  Match& repeat(bool v) { return field("repeat", v); }
  Match& button(int v) { return field("button", v); }

  // The wire form: {"key":"Enter","shift":false} or {"always":true}.
  const json::Value& to_json() const { return fields_; }
  // Whether event data `d` satisfies this condition.
  bool matches(const json::Value& d) const;
  bool operator==(const Match& other) const { return fields_ == other.fields_; }

 private:
  Match& field(std::string_view name, json::Value v);
  json::Value fields_ = json::Object();
};

// `prevent`: preventDefault when any matches. `stop`: end the delegated walk
// and stopPropagation when any matches. `only`: post the event to native only
// when one matches (empty: always post).
struct EventRules {
  std::vector<Match> prevent;
  std::vector<Match> stop;
  std::vector<Match> only;
  bool operator==(const EventRules&) const = default;
  bool empty() const { return prevent.empty() && stop.empty() && only.empty(); }
};

// An event from the page, as native handlers see it.
struct Event {
  std::string type;
  std::uint64_t node = 0;
  json::Value data;            // the page's "d" object
  std::vector<FileRef> files;  // for drop and file-input change

  std::string_view string(std::string_view field) const;
  bool flag(std::string_view field) const;
  std::string_view key() const { return string("key"); }
  std::string_view value() const { return string("value"); }
  bool checked() const { return flag("checked"); }
};

using Handler = Callback<void(const Event&)>;
// Runs natively after the batch that inserted the element; gets its node id
// (the page finds it with __vovi.node(id)).
using MountedHandler = Callback<void(std::uint64_t node)>;

enum class Namespace : std::uint8_t { kHtml, kSvg };

struct Listener {
  std::string type;
  Handler handler;
  EventRules rules;
};

class VNode;

namespace detail {
struct OpsTemplate;

// Where the reactor keeps an element's own ops as patch text once it has
// mounted the element twice (a row a search hides and shows again, a shared
// icon tree), so that later mounts copy them. A copy of the slot starts
// empty. Set at most once, by whichever thread mounts first, and published
// atomically, since shared trees may be mounted by reactors on several
// threads.
class TemplateSlot {
 public:
  TemplateSlot() = default;
  TemplateSlot(const TemplateSlot&) noexcept {}
  TemplateSlot& operator=(const TemplateSlot&) noexcept { return *this; }
  ~TemplateSlot();

  const OpsTemplate* get() const { return made_.load(std::memory_order_acquire); }
  // Counts a mount: whether the element was mounted before.
  bool mounted_before() const {
    if (mounted_.load(std::memory_order_relaxed)) return true;
    mounted_.store(true, std::memory_order_relaxed);
    return false;
  }
  // Keeps `made` unless a template is already there.
  void set(std::unique_ptr<const OpsTemplate> made) const;

 private:
  mutable std::atomic<const OpsTemplate*> made_{nullptr};
  mutable std::atomic<bool> mounted_{false};
};
}  // namespace detail

struct ElementData {
  std::string tag;
  std::optional<Namespace> ns;  // unset: SVG inside <svg>, HTML elsewhere
  std::optional<std::string> key;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::optional<std::string> value;
  std::optional<std::string> initial_value;
  std::optional<bool> checked;
  std::optional<bool> selected;
  std::vector<Listener> listeners;
  MountedHandler mounted;
  std::optional<std::vector<SharedText>> html;
  std::vector<VNode> children;
  detail::TemplateSlot ops;  // the reactor's
};

struct TextData {
  SharedText text;
};

struct FragmentData {
  std::optional<std::string> key;
  std::vector<VNode> children;
};

// What all nodes of one component class share (one constant per class).
struct ComponentType {
  const std::type_info* info;
  bool (*props_equal)(const void*, const void*);
  std::unique_ptr<ComponentBase> (*make)(Scope&);
};

struct ComponentData {
  const ComponentType* type = nullptr;
  std::optional<std::string> key;
  // Points into the same allocation as the node that holds this data.
  const void* props = nullptr;
};

class Element;

class VNode {
 public:
  enum class Kind : std::uint8_t { kFragment, kElement, kText, kComponent };

  // An empty fragment: renders nothing (shared, allocates nothing).
  VNode();
  VNode(Element& element);   // NOLINT(google-explicit-constructor): consumes the builder
  VNode(Element&& element);  // NOLINT(google-explicit-constructor)
  // Each kind is allocated at its own size: a list of component rows holds
  // only their props and what the diff needs.
  explicit VNode(std::shared_ptr<const FragmentData> data) : data_(std::move(data)), kind_(Kind::kFragment) {}
  explicit VNode(std::shared_ptr<const ElementData> data) : data_(std::move(data)), kind_(Kind::kElement) {}
  explicit VNode(std::shared_ptr<const TextData> data) : data_(std::move(data)), kind_(Kind::kText) {}
  explicit VNode(std::shared_ptr<const ComponentData> data) : data_(std::move(data)), kind_(Kind::kComponent) {}

  Kind kind() const { return kind_; }
  const ElementData* element() const { return as<ElementData>(Kind::kElement); }
  const TextData* text() const { return as<TextData>(Kind::kText); }
  const FragmentData* fragment() const { return as<FragmentData>(Kind::kFragment); }
  const ComponentData* component() const { return as<ComponentData>(Kind::kComponent); }
  const std::optional<std::string>* key() const {
    switch (kind_) {
      case Kind::kFragment: return &fragment()->key;
      case Kind::kElement: return &element()->key;
      case Kind::kComponent: return &component()->key;
      case Kind::kText: break;
    }
    return nullptr;
  }

  // Whether two nodes share their data (a cheap "unchanged" test).
  bool same(const VNode& other) const { return data_ == other.data_; }

 private:
  template <class T>
  const T* as(Kind k) const {
    return kind_ == k ? static_cast<const T*>(data_.get()) : nullptr;
  }
  std::shared_ptr<const void> data_;
  Kind kind_;
};

class Element {
 public:
  explicit Element(std::string tag);

  Element& key(std::string k);
  Element& ns(Namespace n);
  Element& attr(std::string name, std::string value);
  // Adds the attribute only when `on` holds (for boolean attributes).
  Element& attr_if(bool on, std::string name, std::string value = "");
  Element& value(std::string v);
  Element& initial_value(std::string v);
  Element& checked(bool v);
  Element& selected(bool v);
  Element& on(std::string type, Handler handler, EventRules rules = {});
  Element& on_mounted(MountedHandler handler);
  Element& inner_html(std::string_view html);
  Element& inner_html(std::vector<SharedText> blocks);
  Element& child(VNode node);
  Element& children(std::vector<VNode> nodes);
  Element& text(std::string_view t);

 private:
  friend class VNode;
  ElementData data_;
};

inline Element el(std::string tag) { return Element(std::move(tag)); }
VNode text(std::string_view t);
VNode text(SharedText t);
VNode fragment(std::vector<VNode> children, std::optional<std::string> key = {});

// Whether `name` may be sent as an attribute: a valid name not starting with "on".
bool attribute_allowed(std::string_view name);

}  // namespace platform::reactive
