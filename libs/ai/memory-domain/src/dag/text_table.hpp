#pragma once
// Tables keyed by record id texts for the fold's index: open addressing in one
// array, the keys copied once into blocks of text the table set owns. Taking
// in 100,000 messages then allocates nothing per message, and dropping the
// index frees a few blocks instead of a node and a text per entry.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace memory_domain::dag::detail {

// Texts kept as long as the arena, in blocks that never move, so that views
// of them stay valid while more are added.
class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (room_ < text.size()) {
      const std::size_t size = std::max(kBlock, text.size());
      blocks_.emplace_back(new char[size]);
      next_ = blocks_.back().get();
      room_ = size;
    }
    std::memcpy(next_, text.data(), text.size());
    const std::string_view kept(next_, text.size());
    next_ += text.size();
    room_ -= text.size();
    return kept;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t room_ = 0;
};

// Text → V. New keys are copied into `arena`, which must outlive the table.
// Values never move while no key is added.
template <class V>
class TextTable {
 public:
  TextTable() = default;  // holds nothing until given an arena
  explicit TextTable(TextArena& arena) : arena_(&arena) {}

  const V* find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const Slot& s = slots_[probe(key, std::hash<std::string_view>{}(key))];
    return s.used ? &s.value : nullptr;
  }
  V* find(std::string_view key) { return const_cast<V*>(std::as_const(*this).find(key)); }

  // The value under `key`, made from `make()` when the key is new; whether
  // it was new.
  template <class Make>
  std::pair<V*, bool> find_or_add(std::string_view key, Make&& make) {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    if (!slots_.empty()) {
      Slot& s = slots_[probe(key, hash)];
      if (s.used) return {&s.value, false};
    }
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& s = slots_[probe(key, hash)];
    s.key = arena_->keep(key);
    s.hash = hash;
    s.value = make();
    s.used = true;
    ++size_;
    return {&s.value, true};
  }

  std::size_t size() const { return size_; }

  // Room for `count` keys in all without moving the slots again.
  void reserve(std::size_t count) {
    std::size_t capacity = slots_.empty() ? 16 : slots_.size();
    while (capacity < count * 2) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }

 private:
  struct Slot {
    std::string_view key;
    std::size_t hash = 0;
    V value{};
    bool used = false;
  };

  // The slot holding `key`, else the free slot where it would go.
  std::size_t probe(std::string_view key, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used || (s.hash == hash && s.key == key)) return i;
    }
  }

  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = std::move(s);
    }
  }

  TextArena* arena_ = nullptr;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace memory_domain::dag::detail
