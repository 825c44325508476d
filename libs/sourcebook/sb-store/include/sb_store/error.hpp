#pragma once
// The one error of every SourceBook store operation.

#include <string>

#include <tl/expected.hpp>

namespace sb_store {

struct StoreError {
  enum class Kind {
    kDb,        // SQLite failed (or a row had the wrong shape); `text` is its message
    kData,      // a value could not be written as JSON; `text` is the JSON error
    kPoisoned,  // an earlier operation failed abnormally while holding the lock
  };

  Kind kind = Kind::kDb;
  std::string text;
  // kDb: SQLite had no room to write (its result code said so).
  bool disk_full = false;

  static StoreError db(std::string text) { return {Kind::kDb, std::move(text)}; }
  static StoreError data(std::string text) { return {Kind::kData, std::move(text)}; }
  static StoreError poisoned() { return {Kind::kPoisoned, {}}; }
  // The error of a single-row read that found no row.
  static StoreError no_rows() { return db("Query returned no rows"); }

  // "database error: …" (then the advice to free space when the disk was
  // full), "stored data is unreadable: …" or "the database lock was poisoned".
  std::string message() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

template <class T>
using Result = tl::expected<T, StoreError>;

}  // namespace sb_store
