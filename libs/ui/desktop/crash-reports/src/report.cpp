/*
 * Turns crash data into JSON and back, and builds the report value that gets stored. The describe
 * overloads are static tables pairing each JSON key with a struct member, and the json library is
 * handed them by type tag, so to_pretty_json, to_value and from_json name no fields themselves.
 * CrashReport::create fills a full report from what the caller knows plus an id, a time and the
 * machine's details; summary then cuts it down to the few fields a list needs.
 */
#include "ostrel_crash_reports/report.hpp"

#include <brenvik_util/rfc3339.hpp>
#include <platform/crypto/random.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/sorted_map.hpp>

#include "ostrel_crash_reports/adapters.hpp"
#include "timestamp_codec.hpp"


namespace ostrel_crash_reports::report {

namespace json = platform::json;

// The table is a function-local static, built on the first call and kept until the process ends,
// so the returned reference stays valid. The strings are the same as those in json_value; change
// both together, or the two spellings of one kind part ways.
const json::Enum<CrashKind>& describe(json::Tag<CrashKind>) {
  static const json::Enum<CrashKind> e{"CrashKind",
                                       {{CrashKind::kRustPanic, "rust_panic"},
                                        {CrashKind::kJsError, "js_error"},
                                        {CrashKind::kNativeCrash, "native_crash"}}};
  return e;
}

const json::Record<AppInfo>& describe(json::Tag<AppInfo>) {
  static const json::Record<AppInfo> r{"AppInfo",
                                       {json::field("name", &AppInfo::name),
                                        json::field("version", &AppInfo::version),
                                        json::field("build_type", &AppInfo::build_type),
                                        json::field("uptime_seconds", &AppInfo::uptime_seconds)}};
  return r;
}

const json::Record<SystemInfo>& describe(json::Tag<SystemInfo>) {
  static const json::Record<SystemInfo> r{"SystemInfo",
                                          {json::field("os_name", &SystemInfo::os_name),
                                           json::field("os_version", &SystemInfo::os_version),
                                           json::field("arch", &SystemInfo::arch),
                                           json::field("cpu_count", &SystemInfo::cpu_count)}};
  return r;
}

const json::Record<ErrorInfo>& describe(json::Tag<ErrorInfo>) {
  static const json::Record<ErrorInfo> r{"ErrorInfo",
                                         {json::field("message", &ErrorInfo::message),
                                          json::field("location", &ErrorInfo::location),
                                          json::field("thread", &ErrorInfo::thread),
                                          json::field("backtrace", &ErrorInfo::backtrace),
                                          json::field("js_stack", &ErrorInfo::js_stack)}};
  return r;
}

// Both fields carry json::defaulted, which in these tables is otherwise given only to acknowledged
// in CrashReport.
const json::Record<CrashContext>& describe(json::Tag<CrashContext>) {
  static const json::Record<CrashContext> r{
      "CrashContext",
      {json::field("recent_logs", &CrashContext::recent_logs, json::defaulted),
       json::field("metadata", &CrashContext::metadata, json::defaulted)}};
  return r;
}

// The keys here are camelCase (crashType, filePath), while CrashReport uses snake_case
// (crash_type). A consumer of summaries therefore can't reuse the key names of a stored report,
// and renaming a key on either side changes that format alone.
const json::Record<CrashSummary>& describe(json::Tag<CrashSummary>) {
  static const json::Record<CrashSummary> r{"CrashSummary",
                                            {json::field("id", &CrashSummary::id),
                                             json::field("timestamp", &CrashSummary::timestamp),
                                             json::field("crashType", &CrashSummary::crash_type),
                                             json::field("message", &CrashSummary::message),
                                             json::field("filePath", &CrashSummary::file_path),
                                             json::field("acknowledged", &CrashSummary::acknowledged),
                                             json::field("thread", &CrashSummary::thread)}};
  return r;
}

// The nested members app_info, system_info, error and context have tables of their own above, so a
// field added to one of those structs also needs a line there to appear in the JSON.
const json::Record<CrashReport>& describe(json::Tag<CrashReport>) {
  static const json::Record<CrashReport> r{"CrashReport",
                                           {json::field("id", &CrashReport::id),
                                            json::field("version", &CrashReport::version),
                                            json::field("timestamp", &CrashReport::timestamp),
                                            json::field("crash_type", &CrashReport::crash_type),
                                            json::field("app_info", &CrashReport::app_info),
                                            json::field("system_info", &CrashReport::system_info),
                                            json::field("error", &CrashReport::error),
                                            json::field("context", &CrashReport::context),
                                            json::field("acknowledged", &CrashReport::acknowledged,
                                                        json::defaulted)}};
  return r;
}

// The switch has no default, which lets a compiler warn when a new enumerator has no case. The
// return after it serves a value outside the enumerators, which reads as a Rust panic.
std::string_view json_value(CrashKind kind) {
  switch (kind) {
    case CrashKind::kRustPanic:
      return "rust_panic";
    case CrashKind::kJsError:
      return "js_error";
    case CrashKind::kNativeCrash:
      return "native_crash";
  }
  return "rust_panic";
}

std::string_view display_text(CrashKind kind) {
  switch (kind) {
    case CrashKind::kRustPanic:
      return "Rust panic";
    case CrashKind::kJsError:
      return "Frontend error";
    case CrashKind::kNativeCrash:
      return "Hard crash";
  }
  return "Rust panic";
}

// Takes its arguments by value and moves them in, so a caller that passes temporaries pays for no
// copy. The id, the time and the system details are taken at the moment of the call, so call it
// when the crash is noticed and not later.
CrashReport CrashReport::create(AppInfo app, CrashKind kind, ErrorInfo error, CrashContext context) {
  CrashReport report;
  report.id = platform::crypto::uuid_v4();
  report.version = "1.0";
  // The system clock's own tick differs between standard libraries; the cast brings it to the
  // nanoseconds that the timestamp field holds.
  report.timestamp.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  report.crash_type = kind;
  report.app_info = std::move(app);
  report.system_info = machine_adapter::here();
  report.error = std::move(error);
  report.context = std::move(context);
  report.acknowledged = false;
  return report;
}

// Only the message and the thread come over from the error, so backtraces, logs and metadata stay
// out of lists. The report doesn't know where it was saved, which is why the caller passes the
// path.
CrashSummary CrashReport::summary(std::string file_path) const {
  return CrashSummary{id, timestamp, crash_type, error.message, std::move(file_path), acknowledged, error.thread};
}

std::string to_pretty_json(const CrashReport& report) {
  std::string out;
  out.reserve(128);
  json::write_text(out, report, {.layout = json::Layout::kIndented});
  return out;
}

json::Value to_value(const CrashReport& report) { return json::write_value(report); }
json::Value to_value(const CrashSummary& summary) { return json::write_value(summary); }

// On failure only the reader's message text survives, not its error type, so callers can show the
// reason but can't branch on it.
tl::expected<CrashReport, std::string> from_json(std::string_view text) {
  auto read = json::read_text<CrashReport>(text);
  if (!read) return tl::unexpected(read.error().message());
  return std::move(*read);
}

}  // namespace ostrel_crash_reports::report
