#pragma once
#include <platform/json/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace platform::json::detail {
// Writes `value` as if it stood `depth` levels deep (for indentation).
void write_value_at(std::string& out, const Value& value, const WriteOptions& options,
                    std::size_t depth);

// Appends to a string through a cursor: the string is grown in large steps and
// cut back to what was written when the writer is done.
class Out {
 public:
  // A text started in an empty string is most often a whole document: its
  // first step is larger, to spare the reallocations of small steps.
  explicit Out(std::string& s)
      : step_(s.empty() ? kFirstStepEmpty : kFirstStep), s_(s), p_(s.data() + s.size()), end_(p_) {}
  // For one short append of about `expected` bytes: grows by that much at a
  // time, so appending a short piece to a long text fills no large step.
  Out(std::string& s, std::size_t expected) : Out(s) { step_ = std::max<std::size_t>(expected, 16); }
  ~Out() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  [[gnu::always_inline]] void put(char c) {
    if (p_ == end_) grow(1);
    *p_++ = c;
  }
  [[gnu::always_inline]] void put(const char* data, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    std::memcpy(p_, data, n);
    p_ += n;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }
  // Copies `n` bytes of `data`, which may be read kPadding bytes from its
  // start whatever `n` is (texts kept with padding after them): a short
  // piece goes in one fixed-size copy when the room allows.
  static constexpr std::size_t kPadding = 32;
  [[gnu::always_inline]] void put_padded(const char* data, std::size_t n) {
    if (n <= kPadding && static_cast<std::size_t>(end_ - p_) >= kPadding) {
      std::memcpy(p_, data, kPadding);
      p_ += n;
      return;
    }
    put(data, n);
  }
  // The decimal digits of `value`, formatted in place when the room allows.
  template <class Integer>
  [[gnu::always_inline]] void put_integer(Integer value) {
    constexpr std::size_t kDigits = 24;
    if (static_cast<std::size_t>(end_ - p_) >= kDigits) {
      p_ = std::to_chars(p_, p_ + kDigits, value).ptr;
      return;
    }
    char digits[kDigits];
    const char* end = std::to_chars(digits, digits + kDigits, value).ptr;
    put(digits, static_cast<std::size_t>(end - digits));
  }
  // Copies `size` bytes of `block` when at least `room` bytes are free, then
  // keeps `used` of them: a fixed-size copy for short variable-length pieces.
  template <std::size_t kSize>
  [[gnu::always_inline]] void put_prefix(const char (&block)[kSize], std::size_t used) {
    if (static_cast<std::size_t>(end_ - p_) < kSize) grow(kSize);
    std::memcpy(p_, block, kSize);
    p_ += used;
  }

 private:
  // Grows by a bounded step: resizing fills the new bytes, and a short append
  // to a string with a large capacity must not fill all of it. The step
  // starts small and doubles up to kMaxStep, so a writer that appends a few
  // bytes (an id, a key) to a longer text fills little more than it writes,
  // while a long text still grows in large steps. std::string's own capacity growth keeps
  // reallocation geometric.
  // A step never goes past room the caller reserved: a text written into a
  // string sized for it must not reallocate (and copy) at its last step.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t len = static_cast<std::size_t>(p_ - s_.data());
    std::size_t size = len + std::max<std::size_t>(n, step_);
    if (len + n <= s_.capacity()) size = std::min(size, s_.capacity());
    s_.resize(size);
    p_ = s_.data() + len;
    end_ = s_.data() + s_.size();
    step_ = std::min<std::size_t>(step_ * 2, std::max<std::size_t>(step_, kMaxStep));
  }
  static constexpr std::size_t kFirstStep = 128;
  static constexpr std::size_t kFirstStepEmpty = 1024;
  static constexpr std::size_t kMaxStep = 4096;
  std::size_t step_;
  std::string& s_;
  char* p_;
  char* end_;
};

// Appends `text` as a JSON string, quotes included (the escaper of
// `append_string`).
void quoted(Out& out, std::string_view text);
// `write_value_at` through a cursor that is already open.
void write_value_to(Out& out, const Value& value, const WriteOptions& options, std::size_t depth);
}  // namespace platform::json::detail
