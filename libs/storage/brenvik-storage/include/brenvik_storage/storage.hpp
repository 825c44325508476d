#pragma once
// `Storage`: the four document operations, for code that should not depend on
// where documents live. `json::JsonStorage` implements it (json.hpp), and also
// offers typed `read<T>` / `write<T>` that read and write text directly.

#include <optional>
#include <vector>

#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

#include "brenvik_storage/error.hpp"
#include "brenvik_storage/key.hpp"
#include "brenvik_storage/pending.hpp"

namespace brenvik_storage {

class Storage {
 public:
  virtual ~Storage() = default;

  // The document as a JSON value; none when there is no document.
  virtual Pending<std::optional<platform::json::Value>> read_value(const Key& key) const = 0;
  // Writes the value pretty-printed (two spaces per level, no final newline).
  virtual Pending<void> write_value(const Key& key, const platform::json::Value& value) const = 0;
  // Removes the document; a missing one is success.
  virtual Pending<void> remove(const Key& key) const = 0;
  // The keys one level below `prefix`, unsorted.
  virtual Pending<std::vector<Key>> list(const Key& prefix) const = 0;

  // Typed forms through the JSON codec, for any type it reads and writes.
  template <class T>
  Pending<std::optional<T>> read_as(const Key& key) const {
    return then<std::optional<T>>(read_value(key), [](std::optional<platform::json::Value> value) -> Result<std::optional<T>> {
      if (!value) return std::optional<T>();
      auto decoded = platform::json::read_value<T>(*value);
      if (!decoded) return fail(StorageError::json(decoded.error().message()));
      return std::optional<T>(std::move(*decoded));
    });
  }
  template <class T>
  Pending<void> write_as(const Key& key, const T& value) const {
    auto encoded = platform::json::try_write_value(value);
    if (!encoded) return done<void>(fail(StorageError::json(encoded.error().message())));
    return write_value(key, *encoded);
  }
};

}  // namespace brenvik_storage
