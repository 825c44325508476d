#pragma once
// The one logging facade of the system. Components hold a `Logger` named after
// themselves and log a message with structured fields:
//
//   static const platform::log::Logger log{"brenvik_storage"};
//   log.warn("Document unreadable", {{"path", path.string()}, {"bytes", size}});
//
// Output goes to the sinks installed by `init` (a file and standard error);
// tests install a `Capture` to see what was logged. Never pass a secret, a key,
// a token or a header value as a message or a field.
//
// Thread-safe: every function may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kOff };

std::string_view level_name(Level level);

// A field value: text, an integer, a float or a flag.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

// The key is the caller's text, not a copy: a field lives only as long as the
// call it is passed to, so a disabled call builds no key string.
struct Field {
  std::string_view key;
  FieldValue value;

  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, int v) : key(k), value(std::int64_t{v}) {}
  Field(std::string_view k, long v) : key(k), value(std::int64_t{v}) {}
  Field(std::string_view k, long long v) : key(k), value(std::int64_t{v}) {}
  Field(std::string_view k, unsigned v) : key(k), value(std::uint64_t{v}) {}
  Field(std::string_view k, unsigned long v) : key(k), value(std::uint64_t{v}) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(std::uint64_t{v}) {}
};

using Fields = std::initializer_list<Field>;

// One logged event, as sinks and captures see it.
struct Record {
  Level level = Level::kInfo;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values as rendered text
  std::uint64_t span = 0;  // id of the span it was logged in, 0 for none

  // `message key=value key2="text with spaces"`, as written to the log file.
  std::string formatted() const;
  // The rendered value of a field, or nullptr.
  const std::string* field(std::string_view key) const;
};

struct Config {
  // The log file (its folder is created); empty for none.
  std::filesystem::path file;
  bool to_stderr = true;
  // Colour on standard error; `init` turns it off when NO_COLOR is set.
  bool colour = true;
  Level default_level = Level::kInfo;
  // Per-target levels: a target matches an entry when equal to it or when it
  // starts with the entry followed by "::".
  std::map<std::string, Level, std::less<>> target_levels;
};

// Replaces the installed sinks. Before the first call, warnings and errors go
// to standard error. Fails only when the log file cannot be opened; the error
// text names the file.
[[nodiscard]] bool init(const Config& config, std::string* error = nullptr);

// Flushes every sink. The file sink also flushes by itself at warnings and
// within a fifth of a second of any line.
void flush();

// Writes out what the log file holds in memory, for a crash's signal
// handler: takes no lock that could be held, allocates nothing, and does
// nothing when a thread is in the middle of logging a line.
void flush_for_crash() noexcept;

// Whether an event of this level and target would be recorded anywhere.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

class Logger {
 public:
  explicit Logger(std::string target) : target_(std::move(target)) {}

  const std::string& target() const { return target_; }
  bool enabled(Level level) const { return log::enabled(level, target_); }

  void trace(std::string_view message, Fields fields = {}) const { write(Level::kTrace, target_, message, fields); }
  void debug(std::string_view message, Fields fields = {}) const { write(Level::kDebug, target_, message, fields); }
  void info(std::string_view message, Fields fields = {}) const { write(Level::kInfo, target_, message, fields); }
  void warn(std::string_view message, Fields fields = {}) const { write(Level::kWarn, target_, message, fields); }
  void error(std::string_view message, Fields fields = {}) const { write(Level::kError, target_, message, fields); }

 private:
  std::string target_;
};

// A span as a capture saw it: its recorded fields (rendered), its parent's id
// (0 for none) and whether it has closed.
struct SpanRecord {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  Level level = Level::kInfo;
  std::string target;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;  // in recording order
  bool closed = false;

  const std::string* field(std::string_view key) const;
};

// Records every event and span at or above `level` while alive, in addition to the
// installed sinks; captures may nest. For tests.
class Capture {
 public:
  explicit Capture(Level level = Level::kTrace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Spans opened while alive, in order of opening.
  std::vector<SpanRecord> spans() const;
  // The first captured span with this name, if any.
  std::optional<SpanRecord> span(std::string_view name) const;
  // Whether any record's formatted text contains `text`.
  bool contains(std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::log
