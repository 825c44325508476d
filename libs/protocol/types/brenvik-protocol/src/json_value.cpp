#include "brenvik_protocol/json_value.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <platform/json/compact_size.hpp>
#include <platform/json/write.hpp>

namespace brenvik_protocol::json_value {
namespace {

using platform::json::Array;
using platform::json::Kind;
using platform::json::Member;
using platform::json::Object;
using platform::json::Value;

// One open container on the walk's stack: an array's elements, or an
// object's members in key order.
struct Frame {
  const Value* elements = nullptr;         // null for an object
  const Member* const* members = nullptr;  // buffers_[depth] of an object
  std::size_t next = 0;
  std::size_t size = 0;
};

// The first eight bytes of a key as a number that orders as the bytes do
// (zeros after a shorter key): keys whose prefixes differ compare by it.
// A std::string's buffer holds at least its capacity and a terminator, so
// eight bytes are read whole whenever the capacity allows (always, with the
// short-string buffer of the usual libraries) and the bytes past the key
// masked off: no branch on the key's length, which varies at random.
std::uint64_t key_prefix(const std::string& key) {
  std::uint64_t bytes = 0;  // byte i of the key at bits 8i
  if (key.capacity() >= sizeof bytes) [[likely]] {
    std::memcpy(&bytes, key.data(), sizeof bytes);
    if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
    const std::size_t n = std::min<std::size_t>(key.size(), sizeof bytes);
    // Shifting by 64 is undefined: the mask is built in two halves.
    const std::uint64_t keep = n == sizeof bytes ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
    bytes &= keep;
  } else {
    std::memcpy(&bytes, key.data(), std::min<std::size_t>(key.size(), sizeof bytes));
    if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
  }
  return __builtin_bswap64(bytes);
}

// Keys are mostly short and plain. A key shorter than 16 bytes whose string
// has a capacity of at least 15 has 16 readable bytes in its buffer (the
// capacity and the terminator), so one block tells whether it is plain and
// is copied whole, without a loop over its bytes.
constexpr std::size_t kBlock = 16;
bool is_short_plain(const std::string& key) {
#if defined(__SSE2__)
  if (key.size() >= kBlock || key.capacity() < kBlock - 1) return false;
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  // Signed compare: bytes >= 0x80 count as less than a space too.
  const __m128i special =
      _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                   _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)) & ((1u << key.size()) - 1);
  return mask == 0;
#else
  (void)key;
  return false;
#endif
}

std::size_t key_size(const std::string& key) {
  return is_short_plain(key) ? key.size() + 2 : platform::json::quoted_size(key);
}

// Puts the `n` (at most kSmallObject) `members` into `sorted` by key, each at
// its rank among the others: the comparisons do not branch on the order of
// the keys, which is random and would mispredict in a sort's loop. Ranks are
// counted over a fixed `kSlots` prefixes (the unused ones the largest value),
// so neither does the loop's end.
constexpr std::size_t kSmallObject = 16;
template <std::size_t kSlots>
void rank_members(const Member* members, std::size_t n, const Member** sorted) {
  std::uint64_t prefixes[kSlots];
  for (std::size_t i = 0; i < n; ++i) prefixes[i] = key_prefix(members[i].key());
  for (std::size_t i = n; i < kSlots; ++i) prefixes[i] = ~std::uint64_t{0};
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t rank = 0;
    std::size_t equal = 0;  // counts the member itself
    for (std::size_t j = 0; j < kSlots; ++j) {
      rank += prefixes[j] < prefixes[i];
      equal += prefixes[j] == prefixes[i];
    }
    if (equal > 1) [[unlikely]] {
      // Keys are unique, so members with equal prefixes are ordered by the
      // rest (std::string compares as unsigned bytes, a prefix first).
      for (std::size_t j = 0; j < n; ++j)
        if (j != i && prefixes[j] == prefixes[i]) rank += members[j].key() < members[i].key();
    }
    sorted[rank] = &members[i];
  }
}

// Writes into room already sized to the canonical text (`canonical_size`), so
// no write checks for space.
class CanonicalWriter {
 public:
  // `out` to `end` is the room for the text.
  CanonicalWriter(char* out, char* end) : out_(out), end_(end) {}

  void write(const Value& root) {
    open(root);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.size) {
        *out_++ = top.elements != nullptr ? ']' : '}';
        stack_.pop_back();
        continue;
      }
      if (top.next > 0) *out_++ = ',';
      const std::size_t at = top.next++;
      if (top.elements != nullptr) {
        open(top.elements[at]);  // may grow the stack: `top` is not used after this
        continue;
      }
      const Member& member = *top.members[at];
      write_key(member.key());
      *out_++ = ':';
      open(member.value());
    }
  }

 private:
  void write_key(const std::string& key) {
    // The block is copied whole only where the text's room holds it.
    if (static_cast<std::size_t>(end_ - out_) > kBlock && is_short_plain(key)) {
      *out_++ = '"';
      std::memcpy(out_, key.data(), kBlock);
      out_ += key.size();
      *out_++ = '"';
      return;
    }
    out_ = platform::json::write_quoted(out_, key);
  }

  void put(std::string_view text) {
    std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
  }

  // Writes a scalar or an empty container whole; opens any other container.
  void open(const Value& value) {
    switch (value.kind()) {
      case Kind::kNull:
        put("null");
        return;
      case Kind::kBoolean:
        put(value.boolean() ? std::string_view("true") : std::string_view("false"));
        return;
      case Kind::kNumber:
        put(value.number_text());
        return;
      case Kind::kString:
        out_ = platform::json::write_quoted(out_, value.string());
        return;
      case Kind::kArray: {
        const Array& array = value.array();
        if (array.empty()) {
          put("[]");
          return;
        }
        *out_++ = '[';
        stack_.push_back(Frame{array.data(), nullptr, 0, array.size()});
        return;
      }
      case Kind::kObject: {
        const Object& object = value.object();
        const std::size_t n = object.size();
        if (n == 0) {
          put("{}");
          return;
        }
        *out_++ = '{';
        stack_.push_back(Frame{nullptr, sort_members(object.begin(), n), 0, n});
        return;
      }
    }
  }

  // Puts the object's members, by key, into the buffer of the depth it is about
  // to open; buffers are kept, so walks over many objects reuse their memory.
  const Member* const* sort_members(const Member* members, std::size_t n) {
    const std::size_t depth = stack_.size();
    if (buffers_.size() <= depth) buffers_.resize(depth + 1);
    std::vector<const Member*>& sorted = buffers_[depth];
    sorted.resize(n);
    if (n <= kSmallObject / 2) {
      rank_members<kSmallObject / 2>(members, n, sorted.data());
      return sorted.data();
    }
    if (n <= kSmallObject) {
      rank_members<kSmallObject>(members, n, sorted.data());
      return sorted.data();
    }
    for (std::size_t i = 0; i < n; ++i) sorted[i] = &members[i];
    // std::string compares as unsigned bytes, a prefix first.
    std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->key() < b->key(); });
    return sorted.data();
  }

  char* out_;
  char* end_;
  std::vector<Frame> stack_;
  std::vector<std::vector<const Member*>> buffers_;
};

// The length of the canonical text, which member order does not change: the
// compact text's length, counted with a stack of its own like the writer.
std::size_t canonical_size(const Value& root) {
  struct Open {
    const Value* elements;  // null for an object
    const Member* members;
    std::size_t next;
    std::size_t size;
  };
  std::vector<Open> stack;
  std::size_t size = 0;
  const auto add = [&](const Value& value) {
    switch (value.kind()) {
      case Kind::kArray: {
        const Array& array = value.array();
        size += 2 + (array.empty() ? 0 : array.size() - 1);
        if (!array.empty()) stack.push_back(Open{array.data(), nullptr, 0, array.size()});
        return;
      }
      case Kind::kObject: {
        const Object& object = value.object();
        const std::size_t n = object.size();
        // Braces, a comma between members and a colon in each.
        size += 2 + (n == 0 ? 0 : n - 1) + n;
        if (n != 0) stack.push_back(Open{nullptr, object.begin(), 0, n});
        return;
      }
      case Kind::kNull: size += 4; return;
      case Kind::kBoolean: size += value.boolean() ? 4 : 5; return;
      case Kind::kNumber: size += value.number_text().size(); return;
      case Kind::kString: size += platform::json::quoted_size(value.string()); return;
    }
  };
  add(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.size) {
      stack.pop_back();
      continue;
    }
    const std::size_t at = top.next++;
    if (top.elements != nullptr) {
      add(top.elements[at]);  // may grow the stack: `top` is not used after this
      continue;
    }
    const Member& member = top.members[at];
    size += key_size(member.key());
    add(member.value());
  }
  return size;
}

}  // namespace

void append_canonical_json(std::string& out, const Value& value) {
  // One allocation of the exact size: growing a long text step by step made
  // the allocator hand large blocks back and fault them in again on every call.
  const std::size_t start = out.size();
  out.resize(start + canonical_size(value));
  CanonicalWriter(out.data() + start, out.data() + out.size()).write(value);
}

std::string canonical_json(const Value& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

}  // namespace brenvik_protocol::json_value
