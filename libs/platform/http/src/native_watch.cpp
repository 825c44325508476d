/*
 * Waits for response headers and body bytes while watching for a system sleep or a stream that has
 * gone quiet. Long waits are cut into ticks, and after a tick or an arrival a clock sample goes to
 * Watch::check(), which decides whether to interrupt. patient() and send_patiently() cover the
 * headers, WatchedBytes the body, the latter also with a stall limit. With watching off they wait
 * directly and sample no clocks. The last functions turn the resulting errors into I/O errors and
 * tell whether a request surely never left.
 */
#include "ostrel_http/native_watch.hpp"

#include <cerrno>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

namespace ostrel_http::native_watch {

std::string_view Interruption::debug_name() const {
  return kind == Kind::kSystemResumed ? "SystemResumed" : "StreamStalled";
}

std::string Interruption::message() const {
  return kind == Kind::kSystemResumed ? "The system resumed during the request"
                                      : "The connected stream stopped sending bytes";
}

std::string WatchError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, value);
}

Watch::Watch(const Sample& first, std::optional<Duration> stall_limit)
    : last_(first), stall_limit_(stall_limit) {
  // Without a continuous first sample there is no starting point, so stalls are not measured until
  // progress is first seen.
  if (first.continuous) last_progress_ = first.awake;
}

std::optional<Interruption> Watch::check(const Sample& sample, bool progressed) {
  // Such a sample cannot be compared with others, so it changes nothing, not even the progress
  // time.
  if (!sample.continuous) return std::nullopt;
  if (last_.continuous && sample.resumed_since(last_)) return Interruption{Interruption::Kind::kSystemResumed};
  last_ = sample;
  // Set before the stall test, so bytes arriving after a long gap count as progress and not as a
  // stall. With a limit of 30 s and progress last seen at awake time 100 s, a sample at 129 s
  // passes and one at 130 s interrupts.
  if (progressed) last_progress_ = sample.awake;
  if (last_progress_ && stall_limit_ && sample.awake >= *last_progress_) {
    if (sample.awake - *last_progress_ >= *stall_limit_) return Interruption{Interruption::Kind::kStreamStalled};
  }
  return std::nullopt;
}

namespace {

using brenvik_util::suspend_clock::Sampler;

Sampler make_sampler(const WatchOptions& options) {
  return options.clocks ? Sampler(options.clocks) : Sampler();
}

// Computed anew for each wait, so the clocks are looked at about once per tick however long the
// whole request takes.
platform::async::Deadline next_tick(const WatchOptions& options) {
  const platform::async::Clock& clock = options.tick_clock ? *options.tick_clock : platform::async::Clock::real();
  return platform::async::Deadline::after(clock, options.tick);
}

WatchError interrupted(const Interruption& interruption) { return WatchError{interruption}; }
WatchError transport(HttpError error) { return WatchError{std::move(error)}; }

}  // namespace

namespace {

// The watched wait for the headers, from a watch started by the caller.
tl::expected<Response, WatchError> wait_watched(PendingResponse pending, const Sampler& sampler, Watch watch,
                                                const platform::async::CancellationToken& token,
                                                const WatchOptions& options) {
  while (true) {
    auto completed = pending.wait_until(token, next_tick(options));
    if (completed) {
      // A sleep noticed now wins over what arrived in the same wake-up.
      if (auto interruption = watch.check(sampler.sample(), false)) return tl::unexpected(interrupted(*interruption));
      if (!*completed) return tl::unexpected(transport(std::move(completed->error())));
      return std::move(**completed);
    }
    // No answer within this tick: look at the clocks and wait again. There is no overall time
    // limit in this loop; it ends by an answer, an error or an interruption.
    if (auto interruption = watch.check(sampler.sample(), false)) return tl::unexpected(interrupted(*interruption));
  }
}

tl::expected<Response, WatchError> wait_unwatched(PendingResponse pending,
                                                  const platform::async::CancellationToken& token) {
  auto response = pending.wait(token);
  if (!response) return tl::unexpected(transport(std::move(response.error())));
  return std::move(*response);
}

}  // namespace

tl::expected<Response, WatchError> patient(PendingResponse pending, bool watched,
                                           const platform::async::CancellationToken& token,
                                           const WatchOptions& options) {
  if (!watched) return wait_unwatched(std::move(pending), token);
  const Sampler sampler = make_sampler(options);
  // No stall limit applies to the headers, since a server may think for long before it answers;
  // only a sleep interrupts.
  Watch watch(sampler.sample(), std::nullopt);
  return wait_watched(std::move(pending), sampler, std::move(watch), token, options);
}

tl::expected<Response, WatchError> send_patiently(const Client& client, Request request, bool watched,
                                                  const platform::async::CancellationToken& token,
                                                  const WatchOptions& options) {
  if (!watched) return wait_unwatched(client.send(std::move(request)), token);
  const Sampler sampler = make_sampler(options);
  // The first sample is taken before the request is sent, so a sleep during sending is noticed as
  // well. patient() gets a request already under way and can watch only from its own call on.
  Watch watch(sampler.sample(), std::nullopt);
  return wait_watched(client.send(std::move(request)), sampler, std::move(watch), token, options);
}

WatchedBytes::WatchedBytes(Body body, bool watched, const WatchOptions& options)
    : body_(std::move(body)), options_(options) {
  if (!watched) return;
  // The sampler must exist before the watch, which takes its first sample from it. Leaving watch_
  // empty is how next_until() knows that nothing is watched.
  sampler_.emplace(make_sampler(options_));
  watch_.emplace(sampler_->sample(), options_.body_stall_limit);
}

WatchedBytes bytes(Body body, bool watched, const WatchOptions& options) {
  return WatchedBytes(std::move(body), watched, options);
}

std::optional<WatchedBytes::Item> WatchedBytes::next(const platform::async::CancellationToken& token) {
  // With a deadline that never comes there is no timeout to report, which value() relies on: it
  // throws if the result holds an error.
  return std::move(next_until(token, platform::async::Deadline::never())).value();
}

// Three outcomes are kept apart: an item holding bytes or an error, nullopt for the end, and a
// WaitError when the caller's deadline passed. After a timeout the body can be read further.
tl::expected<std::optional<WatchedBytes::Item>, platform::async::WaitError> WatchedBytes::next_until(
    const platform::async::CancellationToken& token, const platform::async::Deadline& deadline) {
  using platform::async::Deadline;
  using Next = tl::expected<std::optional<Item>, platform::async::WaitError>;
  const auto timed_out = [] { return Next(tl::unexpected(platform::async::WaitError::kTimedOut)); };
  if (done_) return std::nullopt;
  if (!watch_) {
    BodyEvent event = body_.next_until(token, deadline);
    switch (event.kind) {
      case BodyEvent::Kind::kChunk:
        return Item(std::move(event.chunk));
      case BodyEvent::Kind::kError:
        return Item(tl::unexpected(transport(std::move(*event.error))));
      case BodyEvent::Kind::kEnd:
        done_ = true;
        return std::nullopt;
      case BodyEvent::Kind::kDeadline:
        return timed_out();
    }
  }
  auto interrupt = [&](const Interruption& interruption) {
    // Later calls then return the end and do not touch the emptied body.
    done_ = true;
    body_ = Body();  // closes the connection
    return Item(tl::unexpected(interrupted(interruption)));
  };
  while (true) {
    // The caller's deadline replaces the tick when it comes first on the same clock.
    Deadline wait = next_tick(options_);
    // Deadlines can be compared only on one clock. On different clocks the tick is used, and the
    // caller's deadline is noticed when that tick ends.
    if (!deadline.is_never() && deadline.clock() == wait.clock() && deadline.when() < wait.when()) wait = deadline;
    BodyEvent event = body_.next_until(token, wait);
    switch (event.kind) {
      case BodyEvent::Kind::kChunk:
        // An empty chunk is not progress, so it cannot hold off the stall limit. On an
        // interruption the chunk is dropped.
        if (auto interruption = watch_->check(sampler_->sample(), !event.chunk.empty())) return interrupt(*interruption);
        return Item(std::move(event.chunk));
      case BodyEvent::Kind::kError:
        // A cancellation is the caller's own doing and is passed on as it is; another error may be
        // the effect of a sleep, so the clocks are asked first.
        if (!event.error->is_cancelled()) {
          if (auto interruption = watch_->check(sampler_->sample(), false)) return interrupt(*interruption);
        }
        return Item(tl::unexpected(transport(std::move(*event.error))));
      case BodyEvent::Kind::kEnd:
        done_ = true;
        return std::nullopt;
      case BodyEvent::Kind::kDeadline:
        // The clocks come before the caller's deadline, so an interruption wins when both are due.
        // If neither is, just the tick ran out and the loop waits again.
        if (auto interruption = watch_->check(sampler_->sample(), false)) return interrupt(*interruption);
        if (deadline.passed()) return timed_out();
        break;
    }
  }
}

IoError io_error(const WatchError& error) {
  if (const auto* interruption = error.interruption()) {
    return IoError::other(platform::Error::from(*interruption));
  }
  return IoError::other(error.transport()->to_error());
}

namespace {

// Consulted only after is_connect() held, so ETIMEDOUT here means a connection attempt that got no
// answer and not a broken exchange.
bool unsent_os_code(int code) {
  switch (code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOTCONN:
    case EADDRNOTAVAIL:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool definitely_unsent(const HttpError& error, bool enabled) {
  if (!enabled || !error.is_connect()) return false;
  if (error.is_timeout()) return true;
  // The telling code may sit several causes deep, so the whole chain is searched. False means "not
  // known to be unsent", so a caller must not read it as proof that the server got the request.
  for (const platform::Error* e = error.cause.get(); e != nullptr; e = e->cause().get()) {
    if (const auto* os = e->get<OsError>(); os != nullptr && unsent_os_code(os->code)) return true;
    if (const auto* io = e->get<IoError>(); io != nullptr && io->kind == IoError::Kind::kTimedOut) return true;
  }
  return false;
}

}  // namespace ostrel_http::native_watch
