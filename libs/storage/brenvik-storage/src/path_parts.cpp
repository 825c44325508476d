/*
 * Takes paths apart into typed pieces and compares or rejoins them as text; only `absolute` asks
 * the system, for the current directory. below and parent_of hand on the same views into the
 * caller's string, and join copies them into a new one.
 */
#include "path_parts.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace brenvik_storage::path_parts {

// "/a//./b/" gives the root, "a" and "b"; "./a/.." gives the current folder, "a" and the parent
// folder.
std::vector<Part> split(std::string_view path) {
  std::vector<Part> parts;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    parts.push_back({PartKind::Root, path.substr(0, 1)});
    i = 1;
  }
  bool first = parts.empty();
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(i, end - i);
    if (!piece.empty()) {
      if (piece == ".") {
        if (first) parts.push_back({PartKind::CurrentDir, piece});
      } else if (piece == "..") {
        parts.push_back({PartKind::ParentDir, piece});
      } else {
        parts.push_back({PartKind::Name, piece});
      }
      first = false;
    }
    i = end + 1;
  }
  return parts;
}

// Equal paths give an empty list, which differs from none.
std::optional<std::vector<Part>> below(std::string_view base, std::string_view target) {
  const std::vector<Part> b = split(base);
  std::vector<Part> t = split(target);
  // Must come before the loop, which indexes `t` by the length of `b`.
  if (b.size() > t.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i].kind != t[i].kind || b[i].text != t[i].text) return std::nullopt;
  }
  t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(b.size()));
  return t;
}

std::optional<std::string_view> last_name(const std::vector<Part>& parts) {
  if (parts.empty() || parts.back().kind != PartKind::Name) return std::nullopt;
  return parts.back().text;
}

std::optional<std::vector<Part>> parent_of(const std::vector<Part>& parts) {
  if (parts.empty()) return std::nullopt;
  // The root has no parent, while a lone name such as "a" has an empty one.
  if (parts.size() == 1 && parts.front().kind == PartKind::Root) return std::nullopt;
  return std::vector<Part>(parts.begin(), parts.end() - 1);
}

std::string join(const std::vector<Part>& parts) {
  std::size_t size = 0;
  for (const Part& part : parts) size += part.text.size() + 1;
  std::string out;
  out.reserve(size);
  for (const Part& part : parts) {
    if (part.kind == PartKind::Root) {
      out.clear();
      out.push_back('/');
      continue;
    }
    // No second slash after the root: root and "a" join to "/a".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part.text.data(), part.text.size());
  }
  return out;
}

std::optional<std::filesystem::path> absolute(const std::filesystem::path& path, int* error_number) {
  if (path.is_absolute()) return path;
  // Called this way, the C library allocates the buffer itself, so it has to be released with free
  // once copied.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    if (error_number != nullptr) *error_number = errno;
    return std::nullopt;
  }
  std::filesystem::path out(cwd);
  ::free(cwd);
  out /= path;
  return out;
}

}  // namespace brenvik_storage::path_parts
