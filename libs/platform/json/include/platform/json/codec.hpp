#pragma once
// The record codec: declare a struct's JSON form once, then read it from text,
// from a Value or from a buffered object, and write it to text or to a Value
// (the same bytes either way). Every error text comes from error.hpp.
//
// Declaring a record: a `describe` function next to the struct (found by
// argument-dependent lookup) returns a static field table. Keep the definition
// in a .cpp when many files include the header; declare it in the header with
// its exact return type.
//
//   struct Usage { std::uint64_t input = 0; std::uint64_t output = 0; };
//   struct Turn {
//     std::string id;                      // required
//     std::optional<std::string> parent;   // optional: missing or null reads as absent,
//                                          //   left out when absent
//     Usage usage;                         // nested record
//     std::vector<std::string> tags;       // defaulted below
//     bool pinned = false;
//     std::optional<std::uint32_t> order;  // optional, may be left off the array form
//   };
//
//   const json::Record<Usage>& describe(json::Tag<Usage>);  // in the header
//   const json::Record<Turn>& describe(json::Tag<Turn>);
//
//   const json::Record<Usage>& describe(json::Tag<Usage>) {   // in the .cpp
//     static const json::Record<Usage> r{"Usage", {
//         json::field("input", &Usage::input, json::defaulted),
//         json::field("output", &Usage::output, json::defaulted),
//     }};
//     return r;
//   }
//   const json::Record<Turn>& describe(json::Tag<Turn>) {
//     static const json::Record<Turn> r{"Turn", {
//         json::field("id", &Turn::id),
//         json::field("parent", &Turn::parent),
//         json::field("usage", &Turn::usage),
//         json::field("tags", &Turn::tags, json::defaulted),
//         json::field("pinned", &Turn::pinned, json::defaulted, json::omit_when_empty),
//         json::field("order", &Turn::order, json::may_end_array),
//     }};
//     return r;
//   }
//
//   std::string text = json::write_text(turn);        // {"id":"t1","usage":{...},"tags":[]}
//   json::Value value = json::write_value(turn);      // same members, same order
//   auto back = json::read_text<Turn>(text);          // tl::expected<Turn, json::Error>
//   auto again = json::read_value<Turn>(value);
//
// Field presence and write rules:
//   required (the default)   missing → "missing field `K`"; null → "invalid type: null, ..."
//   std::optional<X> member  missing or null → absent; absent is left out when written
//                            (also any type whose Codec declares kNullable)
//   json::defaulted          missing → the member keeps its value from `T{}`; null refused;
//                            always written
//   json::defaulted_by(fn)   missing → `fn()` (a lambda without captures), applied in
//                            declaration order after the object was read
//   json::may_end_array      the array form may end before this (optional) field
//   json::null_when_absent   an absent optional is written as null
//   json::omit_when_empty    left out when false, 0, "" or an empty list/map
//   json::write_when(fn)     written only when `fn(member)` is true (lambda without captures)
//   json::with_codec(ops)    read and write this field with other ops (see Codec below);
//                            nullable ops make the field optional
//
// Reading an object: keys match exactly; unknown keys are skipped (or refused
// with `json::refuse_unknown_fields`: "unknown field `x`, expected one of ...");
// a key given twice is "duplicate field `K`" even when both values are equal;
// at the end the first missing required field in declaration order is
// "missing field `K`". A record is also read from the array of its field values
// in declaration order ("invalid length N, expected struct X with M elements"
// when it ends early); writers never produce that form. Anything else is
// "invalid type: W, expected struct X". A failed read returns no record.
//
// Enumerations are strings; `{"text": null}` reads as that value too:
//
//   enum class Phase { kDetected, kCompleted };
//   const json::Enum<Phase>& describe(json::Tag<Phase>) {
//     static const json::Enum<Phase> e{"Phase", {
//         {Phase::kDetected, "detected"}, {Phase::kCompleted, "completed"}}};
//     return e;
//   }
//   unknown text   → "unknown variant `x`, expected `detected` or `completed`"
//   other objects  → "invalid value: map, expected map with a single key"
//   other kinds    → "invalid type: integer `5`, expected string or map"
// With `json::accept_index_when_buffered` as a third argument, a buffered read
// also takes the value's index.
//
// Unions are std::variant types, or classes derived from one, whose
// alternatives have codecs (tagged forms need records; a unit variant is a
// struct declared with no fields). Tag texts are listed in the order of the
// alternatives. (`describe` is found through the namespaces of the
// alternatives; for a variant of standard types only, declare it in namespace
// platform::json.)
//
//   using State = std::variant<Pending, Running, Done>;
//   const json::Union<State>& describe(json::Tag<State>) {
//     static const json::Union<State> u{"State", json::internally_tagged("status"),
//                                       {"pending", "running", "done"}};
//     return u;
//   }
//   internally_tagged("t")       {"t":"pending", ...fields}; the tag is written first and
//                                found anywhere on reading; ["pending", fields...] also reads
//   adjacently_tagged("t", "c")  {"t":"pending","c":{...}}
//   externally_tagged()          {"pending":{...}}, or "pending" for a unit variant
//   untagged()                   the alternative's own form; reading tries each in order
//
// Inside a tagged union (and any untagged one) reading continues from the
// buffered object: there an integer selects a tag (or an enumeration value, when
// the enumeration accepts it) by its index ("invalid value: integer `N`, expected variant index 0 <= i < M"), and
// errors of text reads are placed just after the buffered object.
//
// Writes that can fail (a std::filesystem::path that is not valid UTF-8, see
// path.hpp) need the record declared `json::Record<T, json::kWritesCanFail>`;
// such records are written only with `try_write_text` / `try_write_value`,
// which write nothing on failure. Other records write with no failure path.
//
// Custom types: specialise `json::Codec<T>` with
//   static bool read(T& out, json::Node in, json::ReadContext& cx);
//   static bool write(const T& in, json::Sink& out);
//   static bool is_empty(const T& in);          // optional, for omit_when_empty
//   static constexpr bool kCanFail = false;     // optional
// and report read errors through `cx` (for example
// `return cx.invalid_type(in, json::expect::kString);`), never by writing a text.
//
// Tables are built once (thread-safe static initialisation) and read-only
// after; every function here may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/buffered.hpp>
#include <platform/json/codec_fwd.hpp>
#include <platform/json/error.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>
#include <platform/json/write.hpp>

namespace platform::json {

// Where a read started.
enum class Source : std::uint8_t { kText, kValue, kBuffered };

// ---------------------------------------------------------------------------
// Writing: a record writes itself to a Sink; one sink appends text, the other
// builds a Value.

namespace detail {
class TextSink;
struct SinkAccess;
}  // namespace detail

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  // `text` must be a valid JSON number.
  virtual void number(std::string_view text) = 0;
  // Invalid UTF-8 bytes are written as U+FFFD.
  virtual void string(std::string_view text) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view text) = 0;
  // A key whose quoted form `quoted` (as the string writer writes `text`) was
  // made once beforehand: text writers copy it instead of escaping again.
  virtual void quoted_key(std::string_view text, std::string_view quoted) {
    (void)quoted;
    key(text);
  }
  virtual void end_object() = 0;
  // `begin_object` for an object of at most `members` members (a record's
  // fields), for sinks that make room for them ahead.
  virtual void begin_object_with_room(std::size_t members) {
    (void)members;
    begin_object();
  }
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void value(const Value& value) = 0;

  void i64(std::int64_t value);
  void u64(std::uint64_t value);
  // The f64 text form; NaN and infinities are written as null.
  void f64(double value);
  void f32(float value);

  // Marks the write as failed (the first error wins); returns false.
  bool fail(Error error);
  const std::optional<Error>& error() const { return error_; }

 private:
  friend struct detail::SinkAccess;
  std::optional<Error> error_;
  // Set by the compact text sink to itself: records, unions and enumerations
  // append to it directly instead of a virtual call per member.
  detail::TextSink* compact_text_ = nullptr;
};

// ---------------------------------------------------------------------------
// Reading: codecs read a Node and report errors through the ReadContext.

namespace detail {
struct ContextAccess;
}

class ReadContext {
 public:
  Source source() const { return source_; }
  bool buffered() const { return source_ == Source::kBuffered; }

  // Records `error` (the first one wins) and returns false. The position is
  // where reading stopped: just after `at` in text, just after the enclosing
  // buffered object in a buffered read of text, none for a Value.
  bool fail(Node at, Error error);
  // The same, at `at`'s first byte (a container of the wrong kind).
  bool fail_at_start(Node at, Error error);
  // "invalid type: <what `found` is>, expected E".
  bool invalid_type(Node found, std::string_view expected);
  // "invalid value: <what `found` is>, expected E".
  bool invalid_value(Node found, std::string_view expected);

  const std::optional<Error>& error() const { return error_; }
  std::optional<Error> take_error() { return std::move(error_); }

  // Reads inside `scope` from the buffered object `object` (tagged unions).
  class BufferedScope {
   public:
    BufferedScope(ReadContext& cx, Node object);
    ~BufferedScope();
    BufferedScope(const BufferedScope&) = delete;
    BufferedScope& operator=(const BufferedScope&) = delete;

   private:
    ReadContext& cx_;
    Source source_;
    std::optional<Node> anchor_;
  };

  explicit ReadContext(Source source) : source_(source) {}

 private:
  friend struct detail::ContextAccess;
  std::optional<Position> place(Node at, bool at_start) const;
  Source source_;
  // Set inside a buffered read of text: the outermost buffered object, whose
  // end is where errors are placed (found only when an error is made).
  std::optional<Node> anchor_;
  std::optional<Error> error_;
};

// "what the node is", for error texts.
Found found(Node node);

// ---------------------------------------------------------------------------
// Type-erased ops: how one C++ type reads and writes. Every codec ends up as
// one static TypeOps, so the engine is compiled once, not per field.

namespace detail {
struct RecordTable;
struct UnionTable;
}  // namespace detail

// A built-in type the compact text writer writes in place, without calling
// its `write`: the member is read as this C++ type (kEnum: through the
// EnumTable in `context`).
enum class Leaf : std::uint8_t { kNone, kString, kBool, kU8, kU16, kU32, kU64, kI8, kI16, kI32, kI64, kEnum };

struct TypeOps {
  const void* context = nullptr;
  bool (*read)(const void* context, void* out, Node in, ReadContext& cx) = nullptr;
  bool (*write)(const void* context, const void* in, Sink& out) = nullptr;
  // For omit_when_empty: false, 0, "", [], {} (nullptr: never empty).
  bool (*is_empty)(const void* context, const void* in) = nullptr;
  // For optionals: whether the value is absent, and how to make it absent.
  bool (*is_absent)(const void* in) = nullptr;
  // Set for records (so tagged unions can inline their fields).
  const detail::RecordTable* record = nullptr;
  // Reads null and a missing key as absent (std::optional).
  bool nullable = false;
  bool can_fail = false;
  Leaf leaf = Leaf::kNone;
};

// Customisation point (see the top of this file).
template <class T, class Enable = void>
struct Codec;

namespace detail {
void describe() = delete;  // makes `describe` an ADL lookup below

template <class T>
concept Described = requires { describe(Tag<T>{}); };

template <class T>
concept HasIsEmpty = requires(const T& v) {
  { Codec<T>::is_empty(v) } -> std::convertible_to<bool>;
};

template <class T>
consteval bool codec_can_fail() {
  if constexpr (requires { Codec<T>::kCanFail; }) return Codec<T>::kCanFail;
  else return false;
}

// The Leaf of a built-in codec's type (kNone for the rest).
template <class T>
consteval Leaf leaf_of() {
  if constexpr (std::is_same_v<T, std::string>) return Leaf::kString;
  else if constexpr (std::is_same_v<T, bool>) return Leaf::kBool;
  else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return s ? Leaf::kI8 : Leaf::kU8;
    else if constexpr (sizeof(T) == 2) return s ? Leaf::kI16 : Leaf::kU16;
    else if constexpr (sizeof(T) == 4) return s ? Leaf::kI32 : Leaf::kU32;
    else if constexpr (sizeof(T) == 8) return s ? Leaf::kI64 : Leaf::kU64;
    else return Leaf::kNone;
  } else {
    return Leaf::kNone;
  }
}

template <class T>
struct CodecOps {
  static bool read(const void*, void* out, Node in, ReadContext& cx) {
    return Codec<T>::read(*static_cast<T*>(out), in, cx);
  }
  static bool write(const void*, const void* in, Sink& out) {
    return Codec<T>::write(*static_cast<const T*>(in), out);
  }
  static bool is_empty(const void*, const void* in) {
    return Codec<T>::is_empty(*static_cast<const T*>(in));
  }
  static const TypeOps& ops() {
    static const TypeOps o = [] {
      TypeOps t;
      t.read = &read;
      t.write = &write;
      if constexpr (HasIsEmpty<T>) t.is_empty = &CodecOps::is_empty;
      t.can_fail = codec_can_fail<T>();
      t.leaf = leaf_of<T>();
      if constexpr (requires { Codec<T>::kNullable; }) {
        t.nullable = Codec<T>::kNullable;
        t.is_absent = &Codec<T>::is_absent;
      }
      return t;
    }();
    return o;
  }
};
}  // namespace detail

// The ops of T: its `describe` table, or its Codec.
template <class T>
const TypeOps& ops_of() {
  if constexpr (detail::Described<T>) return describe(Tag<T>{}).ops();
  else return detail::CodecOps<T>::ops();
}

// Whether writing a T may fail.
template <class T>
consteval bool write_can_fail() {
  if constexpr (detail::Described<T>) return std::remove_cvref_t<decltype(describe(Tag<T>{}))>::kCanFail;
  else return detail::codec_can_fail<T>();
}
template <class T>
inline constexpr bool kWriteCanFail = write_can_fail<T>();

// ---------------------------------------------------------------------------
// Built-in codecs.

template <>
struct Codec<bool> {
  static bool read(bool& out, Node in, ReadContext& cx);
  static bool write(const bool& in, Sink& out);
  static bool is_empty(const bool& in) { return !in; }
};

template <>
struct Codec<std::string> {
  static bool read(std::string& out, Node in, ReadContext& cx);
  static bool write(const std::string& in, Sink& out);
  static bool is_empty(const std::string& in) { return in.empty(); }
};

// Any JSON value; a repeated key keeps its first position and its last value.
template <>
struct Codec<Value> {
  static bool read(Value& out, Node in, ReadContext& cx);
  static bool write(const Value& in, Sink& out);
  static bool is_empty(const Value& in);  // null, "", [] or {}
};

// A shared value reads and writes as the value it holds.
template <>
struct Codec<SharedValue> {
  static bool read(SharedValue& out, Node in, ReadContext& cx);
  static bool write(const SharedValue& in, Sink& out);
  static bool is_empty(const SharedValue& in);
};

namespace detail {
// Integers: within the width, else "invalid value: integer `N`, expected u32";
// a fraction, an exponent or more than 64 bits is "invalid type: floating point".
bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected, Node in,
                   ReadContext& cx);
bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                 std::string_view expected, Node in, ReadContext& cx);
std::string_view integer_name(bool is_signed, std::size_t bytes);
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static bool read(I& out, Node in, ReadContext& cx) {
    const std::string_view name = detail::integer_name(std::is_signed_v<I>, sizeof(I));
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (!detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               name, in, cx))
        return false;
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (!detail::read_unsigned(v, std::numeric_limits<I>::max(), name, in, cx)) return false;
      out = static_cast<I>(v);
    }
    return true;
  }
  static bool write(const I& in, Sink& out) {
    if constexpr (std::is_signed_v<I>) out.i64(in);
    else out.u64(in);
    return true;
  }
  static bool is_empty(const I& in) { return in == 0; }
};

// Any JSON number to the nearest double; beyond the finite range:
// "JSON number is outside the finite f64 range". Written in the f64 text form.
template <>
struct Codec<double> {
  static bool read(double& out, Node in, ReadContext& cx);
  static bool write(const double& in, Sink& out);
  static bool is_empty(const double& in) { return in == 0; }
};

template <>
struct Codec<float> {
  static bool read(float& out, Node in, ReadContext& cx);
  static bool write(const float& in, Sink& out);
  static bool is_empty(const float& in) { return in == 0; }
};

// Optional: null reads as absent; as a record field also a missing key.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kNullable = true;
  static constexpr bool kCanFail = write_can_fail<T>();
  static bool read(std::optional<T>& out, Node in, ReadContext& cx) {
    if (in.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    const TypeOps& ops = ops_of<T>();
    return ops.read(ops.context, &*out, in, cx);
  }
  static bool write(const std::optional<T>& in, Sink& out) {
    if (!in) {
      out.null();
      return true;
    }
    const TypeOps& ops = ops_of<T>();
    return ops.write(ops.context, &*in, out);
  }
  static bool is_absent(const void* in) { return !static_cast<const std::optional<T>*>(in)->has_value(); }
};

namespace detail {
// The element-type-independent part of list reading: checks for an array
// ("invalid type: W, expected a sequence") and reads each element through `ops`.
struct ListAccess {
  void (*resize)(void* list, std::size_t size);
  void* (*at)(void* list, std::size_t index);
};
bool read_list(const ListAccess& access, const TypeOps& element, void* out, Node in,
               ReadContext& cx);
}  // namespace detail

template <class T, class A>
struct Codec<std::vector<T, A>> {
  using List = std::vector<T, A>;
  static constexpr bool kCanFail = write_can_fail<T>();
  static bool read(List& out, Node in, ReadContext& cx) {
    static constexpr detail::ListAccess access{
        [](void* l, std::size_t n) { static_cast<List*>(l)->resize(n); },
        [](void* l, std::size_t i) -> void* { return &(*static_cast<List*>(l))[i]; }};
    return detail::read_list(access, ops_of<T>(), &out, in, cx);
  }
  static bool write(const List& in, Sink& out) {
    const TypeOps& ops = ops_of<T>();
    out.begin_array();
    for (const T& element : in)
      if (!ops.write(ops.context, &element, out)) return false;
    out.end_array();
    return true;
  }
  static bool is_empty(const List& in) { return in.empty(); }
};

// Text keys to values in insertion order. Reading a repeated key keeps its
// first position and takes the last value. Equality ignores order and looks
// each key up. Above 16 entries lookups go through a hash index over the
// entries' positions; removal keeps the order of the others (and rebuilds the
// index, so it is linear).
template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) insert_or_assign(e.first, e.second);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + entries_.size(); }
  const Entry& at(std::size_t position) const { return entries_[position]; }
  // The value at `position`; keys are not changed in place.
  V& value_at(std::size_t position) { return entries_[position].second; }

  // The key's position, or size() when absent.
  std::size_t index_of(std::string_view key) const {
    if (!slots_.empty()) {
      const std::size_t h = hash(key);
      const std::uint64_t tag = tag_of(h);
      for (std::size_t s = h & mask_; slots_[s] != 0; s = (s + 1) & mask_) {
        if ((slots_[s] & kTagMask) != tag) continue;
        const std::size_t position = (slots_[s] & kPositionMask) - 1;
        if (entries_[position].first == key) return position;
      }
      return entries_.size();
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key) return i;
    return entries_.size();
  }
  const V* find(std::string_view key) const {
    const std::size_t i = index_of(key);
    return i < entries_.size() ? &entries_[i].second : nullptr;
  }
  V* find(std::string_view key) {
    const std::size_t i = index_of(key);
    return i < entries_.size() ? &entries_[i].second : nullptr;
  }
  bool contains(std::string_view key) const { return index_of(key) < entries_.size(); }

  // An existing key keeps its position and takes `value`; a new key goes last.
  V& insert_or_assign(std::string key, V value) {
    if (V* existing = find(key)) return *existing = std::move(value);
    return append_new(std::move(key), std::move(value));
  }
  // Appends `key`, which the caller knows to be absent.
  V& append_new(std::string key, V value) {
    entries_.emplace_back(std::move(key), std::move(value));
    if (!slots_.empty()) {
      if (entries_.size() * 2 > slots_.size()) rebuild();
      else place(entries_.back().first, entries_.size() - 1);
    } else if (entries_.size() > kIndexThreshold) {
      rebuild();
    }
    return entries_.back().second;
  }
  // Removes `key`, keeping the order of the rest. False when absent.
  bool erase(std::string_view key) {
    const std::size_t i = index_of(key);
    if (i >= entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    rebuild();
    return true;
  }
  void clear() {
    entries_.clear();
    slots_.clear();
  }
  // Room for `count` entries in all, their index included, so that adding
  // up to that many neither moves the entries nor rebuilds the index.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    if (count > kIndexThreshold && slots_.size() < count * 2) index_for(count);
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const Entry& e : a.entries_) {
      const V* other = b.find(e.first);
      if (other == nullptr || !(*other == e.second)) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kIndexThreshold = 16;
  static constexpr std::uint64_t kPositionMask = 0xFFFF'FFFFu;
  static constexpr std::uint64_t kTagMask = ~kPositionMask;
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  // The high half of a slot: hash bits the slot's index does not use, so
  // that a lookup passes over most other keys without reading their entries.
  static std::uint64_t tag_of(std::size_t hash) { return static_cast<std::uint64_t>(hash) & kTagMask; }
  void place(std::string_view key, std::size_t position) {
    const std::size_t h = hash(key);
    std::size_t s = h & mask_;
    while (slots_[s] != 0) s = (s + 1) & mask_;
    slots_[s] = tag_of(h) | static_cast<std::uint32_t>(position + 1);
  }
  void rebuild() {
    if (entries_.size() <= kIndexThreshold) {
      slots_.clear();
      return;
    }
    index_for(entries_.size());
  }
  // An index of the entries with room for `count` of them (not fewer than
  // there are).
  void index_for(std::size_t count) {
    if (count < entries_.size()) count = entries_.size();
    std::size_t capacity = 64;
    while (capacity < count * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) place(entries_[i].first, i);
  }

  std::vector<Entry> entries_;
  std::vector<std::uint64_t> slots_;  // tag | entry position + 1; 0 is empty; none when small
  std::size_t mask_ = 0;
};

namespace detail {
struct MapAccess {
  void (*clear)(void* map);
  // Appends a new entry with `key` and returns its value.
  void* (*append)(void* map, std::string_view key);
  void* (*value_at)(void* map, std::size_t index);
  // Gives the value at `index` a fresh V{} (a repeated key's later value).
  void (*reset)(void* map, std::size_t index);
};
// Checks for an object ("invalid type: W, expected a map"), reads each value;
// a repeated key keeps the first position and the last value.
bool read_map(const MapAccess& access, const TypeOps& value, void* out, Node in,
              ReadContext& cx);
}  // namespace detail

template <class V>
struct Codec<OrderedMap<V>> {
  using Map = OrderedMap<V>;
  static constexpr bool kCanFail = write_can_fail<V>();
  static bool read(Map& out, Node in, ReadContext& cx) {
    static constexpr detail::MapAccess access{
        [](void* m) { static_cast<Map*>(m)->clear(); },
        [](void* m, std::string_view key) -> void* {
          return &static_cast<Map*>(m)->append_new(std::string(key), V{});
        },
        [](void* m, std::size_t i) -> void* { return &static_cast<Map*>(m)->value_at(i); },
        [](void* m, std::size_t i) { static_cast<Map*>(m)->value_at(i) = V{}; }};
    return detail::read_map(access, ops_of<V>(), &out, in, cx);
  }
  static bool write(const Map& in, Sink& out) {
    const TypeOps& ops = ops_of<V>();
    out.begin_object();
    for (const auto& [key, value] : in) {
      out.key(key);
      if (!ops.write(ops.context, &value, out)) return false;
    }
    out.end_object();
    return true;
  }
  static bool is_empty(const Map& in) { return in.empty(); }
};

// A class read and written as one of its members, for example a class that
// holds its variant:
//   struct Part { std::variant<TextPart, ToolPart> kind; };
//   template <> struct platform::json::Codec<Part> : platform::json::MemberCodec<&Part::kind> {};
template <auto Member>
struct MemberCodec;
template <class W, class M, M W::*Member>
struct MemberCodec<Member> {
  static constexpr bool kCanFail = write_can_fail<M>();
  static bool read(W& out, Node in, ReadContext& cx) {
    const TypeOps& ops = ops_of<M>();
    return ops.read(ops.context, &(out.*Member), in, cx);
  }
  static bool write(const W& in, Sink& out) {
    const TypeOps& ops = ops_of<M>();
    return ops.write(ops.context, &(in.*Member), out);
  }
};

// ---------------------------------------------------------------------------
// Records.

enum class Presence : std::uint8_t { kRequired, kOptional, kDefaulted };
enum class WriteRule : std::uint8_t {
  kAlways,          // required and defaulted fields
  kOmitWhenAbsent,  // optional fields
  kNullWhenAbsent,
  kOmitWhenEmpty,
  kCustom,          // write_when
};

namespace detail {
struct FieldSpec {
  std::string_view key;
  std::string_view quoted_key;  // the key as a JSON string (set by init_record)
  std::string_view lead;        // `,"key":`, with padding after it (set by init_record)
  const TypeOps* ops = nullptr;
  void* (*access)(const FieldSpec& field, void* record) = nullptr;
  alignas(std::max_align_t) unsigned char member[16] = {};  // the member pointer
  Presence presence = Presence::kRequired;
  WriteRule write = WriteRule::kAlways;
  bool may_end_array = false;
  void (*set_default)(void* member) = nullptr;       // defaulted_by
  bool (*write_when)(const void* member) = nullptr;  // write_when

  const void* get(const void* record) const {
    return access(*this, const_cast<void*>(record));
  }
  void* get(void* record) const { return access(*this, record); }
};

struct RecordTable {
  std::string expecting;  // "struct X" / "struct variant X::Y"
  std::string name;       // "X" / "X::Y"
  bool variant = false;
  bool refuse_unknown = false;
  std::vector<FieldSpec> fields;
  std::vector<std::string_view> keys;  // declaration order, for messages
  std::string quoted_keys;             // the fields' quoted keys, one after another
  std::string leads;                   // the fields' leads, one after another, then padding
  std::vector<std::size_t> by_key;     // field positions in byte order of their keys (stable)
};

bool read_record(const void* table, void* out, Node in, ReadContext& cx);
bool write_record(const void* table, const void* in, Sink& out);
// The members of `object` as the record's fields, leaving out `skip_key`.
bool read_record_members(const RecordTable& table, void* out, Node object,
                         std::string_view skip_key, ReadContext& cx);
// Elements `first`.. of `array` as the record's fields.
bool read_record_elements(const RecordTable& table, void* out, Node array, std::size_t first,
                          ReadContext& cx);
// The fields without the enclosing braces.
bool write_record_members(const RecordTable& table, const void* in, Sink& out);
void init_record(RecordTable& table, TypeOps& ops, bool can_fail);

template <class C, class M>
void* access_member(const FieldSpec& field, void* record) {
  M C::*member;
  std::memcpy(&member, field.member, sizeof member);
  return &(static_cast<C*>(record)->*member);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Field options (see the top of this file).
inline constexpr struct Defaulted {} defaulted;
inline constexpr struct MayEndArray {} may_end_array;
inline constexpr struct NullWhenAbsent {} null_when_absent;
inline constexpr struct OmitWhenEmpty {} omit_when_empty;
template <class F>
struct DefaultedBy {
  using Fn = F;
};
template <class F>
constexpr DefaultedBy<F> defaulted_by(F) {
  static_assert(std::is_default_constructible_v<F>, "defaulted_by takes a lambda without captures");
  return {};
}
template <class F>
struct WriteWhen {
  using Fn = F;
};
template <class F>
constexpr WriteWhen<F> write_when(F) {
  static_assert(std::is_default_constructible_v<F>, "write_when takes a lambda without captures");
  return {};
}
template <class O>
struct IsDefaultedBy : std::false_type {};
template <class F>
struct IsDefaultedBy<DefaultedBy<F>> : std::true_type {};
template <class O>
struct IsWriteWhen : std::false_type {};
template <class F>
struct IsWriteWhen<WriteWhen<F>> : std::true_type {};

struct WithCodec {
  const TypeOps* ops;
};
inline WithCodec with_codec(const TypeOps& ops) { return {&ops}; }

template <class C>
struct Field {
  detail::FieldSpec spec;
};

template <class C, class M, class... Options>
Field<C> field(std::string_view key, M C::*member, Options... options) {
  static_assert(sizeof member <= sizeof(detail::FieldSpec::member));
  detail::FieldSpec f;
  f.key = key;
  f.ops = &ops_of<M>();
  f.access = &detail::access_member<C, M>;
  std::memcpy(f.member, &member, sizeof member);
  bool defaulted_field = false;
  bool write_rule_given = false;
  auto apply = [&]<class O>(const O& option) {
    if constexpr (std::is_same_v<O, Defaulted>) {
      defaulted_field = true;
    } else if constexpr (std::is_same_v<O, MayEndArray>) {
      f.may_end_array = true;
    } else if constexpr (std::is_same_v<O, NullWhenAbsent>) {
      f.write = WriteRule::kNullWhenAbsent;
      write_rule_given = true;
    } else if constexpr (std::is_same_v<O, OmitWhenEmpty>) {
      f.write = WriteRule::kOmitWhenEmpty;
      write_rule_given = true;
    } else if constexpr (std::is_same_v<O, WithCodec>) {
      f.ops = option.ops;
    } else if constexpr (IsDefaultedBy<O>::value) {
      using F = typename O::Fn;
      defaulted_field = true;
      f.set_default = [](void* m) { *static_cast<M*>(m) = F{}(); };
    } else if constexpr (IsWriteWhen<O>::value) {
      using F = typename O::Fn;
      f.write = WriteRule::kCustom;
      f.write_when = [](const void* m) -> bool { return F{}(*static_cast<const M*>(m)); };
      write_rule_given = true;
    } else {
      static_assert(sizeof(O) == 0, "unknown field option");
    }
  };
  (apply(options), ...);
  (void)apply;
  // A type that reads null as absent (std::optional, or a codec with
  // kNullable) makes the field optional: a missing key is absent too, and an
  // absent value is left out unless a write rule says otherwise.
  if (defaulted_field) {
    f.presence = Presence::kDefaulted;
  } else if (f.ops->nullable) {
    f.presence = Presence::kOptional;
    if (!write_rule_given) f.write = WriteRule::kOmitWhenAbsent;
  }
  if constexpr (write_can_fail<M>())
    static_assert(write_can_fail<C>(),
                  "a field whose write can fail needs its record declared with kWritesCanFail");
  return {f};
}

// The name of a record: "X" gives the expectation "struct X"; a record that is a
// variant of an enumeration gives "struct variant X::Y" with struct_variant.
struct RecordName {
  RecordName(const char* name) : name(name) {}
  RecordName(std::string_view name) : name(name) {}
  std::string_view name;
  bool variant = false;
};
inline RecordName struct_variant(std::string_view qualified_name) {
  RecordName n(qualified_name);
  n.variant = true;
  return n;
}

struct RecordOptions {
  // "unknown field `x`, expected ..." in place of skipping unknown keys.
  bool refuse_unknown_fields = false;
};
inline constexpr RecordOptions refuse_unknown_fields{true};

template <class T, bool kMayFail>
class Record {
 public:
  static constexpr bool kCanFail = kMayFail;

  Record(RecordName name, std::initializer_list<Field<T>> fields, RecordOptions options = {}) {
    static_assert(std::is_default_constructible_v<T>, "records are read into T{}");
    table_.name = std::string(name.name);
    table_.variant = name.variant;
    table_.refuse_unknown = options.refuse_unknown_fields;
    table_.fields.reserve(fields.size());
    for (const Field<T>& f : fields) table_.fields.push_back(f.spec);
    detail::init_record(table_, ops_, kMayFail);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const TypeOps& ops() const { return ops_; }
  const detail::RecordTable& table() const { return table_; }

 private:
  detail::RecordTable table_;
  TypeOps ops_;
};

// ---------------------------------------------------------------------------
// Enumerations.

namespace detail {
struct EnumTable {
  std::string name;
  std::vector<std::int64_t> values;
  std::vector<std::string_view> texts;
  void (*store)(void* out, std::int64_t value) = nullptr;
  std::int64_t (*load)(const void* in) = nullptr;
  bool index_when_buffered = false;
  std::vector<std::string_view> quoted;  // the texts as JSON strings (set by init_enum)
  std::string quoted_texts;              // their bytes, one after another, then padding
};
void init_enum(EnumTable& table, TypeOps& ops);
bool read_enum(const void* table, void* out, Node in, ReadContext& cx);
bool write_enum(const void* table, const void* in, Sink& out);
// The index of `value`, or texts.size().
std::size_t enum_index(const EnumTable& table, std::int64_t value);
}  // namespace detail

struct EnumOptions {
  // Inside a buffered read, an integer selects the value by its index
  // ("invalid value: integer `N`, expected variant index 0 <= i < M").
  bool index_when_buffered = false;
};
inline constexpr EnumOptions accept_index_when_buffered{true};

template <class E>
class Enum {
 public:
  static constexpr bool kCanFail = false;

  Enum(std::string_view name, std::initializer_list<std::pair<E, std::string_view>> values,
       EnumOptions options = {}) {
    table_.name = std::string(name);
    table_.index_when_buffered = options.index_when_buffered;
    for (const auto& [value, text] : values) {
      table_.values.push_back(static_cast<std::int64_t>(value));
      table_.texts.push_back(text);
    }
    table_.store = [](void* out, std::int64_t v) { *static_cast<E*>(out) = static_cast<E>(v); };
    table_.load = [](const void* in) { return static_cast<std::int64_t>(*static_cast<const E*>(in)); };
    detail::init_enum(table_, ops_);
  }
  Enum(const Enum&) = delete;
  Enum& operator=(const Enum&) = delete;

  const TypeOps& ops() const { return ops_; }
  // The text of `value` ("" for a value not in the table).
  std::string_view text(E value) const {
    const std::size_t i = detail::enum_index(table_, static_cast<std::int64_t>(value));
    return i < table_.texts.size() ? table_.texts[i] : std::string_view();
  }
  // The value whose text is exactly `text`.
  std::optional<E> from_text(std::string_view text) const {
    for (std::size_t i = 0; i < table_.texts.size(); ++i)
      if (table_.texts[i] == text) return static_cast<E>(table_.values[i]);
    return std::nullopt;
  }

 private:
  detail::EnumTable table_;
  TypeOps ops_;
};

// ---------------------------------------------------------------------------
// Unions over std::variant.

struct Tagging {
  enum class Style : std::uint8_t { kInternal, kAdjacent, kExternal, kUntagged };
  Style style;
  std::string_view tag;
  std::string_view content;
};
inline Tagging internally_tagged(std::string_view tag) { return {Tagging::Style::kInternal, tag, {}}; }
inline Tagging adjacently_tagged(std::string_view tag, std::string_view content) {
  return {Tagging::Style::kAdjacent, tag, content};
}
inline Tagging externally_tagged() { return {Tagging::Style::kExternal, {}, {}}; }
inline Tagging untagged() { return {Tagging::Style::kUntagged, {}, {}}; }

namespace detail {
struct Alternative {
  std::string_view tag;
  const TypeOps* ops = nullptr;
  void* (*emplace)(void* variant) = nullptr;
  const void* (*get)(const void* variant) = nullptr;
  // `,"tag":"text"` of an internally tagged union, padded as a field's lead
  // (set by init_union).
  std::string_view tag_member = {};
};
struct UnionTable {
  std::string name;
  Tagging tagging{};
  std::vector<Alternative> alternatives;
  std::vector<std::string_view> tags;
  std::size_t (*index)(const void* variant) = nullptr;
  std::string tag_members;  // the alternatives' tag members, one after another, then padding
};
bool read_union(const void* table, void* out, Node in, ReadContext& cx);
bool write_union(const void* table, const void* in, Sink& out);
void init_union(UnionTable& table, TypeOps& ops, bool can_fail);
}  // namespace detail

namespace detail {
// The std::variant that a union's type is or derives from.
template <class... Alts>
std::variant<Alts...> variant_of(const std::variant<Alts...>&);
}  // namespace detail

template <class V, bool kMayFail>
class Union {
  using Variant = decltype(detail::variant_of(std::declval<const V&>()));

 public:
  static constexpr bool kCanFail = kMayFail;

  Union(std::string_view name, Tagging tagging, std::initializer_list<std::string_view> tags = {}) {
    table_.name = std::string(name);
    table_.tagging = tagging;
    table_.tags.assign(tags.begin(), tags.end());
    table_.index = [](const void* v) { return static_cast<const V*>(v)->index(); };
    add(std::make_index_sequence<std::variant_size_v<Variant>>{});
    detail::init_union(table_, ops_, kMayFail);
  }
  Union(const Union&) = delete;
  Union& operator=(const Union&) = delete;

  const TypeOps& ops() const { return ops_; }

 private:
  template <std::size_t... I>
  void add(std::index_sequence<I...>) {
    static_assert(kMayFail || !(write_can_fail<std::variant_alternative_t<I, Variant>>() || ...),
                  "a union with an alternative whose write can fail needs kWritesCanFail");
    (table_.alternatives.push_back(detail::Alternative{
         I < table_.tags.size() ? table_.tags[I] : std::string_view(),
         &ops_of<std::variant_alternative_t<I, Variant>>(),
         [](void* v) -> void* { return &static_cast<V*>(v)->template emplace<I>(); },
         [](const void* v) -> const void* { return &std::get<I>(*static_cast<const V*>(v)); },
         std::string_view()}),
     ...);
  }
  detail::UnionTable table_;
  TypeOps ops_;
};

// ---------------------------------------------------------------------------
// Reading and writing records (and any type with a codec).

namespace detail {
tl::expected<void, Error> read_text(const TypeOps& ops, void* out, std::string_view text,
                                    const ParseOptions& options);
tl::expected<void, Error> read_value(const TypeOps& ops, void* out, const Value& value);
tl::expected<void, Error> read_buffered(const TypeOps& ops, void* out, Node node);
tl::expected<void, Error> write_text(const TypeOps& ops, const void* in, std::string& out,
                                     const WriteOptions& options);
tl::expected<Value, Error> write_value(const TypeOps& ops, const void* in);
tl::expected<std::size_t, Error> compact_size(const TypeOps& ops, const void* in);
}  // namespace detail

// From JSON text: positions in errors, integers never select a variant at the
// top level.
template <class T>
tl::expected<T, Error> read_text(std::string_view text, const ParseOptions& options = {}) {
  if constexpr (std::is_same_v<T, Value>) return parse(text, options);
  T out{};
  if (auto r = detail::read_text(ops_of<T>(), &out, text, options); !r)
    return tl::unexpected(std::move(r.error()));
  return out;
}

// From a Value: no positions.
template <class T>
tl::expected<T, Error> read_value(const Value& value) {
  T out{};
  if (auto r = detail::read_value(ops_of<T>(), &out, value); !r)
    return tl::unexpected(std::move(r.error()));
  return out;
}

// From a node of a buffered object: integers may select variants.
template <class T>
tl::expected<T, Error> read_buffered(Node node) {
  T out{};
  if (auto r = detail::read_buffered(ops_of<T>(), &out, node); !r)
    return tl::unexpected(std::move(r.error()));
  return out;
}

// Appends `in` as JSON text (compact unless `options` say otherwise).
template <class T>
  requires(!write_can_fail<T>())
void write_text(std::string& out, const T& in, const WriteOptions& options = {}) {
  (void)detail::write_text(ops_of<T>(), &in, out, options);
}
template <class T>
  requires(!write_can_fail<T>())
std::string write_text(const T& in, const WriteOptions& options = {}) {
  std::string out;
  write_text(out, in, options);
  return out;
}
template <class T>
  requires(!write_can_fail<T>())
Value write_value(const T& in) {
  return *detail::write_value(ops_of<T>(), &in);
}
// One JSON Lines line: compact text and "\n".
template <class T>
  requires(!write_can_fail<T>())
void write_json_line(std::string& out, const T& in) {
  write_text(out, in);
  out.push_back('\n');
}

// Writes that can fail; on failure nothing is appended.
template <class T>
tl::expected<void, Error> try_write_text(std::string& out, const T& in,
                                         const WriteOptions& options = {}) {
  return detail::write_text(ops_of<T>(), &in, out, options);
}
template <class T>
tl::expected<std::string, Error> try_write_text(const T& in, const WriteOptions& options = {}) {
  std::string out;
  if (auto r = detail::write_text(ops_of<T>(), &in, out, options); !r)
    return tl::unexpected(std::move(r.error()));
  return out;
}
template <class T>
tl::expected<Value, Error> try_write_value(const T& in) {
  return detail::write_value(ops_of<T>(), &in);
}
// The length of `in`'s compact text, counted without writing it; fails where
// `try_write_text` would.
template <class T>
tl::expected<std::size_t, Error> try_compact_size(const T& in) {
  return detail::compact_size(ops_of<T>(), &in);
}

}  // namespace platform::json
