#pragma once
// The records every SourceBooks component passes around: sources and their
// passages, wiki pages and claims, chat conversations and messages, and the
// numbered citation an answer carries. Plain values; copies are deep.
//
// JSON forms: `Kind` (its text), `Citation` (read and written, keys in a fixed
// order, book keys left out when absent) and `Source` (read by the runtime).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

#include "sb_domain/inline_text.hpp"

namespace sb_domain::model {

// What a source is. Text forms "web", "youtube" and "pdf".
enum class Kind { kWeb, kYoutube, kPdf };

// The kind whose text is exactly `text` (case-sensitive).
std::optional<Kind> parse_kind(std::string_view text);
std::string_view kind_text(Kind kind);

// A located piece of text as a reader makes it; never stored.
struct Block {
  std::string text;
  platform::json::Object locator;
  std::string heading;
};

// One ingested source (a row of `sources`). Its title, origin and time are
// held in place when short, so that a list of sources costs few allocations.
struct Source {
  std::string id;
  Kind kind = Kind::kWeb;
  InlineText title;
  InlineText origin;
  std::string status;
  std::optional<std::string> error;
  InlineText created_at;
  platform::json::Value meta = platform::json::Object{};  // always an object
  std::int64_t chunks = 0;
  std::string wiki_status;
  std::optional<std::string> wiki_error;
  std::string wiki_progress;

  // The meta value under `key` when it is a JSON string.
  std::optional<std::string_view> meta_str(std::string_view key) const;
};

// One passage (a row of `chunks`); its id is the source id, ":" and `seq`.
struct Chunk {
  std::string id;
  std::string source_id;
  std::int64_t seq = 0;
  std::string text;
  std::string heading;
  platform::json::Object locator;
};

// One wiki page (a row of `pages`).
struct Page {
  std::string id;
  std::string kind;
  std::string title;
  std::string summary;
  std::optional<std::string> origin;  // the source id, on a source's own page
  std::string created_at;
  std::string updated_at;
  std::int64_t n = 0;                 // claims on the page, when the query counts them
  std::vector<std::string> srcs;      // distinct source ids of its claims, when gathered
  std::optional<std::string> parent;
};

// One statement on a wiki page (a row of `claims`).
struct Claim {
  std::string id;
  std::string page_id;
  std::int64_t ord = 0;
  std::string kind;
  std::string text;
  std::vector<std::string> cites;  // chunk ids
  std::string origin;              // the source id the claim comes from
  std::string section;
  std::string created_at;
};

// A statement the wiki builder hands to the store.
struct NewClaim {
  std::string kind;
  std::string text;
  std::vector<std::string> cites;
  std::string section;
};

// One numbered citation of a passage in an answer.
struct Citation {
  std::int64_t n = 0;
  std::string chunk_id;
  std::string source_id;
  std::string source_title;
  Kind kind = Kind::kWeb;
  platform::json::Value locator = platform::json::Object{};  // always an object
  std::string label;
  std::string excerpt;
  std::string url;
  std::string origin;
  std::int64_t seq = 0;
  std::optional<std::string> book_id;
  std::optional<std::string> book_name;

  friend bool operator==(const Citation&, const Citation&) = default;
};

// One stored conversation without its messages.
struct ConversationSummary {
  std::string id;
  std::string title;
  std::string created_at;
  std::string last;
  std::optional<std::vector<std::string>> books;
};

// One stored chat message.
struct ChatMessage {
  std::string id;
  std::string role;
  std::string content;
  std::string created_at;
  std::vector<Citation> citations;
  std::vector<std::string> steps;
  std::vector<std::string> pages;
  platform::json::Value usage = platform::json::Object{};
};

// One stored conversation with its messages, oldest first.
struct Conversation {
  std::string id;
  std::string title;
  std::string created_at;
  std::optional<std::vector<std::string>> books;
  std::vector<ChatMessage> messages;
};

// A message as the chat hands it to the store; id and time are the store's.
struct NewMessage {
  std::string role;
  std::string content;
  std::vector<Citation> citations;
  std::vector<std::string> steps;
  std::vector<std::string> pages;
  platform::json::Value usage;  // null: no figures
};

const platform::json::Record<Citation>& describe(platform::json::Tag<Citation>);
const platform::json::Record<Source>& describe(platform::json::Tag<Source>);

}  // namespace sb_domain::model

// Kinds read only from strings: an unknown text is "unknown variant `x`,
// expected one of `web`, `youtube`, `pdf`", anything else "invalid type: …,
// expected variant identifier".
template <>
struct platform::json::Codec<sb_domain::model::Kind> {
  static bool read(sb_domain::model::Kind& out, Node in, ReadContext& cx);
  static bool write(const sb_domain::model::Kind& in, Sink& out);
};

// Inline texts read and write as JSON strings, as std::string does.
template <>
struct platform::json::Codec<sb_domain::model::InlineText> {
  static bool read(sb_domain::model::InlineText& out, Node in, ReadContext& cx);
  static bool write(const sb_domain::model::InlineText& in, Sink& out);
  static bool is_empty(const sb_domain::model::InlineText& in) { return in.empty(); }
};
