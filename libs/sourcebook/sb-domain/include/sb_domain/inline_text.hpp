#pragma once
// `InlineText`: a text field of a record that keeps up to 38 bytes inside the
// record and a longer text in a std::string. A book's source list is loaded
// and dropped whole on every reload, and the titles, addresses and times of
// its sources are mostly that short: held in place, they cost the list no
// allocation each to build, copy or free.
//
// Reads as a std::string_view (`view()`, or implicitly); `str()` copies it
// into a std::string. Compares byte by byte with any text. A plain value:
// copies are deep, a moved-from text is empty.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace sb_domain::model {

class InlineText {
 public:
  // The longest text kept in place.
  static constexpr std::size_t kInline = 38;

  InlineText() noexcept { bytes_[0] = '\0'; }
  InlineText(std::string_view text) { init(text); }                      // NOLINT(google-explicit-constructor)
  InlineText(const char* text) { init(std::string_view(text)); }         // NOLINT(google-explicit-constructor)
  InlineText(const std::string& text) { init(std::string_view(text)); }  // NOLINT(google-explicit-constructor)
  // A long text keeps the string's own buffer.
  InlineText(std::string&& text) {  // NOLINT(google-explicit-constructor)
    if (text.size() <= kInline) {
      init(std::string_view(text));
      return;
    }
    new (bytes_) std::string(std::move(text));
    tag_ = kLarge;
  }
  InlineText(const InlineText& other) {
    if (other.tag_ != kLarge) {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      tag_ = other.tag_;
      return;
    }
    new (bytes_) std::string(other.large());
    tag_ = kLarge;
  }
  InlineText(InlineText&& other) noexcept { take(other); }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) *this = InlineText(other);
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~InlineText() {
    if (tag_ == kLarge) large().~basic_string();
  }

  // Assigning a text builds the new value before dropping the old, so a view
  // into this text may be assigned to it.
  InlineText& operator=(std::string_view text) { return *this = InlineText(text); }
  InlineText& operator=(const char* text) { return *this = InlineText(text); }
  InlineText& operator=(const std::string& text) { return *this = InlineText(text); }
  InlineText& operator=(std::string&& text) { return *this = InlineText(std::move(text)); }

  const char* data() const noexcept { return tag_ == kLarge ? large().data() : bytes_; }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return tag_ == kLarge ? large().size() : tag_; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  explicit operator std::string() const { return str(); }

  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }

  void clear() noexcept {
    if (tag_ == kLarge) large().~basic_string();
    tag_ = 0;
    bytes_[0] = '\0';
  }

  template <class T>
    requires std::is_convertible_v<const T&, std::string_view>
  friend bool operator==(const InlineText& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <class T>
    requires std::is_convertible_v<const T&, std::string_view>
  friend std::strong_ordering operator<=>(const InlineText& a, const T& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  // Writes the text (for test failure messages and logs).
  friend std::ostream& operator<<(std::ostream& out, const InlineText& text);

  friend std::string operator+(std::string a, const InlineText& b) {
    a.append(b.view());
    return a;
  }
  friend std::string operator+(const InlineText& a, std::string_view b) { return a.str().append(b); }

 private:
  static constexpr std::uint8_t kLarge = 0xff;

  std::string& large() noexcept { return *std::launder(reinterpret_cast<std::string*>(bytes_)); }
  const std::string& large() const noexcept { return *std::launder(reinterpret_cast<const std::string*>(bytes_)); }

  void init(std::string_view text) {
    if (text.size() <= kInline) {
      std::memcpy(bytes_, text.data(), text.size());
      bytes_[text.size()] = '\0';
      tag_ = static_cast<std::uint8_t>(text.size());
      return;
    }
    new (bytes_) std::string(text);
    tag_ = kLarge;
  }
  // Takes `other`'s text, leaving it empty; this holds nothing before.
  void take(InlineText& other) noexcept {
    if (other.tag_ != kLarge) {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      tag_ = other.tag_;
    } else {
      new (bytes_) std::string(std::move(other.large()));
      tag_ = kLarge;
      other.large().~basic_string();
    }
    other.tag_ = 0;
    other.bytes_[0] = '\0';
  }

  // The inline text and its terminating NUL, or the long text's string.
  alignas(std::string) char bytes_[kInline + 1];
  std::uint8_t tag_ = 0;  // the inline text's size, or kLarge
};

static_assert(sizeof(std::string) <= InlineText::kInline + 1);
static_assert(sizeof(InlineText) == 40);

}  // namespace sb_domain::model
