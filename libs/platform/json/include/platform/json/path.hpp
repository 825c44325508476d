#pragma once
// Paths in records: written as a JSON string of the path's bytes, which must be
// valid UTF-8 ("path contains invalid UTF-8 characters", nothing written);
// read from a JSON string. A record with a path field is declared
// `json::Record<T, json::kWritesCanFail>` and written with `try_write_text`.

#include <filesystem>

#include <platform/json/codec.hpp>

namespace platform::json {

template <>
struct Codec<std::filesystem::path> {
  static constexpr bool kCanFail = true;
  static bool read(std::filesystem::path& out, Node in, ReadContext& cx);
  static bool write(const std::filesystem::path& in, Sink& out);
  static bool is_empty(const std::filesystem::path& in) { return in.empty(); }
};

}  // namespace platform::json
