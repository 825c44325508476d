#include "platform/log/log.hpp"

#include "registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

namespace platform::log {

namespace detail {

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: threads may log during exit
    reg->config.default_level = Level::kWarn;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    reg->logger = std::make_shared<spdlog::logger>("vovi", sink);
    reg->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    reg->logger->set_level(spdlog::level::trace);
    return reg;
  }();
  return *r;
}

}  // namespace detail

using detail::registry;
using detail::Registry;

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace: return spdlog::level::trace;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    case Level::kOff: return spdlog::level::off;
  }
  return spdlog::level::off;
}

}  // namespace

Level detail::threshold_for(const Config& config, std::string_view target) {
  // The longest matching entry wins, so "a::b" overrides "a".
  Level level = config.default_level;
  std::size_t best = 0;
  for (const auto& [name, entry_level] : config.target_levels) {
    bool match = target == name ||
                 (target.size() > name.size() + 2 && target.starts_with(name) &&
                  target.substr(name.size(), 2) == "::");
    if (match && name.size() >= best) {
      best = name.size();
      level = entry_level;
    }
  }
  return level;
}

namespace {

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '=' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool detail::any_capture_wants(const Registry& reg, Level level) {
  return std::any_of(reg.captures.begin(), reg.captures.end(),
                     [level](const auto& c) { return level >= c->level; });
}

std::string detail::render_pair(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  out += needs_quotes(value) ? quote(value) : std::string(value);
  return out;
}

std::string detail::render(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

using detail::render;
using detail::threshold_for;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kOff: return "off";
  }
  return "off";
}

std::string Record::formatted() const {
  std::string out = message;
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += detail::render_pair(key, value);
  }
  return out;
}

const std::string* SpanRecord::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::string* Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// The log file. Lines gather in a buffer of ours that goes to the kernel at
// a warning, when it fills, at every flush, and at most kFlushInterval after
// a line was logged (the flusher below); a crash flushes it from its signal
// handler (`flush_for_crash`). So a run that is killed loses at most the
// last moment of its log, and one that crashes loses none of it, while a
// line still costs about what a buffered one does.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw spdlog::spdlog_ex("cannot open " + path.string(), errno);
    buffer_.reserve(kBufferBytes);
  }
  ~FileSink() override {
    write_out();
    ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // From a crash's signal handler: the buffer goes out unless another thread
  // is in the middle of a line (that thread may be the one that crashed).
  void flush_for_crash() noexcept {
    if (!mutex_.try_lock()) return;
    write_out();
    mutex_.unlock();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    buffer_.append(line.data(), line.size());
    if (buffer_.size() >= kBufferBytes) write_out();
  }
  void flush_() override { write_out(); }

 private:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  // Under the sink's mutex.
  void write_out() noexcept {
    const char* at = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full disk: these lines are lost, logging goes on
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  int fd_;
  std::string buffer_;  // guarded by the sink's mutex
};

constexpr std::chrono::milliseconds kFlushInterval{200};

// The file sink in use, for the crash handler, which may not take the
// registry's lock.
std::atomic<FileSink*> g_file_sink{nullptr};

}  // namespace

void detail::start_flusher() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kFlushInterval);
        flush();
      }
    }).detach();
  });
}

void flush_for_crash() noexcept {
  if (FileSink* sink = g_file_sink.load()) sink->flush_for_crash();
  auto& reg = registry();
  if (!reg.layers_final.load(std::memory_order_acquire)) return;
  for (const auto& layer : reg.layers) layer->flush_for_crash();
}

bool init(const Config& config, std::string* error) {
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<FileSink> file_sink;
  if (!config.file.empty()) {
    try {
      std::error_code ec;
      std::filesystem::create_directories(config.file.parent_path(), ec);
      file_sink = std::make_shared<FileSink>(config.file);
      sinks.push_back(file_sink);
    } catch (const std::exception& e) {
      if (error) *error = "Cannot open the log file " + config.file.string() + ": " + e.what();
      return false;
    }
  }
  if (config.to_stderr) {
    bool colour = config.colour && std::getenv("NO_COLOR") == nullptr;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        colour ? spdlog::color_mode::automatic : spdlog::color_mode::never);
    sinks.push_back(sink);
  }
  auto logger = std::make_shared<spdlog::logger>("vovi", sinks.begin(), sinks.end());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);

  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  if (reg.logger) reg.logger->flush();
  reg.config = config;
  reg.logger = std::move(logger);
  // The crash handler reaches the new sink from now on. The one it replaces
  // lives on with the registry's old logger until no one logs to it; a crash
  // in that moment may miss its last lines.
  g_file_sink.store(file_sink.get());
  reg.file_sink = std::move(file_sink);
  if (reg.file_sink) detail::start_flusher();
  return true;
}

void flush() {
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  if (reg.logger) reg.logger->flush();
  for (const auto& layer : reg.layers) layer->flush();
}

namespace {

// A logger configured with neither a file nor standard error records nothing,
// so its events are not even formatted.
bool writes_to_sinks(const Registry& reg, Level level, std::string_view target) {
  return level >= threshold_for(reg.config, target) && !reg.logger->sinks().empty();
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  if (level == Level::kOff) return false;
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  if (reg.installed) {
    for (const auto& layer : reg.layers) {
      if (layer->enabled(level, target)) return true;
    }
  } else if (writes_to_sinks(reg, level, target)) {
    return true;
  }
  return detail::any_capture_wants(reg, level);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (level == Level::kOff) return;
  auto& reg = registry();
  // Held past the lock, so a span whose last handle this is closes unlocked.
  std::shared_ptr<SpanData> span = detail::current_span();
  std::shared_lock lock(reg.mutex);
  std::uint64_t layer_mask = 0;
  bool to_sinks = false;
  if (reg.installed) {
    for (std::size_t i = 0; i < reg.layers.size(); ++i) {
      if (reg.layers[i]->enabled(level, target)) layer_mask |= std::uint64_t{1} << i;
    }
  } else {
    to_sinks = writes_to_sinks(reg, level, target);
  }
  bool to_capture = detail::any_capture_wants(reg, level);
  if (!to_sinks && !to_capture && layer_mask == 0) return;

  Record record{level, std::string(target), std::string(message), {}, span ? span->id() : 0};
  record.fields.reserve(fields.size());
  for (const auto& f : fields) record.fields.emplace_back(f.key, render(f.value));

  if (to_sinks) {
    reg.logger->log(to_spdlog(level), "{}: {}", record.target, record.formatted());
  }
  for (std::size_t i = 0; i < reg.layers.size(); ++i) {
    if (((layer_mask >> i) & 1u) == 0) continue;
    SpanData* seen = nullptr;
    if (span) seen = span->seen_by(i) ? span.get() : span->parent_for(i);
    reg.layers[i]->on_event(record, seen, i);
  }
  for (const auto& capture : reg.captures) {
    if (level < capture->level) continue;
    std::lock_guard guard(capture->mutex);
    capture->records.push_back(record);
  }
}

Capture::Capture(Level level) : state_(std::make_shared<State>()) {
  state_->level = level;
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  reg.captures.push_back(state_);
}

Capture::~Capture() {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  std::erase(reg.captures, state_);
}

std::vector<Record> Capture::records() const {
  std::lock_guard guard(state_->mutex);
  return state_->records;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard guard(state_->mutex);
  return std::any_of(state_->records.begin(), state_->records.end(),
                     [text](const Record& r) {
                       return r.formatted().find(text) != std::string::npos ||
                              r.target.find(text) != std::string::npos;
                     });
}

std::vector<SpanRecord> Capture::spans() const {
  std::lock_guard guard(state_->mutex);
  return state_->spans;
}

std::optional<SpanRecord> Capture::span(std::string_view name) const {
  std::lock_guard guard(state_->mutex);
  for (const auto& span : state_->spans) {
    if (span.name == name) return span;
  }
  return std::nullopt;
}

void Capture::clear() {
  std::lock_guard guard(state_->mutex);
  state_->records.clear();
  state_->spans.clear();
}

}  // namespace platform::log
