/*
 * Turns a StoreError into readable text according to its kind, adding disk-full advice only to
 * database errors flagged so.
 */
#include "sb_store/error.hpp"

#include <platform/error/disk_full.hpp>

namespace sb_store {

std::string StoreError::message() const {
  switch (kind) {
    case Kind::kDb: return disk_full ? platform::with_disk_full_advice("database error: " + text) : "database error: " + text;
    case Kind::kData: return "stored data is unreadable: " + text;
    case Kind::kPoisoned: return "the database lock was poisoned";
  }
  // Reached only if `kind` matches no case above.
  return "database error: " + text;
}

}  // namespace sb_store
