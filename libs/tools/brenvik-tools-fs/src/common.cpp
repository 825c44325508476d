#include "common.hpp"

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
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++at;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    // The longest prefix of a valid sequence is replaced as one unit.
    std::size_t valid = length == 0 ? 0 : 1;
    if (length != 0) {
      for (std::size_t i = 1; i < length && at + i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[at + i]);
        const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++valid;
      }
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      at += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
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
