#pragma once
// Versioned writes whose document is made by the caller in one buffer: the
// compact form of Versioned {revision, value, retired: false} is
// versioned_head(expected, n) + the value's n bytes of compact JSON +
// kVersionedTail, and the head reserves room for all of it. A large value (a
// conversation's snapshot, rewritten at every step) is then written once,
// neither regrown nor copied on its way to the file.
//
// Same rules, results and errors as JsonStorage::write_versioned.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <platform/json/codec.hpp>

#include "brenvik_storage/json.hpp"

namespace brenvik_storage::json {

inline constexpr std::string_view kVersionedTail = ",\"retired\":false}";

std::string versioned_head(std::uint64_t expected, std::size_t value_size);

// Stores `document`, made as above for `expected`, as revision expected + 1.
Pending<std::uint64_t> write_versioned_document(const JsonStorage& store, const Key& key, std::string document,
                                                std::uint64_t expected);

// JsonStorage::write_versioned through one buffer sized from the value's
// compact length (counted without writing it).
template <class T>
Pending<std::uint64_t> write_versioned_sized(const JsonStorage& store, const Key& key, const T& value,
                                             std::uint64_t expected) {
  auto size = platform::json::try_compact_size(value);
  if (!size) return done<std::uint64_t>(fail(StorageError::json(size.error().message())));
  std::string document = versioned_head(expected, *size);
  if (auto written = platform::json::try_write_text(document, value); !written) {
    return done<std::uint64_t>(fail(StorageError::json(written.error().message())));
  }
  document += kVersionedTail;
  return write_versioned_document(store, key, std::move(document), expected);
}

}  // namespace brenvik_storage::json
