#include "ostrel_http/native_watch.hpp"

#include <cerrno>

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
  if (first.continuous) last_progress_ = first.awake;
}

std::optional<Interruption> Watch::check(const Sample& sample, bool progressed) {
  if (!sample.continuous) return std::nullopt;
  if (last_.continuous && sample.resumed_since(last_)) return Interruption{Interruption::Kind::kSystemResumed};
  last_ = sample;
  if (progressed) last_progress_ = sample.awake;
  if (last_progress_ && stall_limit_ && sample.awake >= *last_progress_) {
    if (sample.awake - *last_progress_ >= *stall_limit_) return Interruption{Interruption::Kind::kStreamStalled};
  }
  return std::nullopt;
}

IoError io_error(const WatchError& error) {
  if (const auto* interruption = error.interruption()) {
    return IoError::other(platform::Error::from(*interruption));
  }
  return IoError::other(error.transport()->to_error());
}

namespace {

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
  for (const platform::Error* e = error.cause.get(); e != nullptr; e = e->cause().get()) {
    if (const auto* os = e->get<OsError>(); os != nullptr && unsent_os_code(os->code)) return true;
    if (const auto* io = e->get<IoError>(); io != nullptr && io->kind == IoError::Kind::kTimedOut) return true;
  }
  return false;
}

}  // namespace ostrel_http::native_watch
