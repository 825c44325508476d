#pragma once
// ZIP archives read through libarchive's seekable reader: entry names come
// from the central directory, and entries are read into memory, never
// extracted. Entry data is bounded as it arrives.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "memory_importers/importer.hpp"

namespace memory_importers::zip {

// The archive error's text, as the importer error shows it.
struct ZipFailure {
  std::string text;
};

// Where the archive's bytes come from: an open regular file or memory.
struct Source {
  int fd = -1;
  std::string_view bytes;
};

// Called for each entry in archive order with its name; returns whether to
// read the entry's data, which then goes to `on_data`.
struct Visitor {
  std::function<bool(std::string_view name)> wants;
  std::function<void(std::string_view name, std::string data)> on_data;
};

// Walks the archive. Fails on an unreadable archive or entry, an entry over
// `limits.max_bytes` ("entry <name> is larger than the import limit of N
// bytes") and more than `limits.max_entries` entries.
tl::expected<void, ZipFailure> walk(const Source& source, const ImportLimits& limits, const Visitor& visitor);

}  // namespace memory_importers::zip
