/*
 * Connects the domain records to JSON and kinds to their texts. The two `describe` functions list
 * the fields of Citation and Source for the JSON library, which handles each field through the
 * codec of its type; kinds and inline texts have their codecs at the end. The locator and meta
 * fields use a special pair of functions instead, so that reading accepts nothing but an object
 * there.
 */
#include "sb_domain/model.hpp"

#include <array>
#include <ostream>

namespace sb_domain::model {

namespace json = platform::json;

namespace {

// Indexed by the value of Kind, so the order must follow the enumerators: "youtube" at index 1 is
// kYoutube. parse_kind casts the index to a Kind and kind_text does the reverse; a new kind needs
// its text at the same position.
constexpr std::array<std::string_view, 3> kKindTexts = {"web", "youtube", "pdf"};

// A Value field that holds an object: anything else is "invalid type: …,
// expected a map".
bool read_object(const void*, void* out, json::Node in, json::ReadContext& cx) {
  // The general Value codec takes other JSON types too, so the check has to come first; on failure
  // `out` is left untouched.
  if (in.kind() != json::Kind::kObject) return cx.invalid_type(in, json::expect::kMap);
  return json::Codec<json::Value>::read(*static_cast<json::Value*>(out), in, cx);
}

bool write_object(const void*, const void* in, json::Sink& out) {
  return json::Codec<json::Value>::write(*static_cast<const json::Value*>(in), out);
}

// Fit only for fields of type json::Value, because both functions cast the untyped pointer to that
// without a check. The table is built on the first call and shared by both records.
const json::TypeOps& object_ops() {
  static const json::TypeOps ops = [] {
    json::TypeOps t;
    t.read = &read_object;
    t.write = &write_object;
    return t;
  }();
  return ops;
}

}  // namespace

std::optional<Kind> parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == text) return static_cast<Kind>(i);
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const InlineText& text) { return out << text.view(); }

// `at` throws std::out_of_range for a value outside the enumeration instead of reading past the
// table.
std::string_view kind_text(Kind kind) { return kKindTexts.at(static_cast<std::size_t>(kind)); }

// The result views the string inside `meta`, so it must not be used after the Source is gone or
// its meta has changed.
std::optional<std::string_view> Source::meta_str(std::string_view key) const {
  const json::Value* v = meta.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->string());
}

// A member without an entry here is neither read nor written. The record is built once, and
// callers get a reference to that one object.
const json::Record<Citation>& describe(json::Tag<Citation>) {
  static const json::Record<Citation> r{"Citation", {
      json::field("n", &Citation::n),
      json::field("chunk_id", &Citation::chunk_id),
      json::field("source_id", &Citation::source_id),
      json::field("source_title", &Citation::source_title),
      json::field("kind", &Citation::kind),
      json::field("locator", &Citation::locator, json::with_codec(object_ops())),
      json::field("label", &Citation::label),
      json::field("excerpt", &Citation::excerpt),
      json::field("url", &Citation::url),
      json::field("origin", &Citation::origin),
      json::field("seq", &Citation::seq),
      json::field("book_id", &Citation::book_id),
      json::field("book_name", &Citation::book_name),
  }};
  return r;
}

const json::Record<Source>& describe(json::Tag<Source>) {
  static const json::Record<Source> r{"Source", {
      json::field("id", &Source::id),
      json::field("kind", &Source::kind),
      json::field("title", &Source::title),
      json::field("origin", &Source::origin),
      json::field("status", &Source::status),
      json::field("error", &Source::error),
      json::field("created_at", &Source::created_at),
      json::field("meta", &Source::meta, json::with_codec(object_ops())),
      json::field("chunks", &Source::chunks),
      json::field("wiki_status", &Source::wiki_status),
      json::field("wiki_error", &Source::wiki_error),
      json::field("wiki_progress", &Source::wiki_progress),
  }};
  return r;
}

}  // namespace sb_domain::model

namespace platform::json {

bool Codec<sb_domain::model::Kind>::read(sb_domain::model::Kind& out, Node in, ReadContext& cx) {
  // Inside this namespace a plain `Kind` is the JSON node's type, not the kind of a source, which
  // needs its full name.
  if (in.kind() != Kind::kString) return cx.invalid_type(in, expect::kVariantIdentifier);
  auto kind = sb_domain::model::parse_kind(in.string());
  // The error takes its list of expected texts from the same table that parse_kind searches, so
  // the two cannot differ.
  if (!kind) return cx.fail(in, errors::unknown_variant(in.string(), sb_domain::model::kKindTexts));
  out = *kind;
  return true;
}

bool Codec<sb_domain::model::Kind>::write(const sb_domain::model::Kind& in, Sink& out) {
  out.string(sb_domain::model::kind_text(in));
  return true;
}

bool Codec<sb_domain::model::InlineText>::read(sb_domain::model::InlineText& out, Node in, ReadContext& cx) {
  if (in.kind() != Kind::kString) return cx.invalid_type(in, expect::kString);
  out = in.string();
  return true;
}

bool Codec<sb_domain::model::InlineText>::write(const sb_domain::model::InlineText& in, Sink& out) {
  out.string(in.view());
  return true;
}

}  // namespace platform::json
