#include "platform/reactive/text.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/reactive/detail/pool.hpp"

namespace platform::reactive {

// One allocation: this header, then `capacity` bytes. Bytes below `used` are
// final. A text claims the room after it by moving `used` from its own end,
// so of two texts extending one buffer only the first writes in place.
struct SharedText::Buffer {
  std::atomic<std::size_t> refs{1};
  std::atomic<std::size_t> used{0};
  std::size_t capacity = 0;
  std::uint64_t line = 0;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// `used` of a buffer whose line went on in a larger copy: no text ends there.
constexpr std::size_t kSealed = static_cast<std::size_t>(-1);
// The least room a copy made for growing gets.
constexpr std::size_t kGrowthRoom = 64;

std::atomic<std::uint64_t> g_next_line{1};

std::uint64_t new_line() { return g_next_line.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

SharedText::Buffer* SharedText::make(std::string_view head, std::string_view tail, std::size_t capacity,
                                     std::uint64_t line) {
  auto* b = new (detail::node_allocate(sizeof(Buffer) + capacity)) Buffer();
  const std::size_t size = head.size() + tail.size();
  b->used.store(size, std::memory_order_relaxed);
  b->capacity = capacity;
  b->line = line;
  if (!head.empty()) std::memcpy(b->bytes(), head.data(), head.size());
  if (!tail.empty()) std::memcpy(b->bytes() + head.size(), tail.data(), tail.size());
  return b;
}

SharedText::SharedText(std::string_view text) : buffer_(make(text, {}, text.size(), new_line())), size_(text.size()) {}

const char* SharedText::data() const { return buffer_ != nullptr ? buffer_->bytes() : ""; }

void SharedText::acquire() const noexcept {
  if (buffer_ != nullptr) buffer_->refs.fetch_add(1, std::memory_order_relaxed);
}

void SharedText::release() noexcept {
  if (buffer_ == nullptr || buffer_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const std::size_t bytes = sizeof(Buffer) + buffer_->capacity;
  buffer_->~Buffer();
  detail::node_deallocate(buffer_, bytes);
  buffer_ = nullptr;
}

SharedText SharedText::extended(std::string_view tail) const {
  if (buffer_ == nullptr) return SharedText(tail);
  if (tail.empty()) return *this;
  const std::size_t size = size_ + tail.size();
  std::size_t end = size_;
  if (buffer_->capacity - size_ >= tail.size() &&
      buffer_->used.compare_exchange_strong(end, size, std::memory_order_acq_rel)) {
    std::memcpy(buffer_->bytes() + size_, tail.data(), tail.size());
    acquire();
    return SharedText(buffer_, size);
  }
  // No room, or the buffer already went on past this text. When this text
  // still ends the buffer, the line goes on in a larger copy and the buffer
  // is sealed; otherwise the copy starts a line of its own.
  end = size_;
  const bool continues = buffer_->used.compare_exchange_strong(end, kSealed, std::memory_order_acq_rel);
  const std::size_t capacity = std::max(size * 2, size + kGrowthRoom);
  return SharedText(make(view(), tail, capacity, continues ? buffer_->line : new_line()), size);
}

bool SharedText::extends(const SharedText& prefix) const {
  return buffer_ != nullptr && prefix.buffer_ != nullptr && buffer_->line == prefix.buffer_->line &&
         size_ >= prefix.size_;
}

bool operator==(const SharedText& a, const SharedText& b) {
  if (a.size_ != b.size_ || (a.buffer_ == nullptr) != (b.buffer_ == nullptr)) return false;
  if (a.buffer_ == b.buffer_ || a.extends(b)) return true;
  return std::memcmp(a.data(), b.data(), a.size_) == 0;
}

}  // namespace platform::reactive
