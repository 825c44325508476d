#pragma once
// Shared immutable texts, as virtual DOM nodes hold them. Copies share one
// buffer, and the bytes a text covers are never written again.
//
//   SharedText answer = share("Hel");
//   answer = answer.extended("lo, wor");   // "Hello, wor"
//
// `extended` writes the tail into the same buffer when this text is the
// longest that buffer has held (a streamed answer: each token extends the
// last text), so growing a text costs its tail rather than its length, and
// the diff can tell from the two handles alone that the text on the page is a
// prefix of the new one. Texts of one such line of extensions carry the same
// line number; a buffer that runs out of room is copied once into a larger one
// of the same line. Extending an older text of the line starts a new line.
//
// Texts may be copied, read and extended on any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::reactive {

class SharedText {
 public:
  // No text: reads as empty, and differs from every made text (even "").
  SharedText() = default;
  explicit SharedText(std::string_view text);
  SharedText(const SharedText& other) noexcept : buffer_(other.buffer_), size_(other.size_) { acquire(); }
  SharedText(SharedText&& other) noexcept : buffer_(other.buffer_), size_(other.size_) {
    other.buffer_ = nullptr;
    other.size_ = 0;
  }
  SharedText& operator=(const SharedText& other) noexcept {
    SharedText copy(other);
    swap(copy);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText moved(static_cast<SharedText&&>(other));
    swap(moved);
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const { return {data(), size_}; }
  const char* data() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  explicit operator bool() const { return buffer_ != nullptr; }

  // This text followed by `tail`.
  [[nodiscard]] SharedText extended(std::string_view tail) const;
  // Whether this text is known, without reading bytes, to begin with all of
  // `prefix` (both are texts of one line of extensions). false proves nothing.
  bool extends(const SharedText& prefix) const;

  // Same text (bytes compared only when the handles cannot tell).
  friend bool operator==(const SharedText& a, const SharedText& b);

  void swap(SharedText& other) noexcept {
    Buffer* b = buffer_;
    buffer_ = other.buffer_;
    other.buffer_ = b;
    const std::size_t s = size_;
    size_ = other.size_;
    other.size_ = s;
  }

 private:
  struct Buffer;
  SharedText(Buffer* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
  // A buffer of `capacity` bytes holding `head` then `tail`, on `line`.
  static Buffer* make(std::string_view head, std::string_view tail, std::size_t capacity, std::uint64_t line);
  void acquire() const noexcept;
  void release() noexcept;

  Buffer* buffer_ = nullptr;
  std::size_t size_ = 0;
};

inline SharedText share(std::string_view text) { return SharedText(text); }

}  // namespace platform::reactive
