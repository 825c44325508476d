#include "brenvik_observational_memory/parser.hpp"

#include <array>
#include <iterator>

#include <platform/text/utf8.hpp>

namespace brenvik_observational_memory {

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int digits_value(std::string_view text) {
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

// The date of a header line's rest, trimmed.
std::optional<std::chrono::year_month_day> header_date(std::string_view line) {
  if (line.size() >= 5 && line.starts_with("Date:")) {
    if (auto date = parse_date(platform::text::trim(line.substr(5)))) return date;
  }
  if (line.starts_with("##")) return parse_date(platform::text::trim(line.substr(2)));
  return std::nullopt;
}

// The number of Unicode white-space characters that open `line`.
std::size_t leading_whitespace(std::string_view line) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto decoded = platform::text::decode_at(line, at);
    if (!decoded.valid || !platform::text::is_whitespace(decoded.code_point)) break;
    ++count;
    at += decoded.length;
  }
  return count;
}

bool starts_character(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

struct Keywords {
  ObservationCategory category;
  std::array<std::string_view, 8> words;
};

constexpr Keywords kKeywordGroups[] = {
    {ObservationCategory::Technical, {"file", "path", "config", "error", "warning", "test", "build", "compile"}},
    {ObservationCategory::Decision, {"chose", "decided", "selected", "using", "will use"}},
    {ObservationCategory::Preference, {"prefer", "like", "want", "should"}},
    {ObservationCategory::Action, {"agent", "ran", "executed", "created", "modified", "applied"}},
};

class LineReader {
 public:
  LineReader(float confidence, Time at) : confidence_(confidence), at_(at) {
    using namespace std::chrono;
    midnight_ = floor<days>(at);
  }

  void line(std::string_view raw) {
    const std::string_view trimmed = platform::text::trim(raw);
    if (trimmed.empty()) return;
    if (auto date = header_date(trimmed)) {
      place_pending();
      close_group();
      current_ = *date;
      return;
    }
    if (!trimmed.starts_with("- ")) return;
    const bool child = leading_whitespace(raw) >= 2;
    std::string_view text = trimmed.substr(2);

    Priority priority = Priority::Medium;
    std::string_view rest = text;
    if (text.size() >= 4) {
      for (const Priority p : {Priority::High, Priority::Medium, Priority::Low}) {
        if (text.starts_with(emoji(p))) {
          priority = p;
          rest = platform::text::trim(text.substr(4));
          break;
        }
      }
    }

    std::optional<int> minutes;
    std::string_view content = rest;
    if (rest.size() >= 5 && starts_character(rest, 5)) {
      if ((minutes = parse_clock_time(rest.substr(0, 5)))) content = trim_start(rest.substr(5));
    }

    Observation note =
        Observation::create(priority, infer_category(content), std::string(content), confidence_, at_);
    if (minutes) note.observation_date = midnight_ + std::chrono::minutes(*minutes);

    if (child && has_pending_) {
      pending_.children.push_back(std::move(note));
      return;
    }
    place_pending();
    pending_ = std::move(note);
    has_pending_ = true;
  }

  std::vector<DateGroup> finish() {
    place_pending();
    close_group();
    return std::move(groups_);
  }

 private:
  static std::string_view trim_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
      const auto decoded = platform::text::decode_at(text, at);
      if (!decoded.valid || !platform::text::is_whitespace(decoded.code_point)) break;
      at += decoded.length;
    }
    return text.substr(at);
  }

  // Bullets before the first header have no group and are dropped.
  void place_pending() {
    if (has_pending_ && current_) notes_.push_back(std::move(pending_));
    has_pending_ = false;
  }

  // The group's notes gather in `notes_`, whose room is kept from group to
  // group, and move to a list of their exact size: one allocation per group
  // instead of one per doubling.
  void close_group() {
    if (current_ && !notes_.empty()) {
      DateGroup group{*current_, {}};
      group.observations.reserve(notes_.size());
      std::move(notes_.begin(), notes_.end(), std::back_inserter(group.observations));
      groups_.push_back(std::move(group));
    }
    notes_.clear();
    current_.reset();
  }

  float confidence_;
  Time at_;
  Time midnight_;
  std::vector<DateGroup> groups_;
  std::optional<std::chrono::year_month_day> current_;  // the open group's date
  std::vector<Observation> notes_;                       // the open group's notes
  // The last top-level note, not yet placed (a plain member with a flag:
  // GCC 12 warns falsely about an optional one in release builds).
  Observation pending_;
  bool has_pending_ = false;
};

}  // namespace

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view year = text.substr(0, first);
  const std::string_view month = text.substr(first + 1, second - first - 1);
  const std::string_view day = text.substr(second + 1);
  if (year.size() != 4 || !all_digits(year) || month.size() > 2 || !all_digits(month) || day.size() > 2 ||
      !all_digits(day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{digits_value(year)},
                                         std::chrono::month{static_cast<unsigned>(digits_value(month))},
                                         std::chrono::day{static_cast<unsigned>(digits_value(day))}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<int> parse_clock_time(std::string_view text) {
  if (text.size() != 5 || text[2] != ':' || !all_digits(text.substr(0, 2)) || !all_digits(text.substr(3, 2))) {
    return std::nullopt;
  }
  const int hours = digits_value(text.substr(0, 2));
  const int minutes = digits_value(text.substr(3, 2));
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

ObservationCategory infer_category(std::string_view content) {
  // ASCII text is lowered in a buffer on the stack when it fits; other text
  // goes through the Unicode lowering (which can give ASCII letters, as the
  // Kelvin sign gives "k").
  char buffer[512];
  std::string heap;
  std::string_view lower;
  if (content.size() <= sizeof buffer && platform::text::is_ascii(content)) {
    for (std::size_t i = 0; i < content.size(); ++i) {
      const char c = content[i];
      buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    lower = std::string_view(buffer, content.size());
  } else {
    heap = platform::text::to_lower(content);
    lower = heap;
  }
  for (const auto& group : kKeywordGroups) {
    for (const std::string_view word : group.words) {
      if (!word.empty() && lower.find(word) != std::string_view::npos) return group.category;
    }
  }
  return ObservationCategory::Context;
}

std::vector<DateGroup> ObservationParser::parse(std::string_view text) const { return parse(text, now()); }

std::vector<DateGroup> ObservationParser::parse(std::string_view text, Time at) const {
  LineReader reader(confidence_, at);
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    reader.line(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return reader.finish();
}

}  // namespace brenvik_observational_memory
