#pragma once
// Internals of the reactor: the mounted tree, the dirty queues and the page
// protocol state. Interface thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <platform/log/log.hpp>

#include "platform/reactive/component.hpp"
#include "platform/reactive/detail/pool.hpp"
#include "platform/reactive/reactor.hpp"
#include "platform/reactive/vdom.hpp"

namespace platform::reactive {

struct Mounted;

// A mounted node's view of its virtual node, without a reference count: the
// data is owned by the parent's node data (or a component's last output, or
// the reactor's root node). A parent re-points or drops its children before
// its own old data goes, so the view never outlives what it reads.
class NodeView {
 public:
  NodeView() : NodeView(empty()) {}
  NodeView(const VNode& node) : data_(address(node)), kind_(node.kind()) {}  // NOLINT(google-explicit-constructor)

  VNode::Kind kind() const { return kind_; }
  const ElementData* element() const { return as<ElementData>(VNode::Kind::kElement); }
  const TextData* text() const { return as<TextData>(VNode::Kind::kText); }
  const FragmentData* fragment() const { return as<FragmentData>(VNode::Kind::kFragment); }
  const ComponentData* component() const { return as<ComponentData>(VNode::Kind::kComponent); }
  const std::optional<std::string>* key() const {
    switch (kind_) {
      case VNode::Kind::kFragment: return &fragment()->key;
      case VNode::Kind::kElement: return &element()->key;
      case VNode::Kind::kComponent: return &component()->key;
      case VNode::Kind::kText: break;
    }
    return nullptr;
  }
  // Whether `other` has this node's data (a cheap "unchanged" test).
  bool same(const VNode& other) const { return data_ == address(other); }

 private:
  static const VNode& empty() {
    static const VNode node;
    return node;
  }
  static const void* address(const VNode& node) {
    switch (node.kind()) {
      case VNode::Kind::kFragment: return node.fragment();
      case VNode::Kind::kElement: return node.element();
      case VNode::Kind::kText: return node.text();
      case VNode::Kind::kComponent: return node.component();
    }
    return nullptr;
  }
  template <class T>
  const T* as(VNode::Kind k) const {
    return kind_ == k ? static_cast<const T*>(data_) : nullptr;
  }
  const void* data_;
  VNode::Kind kind_;
};
// A mounted node's children. Most lists are short and made and dropped with
// their node: their storage comes from the node lists too.
using Children = std::vector<std::unique_ptr<Mounted>, detail::NodeAllocator<std::unique_ptr<Mounted>>>;

struct ComponentInstance final : detail::Observer {
  ComponentInstance(Reactor::Impl& impl, Mounted& self, int depth);
  ~ComponentInstance() override;
  void mark_dirty() override;

  Reactor::Impl* impl;
  Mounted* self;
  int depth;
  std::uint64_t order;
  std::unique_ptr<Scope> scope;
  std::unique_ptr<ComponentBase> object;
  VNode rendered;  // the last render's output: owns what the child's views read
};

struct Mounted {
  static void* operator new(std::size_t bytes) { return detail::node_allocate(bytes); }
  static void operator delete(void* p, std::size_t bytes) { detail::node_deallocate(p, bytes); }

  enum class Kind : std::uint8_t { kFragment, kElement, kText, kComponent };
  // What the diff reads for every child comes first.
  Kind kind = Kind::kFragment;
  Namespace ns = Namespace::kHtml;
  bool queued = false;  // components: waiting in the dirty queue
  bool indexed = false;  // elements: listed in the reactor's id index
  NodeView node;
  Children children;
  // Components (destroyed before the children, as unmounting does).
  std::unique_ptr<ComponentInstance> component;
  Mounted* parent = nullptr;
  Scope* owner = nullptr;  // the scope of the component that rendered it
  // Elements and texts.
  std::uint64_t id = 0;
  // Elements: what the page holds or last reported.
  std::optional<std::string> known_value;
  std::optional<bool> known_checked;
  std::optional<bool> known_selected;
  std::vector<SharedText> html;
};

}  // namespace platform::reactive

struct platform::reactive::FileRef::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Releases the fid in the page (on the interface thread).
  ~State();
  Reactor* reactor = nullptr;
  async::MainThread* main = nullptr;
  std::weak_ptr<bool> alive;  // read on the interface thread only
  std::uint64_t fid = 0;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
};

namespace platform::reactive {

struct EvalRecord {
  std::string label;
  std::string script;
  EvalCallbacks callbacks;
  bool sent = false;
  bool detached = false;  // its handle went before it was sent: send it, expect nothing
};

// An element's own ops (create, attributes, properties, listeners) as patch
// text without its id: every op starts with its comma, and the id goes at
// each of `cuts`. Made for one namespace (the create op names it).
struct detail::OpsTemplate {
  Namespace ns = Namespace::kHtml;
  std::string text;
  std::vector<std::uint32_t> cuts;
};

// Writes the current flush's patch script: its opening (naming the patch
// `sent + 1`, the one this flush sends), then the ops as JSON array text.
// `finish` hands out the script so far, ready for the evals that follow.
class OpWriter {
 public:
  explicit OpWriter(const std::uint64_t& sent) : sent_(sent) {}
  enum Code : int { kCreate = 0, kText, kAppend, kAttr, kProp, kHtml, kInsert, kRemove, kListen, kUnlisten, kReset };
  void create(std::uint64_t id, const std::string& tag, Namespace ns);
  void text(std::uint64_t id, std::string_view text);
  void append(std::uint64_t id, std::string_view tail);
  void attr(std::uint64_t id, std::string_view name, const std::string* value);
  void prop(std::uint64_t id, std::string_view name, const std::string& value);
  void prop(std::uint64_t id, std::string_view name, bool value);
  void html(std::uint64_t id, std::size_t index, std::optional<std::string_view> html, std::size_t count);
  void insert(std::uint64_t id, std::uint64_t parent, std::uint64_t before);
  void remove(std::uint64_t id);
  void listen(std::uint64_t id, std::string_view type, const EventRules& rules);
  void unlisten(std::uint64_t id, std::string_view type);
  void reset();

  // Ops written between `record()` and `recorded()` (all for one node) are
  // also kept as a template, which `replay` writes again for another node.
  void record();
  std::unique_ptr<const detail::OpsTemplate> recorded(Namespace ns);
  void replay(const detail::OpsTemplate& made, std::uint64_t id);

  bool empty() const { return !any_; }
  // The script up to the evals: `__vovi.apply({"seq":n,"ops":[…],"evals":[`.
  std::string finish();
  void clear();

 private:
  char* room(std::size_t n);
  // Starts an op whose strings take `strings` bytes (unescaped); returns where
  // the rest of it goes.
  char* open(Code code, std::uint64_t id, std::size_t strings);
  // Writes a JSON string at `p`; `after`: bytes of strings the op still writes.
  char* string(char* p, std::string_view text, std::size_t after);
  void close(char* end);
  void begin();
  // A number's digits, kept for the ops that follow: an element's create,
  // attributes and listeners name the same node, its children's inserts the
  // same parent.
  struct Digits {
    std::uint64_t number = 0;
    char text[20] = {};
    std::uint8_t size = 0;
    // Writes `n`; copies all of `text`, so there must be room for 20 bytes.
    char* put(char* p, std::uint64_t n);
  };
  const std::uint64_t& sent_;
  Digits id_;
  Digits parent_;
  // While recording: where it began, whether an op came before, and where
  // each op's id was written.
  bool recording_ = false;
  std::size_t record_from_ = 0;
  bool record_after_op_ = false;
  std::vector<std::size_t> record_ids_;
  std::string out_;       // written up to `used_`; the rest is room
  std::string scratch_;   // what the JSON writer writes, before it is copied in
  std::string rules_;     // a listen op's rules, likewise
  std::size_t used_ = 0;  // 0: nothing written in this flush
  bool any_ = false;      // an op was written
  std::size_t last_size_ = 0;  // about the size of the last scripts: room for the next
};

class SiblingScan;

// The DOM node that a child's nodes go before, found only when asked (most
// children of a re-rendered list keep their place and never ask): a fixed id,
// the first DOM node among later siblings, or the one after a mounted node.
class After {
 public:
  After() = default;
  static After fixed(std::uint64_t id) {
    After a;
    a.id_ = id;
    return a;
  }
  static After siblings(SiblingScan& scan, std::size_t from) {
    After a;
    a.scan_ = &scan;
    a.from_ = from;
    return a;
  }
  static After following(const Mounted& m) {
    After a;
    a.node_ = &m;
    return a;
  }
  std::uint64_t get() const;

 private:
  std::uint64_t id_ = 0;
  SiblingScan* scan_ = nullptr;
  std::size_t from_ = 0;
  const Mounted* node_ = nullptr;
};

// First DOM nodes over a list of children that are placed right to left:
// asking from index i looks at children i, i+1, ... (all in their final place
// by then), else the list's tail. What was found is kept, so the scans of one
// pass cost O(children) in all.
class SiblingScan {
 public:
  SiblingScan(const Children& children, After tail)
      : children_(children), tail_(tail), known_at_(children.size() + 1) {}
  std::uint64_t from(std::size_t index);

 private:
  const Children& children_;
  After tail_;
  std::size_t known_at_;  // children from here on were scanned; `known_` is their first DOM node
  std::uint64_t known_ = 0;
};

struct Reactor::Impl {
  Impl(Reactor& self, async::MainThread& main, async::RuntimeHandle runtime, PageChannel& page);

  Reactor& self;
  async::MainThread& main;
  async::RuntimeHandle runtime;
  PageChannel& page;
  log::Logger log{"platform_reactive"};
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // The graph.
  detail::Observer* current = nullptr;
  std::uint64_t order_counter = 0;
  int batch_depth = 0;
  bool flushing = false;
  std::vector<detail::MemoBase*> stale_memos;
  std::map<std::pair<int, std::uint64_t>, ComponentInstance*> dirty_components;
  std::map<std::uint64_t, detail::EffectState*> dirty_effects;

  // The tree.
  std::unique_ptr<Scope> root_scope;
  std::unique_ptr<Mounted> root;
  VNode root_node;  // owns what the root's views read
  std::optional<VNode> pending_root;
  std::uint64_t next_id = 1;
  // Elements that handle events or have a mounted handler, by id: the only
  // ones a page message or a mounted handler looks up.
  std::unordered_map<std::uint64_t, Mounted*> nodes;
  void index(Mounted& m);
  std::vector<std::pair<std::uint64_t, MountedHandler>> mounted_queue;

  // The page.
  bool ready = false;
  std::uint64_t seq = 0;
  OpWriter ops{seq};
  std::uint64_t applied = 0;
  std::uint64_t next_eval = 1;
  std::map<std::uint64_t, EvalRecord> evals;
  std::vector<std::uint64_t> queued_evals;

  // Flushing.
  void flush();
  void request_flush();
  bool has_dirty() const;
  void send_patch();

  // Rendering (render.cpp).
  void mount_root(const VNode& node);
  void rerender(ComponentInstance& instance);
  void rerender_at(ComponentInstance& instance, std::uint64_t dom_parent, After before);
  std::unique_ptr<Mounted> mount(const VNode& node, Mounted* parent, Scope* owner, Namespace ns, int depth);
  // An element's own ops: create, attributes, properties, listeners.
  void write_element(std::uint64_t id, const ElementData& e, Namespace ns);
  void patch(Mounted& m, const VNode& next, std::uint64_t dom_parent, After before, Scope* owner, int depth);
  // `drawn`: the list the children were last reconciled with, when known
  // (child j was made or patched from drawn[j]).
  void reconcile(Mounted& m, std::uint64_t dom_parent, const std::vector<VNode>& next, After before, Scope* owner,
                 Namespace ns, int depth, const std::vector<VNode>* drawn = nullptr);
  bool reuse_drawn(Mounted& m, std::uint64_t dom_parent, const std::vector<VNode>& next,
                   const std::vector<VNode>& drawn, After before, Scope* owner, int depth);
  void unmount(Mounted& m);
  void remove_dom(Mounted& m);
  void insert_dom(Mounted& m, std::uint64_t dom_parent, std::uint64_t before);
  void replay(Mounted& m, std::uint64_t dom_parent);
  VNode render_component(ComponentInstance& instance, const ComponentData& data);

  // Page messages (reactor.cpp).
  void on_ready();
  void on_event(const json::Value& message);
  void on_reply(const json::Value& message);
  void on_eval_end(const json::Value& message, bool failed);
  void forget_eval(std::uint64_t id);
};

// Helpers over the tree shape.
std::uint64_t first_dom(const Mounted& m);
std::uint64_t dom_parent_of(const Mounted& m);
std::uint64_t next_dom_after(const Mounted& m);
// Indices j (into `source`) that form a longest increasing run of source values;
// entries below zero take no part.
std::vector<bool> longest_increasing(const std::vector<int>& source);

}  // namespace platform::reactive
