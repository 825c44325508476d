/*
 * Checks JSON text against the grammar in one forward pass and reports values, keys and container
 * boundaries to the handler as they are met. run() applies the size limit and skips a byte order
 * mark, then parse_document() alternates between reading one value and closing containers. The
 * parse helpers share the cursor i_: they start at the byte to consume and on success leave i_ one
 * past what they read. A failure stores an Error and returns false up the call chain, so parsing
 * stops at the first one; by then the handler has received the events for the text before it.
 */
#pragma once
// The one JSON grammar, driving a handler (a Value builder, the buffered tape
// builder or nothing for validation). Iterative: nesting is tracked on an
// explicit stack and bounded by the depth limit.
//
// Handler:
//   void null(size_t begin, size_t end); void boolean(bool, begin, end);
//   void number(std::string_view text, begin, end);
//   void string(std::string_view text, bool escaped, begin, end);  // `text` lives for the call
//   void key(std::string_view text, bool escaped, begin, end);
//   void begin_object(size_t begin); void end_object(size_t end);
//   void begin_array(size_t begin); void end_array(size_t end);
// Offsets are byte offsets into the text; `end` is one past the node's last byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/error.hpp>
#include <platform/json/parse.hpp>

#include "swar.hpp"
#include "utf8.hpp"

namespace platform::json::detail {

// Position of the byte at `offset` (its column counts it), or of the end of the
// text when `offset` is text.size().
Position position_of(std::string_view text, std::size_t offset);
// Position just after `end` bytes were consumed (column = bytes on the line).
Position position_after(std::string_view text, std::size_t end);

template <class Handler>
class Parser {
 public:
  // Keeps only views and references: the text, the options and the handler must outlive the
  // parser. One parser serves one run(), since nothing rewinds i_, stack_ or error_.
  Parser(std::string_view text, const ParseOptions& options, Handler& handler)
      : s_(text.data()), n_(text.size()), text_(text), options_(options), h_(handler) {}

  tl::expected<void, Error> run() {
    if (n_ > options_.max_bytes) return tl::unexpected(errors::text_too_large(n_, options_.max_bytes));
    // The three mark bytes still count in the offsets given to the handler, so the first value
    // after a mark begins at 3 or later. With the option off, the mark fails as `expected value`
    // at offset 0.
    if (options_.skip_byte_order_mark && text_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    if (!parse_document()) return tl::unexpected(std::move(*error_));
    return {};
  }

 private:
  // Returns false so that callers can write `return syntax(...)`. An offset at the end has no byte
  // to point at, so the position is taken after the last byte instead.
  bool fail(Error::Kind kind, const char* text, std::size_t offset) {
    error_.emplace(kind, text, offset >= n_ ? position_after(text_, n_) : position_of(text_, offset));
    return false;
  }
  bool eof(const char* text) { return fail(Error::Kind::kEof, text, n_); }
  bool syntax(const char* text, std::size_t offset) { return fail(Error::Kind::kSyntax, text, offset); }

  void skip_ws() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++i_;
    }
  }

  bool parse_document() {
    stack_.reserve(16);
    for (;;) {
      // A value.
      skip_ws();
      if (i_ >= n_) return eof("EOF while parsing a value");
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // Tested before the container opens, and so for an empty one too: with max_depth 1, `[]`
        // passes while `[[]]` fails at offset 1.
        if (stack_.size() >= options_.max_depth) return syntax("recursion limit exceeded", i_);
        const std::size_t begin = i_++;
        skip_ws();
        if (c == '[') {
          h_.begin_array(begin);
          // An empty container is closed at once and never reaches the stack; control falls to the
          // closing loop as after a scalar. If the text ends here, `[` is pushed and the next
          // round reports the missing value.
          if (i_ < n_ && s_[i_] == ']') {
            h_.end_array(++i_);
          } else {
            stack_.push_back('[');
            continue;
          }
        } else {
          h_.begin_object(begin);
          if (i_ < n_ && s_[i_] == '}') {
            h_.end_object(++i_);
          } else {
            // The first key is read here and later ones after their comma, so the top of the outer
            // loop is at a value in both kinds of container.
            if (!parse_key()) return false;
            stack_.push_back('{');
            continue;
          }
        }
      } else if (c == '"') {
        if (!parse_string(false)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!parse_number()) return false;
      } else if (c == 't') {
        if (!parse_ident("true")) return false;
        h_.boolean(true, i_ - 4, i_);
      } else if (c == 'f') {
        if (!parse_ident("false")) return false;
        h_.boolean(false, i_ - 5, i_);
      } else if (c == 'n') {
        if (!parse_ident("null")) return false;
        h_.null(i_ - 4, i_);
      } else {
        return syntax("expected value", i_);
      }

      // After a value: close containers until one wants another value.
      for (;;) {
        skip_ws();
        // With no container open the document's single value is complete, and only whitespace may
        // follow it.
        if (stack_.empty()) {
          if (i_ < n_) return syntax("trailing characters", i_);
          return true;
        }
        if (stack_.back() == '[') {
          if (i_ >= n_) return eof("EOF while parsing a list");
          if (s_[i_] == ',') {
            ++i_;
            skip_ws();
            // Caught here because the outer loop would report this `]` as `expected value`.
            if (i_ < n_ && s_[i_] == ']') return syntax("trailing comma", i_);
            break;
          }
          if (s_[i_] == ']') {
            // The closed container is itself a finished value of its parent, so the loop runs
            // again: in `[[1],2]` the first `]` pops the inner list and the next pass sees the
            // comma in the outer one.
            stack_.pop_back();
            h_.end_array(++i_);
            continue;
          }
          return syntax("expected `,` or `]`", i_);
        }
        if (i_ >= n_) return eof("EOF while parsing an object");
        if (s_[i_] == ',') {
          ++i_;
          skip_ws();
          if (i_ < n_ && s_[i_] == '}') return syntax("trailing comma", i_);
          if (!parse_key()) return false;
          break;
        }
        if (s_[i_] == '}') {
          stack_.pop_back();
          h_.end_object(++i_);
          continue;
        }
        return syntax("expected `,` or `}`", i_);
      }
    }
  }

  // At a key (whitespace skipped): the key, whitespace and the colon.
  bool parse_key() {
    if (i_ >= n_) return eof("EOF while parsing an object");
    if (s_[i_] != '"') return syntax("key must be a string", i_);
    if (!parse_string(true)) return false;
    skip_ws();
    if (i_ >= n_) return eof("EOF while parsing an object");
    if (s_[i_] != ':') return syntax("expected `:`", i_);
    ++i_;
    return true;
  }

  // Compares byte by byte so that the error lands on the first wrong one: `trve` fails at its
  // third byte, `tr` as end of text. i_ moves only on a full match, so callers find the start by
  // subtracting the word's length. What follows is not looked at: `truex` fails later, as trailing
  // characters.
  bool parse_ident(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= n_) return eof("EOF while parsing a value");
      if (s_[i_ + k] != word[k]) return syntax("expected ident", i_ + k);
    }
    i_ += word.size();
    return true;
  }

  bool digit_at(std::size_t k) const { return k < n_ && s_[k] >= '0' && s_[k] <= '9'; }

  // Checks the form and hands over the raw text without converting it, so range and precision are
  // left to the handler. The caller has already seen a `-` or a digit at i_.
  bool parse_number() {
    const std::size_t begin = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= n_) return eof("EOF while parsing a value");
      if (!digit_at(i_)) return syntax("invalid number", i_);
    }
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: `0` and `0.5` pass, `01` fails at its second byte.
      if (digit_at(i_)) return syntax("invalid number", i_);
    } else {
      while (digit_at(i_)) ++i_;
    }
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      if (i_ >= n_) return eof("EOF while parsing a value");
      if (!digit_at(i_)) return syntax("invalid number", i_);
      while (digit_at(i_)) ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      // Tested after the optional sign, so `1e` and `1e+` both report the end of the text.
      if (i_ >= n_) return eof("EOF while parsing a value");
      if (!digit_at(i_)) return syntax("invalid number", i_);
      while (digit_at(i_)) ++i_;
    }
    h_.number(std::string_view(s_ + begin, i_ - begin), begin, i_);
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at i_; advances past them.
  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= n_) return eof("EOF while parsing a string");
      const int v = hex_value(s_[i_]);
      if (v < 0) return syntax("invalid escape", i_);
      // For `00e9` the total goes 0, 0, 14, 233.
      out = out * 16 + static_cast<std::uint32_t>(v);
      ++i_;
    }
    return true;
  }

  // Text without escapes is passed as a view into the input; the first escape switches to building
  // the content in scratch_. For `"a\nb"` the run `a` is appended at offset 2, then a newline, the
  // run restarts at 4, and the closing quote at 5 appends `b`.
  bool parse_string(bool is_key) {
    const std::size_t begin = i_;
    ++i_;  // opening quote
    std::size_t run = i_;  // start of the bytes not yet copied
    bool escaped = false;
    for (;;) {
      // Plain bytes.
      i_ = static_cast<std::size_t>(swar::first_special(s_ + i_, s_ + n_) - s_);
      if (i_ >= n_) return eof("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      // A valid multi-byte sequence stays part of the current run; only its bytes are stepped
      // over.
      if (c >= 0x80) {
        const std::size_t len = utf8::sequence_length(text_, i_);
        if (len == 0) return syntax("invalid unicode code point", i_);
        i_ += len;
        continue;
      }
      if (c == '"') break;
      if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string", i_);
      // An escape.
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(s_ + run, i_ - run);
      ++i_;
      if (i_ >= n_) return eof("EOF while parsing a string");
      const char e = s_[i_++];
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          // A low half may only come second in a pair. The error points at its last hex digit.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone leading surrogate in hex escape", i_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ >= n_) return eof("EOF while parsing a string");
            if (s_[i_] != '\\') return syntax("lone leading surrogate in hex escape", i_);
            if (i_ + 1 >= n_) return eof("EOF while parsing a string");
            if (s_[i_ + 1] != 'u') return syntax("lone leading surrogate in hex escape", i_ + 1);
            i_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF)
              return syntax("lone leading surrogate in hex escape", i_ - 1);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append_code_point(scratch_, cp);
          break;
        }
        default: return syntax("invalid escape", i_ - 1);
      }
      // The next run starts after the escape, whose own bytes must not be copied as plain text.
      run = i_;
    }
    // At the closing quote.
    std::string_view content;
    if (escaped) {
      scratch_.append(s_ + run, i_ - run);
      content = scratch_;
    } else {
      content = std::string_view(s_ + begin + 1, i_ - begin - 1);
    }
    ++i_;
    if (is_key) h_.key(content, escaped, begin, i_);
    else h_.string(content, escaped, begin, i_);
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::string_view text_;
  const ParseOptions& options_;
  Handler& h_;
  // One `[` or `{` for each open, non-empty container, innermost last.
  std::vector<char> stack_;
  // Overwritten by the next escaped string, so a handler must copy an escaped text that it keeps.
  std::string scratch_;
  std::optional<Error> error_;
};

}  // namespace platform::json::detail
