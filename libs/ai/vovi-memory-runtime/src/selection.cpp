/*
 * Ties the selection document and the creation pending in it to JSON through static tables, built
 * on first use, which `open_with` decodes by and `persist` writes by.
 */
#include "vovi_memory_runtime/selection.hpp"

namespace vovi_memory_runtime {

namespace json = platform::json;

const json::Enum<CreationRole>& describe(json::Tag<CreationRole>) {
  // Roles are stored under these texts, so changing one makes documents already saved with a
  // pending creation unreadable.
  static const json::Enum<CreationRole> e{
      "CreationRole", {{CreationRole::InitialDefault, "InitialDefault"}, {CreationRole::Additional, "Additional"}}};
  return e;
}

const json::Record<PendingCreation>& describe(json::Tag<PendingCreation>) {
  static const json::Record<PendingCreation> r{"PendingCreation", {
      json::field("id", &PendingCreation::id),
      json::field("name", &PendingCreation::name),
      json::field("meta", &PendingCreation::meta, json::null_when_absent),
      json::field("role", &PendingCreation::role),
  }};
  return r;
}

const json::Record<Selection>& describe(json::Tag<Selection>) {
  static const json::Record<Selection> r{"Selection", {
      json::field("schema", &Selection::schema),
      json::field("default_memory", &Selection::default_memory, json::null_when_absent),
      json::field("selected_memory", &Selection::selected_memory, json::null_when_absent),
      json::field("pending", &Selection::pending, json::null_when_absent),
  }};
  return r;
}

}  // namespace vovi_memory_runtime
