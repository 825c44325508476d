#include "sb_store/error.hpp"

namespace sb_store {

std::string StoreError::message() const {
  switch (kind) {
    case Kind::kDb: return "database error: " + text;
    case Kind::kData: return "stored data is unreadable: " + text;
    case Kind::kPoisoned: return "the database lock was poisoned";
  }
  return "database error: " + text;
}

}  // namespace sb_store
