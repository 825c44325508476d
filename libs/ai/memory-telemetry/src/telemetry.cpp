/*
 * Reads settings from the environment, builds the tracing pipeline and installs the log subscriber
 * for the process. create makes the in-memory store, adds an OTLP exporter when an endpoint is
 * set, and joins them in a tracer provider. install runs create first, then stacks the bridge that
 * feeds that provider, the console layer and, if asked for, the file layer. Registering the layers
 * comes last, so an earlier failure returns an error with no subscriber installed.
 */
#include "memory_telemetry/memory_telemetry.hpp"

#include <cstdlib>
#include <cstdio>

#include <platform/text/utf8.hpp>
#include <platform/trace/otlp.hpp>

#include "format_layer.hpp"
#include "memory_telemetry/log_file_adapter.hpp"

namespace memory_telemetry {

namespace log = platform::log;
namespace trace = platform::trace;

namespace {

// A variable's value when set, valid UTF-8 and not blank (kept untrimmed).
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!platform::text::is_valid_utf8(text) || platform::text::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

log::Directives directives_from_env() {
  if (const char* text = std::getenv(std::string(kDirectivesVariable).c_str())) {
    // A text that does not parse is dropped whole in favour of the defaults; no part of it is
    // merged in.
    if (auto parsed = log::Directives::parse(text)) return *parsed;
  }
  return default_directives();
}

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  return no_colour == nullptr || *no_colour == '\0';
}

}  // namespace

// Only the service name and the endpoint come from the environment; the log file and the limits
// keep their defaults until the caller sets them.
TelemetryConfig TelemetryConfig::from_env() {
  TelemetryConfig config;
  if (auto name = variable("OTEL_SERVICE_NAME")) config.service_name = *name;
  config.otlp_endpoint = variable("OTEL_EXPORTER_OTLP_ENDPOINT");
  return config;
}

std::string TelemetryError::message() const {
  if (kind_ == Kind::kExporter) return "could not set up the OTLP exporter: " + text_;
  return "could not install the tracing subscriber: " + text_;
}

// Chooses what enters the span pipeline, independently of the log directives, so quieter logs do
// not empty the store. DEBUG passes only for the prefixes below, INFO and above for every target,
// TRACE for none.
bool traced(log::Level level, std::string_view target) {
  if (level == log::Level::kOff || level == log::Level::kTrace) return false;
  bool ours = target.starts_with("memory_") || target.starts_with("sb_") || target.starts_with("vovi_") ||
              target.starts_with("ostrel_vovi");
  if (ours) return true;  // DEBUG and above
  return level >= log::Level::kInfo;
}

// Targets match as plain prefixes, so "memory_" covers memory_storage::store. A target such as
// platform::reactive::signal::graph fits two entries and takes the level of the narrower one,
// kOff.
log::Directives default_directives() {
  log::Directives d;
  d.default_level = log::Level::kInfo;
  // The interface framework (the reactive layer and the desktop shell): its
  // chatter at warnings only, its signal graph silent.
  d.targets = {{"platform::reactive", log::Level::kWarn},
               {"platform::reactive::core", log::Level::kWarn},
               {"platform::reactive::signal", log::Level::kOff},
               {"platform::desktop", log::Level::kWarn},
               {"memory_", log::Level::kDebug},
               {"sb_", log::Level::kDebug},
               {"vovi_", log::Level::kDebug},
               {"ostrel_vovi", log::Level::kDebug}};
  return d;
}

tl::expected<Telemetry, TelemetryError> Telemetry::create(const TelemetryConfig& config) {
  auto store = std::make_shared<store::TraceStore>(config.limits);
  trace::Resource resource{{{"service.name", config.service_name}}};
  // The store's processor is in the list with or without an endpoint, so local traces do not
  // depend on exporting.
  std::vector<std::shared_ptr<trace::SpanProcessor>> processors{std::make_shared<store::StoreProcessor>(store)};
  if (config.otlp_endpoint) {
    // The exporter has to be built before the resource is moved into the provider below.
    auto exporter = trace::OtlpHttpExporter::build(*config.otlp_endpoint, resource);
    if (!exporter) return tl::unexpected(TelemetryError(TelemetryError::Kind::kExporter, exporter.error()));
    processors.push_back(std::make_shared<trace::BatchSpanProcessor>(std::move(*exporter)));
    store->set_exporter("OTLP " + *config.otlp_endpoint);
  }
  auto provider = std::make_shared<trace::TracerProvider>(std::move(resource), std::move(processors));
  return Telemetry(std::move(store), std::move(provider));
}

tl::expected<Telemetry, TelemetryError> Telemetry::install(const TelemetryConfig& config) {
  auto telemetry = create(config);
  if (!telemetry) return telemetry;

  std::vector<std::shared_ptr<log::Layer>> layers;
  layers.push_back(std::make_shared<trace::BridgeLayer>(telemetry->provider_, std::string(kScope), &traced));
  auto directives = directives_from_env();
  // The empty deleter keeps the last layer from closing stdout, which belongs to the process.
  std::shared_ptr<std::FILE> console(stdout, [](std::FILE*) {});
  layers.push_back(std::make_shared<detail::FormatLayer>(console, directives, colour_wanted(), false));
  if (config.log_file) {
    auto file = log_file_adapter::open_log(*config.log_file);
    if (!file) {
      return tl::unexpected(TelemetryError(TelemetryError::Kind::kInstall,
                                           "log file " + config.log_file->string() + ": " + file.error().message()));
    }
    // Unlike the console, the file gets no colour but does get close records.
    layers.push_back(std::make_shared<detail::FormatLayer>(std::move(*file), directives, false, true));
  }
  std::string error;
  // A second installation in one process is refused here, and the pipeline just built is dropped
  // with the error.
  if (!log::install(std::move(layers), &error)) {
    return tl::unexpected(TelemetryError(TelemetryError::Kind::kInstall, error));
  }
  return telemetry;
}

bool Telemetry::force_flush(platform::async::Deadline deadline) const { return provider_->force_flush(deadline); }

}  // namespace memory_telemetry
