#include "required_literal.hpp"

#include <cstring>
#include <vector>

namespace brenvik_tools_fs::file_scan {

namespace {

std::size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// How common a byte is in source code and prose, higher is more common.
int commonness(unsigned char b) {
  // Lower-case letters, white space, digits and punctuation, most common first.
  static constexpr std::string_view kCommon =
      " etaoinsrlcdhupmfgy\n_bw.,v()k;=\"x-/0'1:{}>2<*#\tj3q54698z7[]+&|!\\%?@$~^`";
  static constexpr std::string_view kUpper = "ZQJXKVYWHGUBFMPOLNDIACRTSE";  // least common first
  if (const auto at = kCommon.find(static_cast<char>(b)); at != std::string_view::npos) {
    return 200 - static_cast<int>(at);
  }
  if (const auto at = kUpper.find(static_cast<char>(b)); at != std::string_view::npos) {
    return 100 + static_cast<int>(at);
  }
  return b >= 0x80 ? 90 : 50;
}

// Reads the pattern once, keeping the runs of plain characters that stand
// outside every group and are not made optional by a quantifier.
class Reader {
 public:
  explicit Reader(std::string_view pattern) : p_(pattern) {}

  // False when the pattern holds something that makes any run uncertain.
  bool read() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (depth_ > 0) {
        if (!skip_inside_group()) return false;
        continue;
      }
      switch (c) {
        case '|':
          return false;
        case '(':
          end_run();
          if (!open_group()) return false;
          break;
        case ')':
          return false;  // unbalanced: the compiler would have refused it
        case '[':
          end_run();
          if (!skip_class()) return false;
          break;
        case '*':
        case '?':
          drop_last();
          ++i_;
          break;
        case '+':
          end_run();
          ++i_;
          break;
        case '{':
          // A brace that starts no repetition is a plain character to the
          // compiler; not reading further keeps clear of any doubt.
          if (!repetition()) return false;
          break;
        case '.':
        case '^':
        case '$':
        case '\n':
          end_run();
          ++i_;
          break;
        case '\\': {
          std::string plain;
          if (!escape(&plain)) return false;
          if (plain.empty()) {
            end_run();
          } else {
            add(plain);
          }
          break;
        }
        default: {
          const std::size_t n = std::min(char_length(static_cast<unsigned char>(c)), p_.size() - i_);
          add(p_.substr(i_, n));
          i_ += n;
        }
      }
    }
    end_run();
    return true;
  }

  const std::vector<std::string>& runs() const { return runs_; }

 private:
  void add(std::string_view text) {
    run_ += text;
    last_ = text.size();
  }
  void end_run() {
    if (!run_.empty()) runs_.push_back(run_);
    run_.clear();
    last_ = 0;
  }
  // A quantifier that allows no repeat: the character before it is optional.
  void drop_last() {
    run_.resize(run_.size() - last_);
    end_run();
  }

  // At "{": a repetition "{n}", "{n,}" or "{n,m}" ends the run, taking the
  // character before it out when n is 0. False when it is no repetition.
  bool repetition() {
    std::size_t j = i_ + 1;
    const std::size_t digits_at = j;
    while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
    if (j == digits_at) return false;
    const bool zero = p_.find_first_not_of('0', digits_at) >= j;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
    }
    if (j >= p_.size() || p_[j] != '}') return false;
    if (zero) {
      drop_last();
    } else {
      end_run();
    }
    i_ = j + 1;
    return true;
  }

  // At "\": moves past the escape; `plain` gets the character it stands for
  // when that is a plain character. False for escapes not read here.
  bool escape(std::string* plain) {
    if (i_ + 1 >= p_.size()) return false;
    const auto c = static_cast<unsigned char>(p_[i_ + 1]);
    if (c >= 0x80) return false;
    if (!is_ascii_alnum(c)) {
      if (plain != nullptr && c != '\n') plain->assign(1, static_cast<char>(c));
      i_ += 2;
      return true;
    }
    switch (c) {
      case 'x':
      case 'p':
      case 'P': {
        i_ += 2;
        if (i_ < p_.size() && p_[i_] == '{') {
          const std::size_t close = p_.find('}', i_);
          if (close == std::string_view::npos) return false;
          i_ = close + 1;
          return true;
        }
        i_ += c == 'x' ? 2 : 1;
        return i_ <= p_.size();
      }
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'C':
      case 'n':
      case 't':
      case 'r':
      case 'f':
      case 'v':
      case 'a':
        i_ += 2;
        return true;
      default:
        return false;  // digits (octal), \Q…\E and anything else
    }
  }

  // At "[": moves past the class.
  bool skip_class() {
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') ++i_;
    if (i_ < p_.size() && p_[i_] == ']') ++i_;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == ']') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(nullptr)) return false;
        continue;
      }
      if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        const std::size_t close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          const std::string_view name = p_.substr(i_ + 2, close - i_ - 2);
          bool letters = !name.empty();
          for (const char n : name) letters = letters && ((n >= 'a' && n <= 'z') || n == '^');
          if (letters) {
            i_ = close + 2;
            continue;
          }
        }
      }
      i_ += char_length(static_cast<unsigned char>(c));
    }
    return false;
  }

  // At "(": a group, or a flag setting "(?flags)". A case-insensitive flag
  // changes what the plain characters match, so it ends the reading.
  bool open_group() {
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '?') {
      std::size_t j = i_ + 2;
      if (j < p_.size() && (p_[j] == '<' || (p_[j] == 'P' && j + 1 < p_.size() && p_[j + 1] == '<'))) {
        const std::size_t close = p_.find('>', j);
        if (close == std::string_view::npos) return false;
        ++depth_;
        i_ = close + 1;
        return true;
      }
      while (j < p_.size() && (p_[j] == 'm' || p_[j] == 's' || p_[j] == 'U' || p_[j] == '-')) ++j;
      if (j >= p_.size()) return false;
      if (p_[j] == ')') {
        i_ = j + 1;
        return true;
      }
      if (p_[j] != ':') return false;
      ++depth_;
      i_ = j + 1;
      return true;
    }
    ++depth_;
    ++i_;
    return true;
  }

  // Inside a group: only its end matters, and what could hide a parenthesis.
  bool skip_inside_group() {
    switch (p_[i_]) {
      case '\\':
        return escape(nullptr);
      case '[':
        return skip_class();
      case '(':
        return open_group();
      case ')':
        --depth_;
        ++i_;
        return true;
      default:
        ++i_;
        return true;
    }
  }

  std::string_view p_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string run_;
  std::size_t last_ = 0;  // bytes of the run's last character, 0 when none may be taken out
  std::vector<std::string> runs_;
};

int rarest(std::string_view text) {
  int best = 1 << 30;
  for (const char c : text) best = std::min(best, commonness(static_cast<unsigned char>(c)));
  return best;
}

}  // namespace

std::optional<std::string> required_literal(std::string_view pattern) {
  Reader reader(pattern);
  if (!reader.read() || reader.runs().empty()) return std::nullopt;
  const std::string* best = nullptr;
  for (const std::string& run : reader.runs()) {
    if (best == nullptr || rarest(run) < rarest(*best) ||
        (rarest(run) == rarest(*best) && run.size() > best->size())) {
      best = &run;
    }
  }
  return *best;
}

LiteralFinder::LiteralFinder(std::string literal) : literal_(std::move(literal)) {
  int best = 1 << 30;
  for (std::size_t i = 0; i < literal_.size(); ++i) {
    const int here = commonness(static_cast<unsigned char>(literal_[i]));
    if (here < best) {
      best = here;
      rare_ = i;
    }
  }
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t n = text.size();
  const std::size_t length = literal_.size();
  if (length == 0 || length > n) return std::string_view::npos;
  // The rare byte's offset in the text, and the last offset it can have.
  std::size_t at = from + rare_;
  const std::size_t last = n - length + rare_;
  const char rare = literal_[rare_];
  while (at <= last) {
    const void* hit = std::memchr(text.data() + at, rare, last - at + 1);
    if (hit == nullptr) return std::string_view::npos;
    const auto found = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    const std::size_t start = found - rare_;
    if (std::memcmp(text.data() + start, literal_.data(), length) == 0) return start;
    at = found + 1;
  }
  return std::string_view::npos;
}

}  // namespace brenvik_tools_fs::file_scan
