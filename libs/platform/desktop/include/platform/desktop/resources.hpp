#pragma once
// The `vovi` scheme's files: what a request path names below the resources
// folder, and its MIME type. Pure parts of the scheme handler, tested alone.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace platform::desktop {

// The segments of a request path ("/assets/fonts/a%20b.ttf" -> assets, fonts,
// "a b.ttf"), percent-decoded. None for an empty, "." or ".." segment (after
// decoding), a malformed escape, a decoded "/" or NUL, or an empty path.
std::optional<std::vector<std::string>> resource_segments(std::string_view path);

// The MIME type for a file name's extension (case-insensitive); none for an
// extension the scheme does not serve.
std::optional<std::string_view> resource_mime(std::string_view file_name);

struct ResourceFile {
  std::string bytes;
  std::string mime;
};

enum class ResourceError { kNotFound, kRefused, kTooLarge };

// Reads the file `segments` names below `root`, walking each segment with
// openat and O_NOFOLLOW, so no link (in the folder or as the file) is
// followed. Blocking: call it on the blocking pool.
inline constexpr std::size_t kMaxResourceBytes = std::size_t{64} << 20;
tl::expected<ResourceFile, ResourceError> read_resource(const std::filesystem::path& root, std::string_view path);

}  // namespace platform::desktop
