#pragma once
// Guards requests the application sends for itself against two conditions:
// the system slept while the request was open, and the server stopped sending
// bytes. No timer that counts sleeping time is used: the suspend clock is
// sampled every 10 ms and on every arrival, and consecutive samples compared.
//
// `Watch` is the decision logic; `patient` watches the wait for the response
// headers (sleep only, never a stall) and `bytes` the body (sleep, and a
// stall of 600 s of awake time without a non-empty chunk). A watch lives for
// one wait or one body stream and is never shared.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <memory>

#include <tl/expected.hpp>

#include "brenvik_util/suspend_clock.hpp"
#include "ostrel_http/client.hpp"
#include "ostrel_http/error.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {
class CancellationToken;
class Clock;
}  // namespace platform::async

namespace ostrel_http::native_watch {

using brenvik_util::suspend_clock::Duration;
using brenvik_util::suspend_clock::Sample;

// A fresh timer of this length races every wait.
inline constexpr Duration kTick = std::chrono::milliseconds(10);
// Awake time without a non-empty chunk after which a body counts as stalled.
inline constexpr Duration kBodyStallLimit = std::chrono::seconds(600);

struct Interruption {
  enum class Kind { kSystemResumed, kStreamStalled };
  Kind kind = Kind::kSystemResumed;

  // "SystemResumed" or "StreamStalled".
  std::string_view debug_name() const;
  // "The system resumed during the request" or "The connected stream stopped sending bytes".
  std::string message() const;

  friend bool operator==(const Interruption&, const Interruption&) = default;
};

// What a watched wait or stream fails with: the client's error or an interruption.
struct WatchError {
  std::variant<HttpError, Interruption> value;

  bool is_interrupted() const { return std::holds_alternative<Interruption>(value); }
  const Interruption* interruption() const { return std::get_if<Interruption>(&value); }
  const HttpError* transport() const { return std::get_if<HttpError>(&value); }
  std::string message() const;
};

class Watch {
 public:
  // A watch whose previous sample is `first`. Progress counts from `first`
  // only when its continuous time could be read.
  Watch(const Sample& first, std::optional<Duration> stall_limit);

  // Takes a new sample; `progressed` says a non-empty chunk just arrived.
  // Returns the interruption it detects, if any. A sample without continuous
  // time changes nothing and never interrupts; a resume leaves the state as
  // it was.
  std::optional<Interruption> check(const Sample& sample, bool progressed);

  const Sample& last() const { return last_; }
  const std::optional<Duration>& last_progress() const { return last_progress_; }
  const std::optional<Duration>& stall_limit() const { return stall_limit_; }

 private:
  Sample last_;
  std::optional<Duration> last_progress_;
  std::optional<Duration> stall_limit_;
};

// Seams for tests; the defaults are the system's clocks and the constants above.
struct WatchOptions {
  // The suspend clock's two clocks; none for the system's.
  std::shared_ptr<const brenvik_util::suspend_clock::Clocks> clocks;
  // The clock of the sampling tick; none for the real one.
  const platform::async::Clock* tick_clock = nullptr;
  Duration tick = kTick;
  Duration body_stall_limit = kBodyStallLimit;
};

// Waits for the response headers. Not watched: as the pending response
// completes. Watched: a fresh 10 ms tick races every wait; each completion
// and each tick takes a sample, and a detected sleep drops the pending send
// (or a response that arrived in the same wake-up) and gives `Interrupted`.
// No stall is detected here, however long the server takes. A cancelled
// token ends the wait with the client's cancelled error.
tl::expected<Response, WatchError> patient(PendingResponse pending, bool watched,
                                           const platform::async::CancellationToken& token,
                                           const WatchOptions& options = {});

// Sends `request` on `client` and waits as `patient` does, the watch counting
// from before the send: a sleep while the request is on its way is noticed,
// however soon the server sees it.
tl::expected<Response, WatchError> send_patiently(const Client& client, Request request, bool watched,
                                                  const platform::async::CancellationToken& token,
                                                  const WatchOptions& options = {});

// The body of a response as a stream of chunks or errors. Watched: a stall
// of the body stall limit of awake time without a non-empty chunk, or a
// sleep, is reported once as `Interrupted`, after which the body is dropped
// (the connection closes) and the stream ends. A client error is reported
// as `Transport`; the body is finished after it.
class WatchedBytes {
 public:
  using Item = tl::expected<std::string, WatchError>;

  // The next chunk or error; none at the end.
  std::optional<Item> next(const platform::async::CancellationToken& token);
  // The same, also ending when `deadline` passes first (kTimedOut): the
  // stream goes on, the watch keeps counting, and it can be read again. A
  // deadline on another clock than the tick's is noticed at the next tick.
  tl::expected<std::optional<Item>, platform::async::WaitError> next_until(
      const platform::async::CancellationToken& token, const platform::async::Deadline& deadline);

 private:
  friend WatchedBytes bytes(Body body, bool watched, const WatchOptions& options);
  WatchedBytes(Body body, bool watched, const WatchOptions& options);

  Body body_;
  WatchOptions options_;
  std::optional<brenvik_util::suspend_clock::Sampler> sampler_;
  std::optional<Watch> watch_;
  bool done_ = false;
};

WatchedBytes bytes(Body body, bool watched, const WatchOptions& options = {});
inline WatchedBytes bytes(Response response, bool watched, const WatchOptions& options = {}) {
  return bytes(response.take_body(), watched, options);
}

// The I/O error of kind "other" that carries the interruption or the client
// error, so its text is that error's text.
IoError io_error(const WatchError& error);

// Whether a failed send certainly never reached the server: only when
// enabled, for a connection error that is a time-out or that an OS error of
// connection refused, host or network unreachable, not connected, address
// not available or timed out caused.
bool definitely_unsent(const HttpError& error, bool enabled);

}  // namespace ostrel_http::native_watch
