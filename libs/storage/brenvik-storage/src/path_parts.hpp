#pragma once
// Splitting a path into components the way the walks judge them: a leading "/"
// is the root, repeated slashes and "." inside a path are dropped, a "." that
// starts a relative path is kept (and refused by the walks), ".." is kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik_storage::path_parts {

enum class PartKind { Root, CurrentDir, ParentDir, Name };

struct Part {
  PartKind kind;
  std::string_view text;
};

// Views into `path`, which must outlive the result.
std::vector<Part> split(std::string_view path);

// The components of `target` after those of `base`, when `base`'s components
// are a prefix of `target`'s; none otherwise (a path /a/bc is not below /a/b).
std::optional<std::vector<Part>> below(std::string_view base, std::string_view target);

// The last name of a relative path's components (none when there are none or
// the last one is ".." or "."), and its parent (none when there are none).
std::optional<std::string_view> last_name(const std::vector<Part>& parts);
std::optional<std::vector<Part>> parent_of(const std::vector<Part>& parts);

// The components joined again with "/" (a root part gives a leading "/").
std::string join(const std::vector<Part>& parts);

// `path` made absolute against the current directory; none when the current
// directory cannot be read (errno is left set).
std::optional<std::filesystem::path> absolute(const std::filesystem::path& path, int* error_number);

}  // namespace brenvik_storage::path_parts
