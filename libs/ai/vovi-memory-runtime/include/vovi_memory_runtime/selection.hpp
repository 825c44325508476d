#pragma once
// The selection document: the profile's default memory, the memory selected
// in the interface and at most one memory creation begun and not finished.
// Written pretty (two spaces), keys in declaration order, absent values as
// null; read from an object (absent or null optional keys, unknown keys
// ignored, a repeated key refused) or from the array of its values. Plain
// values; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <memory_domain/memory.hpp>
#include <platform/json/codec.hpp>

namespace vovi_memory_runtime {

enum class CreationRole { InitialDefault, Additional };

struct PendingCreation {
  std::string id;
  std::string name;
  // The reservation: the metadata the memory will be created with.
  std::optional<memory_domain::memory::MemoryMeta> meta;
  CreationRole role = CreationRole::Additional;
  friend bool operator==(const PendingCreation&, const PendingCreation&) = default;
};

struct Selection {
  std::uint32_t schema = 1;
  std::optional<std::string> default_memory;
  std::optional<std::string> selected_memory;
  std::optional<PendingCreation> pending;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// Both private documents are read and written with this bound.
inline constexpr std::uint64_t kDocumentBound = 8192;

const platform::json::Enum<CreationRole>& describe(platform::json::Tag<CreationRole>);
const platform::json::Record<PendingCreation>& describe(platform::json::Tag<PendingCreation>);
const platform::json::Record<Selection>& describe(platform::json::Tag<Selection>);

}  // namespace vovi_memory_runtime
