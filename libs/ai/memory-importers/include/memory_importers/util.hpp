#pragma once
// Text helpers the importers share, rebuilding Python's string rules exactly:
// `splitlines`, path stems, `repr` and truth values, the cleaning and
// previewing of message text, timestamps in several forms, file times and the
// first lines of a file. Pure functions except `mtime` and `head_lines`, which
// read the file system; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <memory_domain/ids.hpp>
#include <platform/json/value.hpp>

#include "memory_importers/error.hpp"

namespace memory_importers::util {

namespace json = platform::json;
using memory_domain::ids::Time;

// Every "<system-reminder>…</system-reminder>" block removed (an unclosed
// opening tag and what follows stay), then Unicode white space trimmed.
std::string clean_text(std::string_view text);
// The same, reusing the text's storage when there is no block to remove.
std::string clean_text(std::string&& text);

// The words of `text` joined by single spaces; when that is longer than
// `limit` characters, its first limit − 1 characters and "…".
std::string preview(std::string_view text, std::size_t limit);

// Python's truth value; nullptr is absent. A number is true when it reads as
// a finite non-zero double.
bool truthy(const json::Value* value);

// The string under `key`, or the empty text when missing or not a string.
std::string_view str_or_empty(const json::Object& object, std::string_view key);
std::string_view str_or_empty(const json::Value& object, std::string_view key);

// Python's repr of the value read as a Python object; numbers keep their text.
std::string py_repr(const json::Value& value);

// A time from an RFC 3339 or plain date-time text, or from seconds (or, above
// 2e10 in magnitude, milliseconds) since the epoch as a number or a numeric
// text; nullptr is absent.
std::optional<Time> parse_stamp(const json::Value* value);

// The file's modification time (links followed); the epoch when unreadable.
Time mtime(const std::filesystem::path& path);

// The stem of a "/"-separated path text, as Python's `PurePath.stem`.
std::string py_stem(std::string_view text);
// `py_stem` of the path's final component (trailing separators ignored);
// empty when it has none.
std::string path_stem(const std::filesystem::path& path);

// The first `count` lines of a regular file without their trailing "\r" and
// "\n". A line that is not UTF-8, or longer than `kMaxHeadLine` bytes, fails
// with an invalid-data error.
inline constexpr std::size_t kMaxHeadLine = std::size_t{16} << 20;
tl::expected<std::vector<std::string>, IoError> head_lines(const std::filesystem::path& path,
                                                           std::uint64_t count);

// Python's `str.splitlines()`: breaks at \n, \r, \r\n, \v, \f, \x1c–\x1e,
// U+0085, U+2028 and U+2029; no empty last piece. Views into `text`.
std::vector<std::string_view> py_splitlines(std::string_view text);

}  // namespace memory_importers::util
