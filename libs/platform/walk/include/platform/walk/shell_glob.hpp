#pragma once
// A shell-style glob over a whole path: "*" matches any run of characters,
// "/" included; "?" any one character; "[...]" a class (ranges, "!" or "^"
// negating); "{a,b}" one of the alternatives (not nested); "\" escapes the
// next character. Case-sensitive, over UTF-8 text (a byte that is not valid
// UTF-8 stands for U+FFFD). Matching takes time linear in the text.
//
// A compiled glob is immutable and may be shared between threads.

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/walk/pattern.hpp"

namespace platform::walk {

class ShellGlob {
 public:
  static tl::expected<ShellGlob, PatternError> compile(std::string_view pattern);

  bool matches(std::string_view text) const;

  ~ShellGlob();
  ShellGlob(ShellGlob&&) noexcept;
  ShellGlob& operator=(ShellGlob&&) noexcept;

 private:
  struct Compiled;
  explicit ShellGlob(std::shared_ptr<const Compiled> compiled);
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace platform::walk
