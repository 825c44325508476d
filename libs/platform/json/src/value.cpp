/*
 * Holds a JSON document in memory as a tree of values. A Value is a tagged union: kind_ says which
 * member is alive, so construction, assignment and destruction must keep the two in step. Numbers
 * are stored as text and converted only when an accessor asks, which reports a wrong kind or range
 * as an Error. An Object keeps its members in a vector and, once it grows past a threshold, adds a
 * hash index of their positions that each insertion and removal must update.
 */
#include <platform/json/value.hpp>

#include <cmath>
#include <functional>
#include <new>

#include <platform/json/number.hpp>

#include "tenths.hpp"
#include "utf8.hpp"
#include "value_access.hpp"

namespace platform::json {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBoolean: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "value";
}

// Copies each valid stretch, then replaces a single byte and tries again, so a sequence cut short
// yields one replacement per byte: E2 82 at the end becomes two. The 8 spare bytes cover four
// replacements, each growing the text by two.
std::string utf8::make_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    // Relative to the substring, hence added to i below.
    const std::size_t bad = utf8::first_invalid(text.substr(i));
    out.append(text.substr(i, bad));
    i += bad;
    if (i < text.size()) {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Object

namespace {
// Up to 16 members are searched one by one; the 17th builds the index.
constexpr std::size_t kIndexThreshold = 16;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

// Open addressing over member positions; rebuilt whenever positions shift.
struct Object::Index {
  std::vector<std::uint32_t> slots;  // member position + 1; 0 is empty
  // slots.size() - 1, which wraps a hash into range because the capacity is a power of two.
  std::size_t mask = 0;

  // Keeps at least half the slots empty: 17 members need 34, so the capacity goes from 32 to 64.
  void build(const std::vector<Member>& members) {
    std::size_t capacity = 32;
    while (capacity < members.size() * 2) capacity *= 2;
    slots.assign(capacity, 0);
    mask = capacity - 1;
    for (std::size_t i = 0; i < members.size(); ++i) place(members[i].key(), i);
  }
  // Takes the first empty slot from the key's hash onward without looking for an equal key. It
  // relies on an empty slot existing, or the probe would not end.
  void place(std::string_view key, std::size_t position) {
    std::size_t s = hash_key(key) & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<std::uint32_t>(position + 1);
  }
  // An empty slot ends the search, which is valid because slots are never cleared one by one. The
  // index stores no keys, so `members` must be the vector it was built from. A miss returns
  // members.size().
  std::size_t find(const std::vector<Member>& members, std::string_view key) const {
    std::size_t s = hash_key(key) & mask;
    while (slots[s] != 0) {
      const std::size_t position = slots[s] - 1;
      if (members[position].key() == key) return position;
      s = (s + 1) & mask;
    }
    return members.size();
  }
  // Adds the member just appended at `position`, growing when half full.
  void added(const std::vector<Member>& members, std::size_t position) {
    // The count includes the new member: 64 slots hold 32 members, and the 33rd (66 > 64) rebuilds
    // to 128. build() places the new member too, hence the early return.
    if ((members.size()) * 2 > slots.size()) {
      build(members);
      return;
    }
    place(members[position].key(), position);
  }
};

Object::Object() noexcept = default;
// The index holds positions, not pointers, so a plain copy of it fits the copied members.
Object::Object(const Object& other) : members_(other.members_) {
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    // Copying first leaves this object unchanged if the copy throws.
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
// Defaulted here, where Index is a complete type, as destroying the owned index requires.
Object::~Object() = default;

std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
const Member* Object::begin() const { return members_.data(); }
const Member* Object::end() const { return members_.data() + members_.size(); }
Member* Object::begin() { return members_.data(); }
Member* Object::end() { return members_.data() + members_.size(); }
const Member& Object::operator[](std::size_t index) const { return members_[index]; }
Member& Object::operator[](std::size_t index) { return members_[index]; }

// Returns members_.size() for an absent key, with or without the index; callers test against that.
std::size_t Object::index_of(std::string_view key) const {
  if (index_) return index_->find(members_, key);
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].key() == key) return i;
  return members_.size();
}

// The pointer goes stale when members are added beyond the capacity or removed.
const Value* Object::find(std::string_view key) const {
  const std::size_t i = index_of(key);
  return i < members_.size() ? &members_[i].value() : nullptr;
}
Value* Object::find(std::string_view key) {
  const std::size_t i = index_of(key);
  return i < members_.size() ? &members_[i].value() : nullptr;
}

// Called after removals, since stored positions are then out of date. At 16 members or fewer the
// index is dropped and searches go back to scanning.
void Object::rebuild_index() {
  if (members_.size() <= kIndexThreshold) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<Index>();
  index_->build(members_);
}

Value& Object::insert_or_assign(std::string key, Value value) {
  // Repaired before the lookup, so that a malformed key finds the member stored earlier under its
  // repaired form.
  if (!utf8::is_valid(key)) key = utf8::make_valid(key);
  const std::size_t i = index_of(key);
  // An existing member keeps its place and its key; only the value changes.
  if (i < members_.size()) return members_[i].value() = std::move(value);
  ObjectAccess::append_unchecked(*this, std::move(key), std::move(value));
  return members_.back().value();
}

// Checks neither for a duplicate key nor for valid UTF-8; the caller answers for both. The member
// must be in the vector before the index is told, as added() reads its key from there.
void ObjectAccess::append_unchecked(Object& object, std::string key, Value value) {
  object.members_.push_back(Member(std::move(key), std::move(value)));
  if (object.index_) {
    object.index_->added(object.members_, object.members_.size() - 1);
  } else if (object.members_.size() > kIndexThreshold) {
    object.rebuild_index();
  }
}

// Replaces or appends like insert_or_assign, but takes the key as it is, without the UTF-8 repair.
void ObjectAccess::assign(Object& object, std::string key, Value value) {
  const std::size_t i = object.index_of(key);
  if (i < object.members_.size()) {
    object.members_[i].value() = std::move(value);
    return;
  }
  append_unchecked(object, std::move(key), std::move(value));
}

// Keeps the order of the remaining members, which shifts those after the gap and makes the index
// rebuild necessary.
bool Object::erase(std::string_view key) {
  const std::size_t i = index_of(key);
  if (i >= members_.size()) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
  rebuild_index();
  return true;
}

// Fills the gap with the last member instead of shifting: removing b from a, b, c, d leaves a, d,
// c. The index is still rebuilt when more than 16 members remain.
bool Object::swap_remove(std::string_view key) {
  const std::size_t i = index_of(key);
  if (i >= members_.size()) return false;
  if (i + 1 != members_.size()) std::swap(members_[i], members_.back());
  members_.pop_back();
  rebuild_index();
  return true;
}

void Object::reserve(std::size_t count) { members_.reserve(count); }
void Object::clear() {
  members_.clear();
  index_.reset();
}

// Order does not matter. With unique keys, equal sizes and a match in b for each member of a mean
// the same set of members.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const Member& m : a) {
    const Value* other = b.find(m.key());
    if (other == nullptr || !(*other == m.value())) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Value

Value::Value(double d) : kind_(Kind::kNull), boolean_(false) {
  // A value with one decimal place has its text made on the stack and copied
  // in once; any other finite value takes the shortest digits.
  char buffer[number::detail::kTenthsTextSize];
  char* const end = buffer + sizeof buffer;
  if (const char* text = number::detail::tenths_text(d, end)) {
    // No string is alive in the union yet, so it must be constructed in place; assigning to text_
    // would use an object that does not exist.
    new (&text_) std::string(text, static_cast<std::size_t>(end - text));
    kind_ = Kind::kNumber;
    return;
  }
  // JSON has no form for NaN or infinity, so these stay null.
  if (!std::isfinite(d)) return;
  std::string text;
  number::append_digits(text, number::shortest(d), number::kJsonLayout);
  new (&text_) std::string(std::move(text));
  kind_ = Kind::kNumber;
}

Value::Value(float f) : kind_(Kind::kNull), boolean_(false) {
  std::string text;
  // When no text can be made, the value stays null as set above.
  if (number::append_f32(text, f)) {
    kind_ = Kind::kNumber;
    new (&text_) std::string(std::move(text));
  }
}

// Malformed text is repaired silently; string_checked reports it instead.
Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {
  if (!utf8::is_valid(text_)) text_ = utf8::make_valid(text_);
}

Value::Value(Array a) noexcept : kind_(Kind::kArray), array_(std::move(a)) {}
Value::Value(Object o) noexcept : kind_(Kind::kObject), object_(std::move(o)) {}
// Stores the text unchecked: the caller must pass a valid JSON number.
Value::Value(NumberTag, std::string text) noexcept : kind_(Kind::kNumber), text_(std::move(text)) {}

Value::Value(const Value& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kBoolean: boolean_ = other.boolean_; break;
    case Kind::kNumber:
    case Kind::kString: new (&text_) std::string(other.text_); break;
    case Kind::kArray: new (&array_) Array(other.array_); break;
    case Kind::kObject: new (&object_) Object(other.object_); break;
  }
}

// `other` keeps its kind with a moved-from payload, so it can still be destroyed or assigned as
// usual.
Value::Value(Value&& other) noexcept : kind_(other.kind_) {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kBoolean: boolean_ = other.boolean_; break;
    case Kind::kNumber:
    case Kind::kString: new (&text_) std::string(std::move(other.text_)); break;
    case Kind::kArray: new (&array_) Array(std::move(other.array_)); break;
    case Kind::kObject: new (&object_) Object(std::move(other.object_)); break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Text onto text (a number or string replaced): a string cannot hold the
  // other value, so its text moves straight over.
  const auto text_kind = [](Kind k) { return k == Kind::kNumber || k == Kind::kString; };
  if (text_kind(kind_) && text_kind(other.kind_)) {
    text_ = std::move(other.text_);
    kind_ = other.kind_;
    return *this;
  }
  // `other` may live inside this value (v = std::move(v.array()[0])): move it
  // out before destroying what we hold.
  Value moved(std::move(other));
  // Must precede the placement new, or the old payload would leak. The move constructor cannot
  // throw, so this value is never left without a live object.
  destroy();
  new (this) Value(std::move(moved));
  return *this;
}

Value::~Value() {
  // Numbers and strings, most of what a tree holds, end their text here
  // without the call through destroy().
  if (kind_ == Kind::kNumber || kind_ == Kind::kString) {
    text_.~basic_string();
    return;
  }
  destroy();
}

namespace {

// Freeing a large tree that went cold in the cache waits on one miss after
// another: the allocator reads each block's header and its neighbour's. A
// long array's items are freed with their blocks fetched a few items ahead,
// so those misses overlap.
constexpr std::size_t kFetchedArray = 16;  // shorter arrays are freed as they are
constexpr std::size_t kOuterAhead = 8;     // an item's own buffer
constexpr std::size_t kInnerAhead = 4;     // the texts that buffer points at
constexpr std::size_t kLine = 64;
constexpr std::size_t kInPlace = 15;  // the room for a short text inside a std::string (a hint only)

// Asks for one cache line per 64 bytes, with write intent because freeing writes there. For 100
// bytes the steps are -16 and 48. A prefetch is only a hint and does not fault on a bad address.
void fetch_range(const void* data, std::size_t bytes) {
  // From the block's header, just before its data.
  const char* at = static_cast<const char*>(data) - 16;
  const char* end = static_cast<const char*>(data) + bytes;
  for (; at < end; at += kLine) __builtin_prefetch(at, 1);
}

void fetch_text(const std::string& text) {
  // A short text lives inside the string itself and has no block to fetch.
  if (text.capacity() <= kInPlace) return;
  __builtin_prefetch(text.data() - 16, 1);
  __builtin_prefetch(text.data() + text.capacity() + 1, 1);  // the next block's header
}

void fetch_buffer(const Value& item) {
  switch (item.kind()) {
    case Kind::kString: fetch_text(item.string()); return;
    case Kind::kArray:
      if (!item.array().empty()) fetch_range(item.array().data(), item.array().size() * sizeof(Value));
      return;
    case Kind::kObject:
      if (!item.object().empty()) fetch_range(&item.object()[0], item.object().size() * sizeof(Member));
      return;
    default: return;
  }
}

// Walks the member buffer itself, which is why fetch_buffer is asked for it four items earlier:
// item 8 has its buffer fetched at i = 0, its texts at i = 4, and is freed at i = 8.
void fetch_members(const Value& item) {
  if (!item.is_object()) return;
  for (const Member& m : item.object()) {
    fetch_text(m.key());
    fetch_buffer(m.value());
  }
}

void free_items(Array& items) {
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kOuterAhead < n) fetch_buffer(items[i + kOuterAhead]);
    if (i + kInnerAhead < n) fetch_members(items[i + kInnerAhead]);
    // Assigning null frees the item's payload but leaves the vector's size alone, so the array's
    // destructor later finds only nulls.
    items[i] = Value();
  }
}

}  // namespace

// Ends the lifetime of the live member and leaves a null, so a further call or the destructor does
// not free the payload twice.
void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kBoolean: break;
    case Kind::kNumber:
    case Kind::kString: text_.~basic_string(); break;
    case Kind::kArray:
      if (array_.size() >= kFetchedArray) free_items(array_);
      array_.~Array();
      break;
    case Kind::kObject: object_.~Object(); break;
  }
  kind_ = Kind::kNull;
  boolean_ = false;
}

std::string Value::signed_text(std::int64_t i) {
  std::string out;
  number::append_i64(out, i);
  return out;
}
std::string Value::unsigned_text(std::uint64_t u) {
  std::string out;
  number::append_u64(out, u);
  return out;
}

// Keeps the spelling given: `1.0` stays `1.0` and is not normalized.
tl::expected<Value, Error> Value::number_from_text(std::string_view text) {
  if (!number::is_valid(text)) return tl::unexpected(Error(Error::Kind::kSyntax, "invalid number"));
  return ValueAccess::number(std::string(text));
}

// Refuses malformed UTF-8 where the string constructor would replace it.
tl::expected<Value, Error> Value::string_checked(std::string s) {
  if (!utf8::is_valid(s))
    return tl::unexpected(Error(Error::Kind::kSyntax, "invalid unicode code point"));
  return ValueAccess::string(std::move(s));
}

// Describes a value for error messages; arrays and objects are named by kind alone, without their
// contents.
Found found_of(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull: return Found::null();
    case Kind::kBoolean: return Found::boolean(value.boolean());
    case Kind::kNumber: return Found::number(value.number_text());
    case Kind::kString: return Found::string(value.string());
    case Kind::kArray: return Found::sequence();
    case Kind::kObject: return Found::map();
  }
  return Found::null();
}

tl::expected<bool, Error> Value::as_bool() const {
  if (!is_bool()) return tl::unexpected(errors::invalid_type(found_of(*this), expect::kBoolean));
  return boolean_;
}

// Three different failures: not a number, a number not in integer form (`1.5`, a type error), and
// an integer that does not fit (9223372036854775808, a value error).
tl::expected<std::int64_t, Error> Value::as_i64() const {
  if (!is_number()) return tl::unexpected(errors::invalid_type(found_of(*this), expect::kI64));
  const auto integer = number::to_integer(text_);
  if (!integer) return tl::unexpected(errors::invalid_type(Found::floating(text_), expect::kI64));
  const auto v = integer->as_i64();
  if (!v) return tl::unexpected(errors::invalid_value(Found::integer(text_), expect::kI64));
  return *v;
}

tl::expected<std::uint64_t, Error> Value::as_u64() const {
  if (!is_number()) return tl::unexpected(errors::invalid_type(found_of(*this), expect::kU64));
  const auto integer = number::to_integer(text_);
  if (!integer) return tl::unexpected(errors::invalid_type(Found::floating(text_), expect::kU64));
  // The magnitude has no sign, so a negative number must be refused before it is returned.
  if (integer->negative)
    return tl::unexpected(errors::invalid_value(Found::integer(text_), expect::kU64));
  return integer->magnitude;
}

tl::expected<double, Error> Value::as_f64() const {
  if (!is_number()) return tl::unexpected(errors::invalid_type(found_of(*this), expect::kF64));
  const auto d = number::to_f64(text_);
  if (!d) return tl::unexpected(errors::f64_out_of_range());
  return *d;
}

// The view points into this value and ends with it or with its next assignment.
tl::expected<std::string_view, Error> Value::as_string() const {
  if (!is_string()) return tl::unexpected(errors::invalid_type(found_of(*this), expect::kString));
  return std::string_view(text_);
}

// A value that is not an object gives nullptr, the same as a missing key, so lookups can be tried
// without checking the kind.
const Value* Value::find(std::string_view key) const {
  return is_object() ? object_.find(key) : nullptr;
}
Value* Value::find(std::string_view key) { return is_object() ? object_.find(key) : nullptr; }

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kBoolean: return a.boolean_ == b.boolean_;
    case Kind::kNumber:
    // Numbers compare by their text, so `1` and `1.0` are different values.
    case Kind::kString: return a.text_ == b.text_;
    case Kind::kArray: return a.array_ == b.array_;
    case Kind::kObject: return a.object_ == b.object_;
  }
  return false;
}

const std::shared_ptr<const Value>& SharedValue::null_value() {
  // Built on first use, which the language makes thread-safe, and then shared by each caller.
  static const std::shared_ptr<const Value> null = std::make_shared<const Value>();
  return null;
}

}  // namespace platform::json
