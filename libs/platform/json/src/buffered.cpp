/*
 * Flattens a JSON document, from text or from a Value, into one list of tokens in document order,
 * which Node and its iterators then walk by index. A container's token holds the count of its
 * elements or members, and a token's `next` is the index just past its whole subtree, so a sibling
 * is reached without visiting what lies inside. For text the parser drives TapeBuilder; for a
 * Value add_value does the same work. Tokens view the source's bytes, except strings with escapes,
 * which the tape stores, so the source must outlive the Buffered. Finished tapes go back to
 * SpareTape for reuse.
 */
#include <platform/json/buffered.hpp>

#include <limits>

#include "parser.hpp"
#include "tape.hpp"
#include "value_access.hpp"

namespace platform::json {
namespace detail {
namespace {

class TapeBuilder {
 public:
  // Room for the nesting of a typical document, so that one allocation
  // holds its open containers instead of one per doubling.
  explicit TapeBuilder(Tape& tape) : tape_(tape), open_(tape.open) { open_.reserve(16); }

  void null(std::size_t b, std::size_t e) { leaf(Kind::kNull, b, e, {}, 0); }
  void boolean(bool v, std::size_t b, std::size_t e) { leaf(Kind::kBoolean, b, e, {}, v ? 1 : 0); }
  void number(std::string_view text, std::size_t b, std::size_t e) {
    leaf(Kind::kNumber, b, e, text, 0);
  }
  void string(std::string_view text, bool escaped, std::size_t b, std::size_t e) {
    leaf(Kind::kString, b, e, escaped ? tape_.store(text) : text, 0);
  }
  // Members are counted here, at the key, so an object's count is its pairs and a repeated key
  // counts again. The innermost open container must be an object. The key's `next` is simply the
  // following token, its value.
  void key(std::string_view text, bool escaped, std::size_t b, std::size_t e) {
    tape_.tokens[open_.back()].count++;
    const std::string_view kept = escaped ? tape_.store(text) : text;
    Token& t = tape_.tokens.add();
    t.kind = Kind::kString;
    t.is_key = true;
    t.begin = static_cast<std::uint32_t>(b);
    t.end = static_cast<std::uint32_t>(e);
    t.text = kept;
    t.next = static_cast<std::uint32_t>(tape_.tokens.size());
  }
  void begin_object(std::size_t b) { open(Kind::kObject, b); }
  void end_object(std::size_t e) { close(e); }
  void begin_array(std::size_t b) { open(Kind::kArray, b); }
  void end_array(std::size_t e) { close(e); }

 private:
  // Adds a value to the count of the array directly around it. Values in an object were counted by
  // their key, and the root has no container.
  void counted() {
    if (!open_.empty() && tape_.tokens[open_.back()].kind == Kind::kArray)
      tape_.tokens[open_.back()].count++;
  }
  // For `{"a":[1,2]}` the tape is: 0 object (count 1, next 5), 1 key (next 2), 2 array (count 2,
  // next 5), 3 number (next 4), 4 number (next 5). A boolean keeps its value in `count`.
  void leaf(Kind kind, std::size_t b, std::size_t e, std::string_view text, std::uint32_t count) {
    counted();
    Token& t = tape_.tokens.add();
    t.kind = kind;
    t.begin = static_cast<std::uint32_t>(b);
    t.end = static_cast<std::uint32_t>(e);
    t.text = text;
    t.count = count;
    t.next = static_cast<std::uint32_t>(tape_.tokens.size());
  }
  // The parent is counted before the new index is pushed; the other way round an array would count
  // itself. Indices are kept, not references, because adding tokens may move the list.
  void open(Kind kind, std::size_t b) {
    counted();
    open_.push_back(static_cast<std::uint32_t>(tape_.tokens.size()));
    Token& t = tape_.tokens.add();
    t.kind = kind;
    t.begin = static_cast<std::uint32_t>(b);
  }
  // The end offset and `next` are known only once the contents have been added, so they are filled
  // in here.
  void close(std::size_t e) {
    Token& t = tape_.tokens[open_.back()];
    t.end = static_cast<std::uint32_t>(e);
    t.next = static_cast<std::uint32_t>(tape_.tokens.size());
    open_.pop_back();
  }

  Tape& tape_;
  std::vector<std::uint32_t>& open_;  // the tape's, so that a reused tape keeps its room
};

// One spare tape per thread, with the room of its lists: reading many small
// documents one after another (a ledger's lines) takes it instead of
// allocating a tape and its lists for each.
class SpareTape {
 public:
  // Taking moves the spare out of the slot, so a second document opened while the first is alive
  // gets a new tape.
  static std::unique_ptr<Tape> take() {
    if (!gone) {
      if (auto& spare = slot().tape) return std::move(spare);
    }
    return std::make_unique<Tape>();
  }
  static void give(std::unique_ptr<Tape> tape) {
    // `gone` is tested before slot() is touched, since the slot may already be destroyed. When a
    // spare is already held, the given tape is freed.
    if (gone || !tape) return;
    auto& spare = slot().tape;
    if (spare) return;
    tape->clear();
    spare = std::move(tape);
  }

 private:
  struct Slot {
    std::unique_ptr<Tape> tape;
    ~Slot() { gone = true; }
  };
  static Slot& slot() {
    thread_local Slot spare;
    return spare;
  }
  // Set once the thread's slot is destroyed: a document freed later in the
  // thread's exit frees its tape directly.
  static inline thread_local bool gone = false;
};

// Adds the value and its descendants in the order the parser would, recursing once per level of
// nesting. The token's `next` is set last, through its index, when the whole subtree is in place.
void add_value(Tape& tape, const Value& v) {
  Token t{};
  t.kind = v.kind();
  const std::size_t at = tape.tokens.size();
  switch (v.kind()) {
    case Kind::kNull: break;
    case Kind::kBoolean: t.count = v.boolean() ? 1 : 0; break;
    case Kind::kNumber: t.text = v.number_text(); break;
    case Kind::kString: t.text = v.string(); break;
    case Kind::kArray: t.count = static_cast<std::uint32_t>(v.array().size()); break;
    case Kind::kObject: t.count = static_cast<std::uint32_t>(v.object().size()); break;
  }
  tape.tokens.push_back(t);
  if (v.is_array()) {
    for (const Value& e : v.array()) add_value(tape, e);
  } else if (v.is_object()) {
    for (const Member& m : v.object()) {
      Token k;
      k.kind = Kind::kString;
      k.is_key = true;
      k.text = m.key();
      // The list does not hold the key yet, so size() + 1 is the index of its value: a key going
      // to index 1 gets `next` 2.
      k.next = static_cast<std::uint32_t>(tape.tokens.size() + 1);
      tape.tokens.push_back(k);
      add_value(tape, m.value());
    }
  }
  tape.tokens[at].next = static_cast<std::uint32_t>(tape.tokens.size());
}

// Copies the subtree at `i` into an owning Value. Elements are stepped over by `next`; a member is
// its key at `k` and its value at `k + 1`, whose `next` is the following key.
Value to_value_at(const Tape& tape, std::uint32_t i) {
  const Token& t = tape.tokens[i];
  switch (t.kind) {
    case Kind::kNull: return Value();
    case Kind::kBoolean: return Value(t.count != 0);
    case Kind::kNumber: return ValueAccess::number(std::string(t.text));
    case Kind::kString: return ValueAccess::string(std::string(t.text));
    case Kind::kArray: {
      Array a;
      a.reserve(t.count);
      for (std::uint32_t k = i + 1, left = t.count; left > 0; --left) {
        a.push_back(to_value_at(tape, k));
        k = tape.tokens[k].next;
      }
      return Value(std::move(a));
    }
    case Kind::kObject: {
      Object o;
      o.reserve(t.count);
      for (std::uint32_t k = i + 1, left = t.count; left > 0; --left) {
        ObjectAccess::assign(o, std::string(tape.tokens[k].text), to_value_at(tape, k + 1));
        k = tape.tokens[k + 1].next;
      }
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// Node

Kind Node::kind() const { return tape_->tokens[index_].kind; }
bool Node::boolean() const { return tape_->tokens[index_].count != 0; }
std::string_view Node::number_text() const { return tape_->tokens[index_].text; }
std::string_view Node::string() const { return tape_->tokens[index_].text; }
// The kind is checked because `count` also holds a boolean's value: the token of `true` has count
// 1, but its size is 0.
std::size_t Node::size() const {
  const auto& t = tape_->tokens[index_];
  return (t.kind == Kind::kArray || t.kind == Kind::kObject) ? t.count : 0;
}

Node::Elements Node::elements() const { return {tape_, index_ + 1, static_cast<std::uint32_t>(size())}; }
Node::Members Node::members() const { return {tape_, index_ + 1, static_cast<std::uint32_t>(size())}; }

// A walk starts at the container's first child and carries the number of items left. That number
// reaches the 0 of end(); the index only grows and never returns to end()'s 0.
Node::ElementIterator Node::Elements::begin() const { return {tape, first, count}; }
Node::ElementIterator Node::Elements::end() const { return {tape, 0, 0}; }
Node::MemberIterator Node::Members::begin() const { return {tape, first, count}; }
Node::MemberIterator Node::Members::end() const { return {tape, 0, 0}; }

Node::ElementIterator& Node::ElementIterator::operator++() {
  index_ = tape_->tokens[index_].next;
  --left_;
  return *this;
}

std::pair<Node, Node> Node::MemberIterator::operator*() const {
  return {Node(tape_, index_), Node(tape_, index_ + 1)};
}

Node::MemberIterator& Node::MemberIterator::operator++() {
  index_ = tape_->tokens[index_ + 1].next;
  --left_;
  return *this;
}

std::optional<Position> Node::end_position() const {
  if (!tape_->from_text) return std::nullopt;
  return detail::position_after(tape_->source, tape_->tokens[index_].end);
}

std::optional<Position> Node::begin_position() const {
  if (!tape_->from_text) return std::nullopt;
  return detail::position_of(tape_->source, tape_->tokens[index_].begin);
}

Value Node::to_value() const { return detail::to_value_at(*tape_, index_); }

// ---------------------------------------------------------------------------
// Buffered

Buffered::Buffered(std::unique_ptr<detail::Tape> tape) : tape_(std::move(tape)) {}
Buffered::Buffered(Buffered&&) noexcept = default;
Buffered& Buffered::operator=(Buffered&&) noexcept = default;
// A Buffered that was moved from has no tape, which give() ignores.
Buffered::~Buffered() { detail::SpareTape::give(std::move(tape_)); }

tl::expected<Buffered, Error> Buffered::parse(std::string_view text, const ParseOptions& options) {
  // Offsets and node indices are 32-bit; a text this large is refused whatever
  // the caller's limit.
  constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max() / 2;
  // When the caller's own limit is the smaller one, the text is left to the parser, which is given
  // that limit. The bound here is 2147483647 bytes.
  if (text.size() > kMaxText && options.max_bytes > kMaxText)
    return tl::unexpected(errors::text_too_large(text.size(), kMaxText));
  auto tape = detail::SpareTape::take();
  tape->source = text;
  tape->from_text = true;
  // A first guess of one token per 16 bytes: a text of 1600 bytes gets room for 104. The list can
  // still grow past it.
  tape->tokens.reserve(text.size() / 16 + 4);
  detail::TapeBuilder builder(*tape);
  detail::Parser<detail::TapeBuilder> parser(text, options, builder);
  if (auto r = parser.run(); !r) return tl::unexpected(std::move(r.error()));
  return Buffered(std::move(tape));
}

// The tokens view the strings of `value`, so it must stay alive and unchanged while the result is
// used. `from_text` is not set here, and without it nodes give no positions.
Buffered Buffered::of(const Value& value) {
  auto tape = detail::SpareTape::take();
  detail::add_value(*tape, value);
  return Buffered(std::move(tape));
}

Node Buffered::root() const { return Node(tape_.get(), 0); }
bool Buffered::from_text() const { return tape_->from_text; }

}  // namespace platform::json
