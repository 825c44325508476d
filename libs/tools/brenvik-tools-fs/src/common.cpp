/*
 * Builds small JSON values, decodes bytes leniently, splits text into line views and looks up
 * string arguments, as stateless helpers for the file tools.
 */
#include "common.hpp"

#include <platform/text/utf8.hpp>

namespace brenvik_tools_fs::common {

namespace json = platform::json;

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.insert_or_assign(std::string(key), value);
  return json::Value(std::move(out));
}

json::Value property(std::string_view type, std::string_view description) {
  return object({{"type", type}, {"description", description}});
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  platform::text::append_lossy_utf8(out, bytes);
  return out;
}

// The views point into `text`, whose storage must outlive them. "a\r\n\nb" gives "a", "" and "b";
// empty text gives no lines.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // The unterminated last line is taken as it stands, so a "\r" at its end stays.
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

const std::string* string_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  return value == nullptr ? nullptr : value->if_string();
}

}  // namespace brenvik_tools_fs::common
