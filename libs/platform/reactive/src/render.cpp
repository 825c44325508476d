// Mounting and diffing the tree. Ops go to the flush's OpWriter; nothing here
// talks to the page directly.

#include <algorithm>
#include <cassert>
#include <exception>
#include <unordered_map>

#include "impl.hpp"

namespace platform::reactive {

detail::TemplateSlot::~TemplateSlot() { delete made_.load(std::memory_order_acquire); }

void detail::TemplateSlot::set(std::unique_ptr<const OpsTemplate> made) const {
  const OpsTemplate* expected = nullptr;
  if (made_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) (void)made.release();
}

ComponentInstance::ComponentInstance(Reactor::Impl& impl_, Mounted& self_, int depth_)
    : impl(&impl_), self(&self_), depth(depth_), order(++impl_.order_counter) {}

ComponentInstance::~ComponentInstance() {
  if (self->queued) impl->dirty_components.erase({depth, order});
}

void ComponentInstance::mark_dirty() {
  if (self->queued) return;
  self->queued = true;
  impl->dirty_components.emplace(std::make_pair(depth, order), this);
}

std::uint64_t first_dom(const Mounted& m) {
  if (m.kind == Mounted::Kind::kElement || m.kind == Mounted::Kind::kText) return m.id;
  for (const auto& c : m.children) {
    if (auto id = first_dom(*c)) return id;
  }
  return 0;
}

std::uint64_t dom_parent_of(const Mounted& m) {
  for (const Mounted* p = m.parent; p != nullptr; p = p->parent) {
    if (p->kind == Mounted::Kind::kElement) return p->id;
  }
  return 0;
}

std::uint64_t next_dom_after(const Mounted& m) {
  const Mounted* node = &m;
  while (const Mounted* p = node->parent) {
    auto it = std::find_if(p->children.begin(), p->children.end(), [&](const auto& c) { return c.get() == node; });
    if (it == p->children.end()) return 0;
    for (++it; it != p->children.end(); ++it) {
      if (auto id = first_dom(**it)) return id;
    }
    if (p->kind == Mounted::Kind::kElement) return 0;
    node = p;
  }
  return 0;
}

std::vector<bool> longest_increasing(const std::vector<int>& source) {
  std::vector<bool> keep(source.size(), false);
  std::vector<int> tails;     // indices into source: the smallest tail of each run length
  std::vector<int> previous(source.size(), -1);
  for (int j = 0; j < static_cast<int>(source.size()); ++j) {
    if (source[j] < 0) continue;
    auto it = std::lower_bound(tails.begin(), tails.end(), source[j],
                               [&](int index, int value) { return source[index] < value; });
    if (it != tails.begin()) previous[j] = *(it - 1);
    if (it == tails.end()) tails.push_back(j);
    else *it = j;
  }
  for (int j = tails.empty() ? -1 : tails.back(); j >= 0; j = previous[j]) keep[j] = true;
  return keep;
}

namespace {

// A raw HTML block as the html op sends it: a missing one goes as null.
std::optional<std::string_view> block(const SharedText& html) {
  if (!html) return std::nullopt;
  return html.view();
}

Namespace child_namespace(const ElementData& e, Namespace inherited) {
  if (e.ns) return *e.ns;
  if (e.tag == "svg") return Namespace::kSvg;
  return inherited;
}

Namespace namespace_inside(const ElementData& e, Namespace own) {
  return e.tag == "foreignObject" ? Namespace::kHtml : own;
}

// Whether a mounted node can take `next` in place (same kind, tag, component type).
bool compatible(const Mounted& m, const VNode& next) {
  switch (m.kind) {
    case Mounted::Kind::kText:
      return next.text() != nullptr;
    case Mounted::Kind::kFragment:
      return next.fragment() != nullptr;
    case Mounted::Kind::kElement: {
      const ElementData* a = m.node.element();
      const ElementData* b = next.element();
      return b != nullptr && a->tag == b->tag && a->ns == b->ns;
    }
    case Mounted::Kind::kComponent: {
      const ComponentData* b = next.component();
      if (b == nullptr) return false;
      const ComponentType* a = m.node.component()->type;
      return a == b->type || *a->info == *b->type->info;
    }
  }
  return false;
}

const Listener* find_listener(const ElementData& e, std::string_view type) {
  const Listener* found = nullptr;
  for (const auto& l : e.listeners) {
    if (l.type == type) found = &l;
  }
  return found;
}

}  // namespace

std::uint64_t After::get() const {
  if (scan_ != nullptr) return scan_->from(from_);
  if (node_ != nullptr) return next_dom_after(*node_);
  return id_;
}

std::uint64_t SiblingScan::from(std::size_t index) {
  const std::size_t n = children_.size();
  std::size_t k = index;
  const std::size_t stop = std::min(known_at_, n);
  for (; k < stop; ++k) {
    const Mounted* child = children_[k].get();
    if (child == nullptr) continue;
    if (auto id = first_dom(*child)) {
      known_at_ = index;
      known_ = id;
      return id;
    }
  }
  if (k == n && known_at_ > n) known_ = tail_.get();
  known_at_ = std::min(known_at_, index);
  return known_;
}

void Reactor::Impl::mount_root(const VNode& node) {
  // The old root's data stays until its views were re-pointed.
  const VNode previous = std::exchange(root_node, node);
  reconcile(*root, 0, {root_node}, After::fixed(0), root_scope.get(), Namespace::kHtml, 0);
}

VNode Reactor::Impl::render_component(ComponentInstance& instance, const ComponentData& data) {
  if (!instance.object) return VNode();
  detail::TrackingScope tracking(self, &instance);
  try {
    return instance.object->render_any(data.props);
  } catch (const std::exception& e) {
    instance.scope->report_error(e.what());
  } catch (...) {
    instance.scope->report_error("unknown exception");
  }
  return VNode();
}

void Reactor::Impl::rerender(ComponentInstance& instance) {
  Mounted& m = *instance.self;
  rerender_at(instance, dom_parent_of(m), After::following(m));
}

void Reactor::Impl::rerender_at(ComponentInstance& instance, std::uint64_t dom_parent, After before) {
  Mounted& m = *instance.self;
  if (m.queued) {
    dirty_components.erase({instance.depth, instance.order});
    m.queued = false;
  }
  VNode out = render_component(instance, *m.node.component());
  reconcile(m, dom_parent, {out}, before, instance.scope.get(), m.ns, instance.depth);
  // The old output's data goes only now that the child's views read the new one.
  instance.rendered = std::move(out);
}

std::unique_ptr<Mounted> Reactor::Impl::mount(const VNode& node, Mounted* parent, Scope* owner, Namespace ns,
                                              int depth) {
  auto m = std::make_unique<Mounted>();
  m->node = node;
  m->parent = parent;
  m->owner = owner;
  m->ns = ns;
  if (const TextData* t = node.text()) {
    m->kind = Mounted::Kind::kText;
    m->id = next_id++;
    ops.text(m->id, t->text.view());
    return m;
  }
  if (const FragmentData* f = node.fragment()) {
    m->kind = Mounted::Kind::kFragment;
    m->children.reserve(f->children.size());
    for (const VNode& c : f->children) m->children.push_back(mount(c, m.get(), owner, ns, depth));
    return m;
  }
  if (const ComponentData* c = node.component()) {
    m->kind = Mounted::Kind::kComponent;
    m->component = std::make_unique<ComponentInstance>(*this, *m, depth + 1);
    ComponentInstance& instance = *m->component;
    instance.scope = std::make_unique<Scope>(self, owner);
    try {
      instance.object = c->type->make(*instance.scope);
    } catch (const std::exception& e) {
      owner->report_error(e.what());
    }
    instance.rendered = render_component(instance, *c);
    m->children.push_back(mount(instance.rendered, m.get(), instance.scope.get(), ns, depth + 1));
    return m;
  }
  const ElementData& e = *node.element();
  m->kind = Mounted::Kind::kElement;
  m->ns = child_namespace(e, ns);
  m->id = next_id++;
  if (!e.listeners.empty() || e.mounted) index(*m);
  // An element mounted again (the same node) copies the ops it wrote before.
  const detail::OpsTemplate* made = e.ops.get();
  if (made != nullptr && made->ns == m->ns) {
    ops.replay(*made, m->id);
  } else {
    const bool keep = made == nullptr && e.ops.mounted_before();
    if (keep) ops.record();
    write_element(m->id, e, m->ns);
    if (keep) e.ops.set(ops.recorded(m->ns));
  }
  if (e.initial_value) m->known_value = e.initial_value;
  if (e.value) m->known_value = e.value;
  if (e.checked) m->known_checked = e.checked;
  if (e.selected) m->known_selected = e.selected;
  if (e.html) {
    m->html = *e.html;
    for (std::size_t i = 0; i < m->html.size(); ++i) ops.html(m->id, i, block(m->html[i]), m->html.size());
  } else {
    const Namespace inner = namespace_inside(e, m->ns);
    m->children.reserve(e.children.size());
    for (const VNode& c : e.children) {
      auto child = mount(c, m.get(), owner, inner, depth);
      insert_dom(*child, m->id, 0);
      m->children.push_back(std::move(child));
    }
  }
  if (e.mounted) mounted_queue.emplace_back(m->id, e.mounted);
  return m;
}

void Reactor::Impl::write_element(std::uint64_t id, const ElementData& e, Namespace ns) {
  ops.create(id, e.tag, ns);
  for (const auto& [name, value] : e.attrs) ops.attr(id, name, &value);
  if (e.initial_value) ops.prop(id, "value", *e.initial_value);
  if (e.value) ops.prop(id, "value", *e.value);
  if (e.checked) ops.prop(id, "checked", *e.checked);
  if (e.selected) ops.prop(id, "selected", *e.selected);
  for (const auto& l : e.listeners) {
    if (find_listener(e, l.type) == &l) ops.listen(id, l.type, l.rules);
  }
}

void Reactor::Impl::patch(Mounted& m, const VNode& next, std::uint64_t dom_parent, After before, Scope* owner,
                          int depth) {
  if (m.kind == Mounted::Kind::kComponent) {
    if (m.node.same(next)) {
      if (!m.queued) return;
    } else {
      const ComponentData& old_data = *m.node.component();
      const ComponentData& new_data = *next.component();
      const bool same_props = old_data.type->props_equal(old_data.props, new_data.props);
      m.node = next;
      if (same_props && !m.queued) return;
    }
    ComponentInstance& instance = *m.component;
    // The parent's children are being rebuilt: place by what the caller knows.
    rerender_at(instance, dom_parent, before);
    return;
  }
  if (m.node.same(next)) return;  // a memoised subtree: nothing below changed
  const NodeView old = std::exchange(m.node, next);
  if (m.kind == Mounted::Kind::kText) {
    const SharedText& a = old.text()->text;
    const SharedText& b = next.text()->text;
    // A streamed text is extended from the last one: its handles show that
    // the page holds a prefix, and only the tail is read.
    if (b.extends(a)) {
      if (b.size() > a.size()) ops.append(m.id, b.view().substr(a.size()));
      return;
    }
    if (a == b) return;
    const std::string_view was = a.view();
    const std::string_view now = b.view();
    if (now.size() > was.size() && now.substr(0, was.size()) == was) {
      ops.append(m.id, std::string_view(now).substr(was.size()));
    } else {
      ops.text(m.id, now);
    }
    return;
  }
  if (m.kind == Mounted::Kind::kFragment) {
    reconcile(m, dom_parent, next.fragment()->children, before, owner, m.ns, depth, &old.fragment()->children);
    return;
  }
  const ElementData& a = *old.element();
  const ElementData& b = *next.element();
  m.owner = owner;
  if (!m.indexed && !b.listeners.empty()) index(m);
  for (const auto& [name, value] : b.attrs) {
    auto it = std::find_if(a.attrs.begin(), a.attrs.end(), [&](const auto& p) { return p.first == name; });
    if (it == a.attrs.end() || it->second != value) ops.attr(m.id, name, &value);
  }
  for (const auto& [name, value] : a.attrs) {
    auto it = std::find_if(b.attrs.begin(), b.attrs.end(), [&](const auto& p) { return p.first == name; });
    if (it == b.attrs.end()) ops.attr(m.id, name, nullptr);
  }
  if (b.value && m.known_value != b.value) {
    ops.prop(m.id, "value", *b.value);
    m.known_value = b.value;
  }
  if (b.checked && m.known_checked != b.checked) {
    ops.prop(m.id, "checked", *b.checked);
    m.known_checked = b.checked;
  }
  if (b.selected && m.known_selected != b.selected) {
    ops.prop(m.id, "selected", *b.selected);
    m.known_selected = b.selected;
  }
  for (const auto& l : b.listeners) {
    if (find_listener(b, l.type) != &l) continue;
    const Listener* was = find_listener(a, l.type);
    if (was == nullptr || !(was->rules == l.rules)) ops.listen(m.id, l.type, l.rules);
  }
  for (const auto& l : a.listeners) {
    if (find_listener(a, l.type) == &l && find_listener(b, l.type) == nullptr) ops.unlisten(m.id, l.type);
  }
  if (b.html) {
    for (auto& child : m.children) {
      remove_dom(*child);
      unmount(*child);
    }
    m.children.clear();
    const auto& blocks = *b.html;
    bool sent = false;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i < m.html.size() && m.html[i] == blocks[i]) continue;
      ops.html(m.id, i, block(blocks[i]), blocks.size());
      sent = true;
    }
    if (!sent && blocks.size() != m.html.size()) ops.html(m.id, blocks.size(), std::nullopt, blocks.size());
    m.html = blocks;
    return;
  }
  if (!m.html.empty()) {
    ops.html(m.id, 0, std::nullopt, 0);
    m.html.clear();
  }
  reconcile(m, m.id, b.children, After::fixed(0), owner, namespace_inside(b, m.ns), depth, &a.children);
}

namespace {

// Whether `old` takes `next` in its place: the same key (or both unkeyed) and
// a compatible node.
bool same_slot(const Mounted& old, const VNode& next) {
  if (old.node.same(next)) return true;
  // Rows of one component class: compare keys only.
  if (const ComponentData* row = next.component();
      row != nullptr && old.kind == Mounted::Kind::kComponent && old.node.component()->type == row->type) {
    const auto& key = old.node.component()->key;
    return key.has_value() == row->key.has_value() && (!key || *key == *row->key);
  }
  const auto* a = old.node.key();
  const auto* b = next.key();
  const bool a_keyed = a != nullptr && a->has_value();
  const bool b_keyed = b != nullptr && b->has_value();
  return a_keyed == b_keyed && (!a_keyed || **a == **b) && compatible(old, next);
}

}  // namespace

void Reactor::Impl::reconcile(Mounted& m, std::uint64_t dom_parent, const std::vector<VNode>& next, After before,
                              Scope* owner, Namespace ns, int depth, const std::vector<VNode>* drawn) {
  const std::size_t n = next.size();
  if (drawn != nullptr && drawn->size() == n && m.children.size() == n &&
      reuse_drawn(m, dom_parent, next, *drawn, before, owner, depth)) {
    return;
  }
  auto old = std::move(m.children);
  m.children.clear();

  // Common case first: the lists agree from the start (same keys, or both
  // unkeyed, in the same order), so no lookup is needed for that run.
  std::size_t prefix = 0;
  while (prefix < n && prefix < old.size() && same_slot(*old[prefix], next[prefix])) ++prefix;

  if (prefix == n && n == old.size()) {
    // Every child keeps its place: patch each where it is, right to left so
    // that a child rendering again finds its later siblings final.
    SiblingScan scan(old, before);
    for (std::size_t j = n; j-- > 0;) patch(*old[j], next[j], dom_parent, After::siblings(scan, j + 1), owner, depth);
    m.children = std::move(old);
    return;
  }

  std::vector<int> source(n, -1);
  std::vector<bool> used(old.size(), false);
  for (std::size_t j = 0; j < prefix; ++j) {
    source[j] = static_cast<int>(j);
    used[j] = true;
  }
  auto keyed_node = [](const auto& node) {
    const auto* key = node.key();
    return key != nullptr && key->has_value();
  };
  // Old keyed children are looked up only when a new child has a key (a list
  // emptied by a search, say, needs no table of the rows it drops).
  const bool next_keyed = std::any_of(next.begin() + static_cast<std::ptrdiff_t>(prefix), next.end(), keyed_node);
  std::unordered_map<std::string_view, int> keyed;
  std::vector<int> unkeyed;
  for (int i = static_cast<int>(prefix); i < static_cast<int>(old.size()); ++i) {
    if (!keyed_node(old[i]->node)) unkeyed.push_back(i);
    else if (next_keyed) keyed.emplace(**old[i]->node.key(), i);
  }
  std::size_t next_unkeyed = 0;
  for (std::size_t j = prefix; j < n; ++j) {
    const auto* key = next[j].key();
    int candidate = -1;
    if (key != nullptr && key->has_value()) {
      auto it = keyed.empty() ? keyed.end() : keyed.find(**key);
      if (it != keyed.end()) candidate = it->second;
    } else if (next_unkeyed < unkeyed.size()) {
      candidate = unkeyed[next_unkeyed++];
    }
    if (candidate >= 0 && !used[candidate] && compatible(*old[candidate], next[j])) {
      source[j] = candidate;
      used[candidate] = true;
    }
  }
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (used[i]) continue;
    remove_dom(*old[i]);
    unmount(*old[i]);
    old[i].reset();
  }
  const std::vector<bool> stays = longest_increasing(source);
  Children result(n);
  SiblingScan scan(result, before);
  // Right to left, so that the node a child goes before is always one already
  // in its final place.
  for (std::size_t j = n; j-- > 0;) {
    std::unique_ptr<Mounted> child;
    if (source[j] >= 0) {
      child = std::move(old[source[j]]);
      patch(*child, next[j], dom_parent, After::siblings(scan, j + 1), owner, depth);
      if (!stays[j]) insert_dom(*child, dom_parent, scan.from(j + 1));
    } else {
      child = mount(next[j], &m, owner, ns, depth);
      insert_dom(*child, dom_parent, scan.from(j + 1));
    }
    result[j] = std::move(child);
  }
  m.children = std::move(result);
}

// A long list re-rendered with most of its nodes reused: a child given the
// very node it was drawn from last time has nothing to do unless its
// component waits to render again, and while no component waits anywhere
// that is known without reading the child's mounted node (a list of
// hundreds then costs a pass over two arrays of pointers).
bool Reactor::Impl::reuse_drawn(Mounted& m, std::uint64_t dom_parent, const std::vector<VNode>& next,
                                const std::vector<VNode>& drawn, After before, Scope* owner, int depth) {
  if (!dirty_components.empty()) return false;
  Children& children = m.children;
  const std::size_t n = next.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (!drawn[j].same(next[j]) && !same_slot(*children[j], next[j])) return false;
  }
  // Every child keeps its place: patch the others where they are, right to
  // left, as the general case does.
  SiblingScan scan(children, before);
  for (std::size_t j = n; j-- > 0;) {
    if (drawn[j].same(next[j]) && dirty_components.empty()) {
      assert(children[j]->node.same(next[j]) && !children[j]->queued);
      continue;
    }
    patch(*children[j], next[j], dom_parent, After::siblings(scan, j + 1), owner, depth);
  }
  return true;
}

void Reactor::Impl::insert_dom(Mounted& m, std::uint64_t dom_parent, std::uint64_t before) {
  if (m.kind == Mounted::Kind::kElement || m.kind == Mounted::Kind::kText) {
    ops.insert(m.id, dom_parent, before);
    return;
  }
  // A fragment or component places its top DOM nodes, in order.
  for (const auto& c : m.children) insert_dom(*c, dom_parent, before);
}

void Reactor::Impl::remove_dom(Mounted& m) {
  if (m.kind == Mounted::Kind::kElement || m.kind == Mounted::Kind::kText) {
    ops.remove(m.id);
    return;
  }
  for (const auto& c : m.children) remove_dom(*c);
}

void Reactor::Impl::unmount(Mounted& m) {
  for (auto it = m.children.rbegin(); it != m.children.rend(); ++it) unmount(**it);
  m.children.clear();
  if (m.component) {
    m.component->scope->dispose();
    m.component->object.reset();
    m.component.reset();
  }
  if (m.indexed) nodes.erase(m.id);
}

void Reactor::Impl::index(Mounted& m) {
  nodes.emplace(m.id, &m);
  m.indexed = true;
}

void Reactor::Impl::replay(Mounted& m, std::uint64_t dom_parent) {
  switch (m.kind) {
    case Mounted::Kind::kText: {
      ops.text(m.id, m.node.text()->text.view());
      ops.insert(m.id, dom_parent, 0);
      return;
    }
    case Mounted::Kind::kFragment:
    case Mounted::Kind::kComponent:
      for (auto& c : m.children) replay(*c, dom_parent);
      return;
    case Mounted::Kind::kElement:
      break;
  }
  const ElementData& e = *m.node.element();
  ops.create(m.id, e.tag, m.ns);
  for (const auto& [name, value] : e.attrs) ops.attr(m.id, name, &value);
  // The new page knows nothing the old one reported: send what we hold.
  if (m.known_value) ops.prop(m.id, "value", *m.known_value);
  if (m.known_checked) ops.prop(m.id, "checked", *m.known_checked);
  if (m.known_selected) ops.prop(m.id, "selected", *m.known_selected);
  for (const auto& l : e.listeners) {
    if (find_listener(e, l.type) == &l) ops.listen(m.id, l.type, l.rules);
  }
  for (std::size_t i = 0; i < m.html.size(); ++i) ops.html(m.id, i, block(m.html[i]), m.html.size());
  for (auto& c : m.children) replay(*c, m.id);
  ops.insert(m.id, dom_parent, 0);
}

}  // namespace platform::reactive
