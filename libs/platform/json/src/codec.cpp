/*
 * Reads typed program values from token tapes and writes them out through sinks, both driven by
 * tables of function pointers (TypeOps). Entry points at the end set up a tape and a ReadContext,
 * or a Sink, and call the type's ops; records, unions, lists and maps call the ops of their parts
 * in turn. A failure returns false up the whole chain, while the context or sink keeps the first
 * error. Records and unions take shorter routes when the sink is compact TextSink or
 * SortedTextSink. Tables must pass through their init function first and then stay in place, since
 * ops and views point into them.
 */
#include <platform/json/codec.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include <platform/json/compact_size.hpp>
#include <platform/json/nesting.hpp>
#include <platform/json/number.hpp>

#include "tape.hpp"
#include "utf8.hpp"
#include "value_access.hpp"
#include "write_internal.hpp"

namespace platform::json {

namespace {
// The token of a node. The hot reads (records' members, strings, integers)
// look at it in place instead of through Node's out-of-line accessors.
inline const detail::Token& token_of(Node n) { return n.tape()->tokens[n.index()]; }

// Whether two member keys are the same text. Keys are mostly short: up to 16
// bytes are compared as two overlapping pieces each, without a call.
inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return a == b;
  // Two 8-byte loads cover every length from 8 to 16. With 11 bytes they take bytes 0 to 7 and 3
  // to 10, and comparing the overlap twice does no harm. memcpy is used because keys have no
  // alignment.
  if (n >= 8) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  // The same with 4-byte loads for lengths 4 to 7: with 5 bytes they take bytes 0 to 3 and 1 to 4.
  // Shorter keys go to the loop below.
  if (n >= 4) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 4);
    std::memcpy(&a1, a.data() + n - 4, 4);
    std::memcpy(&b0, b.data(), 4);
    std::memcpy(&b1, b.data() + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
}  // namespace

// ---------------------------------------------------------------------------
// Sinks

// Integers are formatted on the stack (the digits number::append_i64 and
// append_u64 give).
void Sink::i64(std::int64_t value) {
  // The longest result, "-9223372036854775808", has 20 characters, so to_chars cannot run out of
  // room and its error code is not looked at.
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  number(std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
}

void Sink::u64(std::uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits and fits as well.
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  number(std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
}

// A value for which append_f64 gives no text is written as null, so something always stands where
// the document needs a value.
void Sink::f64(double value) {
  std::string text;
  if (number::append_f64(text, value))
    number(text);
  else
    null();
}

void Sink::f32(float value) {
  std::string text;
  if (number::append_f32(text, value))
    number(text);
  else
    null();
}

// Keeps the first error, which is the closest to the cause, and returns false so that a writer can
// end with `return out.fail(...)`.
bool Sink::fail(Error error) {
  if (!error_) error_ = std::move(error);
  return false;
}

namespace detail {

// Gives this code the pointer by which a sink announces itself as the compact text writer. Writers
// test it and need no cast to find out which sink they have.
struct SinkAccess {
  static TextSink* compact_text(Sink& sink) { return sink.compact_text_; }
  static void set_compact_text(Sink& sink, TextSink* text) { sink.compact_text_ = text; }
};

// Appends compact or indented text. Whether a comma comes next is one flag:
// an opened container has had nothing yet, a closed one is an element of the
// container around it.
class TextSink final : public Sink {
 public:
  // Only the compact layout announces itself. The prepared leads hold no line breaks and no space
  // after the colon, so an indented sink has to be driven through the ordinary Sink calls.
  TextSink(std::string& out, Layout layout) : out_(out), indented_(layout == Layout::kIndented) {
    if (!indented_) SinkAccess::set_compact_text(*this, this);
  }

  void null() override {
    before_value();
    out_.put("null", 4);
  }
  void boolean(bool value) override {
    before_value();
    if (value)
      out_.put("true", 4);
    else
      out_.put("false", 5);
  }
  void number(std::string_view text) override {
    before_value();
    out_.put(text);
  }
  void string(std::string_view text) override {
    before_value();
    detail::quoted(out_, text);
  }
  void begin_object() override { open('{'); }
  void key(std::string_view text) override {
    separate();
    detail::quoted(out_, text);
    after_key();
  }
  // The key arrives already escaped and quoted, so it is copied without another pass over its
  // characters.
  void quoted_key(std::string_view, std::string_view quoted) override {
    separate();
    out_.put(quoted);
    after_key();
  }
  void end_object() override { close('}'); }
  void begin_array() override { open('['); }
  void end_array() override { close(']'); }
  // A whole Value is written without passing through open(), so its nesting is measured
  // separately: `[[1]]` written with 2 containers open makes the deepest nesting 4. The current
  // depth is handed on as well, for the indentation.
  void value(const Value& value) override {
    before_value();
    deepest_ = std::max(deepest_, depth_ + nesting(value));
    detail::write_value_to(out_, value, {indented_ ? Layout::kIndented : Layout::kCompact}, depth_);
  }

  // The deepest nesting of containers written so far.
  std::size_t deepest() const { return deepest_; }

  // For the writers of records, unions and enumerations, which see the
  // compact sink through `Sink::compact_text_` and write their keys and
  // leaves here without a virtual call each. A member is its lead (`,"key":`
  // with padding after it, the comma left off for the object's first member)
  // and then its value: a leaf right after, anything else through the Sink
  // calls after `after_lead`.
  void open_object() { open('{'); }
  // The `comma_` flag is not kept up by `lead`. That is enough here, because in the compact layout
  // close() reads it only to decide on a line break and then sets it for the container around.
  void close_object() { close('}'); }
  // `first` serves as an offset of 0 or 1: the lead `,"id":` is written whole, or from its second
  // byte as `"id":`. The bytes must have padding behind them, as those of init_record and
  // init_union do.
  [[gnu::always_inline]] void lead(std::string_view lead, bool first) {
    out_.put_padded(lead.data() + first, lead.size() - first);
  }
  // Makes the next Sink call behave as after key(), so it puts no comma before the value.
  void after_lead() { after_key_ = true; }
  // The leaf writers do not look at `after_key_`, so they must follow `lead` directly. Calling
  // `after_lead` before one would leave the flag set, and a later value would lose its comma.
  void leaf_string(std::string_view text) { detail::quoted(out_, text); }
  void leaf_boolean(bool value) {
    if (value)
      out_.put("true", 4);
    else
      out_.put("false", 5);
  }
  template <class Integer>
  void leaf_integer(Integer value) {
    out_.put_integer(value);
  }
  void leaf_padded(std::string_view text) { out_.put_padded(text.data(), text.size()); }
  // A whole value given as padded text (an enumeration's quoted text), where
  // any value may stand.
  void padded_value(std::string_view text) {
    before_value();
    out_.put_padded(text.data(), text.size());
  }

 private:
  // A leaf counts 0 and an empty container 1; any other container is one more than its deepest
  // child. `[1,{"a":[]}]` gives 3.
  static std::size_t nesting(const Value& value) {
    std::size_t inner = 0;
    switch (value.kind()) {
      case Kind::kArray:
        for (const Value& element : value.array()) inner = std::max(inner, nesting(element));
        return inner + 1;
      case Kind::kObject:
        for (const Member& m : value.object()) inner = std::max(inner, nesting(m.value()));
        return inner + 1;
      case Kind::kNull:
      case Kind::kBoolean:
      case Kind::kNumber:
      case Kind::kString: return 0;
    }
    return 0;
  }
  void newline(std::size_t depth) {
    out_.put('\n');
    for (std::size_t i = 0; i < depth; ++i) out_.put("  ", 2);
  }
  // Puts what must stand before an element or key: a comma unless it is the container's first,
  // then a line break when indented. The root value gets neither.
  void separate() {
    if (depth_ == 0) return;
    if (comma_) out_.put(',');
    comma_ = true;
    if (indented_) newline(depth_);
  }
  // A value right after its key takes no separator, since key() already wrote one for the member.
  // The flag is used up here, so it holds for a single value.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    separate();
  }
  void after_key() {
    if (indented_)
      out_.put(": ", 2);
    else
      out_.put(':');
    after_key_ = true;
  }
  // before_value comes first because it needs the outer container's `comma_`, which is then
  // cleared for the new one.
  void open(char c) {
    before_value();
    out_.put(c);
    ++depth_;
    deepest_ = std::max(deepest_, depth_);
    comma_ = false;
  }
  // An empty container closes on the same line, as `{}` or `[]`. Setting `comma_` afterwards
  // restores the outer state without a stack, because the outer container now holds at least this
  // element.
  void close(char c) {
    const bool empty = !comma_;
    --depth_;
    if (!empty && indented_) newline(depth_);
    out_.put(c);
    comma_ = true;
  }

  detail::Out out_;  // the text is cut back to what was written when the sink ends
  bool indented_;
  std::size_t depth_ = 0;    // open containers
  std::size_t deepest_ = 0;  // the most containers open at once
  bool comma_ = false;       // the open container holds an element already
  bool after_key_ = false;
};

}  // namespace detail

namespace {

using detail::TextSink;

// Counts the bytes TextSink would write in the compact layout, writing none.
class CountSink final : public Sink {
 public:
  void null() override {
    before_value();
    size_ += 4;
  }
  void boolean(bool value) override {
    before_value();
    size_ += value ? 4 : 5;
  }
  void number(std::string_view text) override {
    before_value();
    size_ += text.size();
  }
  void string(std::string_view text) override {
    before_value();
    size_ += quoted_size(text);
  }
  void begin_object() override { open(); }
  // The extra byte is the colon after the key.
  void key(std::string_view text) override {
    separate();
    size_ += quoted_size(text) + 1;
    after_key_ = true;
  }
  void quoted_key(std::string_view, std::string_view quoted) override {
    separate();
    size_ += quoted.size() + 1;
    after_key_ = true;
  }
  void end_object() override { close(); }
  void begin_array() override { open(); }
  void end_array() override { close(); }
  void value(const Value& value) override {
    before_value();
    size_ += compact_size(value);
  }

  std::size_t size() const { return size_; }

 private:
  // These comma rules mirror TextSink's and must change together with them. For `{"a":[1,2]}` the
  // count goes 1 for the brace, 5 after the key and colon, 6, 7, 9 after the comma and 2, then 10
  // and 11 for the closing brackets.
  void separate() {
    if (depth_ == 0) return;
    if (comma_) ++size_;
    comma_ = true;
  }
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    separate();
  }
  void open() {
    before_value();
    ++size_;
    ++depth_;
    comma_ = false;
  }
  void close() {
    --depth_;
    ++size_;
    comma_ = true;
  }

  std::size_t size_ = 0;
  std::size_t depth_ = 0;  // open containers
  bool comma_ = false;     // the open container holds an element already
  bool after_key_ = false;
};

// Compact text with every object's members sorted by the unsigned bytes of
// their keys (the text of `KeyOrder::kByteOrder`), without building a Value.
// Records hand their fields over in that order already (`writing_to`), so
// their objects are written straight to where they stand; any other object
// collects its members' texts and on closing writes them in key order.
class SortedTextSink final : public Sink {
 public:
  explicit SortedTextSink(std::string& out) : out_(out), outer_(active()) {
    // One sink per thread is the active one, and `outer_` remembers the one before it. Sinks must
    // therefore end in the reverse order of their creation, on the thread that made them.
    active() = this;
    // The frames of the last sink on this thread, their buffers kept: a
    // ledger's nodes are hashed one after another.
    frames_.swap(pool());
  }
  ~SortedTextSink() override {
    active() = outer_;
    if (!pool().empty()) return;  // a sink opened inside this one gave its frames back
    for (auto& frame : frames_) frame->trim();
    frames_.swap(pool());
  }

  // `out` as the sorting sink writing on this thread, or null.
  static SortedTextSink* writing_to(Sink& out) {
    // Comparing addresses tells whether `out` itself is the active sink. A different sink used
    // while a sorting one is open is thus not mistaken for it.
    SortedTextSink* sink = active();
    return sink == &out ? sink : nullptr;
  }
  SortedTextSink(const SortedTextSink&) = delete;
  SortedTextSink& operator=(const SortedTextSink&) = delete;

  void null() override { before_value() += "null"; }
  void boolean(bool value) override { before_value() += value ? "true" : "false"; }
  void number(std::string_view text) override { before_value() += text; }
  void string(std::string_view text) override { append_string(before_value(), text); }
  void begin_object() override {
    // An enclosing array's comma is put before the new frame is pushed; after that, before_value
    // would look at the new frame. Frames are held by pointer, so the address of `frame.text`
    // survives growth of `frames_`.
    before_value();
    Frame& frame = push(Frame::kCollected);
    frame.target = &frame.text;
  }
  // An object whose members follow in key order, ended by `end_object`.
  void begin_ordered_object() {
    std::string& to = before_value();
    to += '{';
    // The object shares the string of the container around it, so an ordered object inside a
    // collected one becomes part of that member's text.
    push(Frame::kOrdered).target = &to;
  }
  // The innermost open container must be an object. Ordered members get their comma here;
  // collected ones get theirs in end_object, since the first member is not known until they are
  // sorted.
  void key(std::string_view text) override {
    Frame& frame = *frames_[depth_ - 1];
    if (frame.kind == Frame::kOrdered) {
      std::string& to = *frame.target;
      if (!frame.first) to += ',';
      frame.first = false;
      append_string(to, text);
      to += ':';
      return;
    }
    // Called before any text is added, because it records the current end of `frame.text` as the
    // start of this member.
    start_member(frame, text);
    append_string(frame.text, text);
    frame.text += ':';
  }
  // Both forms are needed: the quoted one is written, the plain one is sorted by. Sorting escaped
  // text would be wrong, as a newline (0x0A) would rank as a backslash (0x5C).
  void quoted_key(std::string_view text, std::string_view quoted) override {
    Frame& frame = *frames_[depth_ - 1];
    std::string& to = frame.kind == Frame::kOrdered ? *frame.target : frame.text;
    if (frame.kind == Frame::kOrdered) {
      if (!frame.first) to += ',';
      frame.first = false;
    } else {
      start_member(frame, text);
    }
    to += quoted;
    to += ':';
  }
  // For members b:1 and a:2 the collected text is `"b":1"a":2` with ranges 0 to 5 and 5 to 10.
  // Sorting swaps the ranges, and the output is `{"a":2,"b":1}`.
  void end_object() override {
    Frame& frame = *frames_[depth_ - 1];
    if (frame.kind == Frame::kOrdered) {
      --depth_;
      *frame.target += '}';
      return;
    }
    // Each earlier member was ended by the one after it; the last has none and ends here.
    if (!frame.members.empty()) frame.members.back().end = frame.text.size();
    sort_members(frame);
    // With the depth lowered, target() is the container around this object. The frame stays in
    // `frames_` and can still be read below.
    --depth_;
    std::string& to = target();
    to += '{';
    for (std::size_t i = 0; i < frame.members.size(); ++i) {
      if (i) to += ',';
      to.append(frame.text, frame.members[i].begin, frame.members[i].end - frame.members[i].begin);
    }
    to += '}';
  }
  void begin_array() override {
    std::string& to = before_value();
    to += '[';
    push(Frame::kArray).target = &to;
  }
  void end_array() override {
    --depth_;
    target() += ']';
  }
  void value(const Value& value) override {
    // Objects inside a Value are sorted too, at every level, by the key order passed here.
    detail::write_value_at(before_value(), value, {Layout::kCompact, KeyOrder::kByteOrder}, 0);
  }

 private:
  // Offsets are kept instead of views, because `keys` and `text` may move as members are added.
  struct Entry {
    std::size_t key;  // in `keys`
    std::size_t key_size;
    std::size_t begin;  // the member's text in `text`: "key":value
    std::size_t end;
  };
  struct Frame {
    // An array; an object written in place (its keys come in order); an
    // object whose members are collected and sorted when it closes.
    enum Kind : std::uint8_t { kArray, kOrdered, kCollected };
    Kind kind = kArray;
    bool first = true;
    std::string* target = nullptr;  // where the container's contents go
    std::string text;               // collected objects: their members' texts
    std::string keys;               // collected objects: their keys, unescaped
    std::vector<Entry> members;

    // Buffers that grew large are not kept for the next sink.
    void trim() {
      // Swapping with an empty string or vector gives the memory back, which clear() would not.
      // With 8-byte sizes an Entry takes 32 bytes, so up to 2048 entries of room are kept.
      constexpr std::size_t kKept = 64 * 1024;
      if (text.capacity() > kKept) std::string().swap(text);
      if (keys.capacity() > kKept) std::string().swap(keys);
      if (members.capacity() > kKept / sizeof(Entry)) std::vector<Entry>().swap(members);
    }
  };

  static SortedTextSink*& active() {
    static thread_local SortedTextSink* sink = nullptr;
    return sink;
  }
  static std::vector<std::unique_ptr<Frame>>& pool() {
    static thread_local std::vector<std::unique_ptr<Frame>> frames;
    return frames;
  }

  // Ends the previous member where this one begins. The 0 given as the new entry's end stands only
  // until the next member or end_object sets it.
  static void start_member(Frame& frame, std::string_view key) {
    if (!frame.members.empty()) frame.members.back().end = frame.text.size();
    frame.members.push_back({frame.keys.size(), key.size(), frame.text.size(), 0});
    frame.keys += key;
  }

  // Stable: members with equal keys keep their order. Objects are small, so
  // an insertion sort does it without the buffer std::stable_sort takes.
  static void sort_members(Frame& frame) {
    const std::string_view keys = frame.keys;
    // std::string_view compares chars as unsigned bytes, so 0xC3 ranks after `z`, and a key that
    // is a prefix of another comes first.
    const auto less = [keys](const Entry& a, const Entry& b) {
      return keys.substr(a.key, a.key_size) < keys.substr(b.key, b.key_size);
    };
    std::vector<Entry>& m = frame.members;
    // Insertion sort takes quadratic time in the worst case, so larger objects go to the library's
    // sort, which is stable as well.
    if (m.size() > 32) {
      std::stable_sort(m.begin(), m.end(), less);
      return;
    }
    for (std::size_t i = 1; i < m.size(); ++i) {
      const Entry e = m[i];
      std::size_t j = i;
      // An entry moves only past keys strictly greater than its own. A test that also passed equal
      // keys would reverse them.
      for (; j > 0 && less(e, m[j - 1]); --j) m[j] = m[j - 1];
      m[j] = e;
    }
  }

  // Reuses the frame left at this depth, if there is one. Its `target` may still be that of an
  // earlier container, so each caller sets it at once. The buffers are cleared for collected
  // objects only, as the other kinds do not use them.
  Frame& push(Frame::Kind kind) {
    if (frames_.size() == depth_) frames_.push_back(std::make_unique<Frame>());
    Frame& frame = *frames_[depth_++];
    frame.kind = kind;
    frame.first = true;
    if (kind == Frame::kCollected) {
      frame.text.clear();
      frame.keys.clear();
      frame.members.clear();
    }
    return frame;
  }
  std::string& target() { return depth_ == 0 ? out_ : *frames_[depth_ - 1]->target; }
  // Where the next value goes, after the comma an array needs.
  std::string& before_value() {
    // At the root the value goes straight to the output. In an object no comma is due here, since
    // key() or end_object takes care of it.
    if (depth_ == 0) return out_;
    Frame& frame = *frames_[depth_ - 1];
    if (frame.kind == Frame::kArray) {
      if (!frame.first) *frame.target += ',';
      frame.first = false;
    }
    return *frame.target;
  }

  std::string& out_;
  SortedTextSink* outer_;                       // the sink writing on this thread before this one
  std::vector<std::unique_ptr<Frame>> frames_;  // kept for reuse; the first `depth_` are open
  std::size_t depth_ = 0;
};

// Builds a Value with the same members, order and omissions as the text.
class ValueSink final : public Sink {
 public:
  void null() override { add(Value()); }
  void boolean(bool value) override { add(Value(value)); }
  void number(std::string_view text) override { add(ValueAccess::number(std::string(text))); }
  void string(std::string_view text) override { add(Value(std::string(text))); }
  void begin_object() override { open_.emplace_back(Object()); }
  // A record's object is given room for its fields at once, not grown member
  // by member.
  void begin_object_with_room(std::size_t members) override {
    // An open container is a Value on the `open_` stack, moved into its parent when it closes.
    open_.emplace_back(Object());
    open_.back().object().reserve(members);
  }
  void key(std::string_view text) override {
    // Invalid UTF-8 in a key is repaired before the key is used, in keeping with Value's rule that
    // keys are valid.
    keys_.push_back(utf8::is_valid(text) ? std::string(text) : utf8::make_valid(text));
  }
  void end_object() override { close(); }
  void begin_array() override { open_.emplace_back(Array()); }
  void end_array() override { close(); }
  void value(const Value& value) override { add(value); }

  Value take() { return std::move(root_); }

 private:
  // The container is popped before it is added; otherwise add() would take it for its own parent.
  void close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    add(std::move(done));
  }
  // `keys_` holds one waiting key for each open object whose member is being written. In
  // `{"a":{"b":1}}` it holds a and b; the 1 uses up b, and closing the inner object uses up a.
  void add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Value& parent = open_.back();
    if (parent.is_array()) {
      parent.array().push_back(std::move(v));
      return;
    }
    ObjectAccess::assign(parent.object(), std::move(keys_.back()), std::move(v));
    keys_.pop_back();
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;
  Value root_;
};

}  // namespace

// ---------------------------------------------------------------------------
// ReadContext

namespace detail {
struct ContextAccess {
  // A context for one attempt of an untagged union: same source and anchor,
  // its own error.
  static ReadContext trial(const ReadContext& cx) {
    // The trial starts without an error, so a failed attempt leaves nothing in `cx`, whose first
    // error would otherwise hide later ones.
    ReadContext t(cx.source_);
    t.anchor_ = cx.anchor_;
    return t;
  }
  static void set_buffered(ReadContext& cx, Node object) {
    cx.source_ = Source::kBuffered;
    // An anchor already set is kept, so inside nested unions errors are placed at the outermost
    // buffered node.
    if (!cx.anchor_ && object.tape()->from_text) cx.anchor_ = object;
  }
};
}  // namespace detail

// Nodes made from a Value have no place. Once there is an anchor its end is used for every error,
// whichever node failed; otherwise it is the failing node's start or end.
std::optional<Position> ReadContext::place(Node at, bool at_start) const {
  if (!at.tape()->from_text) return std::nullopt;
  if (anchor_) return anchor_->end_position();
  return at_start ? at.begin_position() : at.end_position();
}

// Later errors are dropped, so a caller may fail again on the way out without hiding the cause.
// The false result lets readers return this call directly.
bool ReadContext::fail(Node at, Error error) {
  if (!error_) {
    const auto p = place(at, false);
    error_ = p ? error.at(*p) : std::move(error);
  }
  return false;
}

bool ReadContext::fail_at_start(Node at, Error error) {
  if (!error_) {
    const auto p = place(at, true);
    error_ = p ? error.at(*p) : std::move(error);
  }
  return false;
}

// A container of the wrong type is reported where it opens, a leaf where it ends.
bool ReadContext::invalid_type(Node found_node, std::string_view expected) {
  const bool container = found_node.kind() == Kind::kArray || found_node.kind() == Kind::kObject;
  Error e = errors::invalid_type(found(found_node), expected);
  return container ? fail_at_start(found_node, std::move(e)) : fail(found_node, std::move(e));
}

bool ReadContext::invalid_value(Node found_node, std::string_view expected) {
  return fail(found_node, errors::invalid_value(found(found_node), expected));
}

// The old source and anchor are copied before set_buffered changes them, and the destructor puts
// them back. An error recorded within the scope stays in the context.
ReadContext::BufferedScope::BufferedScope(ReadContext& cx, Node object)
    : cx_(cx), source_(cx.source_), anchor_(cx.anchor_) {
  detail::ContextAccess::set_buffered(cx, object);
}

ReadContext::BufferedScope::~BufferedScope() {
  cx_.source_ = source_;
  cx_.anchor_ = anchor_;
}

Found found(Node node) {
  switch (node.kind()) {
    case Kind::kNull: return Found::null();
    case Kind::kBoolean: return Found::boolean(node.boolean());
    case Kind::kNumber: return Found::number(node.number_text());
    case Kind::kString: return Found::string(node.string());
    case Kind::kArray: return Found::sequence();
    case Kind::kObject: return Found::map();
  }
  return Found::null();
}

// ---------------------------------------------------------------------------
// Built-in codecs

bool Codec<bool>::read(bool& out, Node in, ReadContext& cx) {
  if (in.kind() != Kind::kBoolean) return cx.invalid_type(in, expect::kBoolean);
  out = in.boolean();
  return true;
}
bool Codec<bool>::write(const bool& in, Sink& out) {
  out.boolean(in);
  return true;
}

bool Codec<std::string>::read(std::string& out, Node in, ReadContext& cx) {
  const detail::Token& t = token_of(in);
  if (t.kind != Kind::kString) return cx.invalid_type(in, expect::kString);
  // Copies the text, so the result does not depend on the tape or the source after the read.
  out.assign(t.text);
  return true;
}
bool Codec<std::string>::write(const std::string& in, Sink& out) {
  out.string(in);
  return true;
}

bool Codec<Value>::read(Value& out, Node in, ReadContext&) {
  out = in.to_value();
  return true;
}
bool Codec<Value>::write(const Value& in, Sink& out) {
  out.value(in);
  return true;
}
bool Codec<SharedValue>::read(SharedValue& out, Node in, ReadContext& cx) {
  Value value;
  if (!Codec<Value>::read(value, in, cx)) return false;
  out = SharedValue(std::move(value));
  return true;
}
bool Codec<SharedValue>::write(const SharedValue& in, Sink& out) { return Codec<Value>::write(in.get(), out); }
bool Codec<SharedValue>::is_empty(const SharedValue& in) { return Codec<Value>::is_empty(in.get()); }
// Numbers and booleans are never empty, so a Value of 0 or false is still written under
// WriteRule::kOmitWhenEmpty.
bool Codec<Value>::is_empty(const Value& in) {
  switch (in.kind()) {
    case Kind::kNull: return true;
    case Kind::kString: return in.string().empty();
    case Kind::kArray: return in.array().empty();
    case Kind::kObject: return in.object().empty();
    default: return false;
  }
}

bool Codec<double>::read(double& out, Node in, ReadContext& cx) {
  if (in.kind() != Kind::kNumber) return cx.invalid_type(in, expect::kF64);
  const auto d = number::to_f64(in.number_text());
  // Being a valid JSON number does not mean that the type can hold it: `1e400` parses but exceeds
  // the largest double.
  if (!d) return cx.fail(in, errors::f64_out_of_range());
  out = *d;
  return true;
}
bool Codec<double>::write(const double& in, Sink& out) {
  out.f64(in);
  return true;
}

bool Codec<float>::read(float& out, Node in, ReadContext& cx) {
  if (in.kind() != Kind::kNumber) return cx.invalid_type(in, expect::kF32);
  const auto f = number::to_f32(in.number_text());
  if (!f) return cx.fail(in, errors::f32_out_of_range());
  out = *f;
  return true;
}
bool Codec<float>::write(const float& in, Sink& out) {
  out.f32(in);
  return true;
}

namespace detail {

std::string_view integer_name(bool is_signed, std::size_t bytes) {
  switch (bytes) {
    case 1: return is_signed ? expect::kI8 : expect::kU8;
    case 2: return is_signed ? expect::kI16 : expect::kU16;
    case 4: return is_signed ? expect::kI32 : expect::kU32;
    default: return is_signed ? expect::kI64 : expect::kU64;
  }
}

// Two failures are kept apart. Text that to_integer does not take is a wrong type, reported as
// floating; an integer below 0 or above `max` is a wrong value. Reading 300 with a `max` of 255
// gives the second.
bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected, Node in, ReadContext& cx) {
  const detail::Token& t = token_of(in);
  if (t.kind != Kind::kNumber) return cx.invalid_type(in, expected);
  const std::string_view text = t.text;
  const auto integer = number::to_integer(text);
  if (!integer) return cx.fail(in, errors::invalid_type(Found::floating(text), expected));
  if (integer->negative || integer->magnitude > max)
    return cx.fail(in, errors::invalid_value(Found::integer(text), expected));
  out = integer->magnitude;
  return true;
}

bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected, Node in,
                 ReadContext& cx) {
  const detail::Token& t = token_of(in);
  if (t.kind != Kind::kNumber) return cx.invalid_type(in, expected);
  const std::string_view text = t.text;
  const auto integer = number::to_integer(text);
  if (!integer) return cx.fail(in, errors::invalid_type(Found::floating(text), expected));
  // An integer may exceed 64 signed bits by itself, so the conversion is checked before the
  // narrower bounds `min` and `max`.
  const auto v = integer->as_i64();
  if (!v || *v < min || *v > max) return cx.fail(in, errors::invalid_value(Found::integer(text), expected));
  out = *v;
  return true;
}

bool read_list(const ListAccess& access, const TypeOps& element, void* out, Node in, ReadContext& cx) {
  if (in.kind() != Kind::kArray) return cx.invalid_type(in, expect::kSequence);
  // The list gets its final size first and the elements are read in place. If one fails, `out`
  // keeps that size with the elements read so far.
  access.resize(out, in.size());
  std::size_t i = 0;
  for (Node e : in.elements()) {
    if (!element.read(element.context, access.at(out, i), e, cx)) return false;
    ++i;
  }
  return true;
}

namespace {
// For each member of `object`, the slot of its key: slots follow first
// appearances, so a repeated key keeps its first position.
std::size_t key_slots(Node object, std::vector<std::uint32_t>& slot_of) {
  // Keys a, b, a give the slots 0, 1, 0 and the result 2. Up to 16 members are compared one by
  // one; beyond that a hash index avoids quadratic time. The views point into the tape, which
  // outlives this call.
  const std::size_t n = object.size();
  slot_of.clear();
  slot_of.reserve(n);
  std::vector<std::string_view> firsts;
  constexpr std::size_t kLinear = 16;
  std::unordered_map<std::string_view, std::uint32_t> index;
  if (n > kLinear) index.reserve(n);
  for (auto [key, value] : object.members()) {
    const std::string_view k = key.string();
    std::uint32_t slot = static_cast<std::uint32_t>(firsts.size());
    if (n > kLinear) {
      auto [it, inserted] = index.emplace(k, slot);
      if (!inserted) slot = it->second;
    } else {
      for (std::uint32_t s = 0; s < firsts.size(); ++s)
        if (firsts[s] == k) {
          slot = s;
          break;
        }
    }
    // A slot equal to the number of keys so far means that the key is new.
    if (slot == firsts.size()) firsts.push_back(k);
    slot_of.push_back(slot);
  }
  return firsts.size();
}
}  // namespace

// Each value is read in document order, also one that a later member with the same key replaces.
// An unreadable earlier value therefore still fails the whole map.
bool read_map(const MapAccess& access, const TypeOps& value_ops, void* out, Node in, ReadContext& cx) {
  if (in.kind() != Kind::kObject) return cx.invalid_type(in, expect::kMap);
  access.clear(out);
  std::vector<std::uint32_t> slot_of;
  key_slots(in, slot_of);
  std::size_t i = 0;
  std::size_t made = 0;
  for (auto [key, value] : in.members()) {
    const std::uint32_t slot = slot_of[i++];
    void* target;
    // Slots are handed out in order of first appearance, so a slot equal to the number of entries
    // made is a new key. For a, b, a the third member has slot 0 while 2 entries exist, so it goes
    // to the branch below.
    if (slot == made) {
      target = access.append(out, key.string());
      ++made;
    } else {
      // The entry is reset before it is read again, so nothing of the first value remains beneath
      // the last.
      access.reset(out, slot);
      target = access.value_at(out, slot);
    }
    // `target` is used at once and not kept, since a later append may move the entries.
    if (!value_ops.read(value_ops.context, target, value, cx)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Records

namespace {

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// Gives the first field with this key, or kNoField.
std::size_t find_field(const RecordTable& table, std::string_view key) {
  for (std::size_t i = 0; i < table.fields.size(); ++i)
    if (same_key(table.fields[i].key, key)) return i;
  return kNoField;
}

std::string array_expecting(const RecordTable& table) {
  return table.variant ? expect::struct_variant_with_elements(table.name, table.fields.size())
                       : expect::struct_with_elements(table.name, table.fields.size());
}

bool read_field(const FieldSpec& f, void* record, Node value, ReadContext& cx) {
  return f.ops->read(f.ops->context, f.get(record), value, cx);
}

// Without a `set_default` function the field keeps what the record already holds.
void apply_default(const FieldSpec& f, void* record) {
  if (f.set_default) f.set_default(f.get(record));
}

// Small sets of seen fields without allocating for ordinary records.
class Seen {
 public:
  explicit Seen(std::size_t n) : small_(n <= kSmall) {
    if (!small_) large_.assign(n, false);
  }
  // Shifting a 64-bit word is defined only for counts below 64, which is why larger records use
  // the vector.
  bool test(std::size_t i) const { return small_ ? ((bits_ >> i) & 1) != 0 : large_[i]; }
  void set(std::size_t i) {
    if (small_)
      bits_ |= std::uint64_t{1} << i;
    else
      large_[i] = true;
  }

 private:
  // Records of up to 64 fields (all of them) keep their marks in one word.
  static constexpr std::size_t kSmall = 64;
  bool small_;
  std::uint64_t bits_ = 0;
  std::vector<bool> large_;
};

// Writes `count` pieces one after another into `store` (`append(store, i)`
// adds piece i), then `padding` blanks, and gives a view of each piece. The
// views are taken once the text is whole, so `store` must not move after.
template <class Append>
std::vector<std::string_view> pieces_in(std::string& store, std::size_t count, std::size_t padding, Append append) {
  store.clear();
  std::vector<std::size_t> ends;
  ends.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    append(store, i);
    // Offsets are noted while the text grows, because growth may move it. Pieces "ab" and "c" give
    // the ends 2 and 3, and so the views 0 to 2 and 2 to 3.
    ends.push_back(store.size());
  }
  // One run of blanks after the last piece is enough for all of them: an earlier piece has the
  // later ones behind it as well.
  store.append(padding, ' ');
  std::vector<std::string_view> views;
  views.reserve(count);
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    views.push_back(std::string_view(store).substr(begin, end - begin));
    begin = end;
  }
  return views;
}

}  // namespace

// Prepares everything the readers and writers take from the table. The order matters: the leads
// are built from the quoted keys, so those must be stored in the fields first.
void init_record(RecordTable& table, TypeOps& ops, bool can_fail) {
  table.expecting = table.variant ? expect::struct_variant(table.name) : expect::struct_named(table.name);
  table.keys.clear();
  for (const FieldSpec& f : table.fields) table.keys.push_back(f.key);
  // The quoted keys are made once, here, and copied by text writers (the
  // table does not move).
  const std::vector<std::string_view> quoted =
      pieces_in(table.quoted_keys, table.fields.size(), 0,
                [&](std::string& out, std::size_t i) { append_string(out, table.fields[i].key); });
  for (std::size_t i = 0; i < table.fields.size(); ++i) table.fields[i].quoted_key = quoted[i];
  // The leads, `,"key":` each, for the compact text writer; padded so that
  // each is copied in one fixed-size piece.
  const std::vector<std::string_view> leads =
      pieces_in(table.leads, table.fields.size(), Out::kPadding, [&](std::string& out, std::size_t i) {
        out += ',';
        out += table.fields[i].quoted_key;
        out += ':';
      });
  for (std::size_t i = 0; i < table.fields.size(); ++i) table.fields[i].lead = leads[i];
  // `by_key` lists field indices in byte order of their keys, for write_sorted: fields b, a give
  // 1, 0. The stable sort leaves fields with equal keys in declaration order.
  table.by_key.resize(table.fields.size());
  for (std::size_t i = 0; i < table.by_key.size(); ++i) table.by_key[i] = i;
  std::stable_sort(table.by_key.begin(), table.by_key.end(),
                   [&](std::size_t a, std::size_t b) { return table.fields[a].key < table.fields[b].key; });
  ops.context = &table;
  ops.read = &read_record;
  ops.write = &write_record;
  // A set `record` tells unions that this type's fields can stand beside a tag in one object.
  ops.record = &table;
  ops.can_fail = can_fail;
}

// Reads an object's members into the fields, then settles the fields that did not appear.
// `skip_key` is a union's tag, which is not a field; when it is empty nothing is skipped. On
// failure the fields read so far keep their new values.
bool read_record_members(const RecordTable& table, void* out, Node object, std::string_view skip_key, ReadContext& cx) {
  const std::size_t n = table.fields.size();
  Seen seen(n);
  // Members mostly come in declaration order (as written): the field after
  // the last one found is tried first.
  std::size_t next = 0;
  // The members straight from the tape: each key's token, its value's after it.
  const detail::Tape& tape = *object.tape();
  std::uint32_t at = object.index() + 1;
  // `at + 1` is the member's value, and its `next` is the following key, so nested contents are
  // passed over in one step.
  for (std::uint32_t left = token_of(object).count; left > 0; --left, at = tape.tokens[at + 1].next) {
    const Node key(&tape, at);
    const Node value(&tape, at + 1);
    const std::string_view k = tape.tokens[at].text;
    if (!skip_key.empty() && k == skip_key) continue;
    // When the guess is wrong, for a member out of order or after an omitted one, the whole table
    // is searched. After the last field `next` equals `n`, so the bound is tested before the field
    // is looked at.
    const std::size_t i = next < n && same_key(table.fields[next].key, k) ? next : find_field(table, k);
    if (i == kNoField) {
      if (table.refuse_unknown) return cx.fail(key, errors::unknown_field(k, table.keys));
      continue;
    }
    next = i + 1;
    // Only known fields are checked for repeats; unknown keys were refused or passed over above.
    if (seen.test(i)) return cx.fail(key, errors::duplicate_field(k));
    seen.set(i);
    if (!read_field(table.fields[i], out, value, cx)) return false;
  }
  // A missing required field fails, an optional one is left as the record holds it, and a
  // defaulted one gets its default.
  for (std::size_t i = 0; i < n; ++i) {
    if (seen.test(i)) continue;
    const FieldSpec& f = table.fields[i];
    switch (f.presence) {
      case Presence::kRequired: return cx.fail(object, errors::missing_field(f.key));
      case Presence::kOptional: break;
      case Presence::kDefaulted: apply_default(f, out); break;
    }
  }
  return true;
}

// Reads a record from an array, its fields in declaration order. `first` elements are passed over:
// 1 for a union's leading tag, else 0. The array must hold at least `first` elements, or the
// unsigned subtraction below would wrap; read_internal refuses an empty array for this reason.
bool read_record_elements(const RecordTable& table, void* out, Node array, std::size_t first, ReadContext& cx) {
  const std::size_t n = table.fields.size();
  const std::size_t count = array.size() - first;
  auto it = array.elements().begin();
  for (std::size_t k = 0; k < first; ++k) ++it;
  for (std::size_t i = 0; i < n; ++i) {
    const FieldSpec& f = table.fields[i];
    if (i < count) {
      if (!read_field(f, out, *it, cx)) return false;
      ++it;
      continue;
    }
    // The array has run out. Defaulted fields take their default and optional ones may be missing
    // if `may_end_array` allows it; otherwise the error names the field's index. Three required
    // fields and two elements give invalid_length(2).
    if (f.presence == Presence::kDefaulted) {
      apply_default(f, out);
      continue;
    }
    if (f.presence == Presence::kOptional && f.may_end_array) continue;
    return cx.fail(array, errors::invalid_length(i, array_expecting(table)));
  }
  // Elements are left over. The loop has moved `it` just past the last field's element, so for
  // text the error points at the first extra one; the other sources report the length instead.
  if (count > n) {
    switch (cx.source()) {
      case Source::kText: return cx.fail_at_start(*it, Error(Error::Kind::kSyntax, "trailing characters"));
      case Source::kValue: return cx.fail(array, errors::invalid_length(count, expect::kFewerElementsInArray));
      case Source::kBuffered: return cx.fail(array, errors::invalid_length(count, expect::elements_in_sequence(n)));
    }
  }
  return true;
}

bool read_record(const void* context, void* out, Node in, ReadContext& cx) {
  const auto& table = *static_cast<const RecordTable*>(context);
  if (in.kind() == Kind::kObject) return read_record_members(table, out, in, {}, cx);
  if (in.kind() == Kind::kArray) return read_record_elements(table, out, in, 0, cx);
  return cx.invalid_type(in, table.expecting);
}

namespace {

// Whether the field's write rule leaves `member` out.
bool left_out(const FieldSpec& f, const void* member) {
  const TypeOps& ops = *f.ops;
  switch (f.write) {
    case WriteRule::kAlways:
    case WriteRule::kNullWhenAbsent: return false;
    case WriteRule::kOmitWhenAbsent: return ops.is_absent && ops.is_absent(member);
    case WriteRule::kOmitWhenEmpty:
      return (ops.is_absent && ops.is_absent(member)) || (ops.is_empty && ops.is_empty(ops.context, member));
    case WriteRule::kCustom: return !f.write_when(member);
  }
  return false;
}

bool write_field(const FieldSpec& f, const void* member, Sink& out) {
  out.quoted_key(f.key, f.quoted_key);
  return f.ops->write(f.ops->context, member, out);
}

// The record as one object with its fields in byte order of their keys; an
// internally tagged union's tag member (`tag`, `tag_value`) takes its place
// among them, before fields of the same key, as a stable sort puts it.
bool write_sorted(const RecordTable& table, const void* in, SortedTextSink& out,
                  std::optional<std::string_view> tag = std::nullopt, std::string_view tag_value = {}) {
  out.begin_ordered_object();
  for (const std::size_t i : table.by_key) {
    const FieldSpec& f = table.fields[i];
    const void* member = f.get(in);
    if (left_out(f, member)) continue;
    // The tag goes before the first written field whose key is not less than it. With the tag
    // "type" and the fields "id" and "url", the order is id, type, url. Resetting `tag` makes sure
    // it is written once.
    if (tag && !(f.key < *tag)) {
      out.key(*tag);
      out.string(tag_value);
      tag.reset();
    }
    if (!write_field(f, member, out)) return false;
  }
  // Every field written sorts before the tag, or there was none, so the tag comes last.
  if (tag) {
    out.key(*tag);
    out.string(tag_value);
  }
  out.end_object();
  return true;
}

// The quoted text of an enumeration value, or "null" for one outside its
// table (padded, as its quoted texts are).
std::string_view enum_text(const EnumTable& table, const void* in) {
  static constexpr char kNull[Out::kPadding + 1] = "null";
  // enum_index gives the table's size for an unlisted value, and null stands in for it. The bytes
  // after "null" in the array serve as its padding.
  const std::size_t i = enum_index(table, table.load(in));
  return i < table.quoted.size() ? table.quoted[i] : std::string_view(kNull, 4);
}

// A leaf member as the integer type of its Leaf: the member may be another
// type of that size and signedness (long long for std::int64_t), so it is
// copied, not read through a pointer of the other type.
template <class Integer>
Integer leaf_value(const void* member) {
  Integer value;
  std::memcpy(&value, member, sizeof value);
  return value;
}

// Writes a leaf in place (true), or nothing when `ops` is not a leaf's.
[[gnu::always_inline]] inline bool write_leaf(const TypeOps& ops, const void* member, TextSink& out) {
  switch (ops.leaf) {
    case Leaf::kString: out.leaf_string(*static_cast<const std::string*>(member)); return true;
    case Leaf::kBool: out.leaf_boolean(*static_cast<const bool*>(member)); return true;
    case Leaf::kU8: out.leaf_integer(leaf_value<std::uint8_t>(member)); return true;
    case Leaf::kU16: out.leaf_integer(leaf_value<std::uint16_t>(member)); return true;
    case Leaf::kU32: out.leaf_integer(leaf_value<std::uint32_t>(member)); return true;
    case Leaf::kU64: out.leaf_integer(leaf_value<std::uint64_t>(member)); return true;
    case Leaf::kI8: out.leaf_integer(leaf_value<std::int8_t>(member)); return true;
    case Leaf::kI16: out.leaf_integer(leaf_value<std::int16_t>(member)); return true;
    case Leaf::kI32: out.leaf_integer(leaf_value<std::int32_t>(member)); return true;
    case Leaf::kI64: out.leaf_integer(leaf_value<std::int64_t>(member)); return true;
    case Leaf::kEnum: out.leaf_padded(enum_text(*static_cast<const EnumTable*>(ops.context), member)); return true;
    case Leaf::kNone: return false;
  }
  return false;
}

// The fields of a record into the compact text's open object; `first` says
// that no member came before them.
bool write_members_compact(const RecordTable& table, const void* in, TextSink& out, bool first) {
  // Fields go out in declaration order. For kAlways the test for omission is skipped, as left_out
  // would give false.
  for (const FieldSpec& f : table.fields) {
    const void* member = f.get(in);
    if (f.write != WriteRule::kAlways && left_out(f, member)) continue;
    out.lead(f.lead, first);
    // Cleared only after a member was written. When the first fields are omitted, the next one
    // still goes out without a comma.
    first = false;
    if (write_leaf(*f.ops, member, out)) continue;
    // The value will come through Sink calls, which have to know that its key is already there.
    out.after_lead();
    if (!f.ops->write(f.ops->context, member, out)) return false;
  }
  return true;
}

}  // namespace

// Writes only the members, so the caller must have an object open; write_union uses this to put
// its tag in front of them.
bool write_record_members(const RecordTable& table, const void* in, Sink& out) {
  for (const FieldSpec& f : table.fields) {
    const void* member = f.get(in);
    if (left_out(f, member)) continue;
    if (!write_field(f, member, out)) return false;
  }
  return true;
}

// Three routes to the same members: the compact sink takes prepared leads, the sorting sink gets
// the fields in key order, and any other sink is driven through the Sink calls. On failure the
// object is left open, and the entry points discard the unfinished output.
bool write_record(const void* context, const void* in, Sink& out) {
  const auto& table = *static_cast<const RecordTable*>(context);
  if (TextSink* text = SinkAccess::compact_text(out)) {
    text->open_object();
    if (!write_members_compact(table, in, *text, true)) return false;
    text->close_object();
    return true;
  }
  if (SortedTextSink* sorted = SortedTextSink::writing_to(out)) return write_sorted(table, in, *sorted);
  // The number of fields is an upper bound, since some may be omitted.
  out.begin_object_with_room(table.fields.size());
  if (!write_record_members(table, in, out)) return false;
  out.end_object();
  return true;
}

// ---------------------------------------------------------------------------
// Enumerations

std::size_t enum_index(const EnumTable& table, std::int64_t value) {
  for (std::size_t i = 0; i < table.values.size(); ++i)
    if (table.values[i] == value) return i;
  return table.values.size();
}

namespace {
// The index of `text` among `texts`, or texts.size().
std::size_t text_index(const std::vector<std::string_view>& texts, std::string_view text) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return i;
  return texts.size();
}

// A variant chosen by a tag or identifier node: a string naming one of `texts`,
// or (buffered reads only) an integer index. `other` is the expectation for
// any other kind.
std::optional<std::size_t> variant_of(const std::vector<std::string_view>& texts, Node tag, std::string_view other,
                                      ReadContext& cx, bool index_when_buffered = true) {
  // On failure the error is already in `cx`, so callers only have to return false.
  if (tag.kind() == Kind::kString) {
    const std::size_t i = text_index(texts, tag.string());
    if (i < texts.size()) return i;
    cx.fail(tag, errors::unknown_variant(tag.string(), texts));
    return std::nullopt;
  }
  if (tag.kind() == Kind::kNumber && cx.buffered() && index_when_buffered) {
    const auto integer = number::to_integer(tag.number_text());
    if (integer) {
      // With 3 texts the indices 0 to 2 are taken, and 3 or -1 is an invalid value. A number that
      // is no integer falls through to the type error below.
      if (!integer->negative && integer->magnitude < texts.size()) return static_cast<std::size_t>(integer->magnitude);
      cx.fail(tag, errors::invalid_value(Found::integer(tag.number_text()), expect::variant_index(texts.size())));
      return std::nullopt;
    }
  }
  cx.invalid_type(tag, other);
  return std::nullopt;
}
}  // namespace

bool read_enum(const void* context, void* out, Node in, ReadContext& cx) {
  const auto& table = *static_cast<const EnumTable*>(context);
  std::optional<std::size_t> i;
  // A value may also be written as an object with the name as its only key and null under it:
  // `{"name":null}` reads the same as `"name"`.
  if (in.kind() == Kind::kObject) {
    if (in.size() != 1) return cx.fail(in, errors::invalid_value(Found::map(), expect::kMapWithSingleKey));
    auto [key, value] = *in.members().begin();
    i = variant_of(table.texts, key, expect::kStringOrMap, cx);
    if (!i) return false;
    if (!value.is_null()) return cx.invalid_type(value, expect::kUnit);
  } else {
    i = variant_of(table.texts, in, expect::kStringOrMap, cx, table.index_when_buffered);
    if (!i) return false;
  }
  table.store(out, table.values[*i]);
  return true;
}

void init_enum(EnumTable& table, TypeOps& ops) {
  // The quoted texts for the compact text writer, padded as leads are.
  table.quoted = pieces_in(table.quoted_texts, table.texts.size(), Out::kPadding,
                           [&](std::string& out, std::size_t i) { append_string(out, table.texts[i]); });
  ops.context = &table;
  ops.read = &read_enum;
  ops.write = &write_enum;
  // Lets write_leaf put the quoted text straight after a lead, without calling write_enum.
  ops.leaf = Leaf::kEnum;
}

bool write_enum(const void* context, const void* in, Sink& out) {
  const auto& table = *static_cast<const EnumTable*>(context);
  if (TextSink* text = SinkAccess::compact_text(out)) {
    // The quoted text is ready and padded, so it is copied without escaping.
    text->padded_value(enum_text(table, in));
    return true;
  }
  const std::size_t i = enum_index(table, table.load(in));
  if (i < table.texts.size())
    out.string(table.texts[i]);
  else
    out.null();  // a value outside the declared list
  return true;
}

// ---------------------------------------------------------------------------
// Unions

namespace {

// A unit alternative is a record without fields: it has nothing to write besides its tag.
bool is_unit(const Alternative& alt) { return alt.ops->record != nullptr && alt.ops->record->fields.empty(); }

std::string alternative_expecting(const UnionTable& table, const Alternative& alt) {
  if (alt.ops->record) return alt.ops->record->expecting;
  return expect::enum_named(table.name);
}

// Finds `key` among the members: its value node, or nothing (error set when
// the key is given twice).
struct KeyScan {
  std::optional<Node> value;
  bool failed = false;
};
// Goes through all members even after a match, so a second occurrence is found wherever it stands.
// The tag may therefore come anywhere in the object.
KeyScan scan_key(Node object, std::string_view key, ReadContext& cx) {
  KeyScan scan;
  for (auto [k, v] : object.members()) {
    if (!same_key(token_of(k).text, key)) continue;
    if (scan.value) {
      cx.fail(k, errors::duplicate_field(key));
      scan.failed = true;
      return scan;
    }
    scan.value = v;
  }
  return scan;
}

// The tag stands among the alternative's own fields: as a member of the object, or as the first
// element of an array. It picks the alternative, which is then read from the same node.
bool read_internal(const UnionTable& table, void* out, Node in, ReadContext& cx) {
  const std::string_view tag = table.tagging.tag;
  std::optional<Node> tag_value;
  if (in.kind() == Kind::kObject) {
    KeyScan scan = scan_key(in, tag, cx);
    if (scan.failed) return false;
    if (!scan.value) return cx.fail(in, errors::missing_field(tag));
    tag_value = scan.value;
  } else if (in.kind() == Kind::kArray) {
    if (in.size() == 0) return cx.fail(in, errors::missing_field(tag));
    tag_value = *in.elements().begin();
  } else {
    return cx.invalid_type(in, expect::internally_tagged_enum(table.name));
  }
  const auto i = variant_of(table.tags, *tag_value, expect::kVariantIdentifier, cx);
  if (!i) return false;
  const Alternative& alt = table.alternatives[*i];
  // Opened after the tag was read, so an unknown tag is reported in the caller's context. From
  // here on errors are placed at this node, or at an outer anchor.
  ReadContext::BufferedScope scope(cx, in);
  // Puts a fresh alternative into `out` before its fields are read. If the read fails, `out` holds
  // that alternative partly filled, not its former value.
  void* target = alt.emplace(out);
  if (alt.ops->record == nullptr) return alt.ops->read(alt.ops->context, target, in, cx);
  // The tag is passed as the key to skip; without that, a record that refuses unknown fields would
  // refuse its own tag. In an array, 1 element is passed over for the same reason.
  if (in.kind() == Kind::kObject) return read_record_members(*alt.ops->record, target, in, tag, cx);
  return read_record_elements(*alt.ops->record, target, in, 1, cx);
}

// Tag and content are two separate members, or the first and second element of an array. Both are
// located before anything is read, so the content may stand before the tag in an object.
bool read_adjacent(const UnionTable& table, void* out, Node in, ReadContext& cx) {
  const std::string_view tag = table.tagging.tag;
  const std::string_view content_key = table.tagging.content;
  std::optional<Node> tag_value;
  std::optional<Node> content;
  if (in.kind() == Kind::kObject) {
    KeyScan t = scan_key(in, tag, cx);
    if (t.failed) return false;
    KeyScan c = scan_key(in, content_key, cx);
    if (c.failed) return false;
    if (!t.value) return cx.fail(in, errors::missing_field(tag));
    tag_value = t.value;
    content = c.value;
  } else if (in.kind() == Kind::kArray) {
    if (in.size() == 0) return cx.fail(in, errors::invalid_length(0, expect::adjacently_tagged_enum(table.name)));
    auto it = in.elements().begin();
    tag_value = *it;
    if (in.size() > 1) content = *++it;
  } else {
    return cx.invalid_type(in, expect::adjacently_tagged_enum(table.name));
  }
  const auto i = variant_of(table.tags, *tag_value, expect::kVariantIdentifier, cx);
  if (!i) return false;
  const Alternative& alt = table.alternatives[*i];
  void* target = alt.emplace(out);
  // A unit alternative is complete without content, or with null; write_union leaves the content
  // out for it. Any other alternative needs content.
  if (is_unit(alt) && (!content || content->is_null())) return true;
  if (!content) return cx.fail(in, errors::missing_field(content_key));
  return alt.ops->read(alt.ops->context, target, *content, cx);
}

// The tag is the key of an object with a single member, whose value is the content. A unit
// alternative may also be just its tag as a string.
bool read_external(const UnionTable& table, void* out, Node in, ReadContext& cx) {
  if (in.kind() == Kind::kString) {
    const auto i = variant_of(table.tags, in, expect::kStringOrMap, cx);
    if (!i) return false;
    const Alternative& alt = table.alternatives[*i];
    // A bare string carries no content, so an alternative that needs some cannot be read from it.
    if (!is_unit(alt))
      return cx.fail(in, errors::invalid_type(Found::unit_variant(), alternative_expecting(table, alt)));
    alt.emplace(out);
    return true;
  }
  if (in.kind() != Kind::kObject) return cx.invalid_type(in, expect::kStringOrMap);
  if (in.size() != 1) return cx.fail(in, errors::invalid_value(Found::map(), expect::kMapWithSingleKey));
  auto [key, value] = *in.members().begin();
  const auto i = variant_of(table.tags, key, expect::kStringOrMap, cx);
  if (!i) return false;
  const Alternative& alt = table.alternatives[*i];
  void* target = alt.emplace(out);
  if (is_unit(alt)) {
    if (!value.is_null()) return cx.invalid_type(value, expect::kUnit);
    return true;
  }
  return alt.ops->read(alt.ops->context, target, value, cx);
}

// Tries the alternatives in declared order and keeps the first that reads, so a stricter one must
// be declared before one that would accept the same input. `{}` goes to the first record without
// required fields.
bool read_untagged(const UnionTable& table, void* out, Node in, ReadContext& cx) {
  ReadContext::BufferedScope scope(cx, in);
  for (const Alternative& alt : table.alternatives) {
    // The scope above is opened first because the trial copies its source and anchor. The trial's
    // error is dropped, and if no alternative fits, one general error is given.
    ReadContext trial = ContextAccess::trial(cx);
    // Each attempt starts with a fresh alternative, so nothing from a failed attempt remains in
    // it.
    void* target = alt.emplace(out);
    if (alt.ops->read(alt.ops->context, target, in, trial)) return true;
  }
  return cx.fail(in, errors::no_matching_variant(table.name));
}

}  // namespace

void init_union(UnionTable& table, TypeOps& ops, bool can_fail) {
  // An internally tagged union's tag members, `,"tag":"text"` each, padded as
  // record leads are.
  if (table.tagging.style == Tagging::Style::kInternal) {
    // Tag and text go through the escaper once, here, so write_union can copy them as they are.
    const std::vector<std::string_view> members =
        pieces_in(table.tag_members, table.alternatives.size(), Out::kPadding, [&](std::string& out, std::size_t i) {
          out += ',';
          append_string(out, table.tagging.tag);
          out += ':';
          append_string(out, table.alternatives[i].tag);
        });
    for (std::size_t i = 0; i < table.alternatives.size(); ++i) table.alternatives[i].tag_member = members[i];
  }
  ops.context = &table;
  ops.read = &read_union;
  ops.write = &write_union;
  ops.can_fail = can_fail;
}

bool read_union(const void* context, void* out, Node in, ReadContext& cx) {
  const auto& table = *static_cast<const UnionTable*>(context);
  switch (table.tagging.style) {
    case Tagging::Style::kInternal: return read_internal(table, out, in, cx);
    case Tagging::Style::kAdjacent: return read_adjacent(table, out, in, cx);
    case Tagging::Style::kExternal: return read_external(table, out, in, cx);
    case Tagging::Style::kUntagged: return read_untagged(table, out, in, cx);
  }
  return false;
}

bool write_union(const void* context, const void* in, Sink& out) {
  const auto& table = *static_cast<const UnionTable*>(context);
  const Alternative& alt = table.alternatives[table.index(in)];
  const void* value = alt.get(in);
  const TypeOps& ops = *alt.ops;
  switch (table.tagging.style) {
    case Tagging::Style::kInternal:
      // The tag member is the first in the object, so its comma is left off, and the fields after
      // it are told that they are not first. The result has the form `{"type":"a","x":1}`.
      if (TextSink* text = SinkAccess::compact_text(out); text && ops.record != nullptr) {
        text->open_object();
        text->lead(alt.tag_member, true);
        if (!write_members_compact(*ops.record, value, *text, false)) return false;
        text->close_object();
        return true;
      }
      if (SortedTextSink* sorted = SortedTextSink::writing_to(out); sorted && ops.record != nullptr)
        return write_sorted(*ops.record, value, *sorted, table.tagging.tag, alt.tag);
      // Room for the tag and at most all the fields.
      out.begin_object_with_room(1 + (ops.record != nullptr ? ops.record->fields.size() : 0));
      out.key(table.tagging.tag);
      out.string(alt.tag);
      if (ops.record != nullptr) {
        if (!write_record_members(*ops.record, value, out)) return false;
      }
      out.end_object();
      return true;
    case Tagging::Style::kAdjacent:
      out.begin_object();
      out.key(table.tagging.tag);
      out.string(alt.tag);
      // Without content only the tag is written, a form that read_adjacent accepts.
      if (!is_unit(alt)) {
        out.key(table.tagging.content);
        if (!ops.write(ops.context, value, out)) return false;
      }
      out.end_object();
      return true;
    case Tagging::Style::kExternal:
      if (is_unit(alt)) {
        out.string(alt.tag);
        return true;
      }
      out.begin_object();
      out.key(alt.tag);
      if (!ops.write(ops.context, value, out)) return false;
      out.end_object();
      return true;
    case Tagging::Style::kUntagged: return ops.write(ops.context, value, out);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Entry points

namespace {
// A reader may return false without giving an error, so a general one stands in and a failure
// never looks like success.
tl::expected<void, Error> run_read(const TypeOps& ops, void* out, Node root, ReadContext& cx) {
  if (ops.read(ops.context, out, root, cx)) return {};
  if (auto e = cx.take_error()) return tl::unexpected(std::move(*e));
  return tl::unexpected(errors::custom("invalid data"));
}
}  // namespace

// The document has to live until the read is over, as nodes point into its tape. After an error
// `out` may be partly changed.
tl::expected<void, Error> read_text(const TypeOps& ops, void* out, std::string_view text, const ParseOptions& options) {
  auto doc = Buffered::parse(text, options);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  ReadContext cx(Source::kText);
  return run_read(ops, out, doc->root(), cx);
}

// The tape is made from a Value, so errors carry no position.
tl::expected<void, Error> read_value(const TypeOps& ops, void* out, const Value& value) {
  const Buffered doc = Buffered::of(value);
  ReadContext cx(Source::kValue);
  return run_read(ops, out, doc.root(), cx);
}

tl::expected<void, Error> read_buffered(const TypeOps& ops, void* out, Node node) {
  ReadContext cx(Source::kValue);
  // Marks the context as buffered and, if the node came from text, makes it the anchor, so errors
  // are placed at its end.
  ContextAccess::set_buffered(cx, node);
  return run_read(ops, out, node, cx);
}

tl::expected<void, Error> write_text(const TypeOps& ops, const void* in, std::string& out,
                                     const WriteOptions& options) {
  // No sink both sorts and indents, so the value is built as a tree first and then written with
  // both options.
  if (options.keys == KeyOrder::kByteOrder && options.layout == Layout::kIndented) {
    auto value = write_value(ops, in);
    if (!value) return tl::unexpected(std::move(value.error()));
    append_text(out, *value, options);
    return {};
  }
  // On failure the text is cut back to this length, so the caller's `out` keeps what it held
  // before and nothing more.
  const std::size_t start = out.size();
  std::optional<Error> failed;
  if (options.keys == KeyOrder::kByteOrder) {
    SortedTextSink sink(out);
    if (!ops.write(ops.context, in, sink)) failed = sink.error() ? *sink.error() : errors::custom("write failed");
  } else {
    TextSink sink(out, options.layout);
    if (!ops.write(ops.context, in, sink)) failed = sink.error() ? *sink.error() : errors::custom("write failed");
  }
  if (!failed) return {};
  // Done after the sink is gone, because TextSink sets the final length of the text itself when it
  // ends.
  out.resize(start);
  return tl::unexpected(std::move(*failed));
}

tl::expected<std::size_t, Error> write_compact_text_nesting(const TypeOps& ops, const void* in, std::string& out) {
  const std::size_t start = out.size();
  std::optional<Error> failed;
  std::size_t deepest = 0;
  {
    TextSink sink(out, Layout::kCompact);
    if (!ops.write(ops.context, in, sink)) failed = sink.error() ? *sink.error() : errors::custom("write failed");
    // Read while the sink is alive; the length of `out` is settled only when the block ends.
    deepest = sink.deepest();
  }  // the sink cuts the text back to what it wrote
  if (!failed) return deepest;
  out.resize(start);
  return tl::unexpected(std::move(*failed));
}

// Runs the same writer as the text would need, but only counts the bytes, so a caller can learn
// the size without building the text.
tl::expected<std::size_t, Error> compact_size(const TypeOps& ops, const void* in) {
  CountSink sink;
  if (ops.write(ops.context, in, sink)) return sink.size();
  return tl::unexpected(sink.error() ? *sink.error() : errors::custom("write failed"));
}

tl::expected<Value, Error> write_value(const TypeOps& ops, const void* in) {
  ValueSink sink;
  // The root is moved out of the sink, which is not used again.
  if (ops.write(ops.context, in, sink)) return sink.take();
  return tl::unexpected(sink.error() ? *sink.error() : errors::custom("write failed"));
}

}  // namespace detail
}  // namespace platform::json
