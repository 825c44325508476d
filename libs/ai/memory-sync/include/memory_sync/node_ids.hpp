#pragma once
// `NodeIds`: a list of node ids kept as one block of text and the place of
// each id in it. A memory's thousands of ids are read from a reply, compared
// and dropped without an allocation per id.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace memory_sync {

class NodeIds {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return (*ids_)[at_]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { const_iterator was = *this; ++at_; return was; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class NodeIds;
    const_iterator(const NodeIds* ids, std::size_t at) : ids_(ids), at_(at) {}
    const NodeIds* ids_ = nullptr;
    std::size_t at_ = 0;
  };

  NodeIds() = default;
  NodeIds(std::initializer_list<std::string_view> ids);
  // A copy of a list of separate texts (for tests and small lists).
  NodeIds(const std::vector<std::string>& ids);  // NOLINT(google-explicit-constructor)

  // Ids within `text` (taken whole), each given by its offset and length.
  static NodeIds within(std::string text, std::vector<std::pair<std::uint32_t, std::uint32_t>> places);

  void push_back(std::string_view id);

  std::size_t size() const { return places_.size(); }
  bool empty() const { return places_.empty(); }
  std::string_view operator[](std::size_t at) const {
    return std::string_view(text_).substr(places_[at].first, places_[at].second);
  }
  std::string_view front() const { return (*this)[0]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  std::vector<std::string> to_vector() const;

  // The same ids in the same order.
  friend bool operator==(const NodeIds& a, const NodeIds& b);
  friend bool operator==(const NodeIds& a, const std::vector<std::string>& b);

 private:
  std::string text_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> places_;  // (offset, length) in text_
};

}  // namespace memory_sync
