#include "brenvik_observational_memory/parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <platform/crypto/random.hpp>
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

// No keyword is longer than eight bytes, so one keyword is tried at a text
// position with a single masked compare of the eight bytes loaded there.
constexpr std::size_t kWordBytes = 8;

// The keywords as eight-byte patterns, listed by first letter and within a
// letter by group, so that one pass over the text tries at each position only
// the words that can start there and that would beat the best group so far.
struct KeywordIndex {
  struct Word {
    std::uint64_t bytes = 0;  // the word's bytes as an eight-byte load sees them
    std::uint64_t mask = 0;   // ones over the word's bytes
    std::size_t group = 0;
  };
  struct Slot {
    std::uint8_t first = 0;  // into `words`
    std::uint8_t count = 0;
  };
  std::array<Word, 32> words{};
  std::array<Slot, 256> by_first{};
  // Bit b of pairs[a] is set when a word starts with the bytes a, b.
  std::array<std::array<std::uint64_t, 4>, 256> pairs{};

  constexpr bool starts_pair(unsigned char a, unsigned char b) const { return (pairs[a][b >> 6] >> (b & 63)) & 1; }
};

constexpr KeywordIndex make_keyword_index() {
  KeywordIndex index;
  std::size_t next = 0;
  for (std::size_t letter = 0; letter < 256; ++letter) {
    index.by_first[letter].first = static_cast<std::uint8_t>(next);
    for (std::size_t g = 0; g < kNoGroup; ++g) {
      for (const std::string_view& word : kKeywordGroups[g].words) {
        if (word.empty() || static_cast<unsigned char>(word.front()) != letter) continue;
        KeywordIndex::Word& entry = index.words[next++];
        for (std::size_t k = 0; k < word.size(); ++k) {
          const std::size_t shift = 8 * (std::endian::native == std::endian::little ? k : kWordBytes - 1 - k);
          entry.bytes |= std::uint64_t{static_cast<unsigned char>(word[k])} << shift;
          entry.mask |= std::uint64_t{0xFF} << shift;
        }
        entry.group = g;
        const auto second = static_cast<unsigned char>(word[1]);
        index.pairs[letter][second >> 6] |= std::uint64_t{1} << (second & 63);
      }
    }
    index.by_first[letter].count = static_cast<std::uint8_t>(next - index.by_first[letter].first);
  }
  return index;
}

constexpr KeywordIndex kKeywordIndex = make_keyword_index();

constexpr bool words_fit() {
  for (const Keywords& group : kKeywordGroups)
    for (const std::string_view& word : group.words)
      if (word.size() > kWordBytes || (!word.empty() && word.size() < 2)) return false;
  return true;
}
static_assert(words_fit());

// The eight bytes of `text` from `at`, zeros past its end (no word holds a
// zero byte, so a word running past the end never matches).
std::uint64_t load_word(std::string_view text, std::size_t at) {
  std::uint64_t here = 0;
  if (text.size() - at >= kWordBytes) std::memcpy(&here, text.data() + at, kWordBytes);
  else std::memcpy(&here, text.data() + at, text.size() - at);
  return here;
}

// ASCII upper-case letters lowered in eight ASCII bytes at once: a byte's top
// bit is set by adding 0x3F when it is at least 'A' and by adding 0x25 when
// it is past 'Z'; ASCII bytes carry into no neighbour.
std::uint64_t lower_ascii_word(std::uint64_t bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  const std::uint64_t upper = (bytes + 0x3F * kOnes) & ~(bytes + 0x25 * kOnes) & (0x80 * kOnes);
  return bytes | (upper >> 2);
}

// The first group (in order) with a word in `text`, kNoGroup when none.
// With `kAscii` the text is ASCII and lowered as it is read; otherwise it is
// lowered already.
template <bool kAscii>
std::size_t first_group(std::string_view text) {
  auto lowered = [&](std::size_t at) {
    auto c = static_cast<unsigned char>(text[at]);
    if (kAscii && static_cast<unsigned>(c - 'A') < 26u) c = static_cast<unsigned char>(c + 32);
    return c;
  };
  std::size_t best = kNoGroup;
  // Every word has at least two bytes, so the last byte starts none.
  unsigned char next = text.empty() ? 0 : lowered(0);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const unsigned char c = next;
    next = lowered(i + 1);
    if (!kKeywordIndex.starts_pair(c, next)) continue;
    const KeywordIndex::Slot slot = kKeywordIndex.by_first[c];
    std::uint64_t here = load_word(text, i);
    if (kAscii) here = lower_ascii_word(here);
    for (std::size_t k = slot.first; k < slot.first + slot.count; ++k) {
      const KeywordIndex::Word& word = kKeywordIndex.words[k];
      if (word.group >= best) break;
      if ((here & word.mask) == word.bytes) {
        best = word.group;
        if (best == 0) return best;
        break;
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
    // Each note is made in its place, as `Observation::create` makes one.
    std::vector<Observation>& list = opens_parent ? notes_ : notes_.back().children;
    Observation& note = list.emplace_back();
    note.id = platform::crypto::uuid_v4();
    note.priority = priority;
    note.category = infer_category(content);
    note.content.assign(content);
    note.confidence = confidence_;
    note.observation_date = minutes ? midnight_ + std::chrono::minutes(*minutes) : at_;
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

  // The group's notes gather in `notes_`, which becomes the group's list; the
  // next group's list starts with room for as many notes as this one had.
  void close_group() {
    if (current_ && !notes_.empty()) {
      const std::size_t count = notes_.size();
      groups_.push_back(DateGroup{*current_, std::move(notes_)});
      notes_ = {};
      notes_.reserve(count);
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
  // ASCII text is lowered as it is compared; other text goes through the
  // Unicode lowering first (which can give ASCII letters, as the Kelvin sign
  // gives "k").
  const std::size_t group = platform::text::is_ascii(content)
                                ? first_group<true>(content)
                                : first_group<false>(platform::text::to_lower(content));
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
