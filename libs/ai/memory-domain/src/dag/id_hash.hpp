#pragma once
// A hash for node id texts in the large tables that opening and ordering a
// ledger build. Ids are "u" and base64 of a hash: their leading bytes hash as
// well as the whole text does, at a fraction of the cost. Equality still
// compares whole texts; any other text hashes whole.
//
// `IdTable` is such a table from id texts to positions: open addressing in
// one array, so that taking in 100,000 ids allocates nothing per id. Its keys
// are views; the texts must outlive the table.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace memory_domain::dag {

struct IdTextHash {
  std::size_t operator()(std::string_view text) const noexcept {
    if (text.size() < 16) return std::hash<std::string_view>{}(text);
    std::uint64_t a, b;
    std::memcpy(&a, text.data(), 8);
    std::memcpy(&b, text.data() + 8, 8);
    // The product's high half is folded down: tables take the low bits, and
    // those of a product depend only on the low bits of what was multiplied
    // (here the id's version character and a few more).
    std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 32;
    return static_cast<std::size_t>(h ^ text.size());
  }
};

class IdTable {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit IdTable(std::size_t expected = 0) { slots_.resize(capacity_for(expected)); }

  // The value under `key`, or kNone.
  std::size_t find(std::string_view key) const {
    const std::size_t hash = IdTextHash{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.value == kNone) return kNone;
      if (s.hash == hash && s.key == key) return s.value;
    }
  }
  bool contains(std::string_view key) const { return find(key) != kNone; }

  // Starts loading the slot where a lookup of `key` begins.
  void prefetch(std::string_view key) const { __builtin_prefetch(&slots_[IdTextHash{}(key) & (slots_.size() - 1)]); }

  // Adds `key` → `value` (not kNone) unless `key` is there; whether it was added.
  bool insert(std::string_view key, std::size_t value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    return place(key, IdTextHash{}(key), value);
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::string_view key;
    std::size_t hash = 0;
    std::size_t value = kNone;  // kNone: an empty slot
  };

  static std::size_t capacity_for(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    return capacity;
  }

  bool place(std::string_view key, std::size_t hash, std::size_t value) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.value == kNone) {
        s = Slot{key, hash, value};
        ++size_;
        return true;
      }
      if (s.hash == hash && s.key == key) return false;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_ = 0;
    for (const Slot& s : old)
      if (s.value != kNone) place(s.key, s.hash, s.value);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// For a loop over a ledger's nodes (anything with an `id`) that looks each
// one's id up in `table`, called at node `at`: starts loading node at + 3,
// the id text of node at + 2 and the table slot of node at + 1. Opening a
// ledger meets every node and every slot of a table far larger than the
// caches for the first time; each step's load has landed by the time the
// next step needs it, so the loop does not wait for memory.
template <class Nodes>
void prefetch_ids(const IdTable& table, const Nodes& nodes, std::size_t at) {
  if (at + 3 < nodes.size()) __builtin_prefetch(&nodes[at + 3]);
  if (at + 2 < nodes.size()) __builtin_prefetch(nodes[at + 2].id.text().data());
  if (at + 1 < nodes.size()) table.prefetch(nodes[at + 1].id.text());
}

}  // namespace memory_domain::dag
