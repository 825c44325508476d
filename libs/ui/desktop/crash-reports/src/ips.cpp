#include "ostrel_crash_reports/ips.hpp"

#include <platform/json/json.hpp>

namespace ostrel_crash_reports::ips {

namespace json = platform::json;

namespace {

constexpr std::size_t kMaxFrames = 16;

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  if (found == nullptr || !found->is_number()) return std::nullopt;
  auto value = found->as_u64();
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->string();
}

std::string render_frame(const json::Value& frame, const json::Value& body) {
  if (!frame.is_object()) return "<unknown>";
  if (auto symbol = string_member(frame, "symbol")) return *symbol;
  const auto index = unsigned_member(frame, "imageIndex");
  const json::Value* images = body.find("usedImages");
  if (index && images != nullptr && images->is_array() && *index < images->array().size()) {
    const json::Value& image = images->array()[static_cast<std::size_t>(*index)];
    if (image.is_object()) {
      if (auto name = string_member(image, "name")) return "<" + *name + ">";
    }
  }
  return "<unknown>";
}

}  // namespace

tl::expected<MacosCrash, std::string> parse(std::string_view file_name, std::string_view text) {
  const std::string name(file_name);
  const auto line_end = text.find('\n');
  if (line_end == std::string_view::npos) return tl::unexpected(name + ": not a crash report (one line only)");
  auto header = json::parse(text.substr(0, line_end));
  if (!header) return tl::unexpected(name + ": the header is not JSON: " + header.error().message());
  auto body = json::parse(text.substr(line_end + 1));
  if (!body) return tl::unexpected(name + ": the report is not JSON: " + body.error().message());

  MacosCrash crash;
  if (!body->is_object()) return crash;
  if (const json::Value* exception = body->find("exception")) {
    std::optional<std::string> type;
    std::optional<std::string> signal;
    if (exception->is_object()) {
      type = string_member(*exception, "type");
      signal = string_member(*exception, "signal");
    }
    if (type && signal) {
      crash.exception = *type + " (" + *signal + ")";
    } else if (type || signal) {
      crash.exception = type ? *type : *signal;
    } else {
      crash.exception = "an exception";
    }
  }
  const auto faulting = unsigned_member(*body, "faultingThread");
  const json::Value* threads = body->find("threads");
  if (faulting && threads != nullptr && threads->is_array() && *faulting < threads->array().size()) {
    const json::Value& thread = threads->array()[static_cast<std::size_t>(*faulting)];
    std::optional<std::string> label;
    if (thread.is_object()) {
      label = string_member(thread, "name");
      if (!label) label = string_member(thread, "queue");
    }
    crash.thread = label ? *label : "#" + std::to_string(*faulting);
    const json::Value* frames = thread.is_object() ? thread.find("frames") : nullptr;
    if (frames != nullptr && frames->is_array()) {
      for (const json::Value& frame : frames->array()) {
        if (crash.frames.size() == kMaxFrames) break;
        crash.frames.push_back(render_frame(frame, *body));
      }
    }
  }
  if (auto pid = unsigned_member(*body, "pid"); pid && *pid <= 0xFFFFFFFFu) crash.pid = static_cast<std::uint32_t>(*pid);
  return crash;
}

std::optional<std::string> MacosCrash::cause() const {
  static const struct {
    std::string_view needles[2];
    std::string_view text;
  } kRules[] = {
      {{"FatalProcessOutOfMemory", "FatalOOM"}, "V8 ran out of memory"},
      {{"___chkstk", "stack_overflow"}, "stack overflow"},
      {{"rust_panic", "panic_abort"}, "a Rust panic that could not unwind"},
  };
  for (const auto& rule : kRules) {
    for (const std::string& frame : frames) {
      if (frame.find(rule.needles[0]) != std::string::npos || frame.find(rule.needles[1]) != std::string::npos) {
        return std::string(rule.text);
      }
    }
  }
  return std::nullopt;
}

std::string MacosCrash::headline() const {
  std::string text = "the system recorded " + exception.value_or("a crash");
  if (thread) text += " on thread '" + *thread + "'";
  if (!frames.empty()) {
    text += " in ";
    for (std::size_t i = 0; i < frames.size() && i < 3; ++i) {
      if (i > 0) text += " \u2190 ";
      text += frames[i];
    }
  }
  if (auto why = cause()) text += " (" + *why + ")";
  return text;
}

}  // namespace ostrel_crash_reports::ips
