#pragma once
// Versioned documents and single writers.
//
// `Versioned<T>`: a document wrapped with its revision and a retired flag,
// written only by a writer that names the revision it last saw
// (`JsonStorage::write_versioned`, json.hpp), under an exclusive lock on the
// document's lock file (name.json -> name.lock). Written as compact JSON
// {"revision":N,"value":...,"retired":false}; read from an object in any key
// order ("retired" optional, unknown keys ignored, a repeated key refused) or
// from [revision, value] / [revision, value, retired]. No document counts as
// revision 0; a retired document can no longer be replaced.
//
// `OperationLease`: an exclusive, non-blocking flock lease on the file
// key.running.lock, held for as long as an operation runs (one writer of a
// session, of a memory profile, one token refresh). Taken with
// `JsonStorage::try_operation_lease` / `wait_operation_lease`; it excludes
// other holders in this and in other processes, and a process that ends
// releases it. Lock and lease files are created on first use and never deleted.

#include <cstdint>
#include <memory>

#include <platform/json/codec.hpp>

namespace brenvik_storage::transaction {

template <class T>
struct Versioned {
  std::uint64_t revision = 0;
  T value{};
  bool retired = false;
};

template <class T>
const platform::json::Record<Versioned<T>>& describe(platform::json::Tag<Versioned<T>>) {
  namespace json = platform::json;
  static const json::Record<Versioned<T>> record{"Versioned", {
      json::field("revision", &Versioned<T>::revision),
      json::field("value", &Versioned<T>::value),
      json::field("retired", &Versioned<T>::retired, json::defaulted),
  }};
  return record;
}

// Owned, move-only guard of one held lock. Destroying it unlocks and closes
// the lease file.
class OperationLease {
 public:
  struct Held;  // the lock file and its lock

  explicit OperationLease(std::unique_ptr<Held> held);
  ~OperationLease();
  OperationLease(OperationLease&&) noexcept;
  OperationLease& operator=(OperationLease&&) noexcept;
  OperationLease(const OperationLease&) = delete;
  OperationLease& operator=(const OperationLease&) = delete;

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace brenvik_storage::transaction
