/*
 * Reads filesystem paths from JSON strings and writes them back as strings.
 */
#include <platform/json/path.hpp>

#include "utf8.hpp"

namespace platform::json {

bool Codec<std::filesystem::path>::read(std::filesystem::path& out, Node in, ReadContext& cx) {
  if (in.kind() != Kind::kString) return cx.invalid_type(in, expect::kString);
  out = std::filesystem::path(std::string(in.string()));
  return true;
}

bool Codec<std::filesystem::path>::write(const std::filesystem::path& in, Sink& out) {
  const std::string& bytes = in.native();
  // POSIX paths may hold arbitrary bytes while JSON text must be UTF-8, so such a path fails
  // instead of being altered.
  if (!utf8::is_valid(bytes)) return out.fail(errors::path_not_utf8());
  out.string(bytes);
  return true;
}

}  // namespace platform::json
