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

// Trivially constructible, so that a fresh block of tokens is not filled;
// write `Token t{}` for a zeroed one.
struct Token {
  Kind kind;
  bool is_key;
  std::uint32_t count;  // elements or members; 1 for true
  std::uint32_t next;   // index just past this node's subtree
  std::uint32_t begin;  // byte span in the text (texts are below 2 GiB)
  std::uint32_t end;
  std::string_view text;  // string contents or number text
};

// A few spare blocks per thread, so that reading many small documents one
// after another reuses the same memory instead of allocating each time.
template <class T, std::size_t kSize>
class BlockCache {
 public:
  static std::unique_ptr<T[]> take() {
    if (!gone) {
      auto& spare = cache();
      if (spare.count > 0) return std::move(spare.blocks[--spare.count]);
    }
    return std::make_unique_for_overwrite<T[]>(kSize);
  }
  static void give(std::unique_ptr<T[]> block) {
    if (gone) return;
    auto& spare = cache();
    if (spare.count < kKept) spare.blocks[spare.count++] = std::move(block);
  }

 private:
  static constexpr std::size_t kKept = 4;
  struct Spare {
    std::unique_ptr<T[]> blocks[kKept];
    std::size_t count = 0;
    ~Spare() { gone = true; }
  };
  static Spare& cache() {
    thread_local Spare spare;
    return spare;
  }
  // Set once the thread's cache is destroyed: a document freed later in the
  // thread's exit (a thread_local or static one) frees its blocks directly.
  static inline thread_local bool gone = false;
};

// Tokens in fixed blocks of 80 KB, below the allocator's mmap threshold: a
// large document's tape is then taken from (and given back to) the heap,
// instead of fresh pages mapped and faulted in for every document.
class TokenList {
 public:
  TokenList() = default;
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;
  ~TokenList() {
    for (auto& block : blocks_) Cache::give(std::move(block));
  }
  std::size_t size() const { return size_; }
  Token& operator[](std::size_t i) { return blocks_[i >> kShift][i & kMask]; }
  const Token& operator[](std::size_t i) const { return blocks_[i >> kShift][i & kMask]; }
  void push_back(const Token& t) { add() = t; }
  // A new last token, zeroed, for the caller to fill in place: a token built
  // field by field on the stack and then copied whole is read back before
  // its narrow stores have landed, which stalls every token of a document.
  [[gnu::always_inline]] Token& add() {
    if (next_ == end_) start_block();
    Token& t = *next_++;
    ++size_;
    t = Token{};
    return t;
  }
  void reserve(std::size_t count) { blocks_.reserve((count + kBlock - 1) / kBlock); }
  // Empty again, the blocks given back; the list of them is kept for the
  // next document unless a large one made it long.
  void clear() {
    for (auto& block : blocks_) Cache::give(std::move(block));
    blocks_.clear();
    if (blocks_.capacity() > 64) std::vector<std::unique_ptr<Token[]>>().swap(blocks_);
    size_ = 0;
    next_ = end_ = nullptr;
  }

 private:
  static constexpr std::size_t kShift = 11;
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;
  static constexpr std::size_t kMask = kBlock - 1;
  using Cache = BlockCache<Token, kBlock>;
  // A new block for `add`; the last one is full.
  [[gnu::noinline]] void start_block() {
    blocks_.push_back(Cache::take());
    next_ = blocks_.back().get();
    end_ = next_ + kBlock;
  }
  std::vector<std::unique_ptr<Token[]>> blocks_;
  std::size_t size_ = 0;
  Token* next_ = nullptr;  // the next free token of the last block
  Token* end_ = nullptr;   // the end of the last block
};

struct Tape {
  Tape() = default;
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;
  ~Tape() {
    for (auto& block : blocks_)
      if (block.size == kBlock) Cache::give(std::move(block.bytes));
  }

  TokenList tokens;
  std::string_view source;  // the text, when read from text
  bool from_text = false;
  // While a text is read: the indices of the containers still open.
  std::vector<std::uint32_t> open;

  // Empty again, as a new tape, keeping the room of its lists: a thread
  // reading many small documents one after another reuses one tape.
  void clear() {
    tokens.clear();
    source = {};
    from_text = false;
    open.clear();
    for (auto& block : blocks_)
      if (block.size == kBlock) Cache::give(std::move(block.bytes));
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
  }

  // Unescaped strings live in blocks that never move.
  std::string_view store(std::string_view text) {
    if (text.size() > left_) {
      if (text.size() > kBlock) {
        blocks_.push_back({std::make_unique_for_overwrite<char[]>(text.size()), text.size()});
      } else {
        blocks_.push_back({Cache::take(), kBlock});
      }
      next_ = blocks_.back().bytes.get();
      left_ = blocks_.back().size;
    }
    char* at = next_;
    if (!text.empty()) __builtin_memcpy(at, text.data(), text.size());
    next_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  using Cache = BlockCache<char, kBlock>;
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace platform::json::detail
