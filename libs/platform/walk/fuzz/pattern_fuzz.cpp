// Patterns from the model and from ignore files: the first line is the
// pattern, the rest the path it is matched against, by the gitignore-style
// matcher (both syntaxes) and the shell-style glob. Nothing may crash, and a
// compiled pattern must answer for any path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/walk/pattern.hpp"
#include "platform/walk/shell_glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const std::string_view pattern = input.substr(0, split);
  const std::string_view path = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  using platform::walk::Pattern;
  using platform::walk::Syntax;
  for (const Syntax syntax : {Syntax::Glob, Syntax::IgnoreLine}) {
    auto compiled = Pattern::compile(pattern, syntax);
    if (compiled && *compiled) {
      (void)(*compiled)->matches(path, false);
      (void)(*compiled)->matches(path, true);
    }
  }
  if (auto glob = platform::walk::ShellGlob::compile(pattern)) (void)glob->matches(path);
  return 0;
}
