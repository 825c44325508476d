#pragma once
// The buffered form's storage: nodes in document order (a container, then its
// children; an object's children are key, value, key, value, ...), each with
// the index just past its subtree, so siblings are one step apart.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>

namespace platform::json::detail {

struct Token {
  Kind kind = Kind::kNull;
  bool is_key = false;
  std::uint32_t count = 0;  // elements or members; 1 for true
  std::uint32_t next = 0;   // index just past this node's subtree
  std::uint32_t begin = 0;  // byte span in the text (texts are below 2 GiB)
  std::uint32_t end = 0;
  std::string_view text;    // string contents or number text
};

// Tokens in fixed blocks of 80 KB, below the allocator's mmap threshold: a
// large document's tape is then taken from (and given back to) the heap,
// instead of fresh pages mapped and faulted in for every document.
class TokenList {
 public:
  std::size_t size() const { return size_; }
  Token& operator[](std::size_t i) { return blocks_[i >> kShift][i & kMask]; }
  const Token& operator[](std::size_t i) const { return blocks_[i >> kShift][i & kMask]; }
  void push_back(const Token& t) {
    if ((size_ & kMask) == 0) blocks_.push_back(std::make_unique_for_overwrite<Token[]>(kBlock));
    blocks_.back()[size_ & kMask] = t;
    ++size_;
  }
  void reserve(std::size_t count) { blocks_.reserve((count + kBlock - 1) / kBlock); }

 private:
  static constexpr std::size_t kShift = 11;
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;
  static constexpr std::size_t kMask = kBlock - 1;
  std::vector<std::unique_ptr<Token[]>> blocks_;
  std::size_t size_ = 0;
};

struct Tape {
  TokenList tokens;
  std::string_view source;  // the text, when read from text
  bool from_text = false;

  // Unescaped strings live in blocks that never move.
  std::string_view store(std::string_view text) {
    if (text.size() > left_) {
      const std::size_t size = text.size() > kBlock ? text.size() : kBlock;
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      left_ = size;
    }
    char* at = next_;
    if (!text.empty()) __builtin_memcpy(at, text.data(), text.size());
    next_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace platform::json::detail
