#pragma once
// Everything that observes the program, set up once per process: the span
// pipeline feeding the trace store (and, with an endpoint, the OTLP
// exporter), a console log on standard output and an optional log file.
//
// Directives for the console and the file come from `OSTREL_VOVI_LOG`
// ("target=level,…" plus one bare level; targets match as plain prefixes,
// the longest wins; one bad item voids it all, and the defaults apply). The
// span pipeline follows `traced` whatever the directives say.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <platform/async/clock.hpp>
#include <platform/log/log.hpp>
#include <platform/log/subscriber.hpp>
#include <platform/trace/trace.hpp>

#include "memory_telemetry/store.hpp"

namespace memory_telemetry {

inline constexpr std::string_view kDefaultServiceName = "zedadu-dod";
inline constexpr std::string_view kScope = "zedadu-dod";
inline constexpr std::string_view kDirectivesVariable = "OSTREL_VOVI_LOG";

struct TelemetryConfig {
  std::string service_name = std::string(kDefaultServiceName);
  std::optional<std::string> otlp_endpoint;
  std::optional<std::filesystem::path> log_file;
  store::Limits limits;

  // OTEL_SERVICE_NAME and OTEL_EXPORTER_OTLP_ENDPOINT when set, valid UTF-8
  // and not blank (used untrimmed). Never fails.
  static TelemetryConfig from_env();
};

class TelemetryError {
 public:
  enum class Kind { kExporter, kInstall };
  TelemetryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // "could not set up the OTLP exporter: …" / "could not install the tracing subscriber: …"
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;
};

// The span pipeline's filter: DEBUG and above for targets beginning
// "memory_", "sb_", "vovi_" or "ostrel_vovi", INFO and above for the rest.
bool traced(platform::log::Level level, std::string_view target);

// The directives used when the variable is unset or invalid.
platform::log::Directives default_directives();

class Telemetry {
 public:
  // Builds the store and the tracer provider; no global effect.
  static tl::expected<Telemetry, TelemetryError> create(const TelemetryConfig& config);
  // Builds everything and installs it as the process's subscriber. Once per
  // process; a second call fails and changes nothing.
  static tl::expected<Telemetry, TelemetryError> install(const TelemetryConfig& config);

  const std::shared_ptr<store::TraceStore>& store() const { return store_; }
  const std::shared_ptr<platform::trace::TracerProvider>& provider() const { return provider_; }
  // Sends what the exporter holds; whether it finished within the deadline.
  bool force_flush(platform::async::Deadline deadline) const;

 private:
  Telemetry(std::shared_ptr<store::TraceStore> store, std::shared_ptr<platform::trace::TracerProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  std::shared_ptr<store::TraceStore> store_;
  std::shared_ptr<platform::trace::TracerProvider> provider_;
};

}  // namespace memory_telemetry
