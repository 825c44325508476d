/*
 * Builds the on-disk path of a key and swaps file extensions by plain string work, without
 * touching the file system. key_to_path stops at the first refused component, so no partly built
 * path leaves it.
 */
#include "brenvik_storage/key.hpp"

namespace brenvik_storage::key {
namespace {

bool refused(std::string_view component) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return component.empty() || component == "." || component == ".." ||
         component.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// The length of a name without its extension (see `with_extension`).
std::size_t stem_length(std::string_view name) {
  // The last dot of ".." is at index 1, so without this the stem would be ".".
  if (name == "..") return name.size();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  return dot;
}

}  // namespace

Result<std::filesystem::path> key_to_path(const std::filesystem::path& root, const Key& key) {
  if (key.empty()) return fail(StorageError::refused(Refusal::kEmptyKey));
  std::filesystem::path path = root;
  for (const std::string& component : key) {
    if (refused(component)) return fail(StorageError::invalid_component(component));
    path /= component;
  }
  return with_extension(path, "json");
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  const std::string& text = path.native();
  const std::size_t slash = text.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(text).substr(name_start);
  std::string out = text.substr(0, name_start);
  out += name.substr(0, stem_length(name));
  // An empty extension just removes the old one: "a.json" becomes "a".
  if (!extension.empty()) {
    out += '.';
    out += extension;
  }
  return std::filesystem::path(std::move(out));
}

}  // namespace brenvik_storage::key
