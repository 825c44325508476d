/*
 * Keeps a page in step with the mounted tree: changes are gathered, settled and sent as numbered
 * patch scripts, and JSON messages from the page become handler calls. Work waits until the
 * outermost batch ends; flush then updates memos, the root, components and effects until nothing
 * is dirty, and send_patch joins the ops written by OpWriter with the queued scripts. A received
 * message is handled inside a batch, so what its handlers change goes out together. Nothing is
 * sent before the page reports ready, which makes on_ready replay the whole tree.
 */
#include "platform/reactive/reactor.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>

#include <platform/json/parse.hpp>
#include <platform/json/plain.hpp>
#include <platform/json/write.hpp>

#include "impl.hpp"

namespace platform::reactive {

std::string js_literal(const json::Value& value) {
  const std::string text = json::to_text(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8. Older JavaScript engines
      // take them for line ends inside a string literal, so they are escaped as well.
      out += "\\u003c";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Reactor::Impl::Impl(Reactor& self_, async::MainThread& main_, async::RuntimeHandle runtime_, PageChannel& page_)
    : self(self_), main(main_), runtime(std::move(runtime_)), page(page_) {}

Reactor::Reactor(async::MainThread& main, async::RuntimeHandle runtime, PageChannel& page)
    : impl_(std::make_unique<Impl>(*this, main, std::move(runtime), page)) {
  impl_->root_scope = std::make_unique<Scope>(*this, nullptr);
  // A default Mounted is an empty fragment, so replay and unmount have a root to work on even
  // before the first mount.
  impl_->root = std::make_unique<Mounted>();
  impl_->root->owner = impl_->root_scope.get();
}

// The order matters. `alive` turns false first, so a FileRef released during or after the teardown
// no longer calls eval. The tree goes before the root scope because mounted nodes hold plain
// pointers to their owner scope.
Reactor::~Reactor() {
  *impl_->alive = false;
  impl_->batch_depth++;  // nothing flushes while the tree goes
  impl_->unmount(*impl_->root);
  impl_->root.reset();
  impl_->root_scope.reset();
  impl_->evals.clear();
}

Scope& Reactor::root() { return *impl_->root_scope; }
async::MainThread& Reactor::main() const { return impl_->main; }
async::RuntimeHandle Reactor::runtime() const { return impl_->runtime; }
std::uint64_t Reactor::sent_seq() const { return impl_->seq; }
std::uint64_t Reactor::applied_seq() const { return impl_->applied; }
bool Reactor::page_ready() const { return impl_->ready; }

void Reactor::begin_batch() { impl_->batch_depth++; }

// Only the outermost end brings the depth back to 0 and flushes; an inner one just counts down.
void Reactor::end_batch() {
  impl_->batch_depth--;
  impl_->request_flush();
}

// The node is only stored here and mounted by the flush. Two mounts within one batch leave the
// last one.
void Reactor::mount(VNode node) {
  batch([&] { impl_->pending_root = std::move(node); });
}

// Outside a batch, with the page ready and no flush running, the script is sent before the handle
// is returned. Otherwise it stays queued for a later send_patch. Ids start at 1 and are not used
// again.
EvalHandle Reactor::eval(std::string label, std::string script, EvalCallbacks callbacks, Scope* /*owner*/) {
  const std::uint64_t id = impl_->next_eval++;
  impl_->evals.emplace(id, EvalRecord{std::move(label), std::move(script), std::move(callbacks)});
  impl_->queued_evals.push_back(id);
  impl_->request_flush();
  return EvalHandle(*this, id);
}

void Reactor::Impl::forget_eval(std::uint64_t id) {
  auto it = evals.find(id);
  if (it == evals.end()) return;
  if (!it->second.sent) {
    // Still to be sent (a release, a fire-and-forget script): send it, expect nothing.
    it->second.detached = true;
    // Dropping the callbacks also frees what they captured, and send_patch then asks for no end
    // report.
    it->second.callbacks = {};
    return;
  }
  evals.erase(it);
}

// A request made during a flush needs no second flush: the running one loops until nothing is
// dirty and sends the queued scripts at its end.
void Reactor::Impl::request_flush() {
  if (batch_depth == 0 && !flushing) flush();
}

bool Reactor::Impl::has_dirty() const {
  return pending_root.has_value() || !stale_memos.empty() || !dirty_components.empty() || !dirty_effects.empty();
}

// Settles in a fixed order within a pass: memos, root, components, effects. An effect may dirty
// any of these again, so passes repeat until the queues are empty, and only then is a single patch
// sent.
void Reactor::Impl::flush() {
  flushing = true;
  batch_depth++;
  int pass = 0;
  while (has_dirty()) {
    // Bounds computations that keep dirtying one another: kMaxPasses passes run, and the next one
    // drops what is left. The ops written so far are still sent. The `queued` flags are cleared
    // along with the queue so that the two keep agreeing.
    if (++pass > kMaxPasses) {
      log.error("Interface updates did not settle; the rest of this flush is dropped", {{"passes", kMaxPasses}});
      stale_memos.clear();
      for (auto& [key, instance] : dirty_components) instance->self->queued = false;
      dirty_components.clear();
      dirty_effects.clear();
      pending_root.reset();
      break;
    }
    while (!stale_memos.empty()) {
      // The list is taken over first, since refreshing a memo can mark others stale, which the
      // surrounding loop then picks up. Orders come from a rising counter, so older memos go
      // first, and duplicates end up side by side for std::unique.
      auto memos = std::exchange(stale_memos, {});
      std::sort(memos.begin(), memos.end(), [](auto* a, auto* b) { return a->order() < b->order(); });
      memos.erase(std::unique(memos.begin(), memos.end()), memos.end());
      // Refreshing one may destroy none of the others (memos do not render).
      for (auto* memo : memos) memo->refresh();
    }
    if (pending_root) {
      VNode node = std::move(*pending_root);
      pending_root.reset();
      mount_root(node);
    }
    while (!dirty_components.empty()) {
      // Takes the smallest key anew each time, because a render may add or remove entries. The
      // entry and its flag go before the render, so the component can be queued again while it
      // runs.
      auto it = dirty_components.begin();
      ComponentInstance* instance = it->second;
      dirty_components.erase(it);
      instance->self->queued = false;
      rerender(*instance);
    }
    // Works from a copy of the orders because a running effect can change the map. An effect that
    // has disappeared by its turn is skipped; one that becomes dirty again after its run waits for
    // the next pass, behind memos and components.
    std::vector<std::uint64_t> orders;
    orders.reserve(dirty_effects.size());
    for (auto& [order, effect] : dirty_effects) orders.push_back(order);
    for (std::uint64_t order : orders) {
      auto it = dirty_effects.find(order);
      if (it == dirty_effects.end()) continue;
      auto* effect = it->second;
      dirty_effects.erase(it);
      effect->run();
    }
  }
  send_patch();
  batch_depth--;
  flushing = false;

  // Mounted handlers run after the batch that inserted their element, each as
  // a batch of its own.
  auto handlers = std::exchange(mounted_queue, {});
  // The queue was emptied beforehand, as a handler's batch can flush and queue more. The lookup by
  // id skips elements that an earlier handler caused to be removed.
  for (auto& [id, handler] : handlers) {
    auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    Scope* owner = node->second->owner;
    self.batch([&] {
      try {
        handler(id);
      } catch (const std::exception& e) {
        owner->report_error(e.what());
      }
    });
  }
}

void Reactor::Impl::send_patch() {
  if (!ready) {
    // The page's ready message gets the whole tree; queued scripts wait for it.
    ops.clear();
    return;
  }
  if (ops.empty() && queued_evals.empty()) return;
  // The script must be finished before `seq` goes up, since OpWriter writes `seq + 1` through a
  // reference: with seq 4 the script names patch 5, and only then does seq become 5.
  std::string script = ops.finish();
  ++seq;
  bool first = true;
  // A queued id whose record is gone is skipped. Detached records are erased once written, as
  // nobody waits for their reply.
  for (std::uint64_t id : std::exchange(queued_evals, {})) {
    auto it = evals.find(id);
    if (it == evals.end()) continue;
    EvalRecord& record = it->second;
    if (!first) script += ',';
    first = false;
    script += "{\"e\":" + std::to_string(id) + ",\"label\":";
    json::append_string(script, record.label);
    script += ",\"src\":";
    json::append_string(script, record.script);
    if (record.callbacks.on_end) script += ",\"done\":true";
    script += '}';
    record.sent = true;
    if (record.detached) evals.erase(it);
  }
  // Nothing after the call: the engine reads a script of this shape as JSON.
  script += "]})";
  page.send(std::move(script));
}

// Size and shape are checked before anything is dispatched; a message that fails is logged and
// dropped without touching the tree.
void Reactor::receive(std::string_view message) {
  auto& impl = *impl_;
  if (message.size() > kMaxMessageBytes) {
    impl.log.warn("Page message dropped: too large", {{"bytes", message.size()}});
    return;
  }
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object() || parsed->find("t") == nullptr || !parsed->find("t")->is_string()) {
    impl.log.warn("Page message dropped: malformed", {{"bytes", message.size()}});
    return;
  }
  const std::string& type = parsed->find("t")->string();
  batch([&] {
    if (type == "ready") {
      impl.on_ready();
    } else if (type == "applied") {
      // A missing number counts as 0 and changes nothing. The maximum keeps a late answer from
      // moving back: with 7 applied, an answer for 5 leaves 7.
      const json::Value* seq = parsed->find("seq");
      auto n = seq != nullptr ? seq->as_u64() : tl::expected<std::uint64_t, json::Error>(0);
      // Only a batch this reactor sent can be acknowledged: a page left from
      // an earlier reactor on the same view may still answer for its own.
      if (n && *n <= impl.seq) impl.applied = std::max(impl.applied, *n);
    } else if (type == "event") {
      impl.on_event(*parsed);
    } else if (type == "reply") {
      impl.on_reply(*parsed);
    } else if (type == "eval_done") {
      impl.on_eval_end(*parsed, false);
    } else if (type == "eval_error") {
      impl.on_eval_end(*parsed, true);
    } else {
      impl.log.warn("Page message dropped: unknown type", {{"type", type}});
    }
  });
}

void Reactor::Impl::on_ready() {
  ready = true;
  // Scripts the old page was running can no longer answer.
  std::vector<std::uint64_t> closed;
  for (auto& [id, record] : evals) {
    if (record.sent) closed.push_back(id);
  }
  // The ids were collected first because an on_end handler may start or drop scripts and so change
  // the map. For the same reason each record is looked up again, and erased before its handler
  // runs.
  for (std::uint64_t id : closed) {
    auto it = evals.find(id);
    if (it == evals.end()) continue;
    auto on_end = std::move(it->second.callbacks.on_end);
    evals.erase(it);
    if (on_end) on_end(EvalEnd{EvalEnd::Kind::kClosed, {}});
  }
  // Ops meant for the old page are dropped, and the reset must come before the replayed tree so
  // that it does not wipe what the replay creates.
  ops.clear();
  ops.reset();
  for (auto& child : root->children) replay(*child, 0);
}

namespace {
// Gives nothing for a missing field as well as for one that is not an unsigned 64-bit number, so
// callers have one case to handle.
std::optional<std::uint64_t> u64_field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  if (f == nullptr) return std::nullopt;
  auto n = f->as_u64();
  if (!n) return std::nullopt;
  return *n;
}
}  // namespace

void Reactor::Impl::on_event(const json::Value& message) {
  auto id = u64_field(message, "id");
  const json::Value* type = message.find("type");
  if (!id || type == nullptr || !type->is_string()) {
    log.warn("Page event dropped: malformed");
    return;
  }
  auto node = nodes.find(*id);
  const ElementData* element = node == nodes.end() ? nullptr : node->second->node.element();
  const Listener* listener = nullptr;
  if (element != nullptr) {
    // There is no early exit, so of several listeners for the same type the last one wins.
    for (const auto& l : element->listeners) {
      if (l.type == type->string()) listener = &l;
    }
  }
  if (listener == nullptr || !listener->handler) {
    log.warn("Page event dropped: no such handler", {{"id", *id}, {"type", type->string()}});
    return;
  }
  Mounted& m = *node->second;
  Event event;
  event.type = type->string();
  event.node = *id;
  if (const json::Value* d = message.find("d"); d != nullptr && d->is_object()) event.data = *d;
  else event.data = json::Object();
  // Noted before the handler runs, so the record of what the page holds is current even if the
  // handler throws.
  if (const json::Value* v = event.data.find("value"); v != nullptr && v->is_string()) m.known_value = v->string();
  if (const json::Value* c = event.data.find("checked"); c != nullptr && c->is_bool()) m.known_checked = c->boolean();
  if (const json::Value* files = event.data.find("files"); files != nullptr && files->is_array()) {
    for (const json::Value& f : files->array()) {
      // Without a usable fid the file could be neither read nor released, so the entry is skipped.
      // Name, size and mime are optional and keep their defaults.
      auto fid = u64_field(f, "fid");
      if (!fid) continue;
      auto state = std::make_shared<FileRef::State>();
      state->reactor = &self;
      state->main = &main;
      state->alive = alive;
      state->fid = *fid;
      if (auto s = f.find("name"); s && s->is_string()) state->name = s->string();
      if (auto s = u64_field(f, "size")) state->size = *s;
      if (auto s = f.find("mime"); s && s->is_string()) state->mime = s->string();
      // The event holds the first reference. If the handler keeps no copy, the state goes with the
      // event and the page is told to release the fid.
      event.files.push_back(FileRef(std::move(state)));
    }
  }
  Handler handler = listener->handler;  // a re-render may replace the listener
  Scope* owner = m.owner;
  try {
    handler(event);
  } catch (const std::exception& e) {
    owner->report_error(e.what());
  }
}

void Reactor::Impl::on_reply(const json::Value& message) {
  auto id = u64_field(message, "e");
  auto it = id ? evals.find(*id) : evals.end();
  if (it == evals.end()) {
    log.warn("Page reply dropped: no such script");
    return;
  }
  const json::Value* v = message.find("v");
  // Copied rather than moved, because a script may reply more than once and the record stays until
  // its end.
  auto on_reply = it->second.callbacks.on_reply;
  if (!on_reply) return;
  try {
    on_reply(v != nullptr ? *v : json::Value());
  } catch (const std::exception& e) {
    log.error("Script reply handler failed", {{"label", it->second.label}, {"error", e.what()}});
  }
}

void Reactor::Impl::on_eval_end(const json::Value& message, bool failed) {
  auto id = u64_field(message, "e");
  auto it = id ? evals.find(*id) : evals.end();
  if (it == evals.end()) {
    if (failed) log.warn("Page script failed", {{"e", id.value_or(0)}});
    else log.warn("Page script end dropped: no such script");
    return;
  }
  EvalEnd end;
  if (failed) {
    end.kind = EvalEnd::Kind::kError;
    if (const json::Value* m = message.find("message"); m != nullptr && m->is_string()) end.message = m->string();
  }
  // An end comes once, so the callback is moved out and the record erased before the call; a
  // handler that drops its handle then finds nothing left to forget. The label is copied for the
  // log lines below.
  auto on_end = std::move(it->second.callbacks.on_end);
  const std::string label = it->second.label;
  evals.erase(it);
  if (failed && !on_end) log.warn("Page script failed", {{"label", label}, {"message", end.message}});
  if (!on_end) return;
  try {
    on_end(end);
  } catch (const std::exception& e) {
    log.error("Script end handler failed", {{"label", label}, {"error", e.what()}});
  }
}

// ---- ops ----

// The script grows in `out_`, whose size runs ahead of what is written
// (`used_`), so an op is written through a pointer after one room check.
char* OpWriter::room(std::size_t n) {
  // Growing can move the buffer, so pointers from an earlier call are no longer valid. The size at
  // least doubles: with 256 bytes, 200 of them used, a request for 100 gives 512.
  if (out_.size() - used_ < n) out_.resize(std::max({out_.size() * 2, used_ + n, std::size_t{256}}));
  return out_.data() + used_;
}

namespace {

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The caller must have 20 bytes free, the length of the largest 64-bit number.
char* put_number(char* p, std::uint64_t n) {
  if (n < 10) {
    *p = static_cast<char>('0' + n);
    return p + 1;
  }
  return std::to_chars(p, p + 20, n).ptr;
}

}  // namespace

char* OpWriter::Digits::put(char* p, std::uint64_t n) {
  // The test for size 0 covers the first use, when `number` is 0 without any digits having been
  // written.
  if (n != number || size == 0) {
    number = n;
    size = static_cast<std::uint8_t>(std::to_chars(text, text + sizeof text, n).ptr - text);
  }
  // For 42 this copies 20 bytes but moves on by 2; the next write covers the surplus.
  std::memcpy(p, text, sizeof text);  // the room taken covers the whole buffer
  return p + size;
}

// Ops need at most this much beside their strings: brackets, commas, a code
// and three numbers.
constexpr std::size_t kOpRoom = 96;

// Starts an op up to its id, so a first create for id 7 begins as "[0,7". Nothing counts as
// written until close is called with the final pointer.
char* OpWriter::open(Code code, std::uint64_t id, std::size_t strings) {
  if (used_ == 0) begin();
  char* p = room(kOpRoom + strings);
  if (any_) *p++ = ',';
  any_ = true;
  *p++ = '[';
  p = put_number(p, static_cast<std::uint64_t>(code));
  *p++ = ',';
  // Kept as an offset, not a pointer, since the buffer may move before the recording ends.
  if (recording_) record_ids_.push_back(static_cast<std::size_t>(p - out_.data()));
  return id_.put(p, id);
}

// Most names and values in a patch are plain ASCII: copied as they are (the
// room was taken for them), anything else through the JSON writer (escapes,
// UTF-8 checks) into the scratch text, then copied with room for the rest of
// the op. (The script's size only grows while a flush writes it, so making
// room never fills the same bytes twice.)
char* OpWriter::string(char* p, std::string_view text, std::size_t after) {
  if (json::is_plain_string_text(text)) {
    *p++ = '"';
    p = put(p, text);
    *p++ = '"';
    return p;
  }
  scratch_.clear();
  json::append_string(scratch_, text);
  // room returns the place at `used_`, so what the op has written so far must be counted first;
  // otherwise the escaped text would overwrite it.
  close(p);
  return put(room(scratch_.size() + kOpRoom + after), scratch_);
}

void OpWriter::close(char* p) { used_ = static_cast<std::size_t>(p - out_.data()); }

void OpWriter::begin() {
  // A patch is most often about the size of the last ones: one allocation.
  if (last_size_ > 4096 && out_.capacity() < last_size_) {
    out_.reserve(std::min<std::size_t>(last_size_, std::size_t{64} << 20));
  }
  char* p = room(kOpRoom);
  p = put(p, "__vovi.apply({\"seq\":");
  p = put_number(p, sent_ + 1);
  close(put(p, ",\"ops\":["));
}

std::string OpWriter::finish() {
  // A patch with scripts but no ops still needs the opening.
  if (used_ == 0) begin();
  close(put(room(16), "],\"evals\":["));
  // Cuts off the spare room, which would otherwise be sent as part of the script.
  out_.resize(used_);
  used_ = 0;
  any_ = false;
  std::string script = std::exchange(out_, {});
  // One small patch does not lose the estimate: after a script of 100000 bytes it is 100016, and
  // after a following one of 1000 it is still 50008.
  last_size_ = std::max(script.size() + 16, last_size_ / 2);
  return script;
}

void OpWriter::clear() {
  used_ = 0;
  any_ = false;
  out_.clear();
}

// For id 7, tag "div" and the HTML namespace this writes [0,7,"div",0].
void OpWriter::create(std::uint64_t id, const std::string& tag, Namespace ns) {
  char* p = open(kCreate, id, tag.size());
  *p++ = ',';
  p = string(p, tag, 0);
  close(put(p, ns == Namespace::kSvg ? ",1]" : ",0]"));
}

void OpWriter::text(std::uint64_t id, std::string_view text) {
  char* p = open(kText, id, text.size());
  *p++ = ',';
  p = string(p, text, 0);
  *p++ = ']';
  close(p);
}

void OpWriter::append(std::uint64_t id, std::string_view tail) {
  char* p = open(kAppend, id, tail.size());
  *p++ = ',';
  p = string(p, tail, 0);
  *p++ = ']';
  close(p);
}

// A null pointer is written as JSON null, which stays distinct from an empty string. The value's
// size goes along with the name, so that a name needing escapes still leaves room for the value.
void OpWriter::attr(std::uint64_t id, std::string_view name, const std::string* value) {
  const std::size_t value_size = value != nullptr ? value->size() : 0;
  char* p = open(kAttr, id, name.size() + value_size);
  *p++ = ',';
  p = string(p, name, value_size);
  *p++ = ',';
  p = value != nullptr ? string(p, *value, 0) : put(p, "null");
  *p++ = ']';
  close(p);
}

void OpWriter::prop(std::uint64_t id, std::string_view name, const std::string& value) {
  char* p = open(kProp, id, name.size() + value.size());
  *p++ = ',';
  p = string(p, name, value.size());
  *p++ = ',';
  p = string(p, value, 0);
  *p++ = ']';
  close(p);
}

void OpWriter::prop(std::uint64_t id, std::string_view name, bool value) {
  char* p = open(kProp, id, name.size());
  *p++ = ',';
  p = string(p, name, 0);
  close(put(p, value ? ",true]" : ",false]"));
}

// No html is written as null and an empty one as "", so the page can tell the two apart.
void OpWriter::html(std::uint64_t id, std::size_t index, std::optional<std::string_view> html, std::size_t count) {
  char* p = open(kHtml, id, html ? html->size() : 0);
  *p++ = ',';
  p = put_number(p, index);
  *p++ = ',';
  p = html ? string(p, *html, 0) : put(p, "null");
  *p++ = ',';
  p = put_number(p, count);
  *p++ = ']';
  close(p);
}

void OpWriter::insert(std::uint64_t id, std::uint64_t parent, std::uint64_t before) {
  char* p = open(kInsert, id, 0);
  *p++ = ',';
  // The parent has its own digit cache, because the id changes from child to child while the
  // parent often stays the same.
  p = parent_.put(p, parent);
  *p++ = ',';
  p = put_number(p, before);
  *p++ = ']';
  close(p);
}

void OpWriter::remove(std::uint64_t id) {
  char* p = open(kRemove, id, 0);
  *p++ = ']';
  close(p);
}

void OpWriter::listen(std::uint64_t id, std::string_view type, const EventRules& rules) {
  // Rules are few and small: written as JSON values into their own scratch
  // text (the type may need the other one).
  rules_.clear();
  const std::pair<const char*, const std::vector<Match>*> lists[] = {
      {"prevent", &rules.prevent}, {"stop", &rules.stop}, {"only", &rules.only}};
  bool first = true;
  for (auto [name, list] : lists) {
    if (list->empty()) continue;
    if (!first) rules_ += ',';
    first = false;
    rules_ += '"';
    rules_ += name;
    rules_ += "\":[";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) rules_ += ',';
      json::append_text(rules_, (*list)[i].to_json());
    }
    rules_ += ']';
  }
  // The rules are complete by now, so their size is known and one room check covers the type and
  // the rules. Empty lists are left out; without any rules the object is {}.
  char* p = open(kListen, id, type.size() + rules_.size());
  *p++ = ',';
  p = string(p, type, rules_.size());
  p = put(p, ",{");
  p = put(p, rules_);
  close(put(p, "}]"));
}

void OpWriter::record() {
  // The opening is written first so that it cannot become part of the template.
  if (used_ == 0) begin();
  recording_ = true;
  record_from_ = used_;
  record_after_op_ = any_;
  record_ids_.clear();
}

// Cuts the id out of each recorded op. For id 12, [0,12,"p",0],[3,12,"id","a"] becomes
// ,[0,,"p",0],[3,,"id","a"] with cuts at 4 and 15. The text starts with a comma whether or not an
// op came before the recording.
std::unique_ptr<const detail::OpsTemplate> OpWriter::recorded(Namespace ns) {
  recording_ = false;
  auto made = std::make_unique<detail::OpsTemplate>();
  made->ns = ns;
  if (record_ids_.empty()) return made;
  const std::string_view written(out_.data() + record_from_, used_ - record_from_);
  // Every op names the same node: its digits are as long everywhere.
  const std::size_t digits = id_.size;
  made->text.reserve(written.size() + 1);
  made->cuts.reserve(record_ids_.size());
  if (!record_after_op_) made->text += ',';
  std::size_t from = 0;
  for (const std::size_t at : record_ids_) {
    const std::size_t offset = at - record_from_;
    made->text.append(written.substr(from, offset - from));
    made->cuts.push_back(static_cast<std::uint32_t>(made->text.size()));
    from = offset + digits;
  }
  made->text.append(written.substr(from));
  return made;
}

void OpWriter::replay(const detail::OpsTemplate& made, std::uint64_t id) {
  if (made.cuts.empty()) return;
  if (used_ == 0) begin();
  // Digits::put copies 20 bytes per id however short it is, so that much is reserved for each cut.
  char* p = room(made.text.size() + made.cuts.size() * sizeof id_.text);
  // The template's first comma only goes after another op.
  std::size_t from = any_ ? 0 : 1;
  any_ = true;
  // Puts the new id at each cut. The template above, replayed for id 5 as the first op, gives
  // [0,5,"p",0],[3,5,"id","a"].
  for (const std::uint32_t cut : made.cuts) {
    p = put(p, std::string_view(made.text).substr(from, cut - from));
    p = id_.put(p, id);
    from = cut;
  }
  close(put(p, std::string_view(made.text).substr(from)));
}

void OpWriter::unlisten(std::uint64_t id, std::string_view type) {
  char* p = open(kUnlisten, id, type.size());
  *p++ = ',';
  p = string(p, type, 0);
  *p++ = ']';
  close(p);
}

void OpWriter::reset() {
  if (used_ == 0) begin();
  char* p = room(8);
  if (any_) *p++ = ',';
  any_ = true;
  // The number is written out here and must stay equal to kReset. This op has no id, so it
  // bypasses open and must not be recorded into a template.
  close(put(p, "[10]"));
}

}  // namespace platform::reactive
