#include "brenvik_observational_memory/parser.hpp"

#include <array>
#include <iterator>
#include <string>
#include <vector>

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

// Whether at least two Unicode white-space characters open `line`.
bool opens_with_two_blanks(std::string_view line) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < line.size() && count < 2) {
    const auto b = static_cast<unsigned char>(line[at]);
    if (b < 0x80) {
      if (b != 0x20 && (b < 0x09 || b > 0x0d)) break;
      ++count;
      ++at;
      continue;
    }
    const auto decoded = platform::text::decode_at(line, at);
    if (!decoded.valid || !platform::text::is_whitespace(decoded.code_point)) break;
    ++count;
    at += decoded.length;
  }
  return count >= 2;
}

bool starts_character(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

struct Keywords {
  ObservationCategory category;
  std::array<std::string_view, 8> words;
};

// Groups in the order they are tried: the first group with a word anywhere
// in the lowered text gives the category.
constexpr Keywords kKeywordGroups[] = {
    {ObservationCategory::Technical, {"file", "path", "config", "error", "warning", "test", "build", "compile"}},
    {ObservationCategory::Decision, {"chose", "decided", "selected", "using", "will use"}},
    {ObservationCategory::Preference, {"prefer", "like", "want", "should"}},
    {ObservationCategory::Action, {"agent", "ran", "executed", "created", "modified", "applied"}},
};
constexpr std::size_t kNoGroup = std::size(kKeywordGroups);

// The keywords by their first letter, each with its group, so that one pass
// over the text tries at each position only the words that can start there.
struct KeywordIndex {
  struct Word {
    std::string_view text;
    std::size_t group;
  };
  std::array<std::vector<Word>, 256> by_first{};

  KeywordIndex() {
    for (std::size_t g = 0; g < kNoGroup; ++g) {
      for (const std::string_view word : kKeywordGroups[g].words) {
        if (!word.empty()) by_first[static_cast<unsigned char>(word.front())].push_back({word, g});
      }
    }
  }
};

const KeywordIndex& keyword_index() {
  static const KeywordIndex index;
  return index;
}

// The first group (in order) with a word in `text`, kNoGroup when none.
// `fold` maps a text byte to the byte the words are compared with.
template <class Fold>
std::size_t first_group(std::string_view text, Fold fold) {
  const KeywordIndex& index = keyword_index();
  std::size_t best = kNoGroup;
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    const auto& words = index.by_first[static_cast<unsigned char>(fold(text[i]))];
    for (const auto& word : words) {
      if (word.group >= best || word.text.size() > size - i) continue;
      std::size_t k = 1;
      while (k < word.text.size() && fold(text[i + k]) == word.text[k]) ++k;
      if (k == word.text.size()) {
        best = word.group;
        if (best == 0) return best;
      }
    }
  }
  return best;
}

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
      close_group();
      current_ = *date;
      return;
    }
    if (!trimmed.starts_with("- ")) return;
    const bool child = opens_with_two_blanks(raw);
    // A top-level note (or a child with no note above it) opens a new
    // parent; before the first header it is dropped with its children.
    const bool opens_parent = !child || !has_parent_;
    if (opens_parent) {
      has_parent_ = true;
      parent_dropped_ = !current_;
    }
    if (parent_dropped_) return;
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

    // Notes go straight to their place: a parent to the open group's list,
    // a child to the last parent there.
    std::vector<Observation>& list = opens_parent ? notes_ : notes_.back().children;
    Observation& note = list.emplace_back(
        Observation::create(priority, infer_category(content), std::string(content), confidence_, at_));
    if (minutes) note.observation_date = midnight_ + std::chrono::minutes(*minutes);
  }

  std::vector<DateGroup> finish() {
    close_group();
    return std::move(groups_);
  }

 private:
  static std::string_view trim_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
      const auto b = static_cast<unsigned char>(text[at]);
      if (b < 0x80) {
        if (b != 0x20 && (b < 0x09 || b > 0x0d)) break;
        ++at;
        continue;
      }
      const auto decoded = platform::text::decode_at(text, at);
      if (!decoded.valid || !platform::text::is_whitespace(decoded.code_point)) break;
      at += decoded.length;
    }
    return text.substr(at);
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
    has_parent_ = false;
  }

  float confidence_;
  Time at_;
  Time midnight_;
  std::vector<DateGroup> groups_;
  std::optional<std::chrono::year_month_day> current_;  // the open group's date
  std::vector<Observation> notes_;                       // the open group's notes
  bool has_parent_ = false;     // a note of the open group can take children
  bool parent_dropped_ = false;  // that note came before any header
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
  // ASCII text is lowered byte by byte as it is compared; other text goes
  // through the Unicode lowering first (which can give ASCII letters, as the
  // Kelvin sign gives "k").
  std::size_t group;
  if (platform::text::is_ascii(content)) {
    group = first_group(content, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  } else {
    const std::string lower = platform::text::to_lower(content);
    group = first_group(lower, [](char c) { return c; });
  }
  return group == kNoGroup ? ObservationCategory::Context : kKeywordGroups[group].category;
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
