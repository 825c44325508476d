#pragma once
// The crash report: one self-contained JSON document per crash (a panic of our
// own code, an interface error, or an unclean end found at the next start),
// and its short summary for lists and bundles. Records are plain values; their
// JSON key order is their declaration order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/codec_fwd.hpp>
#include <platform/json/value.hpp>

namespace ostrel_crash_reports::report {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Stored values; "rust_panic" means a fatal error in our own native code.
enum class CrashKind { kRustPanic, kJsError, kNativeCrash };

// "rust_panic", "js_error", "native_crash".
std::string_view json_value(CrashKind kind);
// "Rust panic", "Frontend error", "Hard crash".
std::string_view display_text(CrashKind kind);

struct AppInfo {
  std::string name;
  std::string version;
  std::string build_type;
  std::uint64_t uptime_seconds = 0;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct SystemInfo {
  std::string os_name;
  std::string os_version;
  std::string arch;
  std::uint64_t cpu_count = 0;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

struct ErrorInfo {
  std::string message;
  std::optional<std::string> location;
  std::optional<std::string> thread;
  std::optional<std::string> backtrace;
  std::optional<std::string> js_stack;
  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

using Metadata = std::map<std::string, std::string, std::less<>>;

struct CrashContext {
  std::vector<std::string> recent_logs;  // oldest first
  Metadata metadata;
  friend bool operator==(const CrashContext&, const CrashContext&) = default;
};

// The report time, written in UTC with "Z" and 0, 3, 6 or 9 fraction digits.
struct Timestamp {
  Time time{};
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct CrashSummary {
  std::string id;
  Timestamp timestamp;
  CrashKind crash_type = CrashKind::kRustPanic;
  std::string message;
  std::string file_path;
  bool acknowledged = false;
  std::optional<std::string> thread;
  friend bool operator==(const CrashSummary&, const CrashSummary&) = default;
};

struct CrashReport {
  std::string id;
  std::string version;
  Timestamp timestamp;
  CrashKind crash_type = CrashKind::kRustPanic;
  AppInfo app_info;
  SystemInfo system_info;
  ErrorInfo error;
  CrashContext context;
  bool acknowledged = false;

  // A new report: a random version 4 id, version "1.0", the current UTC time,
  // this machine's description, not acknowledged.
  static CrashReport create(AppInfo app, CrashKind kind, ErrorInfo error, CrashContext context);

  // `file_path` is the crash file's path in display form.
  CrashSummary summary(std::string file_path) const;

  friend bool operator==(const CrashReport&, const CrashReport&) = default;
};

// JSON text of a report, two-space indentation.
std::string to_pretty_json(const CrashReport& report);
platform::json::Value to_value(const CrashReport& report);
platform::json::Value to_value(const CrashSummary& summary);
// Reads a report; the error is the reader's message ("missing field `context`
// at line 1 column 2", ...).
tl::expected<CrashReport, std::string> from_json(std::string_view text);

}  // namespace ostrel_crash_reports::report

namespace ostrel_crash_reports::report {
const platform::json::Enum<CrashKind>& describe(platform::json::Tag<CrashKind>);
const platform::json::Record<AppInfo>& describe(platform::json::Tag<AppInfo>);
const platform::json::Record<SystemInfo>& describe(platform::json::Tag<SystemInfo>);
const platform::json::Record<ErrorInfo>& describe(platform::json::Tag<ErrorInfo>);
const platform::json::Record<CrashContext>& describe(platform::json::Tag<CrashContext>);
const platform::json::Record<CrashSummary>& describe(platform::json::Tag<CrashSummary>);
const platform::json::Record<CrashReport>& describe(platform::json::Tag<CrashReport>);
}  // namespace ostrel_crash_reports::report
