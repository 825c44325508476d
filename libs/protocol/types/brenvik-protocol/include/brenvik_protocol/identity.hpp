#pragma once
// Fresh identifiers whose text order is their creation order:
//
//   "ses_7yn70wajhc564v77gg8spftgn4"   session: newest first
//   "msg_01arz3ndektsv4rrffq69g5fav"   message, part, project: oldest first
//
// Three letters of kind, "_", and a 128-bit ULID (48 bits of Unix milliseconds,
// 80 random bits) in lower-case Crockford base 32. A descending kind inverts all
// 128 bits before encoding. Two identifiers of one millisecond have no order.
//
// Any thread may call these at any time; each thread draws from its own
// cryptographically secure generator. Tests replace the clock and the random
// bits for the calling thread with `ScopedSource`.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brenvik_protocol::identity {

enum class Kind { Session, Message, Part, Project };

// The 128-bit ULID value, most significant byte first.
using Ulid = std::array<std::uint8_t, 16>;

// Where identifier making and `unix_millis_now` take the time and random bits.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  // Fills `out` with random bytes; cannot fail.
  virtual void random_bytes(std::span<std::uint8_t> out) = 0;
};

// Installs `source` for the calling thread until destroyed (nesting restores
// the previous one). The source must outlive this object.
class ScopedSource {
 public:
  explicit ScopedSource(Source& source);
  ~ScopedSource();
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  Source* previous_;
};

struct Identifier {
  static std::string session();
  static std::string message();
  static std::string part();
  static std::string project();

  // The general forms: the kind's prefix, "_", and a fresh ULID in the given
  // direction.
  static std::string ascending(Kind kind);
  static std::string descending(Kind kind);

  // The identifier text of `kind` (in its own direction) for a given ULID value.
  static std::string from_ulid(Kind kind, const Ulid& value);

  static std::string_view prefix(Kind kind);
};

// The 26-character standard (upper-case) ULID text of a value.
std::string ulid_text(const Ulid& value);

// The current time as signed milliseconds since the Unix epoch, rounded down
// (a clock before the epoch counts as 0), from the calling thread's source: the
// system clock unless a test installed one.
std::int64_t unix_millis_now();

}  // namespace brenvik_protocol::identity
