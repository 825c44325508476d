/*
 * Loads a Unigram tokenizer from JSON and turns text into vocabulary ids. Loading fills one Impl,
 * with the model read first; an unknown type of model, normalizer, pre-tokenizer or post-processor
 * ends the load with an error instead of being skipped. Encoding then runs normalize, pre_tokenize
 * and a Viterbi search over each resulting piece. From there encode adds the special ids and
 * applies the token limit, while pieces follows the same path but returns strings. These methods
 * only read the Impl.
 */
#include "sb_embed/tokenizer.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <variant>

#include <platform/crypto/base64.hpp>
#include <platform/json/json.hpp>
#include <platform/text/utf8.hpp>

namespace sb_embed::tokenizer {
namespace {

namespace json = platform::json;
using platform::text::decode_at;

// Subtracted from the lowest vocabulary score: with a lowest score of -12 an unknown character
// gets -22, below each known piece.
constexpr double kUnknownPenalty = 10.0;
constexpr std::string_view kDefaultReplacement = "\xe2\x96\x81";  // U+2581 LOWER ONE EIGHTH BLOCK

// A SentencePiece precompiled character map: a darts-clone double array whose
// values are offsets into a blob of NUL-terminated replacements.
struct CharsMap {
  std::vector<std::uint32_t> units;
  std::string replacements;

  // Bit 8 tells that a key ends at this node; its value then sits in the unit that offset() leads
  // to.
  static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1U) != 0; }
  static std::uint32_t value(std::uint32_t unit) { return unit & ((1U << 31) - 1); }
  // Keeps bit 31 besides the low byte, so a value unit, which has that bit set, cannot pass for a
  // byte label.
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1U << 31) | 0xFFU); }
  // Bit 9 turns into a shift by 8, as (1 << 9) >> 6 is 8. Upper bits of 3 thus give 3 without bit
  // 9 and 768 with it.
  static std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }

  // The replacement of the shortest key that begins `chunk`, as the
  // tokenizers library's common-prefix lookup takes it.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    // A map with an empty trie is accepted on load and replaces nothing.
    if (units.empty()) return std::nullopt;
    std::size_t id = offset(units[0]);
    for (char c : chunk) {
      auto byte = static_cast<unsigned char>(c);
      id ^= byte;
      // Offsets come from the file and may point past the array, so the index is checked after
      // both steps that change it.
      if (id >= units.size()) return std::nullopt;
      std::uint32_t unit = units[id];
      if (label(unit) != byte) return std::nullopt;
      id ^= offset(unit);
      if (id >= units.size()) return std::nullopt;
      if (has_leaf(unit)) {
        std::size_t start = value(units[id]);
        if (start >= replacements.size()) return std::nullopt;
        std::size_t end = replacements.find('\0', start);
        if (end == std::string::npos) end = replacements.size();
        // The view points into `replacements`, so it holds only while this map stays in place.
        return std::string_view(replacements).substr(start, end - start);
      }
    }
    return std::nullopt;
  }

  // Graphemes shorter than 6 bytes are looked up whole; otherwise, or when
  // the whole has no entry, each character on its own. No entry keeps the text.
  void apply(std::string_view text, std::string& out) const {
    std::size_t start = 0;
    // utf8proc keeps context between calls in `state`, which must start at 0 and last over the
    // whole text; two neighbouring code points alone do not settle cases such as flags.
    std::int32_t state = 0;
    std::int32_t previous = -1;
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
      std::string_view grapheme = text.substr(start, end - start);
      if (grapheme.size() < 6) {
        // A hit replaces the entire grapheme, even where the key found covers only its first
        // bytes, since transform stops at the shortest key.
        if (auto replaced = transform(grapheme)) {
          out += *replaced;
          return;
        }
      }
      for (std::size_t k = 0; k < grapheme.size();) {
        std::size_t length = decode_at(grapheme, k).length;
        std::string_view character = grapheme.substr(k, length);
        if (auto replaced = transform(character)) {
          out += *replaced;
        } else {
          out += character;
        }
        k += length;
      }
    };
    while (i < text.size()) {
      auto decoded = decode_at(text, i);
      // Invalid bytes count as U+FFFD when breaks are sought, but flush works on the original
      // bytes and copies them through if they have no entry.
      auto code_point = static_cast<std::int32_t>(decoded.valid ? decoded.code_point : 0xFFFD);
      if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, code_point, &state)) {
        flush(i);
        start = i;
      }
      previous = code_point;
      i += decoded.length;
    }
    // The loop flushes only when another grapheme begins, so the last one is left for here.
    if (start < text.size()) flush(text.size());
  }
};

// Only one of `literal` and `re` is in use, and normalize tests `re` to tell which. RE2 objects
// cannot be copied or moved, so the shared pointer is what lets this struct live in a vector of
// variants.
struct Replace {
  std::string literal;                 // a string pattern, or
  std::shared_ptr<const re2::RE2> re;  // a regular expression
  std::string content;                 // the literal replacement
  std::string rewrite;                 // `content` escaped for RE2
};

using Normalizer = std::variant<CharsMap, Replace>;

// kAlways puts the replacement before each non-empty piece that does not start with it, kFirst
// does so only for a piece whose start is 0, and kNever adds nothing.
enum class Prepend { kAlways, kFirst, kNever };

struct WhitespaceSplit {};
struct Metaspace {
  std::string replacement{kDefaultReplacement};
  Prepend prepend = Prepend::kAlways;
  bool split = true;
};
using PreTokenizer = std::variant<WhitespaceSplit, Metaspace>;

struct PreToken {
  std::string text;
  std::size_t start = 0;  // where it began in the normalized text
};

// `start` and `length` count bytes within the pre-token that viterbi was given, not within the
// whole normalized text.
struct Token {
  std::int64_t id;
  std::size_t start;
  std::size_t length;
};

// Goes left to right without overlap and does not scan what it inserted: replacing "aa" by "b" in
// "aaa" gives "ba".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match without moving `at`, so the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t found = text.find(from, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(to);
    at = found + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The read methods return it in a std::optional: an empty one means success, otherwise `text` is
// the reason, which from_json puts after the origin.
struct Failure {
  std::string text;
};

// Yields a static null value for a missing key or a non-object, so lookups can be nested without
// checks in between. A found value is a reference into the document and must not outlive it.
const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value null;
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr ? *found : null;
}

std::string type_of(const json::Value& component) {
  const json::Value& type = member(component, "type");
  return type.is_string() ? type.string() : std::string("(no type)");
}

Failure unsupported(const std::string& type) { return {"unsupported tokenizer: " + type}; }

}  // namespace

struct Tokenizer::Impl {
  // Constant after construction.
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  std::vector<std::string> pieces;
  std::vector<double> scores;
  std::unordered_map<std::string_view, std::int64_t> ids;  // views into `pieces`
  // In bytes; bounds how far viterbi looks ahead from a position.
  std::size_t longest_piece = 0;
  std::int64_t unk_id = 0;
  double unk_score = 0;
  // After a successful load either both `bos` and `eos` are set or neither is.
  std::optional<std::int64_t> bos;
  std::optional<std::int64_t> eos;
  std::int64_t pad = 0;

  std::optional<Failure> read_normalizer(const json::Value& value);
  std::optional<Failure> read_pre_tokenizer(const json::Value& value);
  std::optional<Failure> read_model(const json::Value& value);
  std::optional<Failure> read_post_processor(const json::Value& value);

  std::string normalize(std::string_view text) const;
  std::vector<PreToken> pre_tokenize(std::string normalized) const;
  void viterbi(std::string_view text, std::vector<Token>& out) const;
  std::vector<std::pair<std::string_view, std::vector<Token>>> tokens(const std::vector<PreToken>& pre) const;
};

// Nested Sequences are flattened: the recursion appends steps in the order they are listed, which
// is the order normalize runs them in. A failure can leave earlier steps in the list, so the Impl
// must then be dropped, as from_json does.
std::optional<Failure> Tokenizer::Impl::read_normalizer(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  std::string type = type_of(value);
  if (type == "Sequence") {
    const json::Value& list = member(value, "normalizers");
    if (!list.is_array()) return Failure{"normalizer Sequence has no list of normalizers"};
    for (const json::Value& item : list.array()) {
      if (auto failed = read_normalizer(item)) return failed;
    }
    return std::nullopt;
  }
  if (type == "Precompiled") {
    const json::Value& encoded = member(value, "precompiled_charsmap");
    if (encoded.is_null()) return std::nullopt;  // an empty map changes nothing
    if (!encoded.is_string()) return Failure{"precompiled_charsmap is not a string"};
    auto bytes = platform::crypto::base64_decode(encoded.string());
    if (!bytes) return Failure{"precompiled_charsmap is not base64"};
    if (bytes->size() < 4) return Failure{"precompiled_charsmap is too short"};
    // The data starts with the trie's size in bytes, little-endian. With 8 0 0 0 the trie takes
    // bytes 4 to 11, which is two units, and the replacements begin at byte 12.
    std::uint32_t trie = static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8 |
                         static_cast<std::uint32_t>((*bytes)[2]) << 16 | static_cast<std::uint32_t>((*bytes)[3]) << 24;
    // The subtraction cannot wrap, as the size is at least 4 here. This check keeps the reads
    // below within the buffer.
    if (trie % 4 != 0 || trie > bytes->size() - 4) return Failure{"precompiled_charsmap is damaged"};
    CharsMap map;
    map.units.resize(trie / 4);
    for (std::size_t i = 0; i < map.units.size(); ++i) {
      const std::uint8_t* p = bytes->data() + 4 + 4 * i;
      map.units[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                     static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    map.replacements.assign(reinterpret_cast<const char*>(bytes->data()) + 4 + trie, bytes->size() - 4 - trie);
    normalizers.emplace_back(std::move(map));
    return std::nullopt;
  }
  if (type == "Replace") {
    const json::Value& pattern = member(value, "pattern");
    const json::Value& content = member(value, "content");
    if (!content.is_string()) return Failure{"Replace has no content"};
    Replace replace;
    replace.content = content.string();
    if (const json::Value& literal = member(pattern, "String"); literal.is_string()) {
      replace.literal = literal.string();
    } else if (const json::Value& regex = member(pattern, "Regex"); regex.is_string()) {
      re2::RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_shared<re2::RE2>(regex.string(), options);
      if (!re->ok()) return Failure{"Replace pattern " + regex.string() + ": " + re->error()};
      replace.re = std::move(re);
      // RE2 takes a backslash in a rewrite as the start of an escape or group reference. Doubling
      // it makes the content \1 come out as those two characters instead of the first group.
      replace.rewrite = replace_all(replace.content, "\\", "\\\\");
    } else {
      return Failure{"Replace has no String or Regex pattern"};
    }
    normalizers.emplace_back(std::move(replace));
    return std::nullopt;
  }
  return unsupported(type);
}

std::optional<Failure> Tokenizer::Impl::read_pre_tokenizer(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  std::string type = type_of(value);
  if (type == "Sequence") {
    const json::Value& list = member(value, "pretokenizers");
    if (!list.is_array()) return Failure{"pre-tokenizer Sequence has no list of pretokenizers"};
    for (const json::Value& item : list.array()) {
      if (auto failed = read_pre_tokenizer(item)) return failed;
    }
    return std::nullopt;
  }
  if (type == "WhitespaceSplit") {
    pre_tokenizers.emplace_back(WhitespaceSplit{});
    return std::nullopt;
  }
  if (type == "Metaspace") {
    Metaspace meta;
    if (const json::Value& r = member(value, "replacement"); r.is_string()) meta.replacement = r.string();
    // An empty replacement would keep the split loop in pre_tokenize at the same position without
    // end.
    if (meta.replacement.empty()) return Failure{"Metaspace replacement is empty"};
    // prepend_scheme wins where both forms are given; with neither, the default kAlways stays.
    if (const json::Value& scheme = member(value, "prepend_scheme"); scheme.is_string()) {
      if (scheme.string() == "always") {
        meta.prepend = Prepend::kAlways;
      } else if (scheme.string() == "first") {
        meta.prepend = Prepend::kFirst;
      } else if (scheme.string() == "never") {
        meta.prepend = Prepend::kNever;
      } else {
        return Failure{"unknown Metaspace prepend_scheme " + scheme.string()};
      }
    } else if (const json::Value& add = member(value, "add_prefix_space"); add.is_bool()) {
      meta.prepend = add.boolean() ? Prepend::kAlways : Prepend::kNever;  // the older form
    }
    if (const json::Value& split = member(value, "split"); split.is_bool()) meta.split = split.boolean();
    pre_tokenizers.emplace_back(std::move(meta));
    return std::nullopt;
  }
  return unsupported(type);
}

// Fills the vocabulary. The id of a piece is its index in the list, so entries must be kept in
// file order and none may be skipped.
std::optional<Failure> Tokenizer::Impl::read_model(const json::Value& value) {
  std::string type = type_of(value);
  if (type != "Unigram") return unsupported(type);
  // viterbi gives an uncovered character the unknown id and has no step that splits it into byte
  // pieces, so a model that asks for this is refused.
  if (const json::Value& fallback = member(value, "byte_fallback"); fallback.is_bool() && fallback.boolean()) {
    return unsupported("Unigram with byte_fallback");
  }
  const json::Value& vocab = member(value, "vocab");
  if (!vocab.is_array() || vocab.array().empty()) return Failure{"the Unigram model has no vocab"};
  pieces.reserve(vocab.array().size());
  scores.reserve(vocab.array().size());
  double lowest = std::numeric_limits<double>::infinity();
  for (const json::Value& entry : vocab.array()) {
    const json::Array* pair = entry.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string()) {
      return Failure{"vocab entry " + std::to_string(pieces.size()) + " is not a [piece, score] pair"};
    }
    auto score = (*pair)[1].as_f64();
    if (!score) return Failure{"vocab entry " + std::to_string(pieces.size()) + " has no numeric score"};
    pieces.push_back((*pair)[0].string());
    scores.push_back(*score);
    lowest = std::min(lowest, *score);
  }
  // Needs a second pass because the keys of `ids` are views into the strings: if `pieces` still
  // grew, a reallocation could move short strings and leave the keys dangling.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ids.emplace(pieces[i], static_cast<std::int64_t>(i));  // the first of duplicate pieces wins
    longest_piece = std::max(longest_piece, pieces[i].size());
  }
  unk_score = lowest - kUnknownPenalty;
  const json::Value& unk = member(value, "unk_id");
  auto unk_index = unk.as_u64();
  // viterbi falls back on this id for uncovered characters, so it must name an existing piece.
  if (!unk_index || *unk_index >= pieces.size()) return Failure{"the Unigram model has no valid unk_id"};
  unk_id = static_cast<std::int64_t>(*unk_index);
  return std::nullopt;
}

// Checks the special ids against `pieces`, hence read_model must have run before. A null value
// leaves `bos` and `eos` unset, and encode then adds nothing around the text.
std::optional<Failure> Tokenizer::Impl::read_post_processor(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  std::string type = type_of(value);
  // Expects a pair with the id in second place; the first item is not compared with the
  // vocabulary.
  auto id_of = [&](const json::Value& pair) -> std::optional<std::int64_t> {
    const json::Array* items = pair.if_array();
    if (items == nullptr || items->size() != 2) return std::nullopt;
    auto id = (*items)[1].as_i64();
    if (!id || *id < 0 || static_cast<std::size_t>(*id) >= pieces.size()) return std::nullopt;
    return *id;
  };
  if (type == "RobertaProcessing") {
    bos = id_of(member(value, "cls"));
    eos = id_of(member(value, "sep"));
    if (!bos || !eos) return Failure{"RobertaProcessing has no valid cls and sep"};
    return std::nullopt;
  }
  if (type != "TemplateProcessing") return unsupported(type);
  const json::Value& single = member(value, "single");
  const json::Array* parts = single.if_array();
  // Follows the name in the template to its entry in special_tokens, which must list exactly one
  // id, since `bos` and `eos` hold one each.
  auto special = [&](const json::Value& part) -> std::optional<std::int64_t> {
    const json::Value& name = member(member(part, "SpecialToken"), "id");
    if (!name.is_string()) return std::nullopt;
    const json::Value& ids = member(member(member(value, "special_tokens"), name.string()), "ids");
    const json::Array* list = ids.if_array();
    if (list == nullptr || list->size() != 1) return std::nullopt;
    auto id = (*list)[0].as_i64();
    if (!id || *id < 0 || static_cast<std::size_t>(*id) >= pieces.size()) return std::nullopt;
    return *id;
  };
  // Only the form special, sequence, special is taken, because encode can add just one id before
  // the text and one after it.
  if (parts == nullptr || parts->size() != 3 || !member((*parts)[1], "Sequence").is_object()) {
    return unsupported("TemplateProcessing other than \"<s> $A </s>\"");
  }
  bos = special((*parts)[0]);
  eos = special((*parts)[2]);
  if (!bos || !eos) return unsupported("TemplateProcessing other than \"<s> $A </s>\"");
  return std::nullopt;
}

// Each step works on the output of the step before, so their order matters; without steps the text
// comes back unchanged.
std::string Tokenizer::Impl::normalize(std::string_view text) const {
  std::string current(text);
  for (const Normalizer& step : normalizers) {
    if (const auto* map = std::get_if<CharsMap>(&step)) {
      std::string out;
      out.reserve(current.size());
      map->apply(current, out);
      current = std::move(out);
      continue;
    }
    const auto& replace = std::get<Replace>(step);
    if (replace.re) {
      re2::RE2::GlobalReplace(&current, *replace.re, replace.rewrite);
    } else {
      current = replace_all(current, replace.literal, replace.content);
    }
  }
  return current;
}

// Each step splits the pieces left by the step before, starting from the whole text as one piece.
// WhitespaceSplit turns " hello  world" into "hello" at 1 and "world" at 8; a Metaspace step with
// the defaults then makes them "▁hello" and "▁world".
std::vector<PreToken> Tokenizer::Impl::pre_tokenize(std::string normalized) const {
  std::vector<PreToken> current;
  current.push_back({std::move(normalized), 0});
  for (const PreTokenizer& step : pre_tokenizers) {
    std::vector<PreToken> next;
    if (std::holds_alternative<WhitespaceSplit>(step)) {
      for (const PreToken& piece : current) {
        std::size_t begin = std::string::npos;
        for (std::size_t i = 0; i < piece.text.size();) {
          auto decoded = decode_at(piece.text, i);
          bool space = decoded.valid && platform::text::is_whitespace(decoded.code_point);
          if (space && begin != std::string::npos) {
            next.push_back({piece.text.substr(begin, i - begin), piece.start + begin});
            begin = std::string::npos;
          } else if (!space && begin == std::string::npos) {
            begin = i;
          }
          i += decoded.length;
        }
        if (begin != std::string::npos) next.push_back({piece.text.substr(begin), piece.start + begin});
      }
    } else {
      const auto& meta = std::get<Metaspace>(step);
      for (const PreToken& piece : current) {
        if (piece.text.empty()) continue;
        std::string text = replace_all(piece.text, " ", meta.replacement);
        bool starts = text.starts_with(meta.replacement);
        // Text that began with a space starts with the replacement by now and gets no second one.
        if (!starts && (meta.prepend == Prepend::kAlways || (meta.prepend == Prepend::kFirst && piece.start == 0))) {
          text.insert(0, meta.replacement);
        }
        if (!meta.split) {
          next.push_back({std::move(text), piece.start});
          continue;
        }
        // Each replacement begins a new piece (merged with what follows it).
        std::size_t begin = 0;
        // Searching from 1 passes over a replacement at the very start, which would otherwise cut
        // off an empty piece. "▁hello▁world" is cut at byte 8, as "▁" takes 3 bytes and "hello" 5.
        std::size_t at = text.find(meta.replacement, 1);
        while (at != std::string::npos) {
          next.push_back({text.substr(begin, at - begin), piece.start + begin});
          begin = at;
          at = text.find(meta.replacement, at + meta.replacement.size());
        }
        next.push_back({text.substr(begin), piece.start + begin});
      }
    }
    current = std::move(next);
  }
  // Empty text without pre-tokenizers gets here as one empty piece, since no step has removed it.
  std::erase_if(current, [](const PreToken& piece) { return piece.text.empty(); });
  return current;
}

// The most probable split of `text` into vocabulary pieces. A character that
// no single piece covers is unknown; unknowns in a row become one token.
void Tokenizer::Impl::viterbi(std::string_view text, std::vector<Token>& out) const {
  const std::size_t n = text.size();
  constexpr double kUnreached = -std::numeric_limits<double>::infinity();
  // Indexed by byte position: `best` is the top score for splitting the text before it, `from` and
  // `id` are the start and id of the last piece in that split. Positions inside a character stay
  // unreached.
  std::vector<double> best(n + 1, kUnreached);
  std::vector<std::size_t> from(n + 1, 0);
  std::vector<std::int64_t> id(n + 1, -1);
  best[0] = 0;
  for (std::size_t pos = 0; pos < n;) {
    std::size_t first = decode_at(text, pos).length;
    if (best[pos] != kUnreached) {
      bool single = false;
      // Ends move by whole characters. A span longer than the longest piece cannot be in the
      // vocabulary, so the search stops there.
      for (std::size_t end = pos + first; end <= n && end - pos <= longest_piece;) {
        auto found = ids.find(text.substr(pos, end - pos));
        if (found != ids.end()) {
          if (end - pos == first) single = true;
          double score = best[pos] + scores[static_cast<std::size_t>(found->second)];
          // Strict, so on a tie the split found first stays, whose last piece starts earlier. With
          // "a" at -1, "b" at -1 and "ab" at -1.5, the text "ab" is first reached at -1.5, and the
          // later -2 does not replace it.
          if (score > best[end]) {
            best[end] = score;
            from[end] = pos;
            id[end] = found->second;
          }
        }
        if (end == n) break;
        end += decode_at(text, end).length;
      }
      // Makes the next character boundary reachable even where no piece matches, so the end of the
      // text is reached and the walk back below meets only filled entries.
      if (!single) {
        double score = best[pos] + unk_score;
        if (score > best[pos + first]) {
          best[pos + first] = score;
          from[pos + first] = pos;
          id[pos + first] = unk_id;
        }
      }
    }
    pos += first;
  }
  std::size_t mark = out.size();
  // Walks back from the end, which yields the tokens last first. The reversal starts at `mark`, so
  // tokens that the caller already had in `out` keep their order.
  for (std::size_t end = n; end > 0; end = from[end]) out.push_back({id[end], from[end], end - from[end]});
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end());
  // Fuse unknowns in a row.
  std::size_t kept = mark;
  // Compacts in place: `kept` is the next slot to write and does not pass `i`. Tokens lie end to
  // end, so adding the length is enough to cover both unknowns.
  for (std::size_t i = mark; i < out.size(); ++i) {
    if (kept > mark && out[i].id == unk_id && out[kept - 1].id == unk_id) {
      out[kept - 1].length += out[i].length;
      continue;
    }
    out[kept++] = out[i];
  }
  out.resize(kept);
}

// The views point into the strings of `pre`, so the caller must keep that vector alive and
// unchanged while it uses the result.
std::vector<std::pair<std::string_view, std::vector<Token>>> Tokenizer::Impl::tokens(
    const std::vector<PreToken>& pre) const {
  std::vector<std::pair<std::string_view, std::vector<Token>>> out;
  for (const PreToken& piece : pre) {
    std::vector<Token> found;
    viterbi(piece.text, found);
    out.emplace_back(piece.text, std::move(found));
  }
  return out;
}

tl::expected<Tokenizer, EmbedError> Tokenizer::from_json(std::string_view text, std::string_view origin) {
  auto fail = [&](const std::string& why) {
    return tl::unexpected(EmbedError::model_failed(std::string(origin) + ": " + why));
  };
  auto document = json::parse(text);
  if (!document) return fail(document.error().message());
  if (!document->is_object()) return fail("not a JSON object");
  auto impl = std::make_shared<Impl>();
  if (auto failed = impl->read_model(member(*document, "model"))) return fail(failed->text);
  if (auto failed = impl->read_normalizer(member(*document, "normalizer"))) return fail(failed->text);
  if (auto failed = impl->read_pre_tokenizer(member(*document, "pre_tokenizer"))) return fail(failed->text);
  if (auto failed = impl->read_post_processor(member(*document, "post_processor"))) return fail(failed->text);
  // An explicit pad_id wins, then the id of a "<pad>" piece; failing both, `pad` stays 0.
  if (auto pad = member(member(*document, "padding"), "pad_id").as_i64()) {
    impl->pad = *pad;
  } else if (auto found = impl->ids.find("<pad>"); found != impl->ids.end()) {
    impl->pad = found->second;
  }
  return Tokenizer(std::move(impl));
}

tl::expected<Tokenizer, EmbedError> Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode keeps line ends as stored on platforms that would translate them.
  std::ifstream file(path, std::ios::binary);
  if (!file) return tl::unexpected(EmbedError::model_failed("cannot open " + path.string()));
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return tl::unexpected(EmbedError::model_failed("cannot read " + path.string()));
  return from_json(bytes.str(), path.string());
}

std::string Tokenizer::normalize(std::string_view text) const { return impl_->normalize(text); }

// The limit counts the special ids: with a limit of 5 and both specials set, at most 3 text tokens
// fit. Excess tokens are cut from the end, and `eos` still follows the last one kept.
std::vector<std::int64_t> Tokenizer::encode(std::string_view text, std::size_t max_tokens) const {
  std::size_t specials = (impl_->bos ? 1 : 0) + (impl_->eos ? 1 : 0);
  // A plain subtraction would wrap to a huge number when the limit is below the number of
  // specials.
  std::size_t room = max_tokens > specials ? max_tokens - specials : 0;
  std::vector<std::int64_t> out;
  if (impl_->bos) out.push_back(*impl_->bos);
  // Held in a variable because tokens() returns views into it, which the loop still reads.
  const auto pre = impl_->pre_tokenize(impl_->normalize(text));
  for (const auto& [piece, tokens] : impl_->tokens(pre)) {
    for (const Token& token : tokens) {
      // Leaves only the inner loop; for later pieces the condition holds at once, so nothing more
      // is added.
      if (out.size() - (impl_->bos ? 1 : 0) >= room) break;
      out.push_back(token.id);
    }
  }
  if (impl_->eos) out.push_back(*impl_->eos);
  return out;
}

// Runs the same steps as encode but adds no special ids and has no limit. An unknown token shows
// the text it covers, which after fusing may be several characters, instead of the vocabulary's
// unknown piece.
std::vector<std::string> Tokenizer::pieces(std::string_view text) const {
  std::vector<std::string> out;
  const auto pre = impl_->pre_tokenize(impl_->normalize(text));
  for (const auto& [piece, tokens] : impl_->tokens(pre)) {
    for (const Token& token : tokens) {
      if (token.id == impl_->unk_id) {
        out.emplace_back(piece.substr(token.start, token.length));
      } else {
        out.push_back(impl_->pieces[static_cast<std::size_t>(token.id)]);
      }
    }
  }
  return out;
}

std::int64_t Tokenizer::pad_id() const { return impl_->pad; }
std::size_t Tokenizer::vocabulary_size() const { return impl_->pieces.size(); }

}  // namespace sb_embed::tokenizer
