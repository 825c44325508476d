/*
 * Turns a JSON list of messages with a role and content into a Transcript, from one JSON document
 * or from JSON Lines with a message on each line. SimpleImporter::can_load guesses from the
 * extension and, for .jsonl, the first line; load then reads the text and picks the form.
 * transcript_of parses either form into one JSON value, which parse_simple_at checks and converts.
 * Malformed JSON or a message lacking a key fails the whole load, while a message with another
 * role is left out.
 */
#include "memory_importers/simple.hpp"

#include <platform/json/parse.hpp>
#include <platform/text/utf8.hpp>

#include "files.hpp"
#include "memory_importers/util.hpp"

namespace memory_importers::simple {
namespace {

constexpr std::string_view kWrongShape = "expected a list of messages or an object with a 'messages' list";

bool contains(const json::Array& list, std::string_view word) {
  for (const json::Value& v : list) {
    if (v.is_string() && v.string() == word) return true;
  }
  return false;
}

}  // namespace

tl::expected<Transcript, ImportError> parse_simple(const json::Value& value, std::string_view default_title) {
  return parse_simple_at(value, default_title, std::nullopt);
}

tl::expected<Transcript, ImportError> parse_simple_at(const json::Value& value, std::string_view default_title,
                                                      std::optional<std::string> path) {
  Transcript t;
  t.title = std::string(default_title);
  const json::Array* list = nullptr;
  // Static because `list` still points at it after this block; an object with no 'messages' key
  // thus gives an empty transcript instead of the shape error.
  static const json::Value kEmpty = json::Array{};
  if (value.is_object()) {
    const std::string_view title = util::str_or_empty(value, "title");
    if (!title.empty()) t.title = std::string(title);
    const json::Value* messages = value.find("messages");
    if (messages == nullptr) messages = &kEmpty;
    list = messages->if_array();
  } else if (value.is_array()) {
    list = &value.array();
  }
  if (list == nullptr) return tl::unexpected(ImportError::invalid(std::string(kWrongShape)));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json::Value& m = (*list)[i];
    const json::Value* role = m.find("role");
    const json::Value* content = m.find("content");
    // Checked before the role filter, so even a 'system' message without content fails the import.
    // The index counts from zero: a fault in the second entry reads "message 1 needs ...".
    if (role == nullptr || content == nullptr) {
      return tl::unexpected(ImportError::invalid("message " + std::to_string(i) + " needs 'role' and 'content'"));
    }
    if (!role->is_string() || (role->string() != "user" && role->string() != "assistant")) continue;
    t.messages.push_back(ImportedMessage{role->string() == "user" ? ImportedRole::kUser : ImportedRole::kAssistant,
                                         content->is_string() ? content->string() : util::py_repr(*content),
                                         util::parse_stamp(m.find("timestamp"))});
  }
  t.source = "simple";
  t.path = std::move(path);
  return t;
}

tl::expected<Loaded, ImportError> transcript_of(std::string_view text, const std::filesystem::path& path,
                                                Form form) {
  json::Value value;
  if (form == Form::kLines) {
    json::Array lines;
    // The callback cannot end the walk, so the first error is kept here and later lines return at
    // once.
    std::optional<ImportError> failed;
    files::for_each_line(text, [&](std::size_t number, std::string_view line) {
      if (failed || platform::text::is_blank(line)) return;
      auto options = files::outside_options();
      // A byte order mark belongs only at the start of the file, so it is skipped on the first
      // line alone.
      options.skip_byte_order_mark = number == 1;
      auto parsed = json::parse(line, options);
      if (!parsed) {
        json::Error e = parsed.error();
        // Each line is parsed alone, so the parser's own line number says nothing about the file;
        // the line is replaced and the column kept.
        if (e.position()) e = e.at({number, e.position()->column});
        failed = ImportError::json(path, std::move(e));
        return;
      }
      lines.push_back(std::move(*parsed));
    });
    if (failed) return tl::unexpected(std::move(*failed));
    // Wrapping the lines in an array makes each one a message. A line holding {"messages": []} is
    // therefore not unwrapped and fails for want of 'role'.
    value = std::move(lines);
  } else {
    auto parsed = json::parse(text, files::outside_options());
    if (!parsed) return tl::unexpected(ImportError::json(path, std::move(parsed.error())));
    value = std::move(*parsed);
  }
  auto t = parse_simple_at(value, util::path_stem(path), files::display(path));
  if (!t) return tl::unexpected(std::move(t.error()));
  Loaded out{std::move(*t), {}};
  // Also reached when messages exist but none has the role user or assistant.
  if (out.transcript.messages.empty()) out.notes.push_back(files::note(path, "", files::kNoMessages));
  return out;
}

bool SimpleImporter::can_load(const std::filesystem::path& path) const {
  if (files::has_extension(path, "json")) return true;
  if (!files::has_extension(path, "jsonl")) return false;
  auto lines = util::head_lines(path, 1);
  if (!lines || lines->empty()) return false;
  auto value = json::parse(lines->front(), files::outside_options());
  if (!value) return false;
  // Membership depends on the kind: keys of an object, whole elements of an array, substrings of a
  // string.
  if (value->is_object()) return value->object().contains("role") && value->object().contains("content");
  if (value->is_array()) return contains(value->array(), "role") && contains(value->array(), "content");
  if (value->is_string()) {
    return value->string().find("role") != std::string::npos && value->string().find("content") != std::string::npos;
  }
  return false;
}

tl::expected<Loaded, ImportError> SimpleImporter::load(const std::filesystem::path& path) const {
  auto text = files::read_text(path, limits_.max_bytes);
  if (!text) return tl::unexpected(ImportError::io(path, std::move(text.error())));
  return transcript_of(*text, path, files::has_extension(path, "jsonl") ? Form::kLines : Form::kDocument);
}

}  // namespace memory_importers::simple
