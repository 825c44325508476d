#pragma once
// The interface's own conversation records: the workspace with its
// conversations, messages, attachments and settings, their JSON form (the
// preview workspace is stored as one such text), the built-in sample
// workspace and the four workspace operations.
//
// Records are plain values. Message texts, code and attachment pictures are
// shared immutable strings (`Text`), so copying a workspace costs one step per
// message and comparing two copies compares pointers before bytes: a keystroke
// in a draft never copies the history.
//
// Reading takes keys in any order and ignores unknown ones; a missing
// required key, a wrong type anywhere or a text that is not JSON rejects the
// whole text. Writing is compact, keys in declaration order, optional values
// as null, except a message's "sources" and "media", left out when empty.
//
// Pure values; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <ostrel_vovi_citations/cited_source.hpp>
#include <platform/json/codec_fwd.hpp>

namespace ostrel_vovi::state {

// A shared immutable string with value semantics.
class Text {
 public:
  Text() : text_(empty()) {}
  Text(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
  Text(const char* text) : Text(std::string(text)) {}                                       // NOLINT
  explicit Text(std::shared_ptr<const std::string> text) : text_(text ? std::move(text) : empty()) {}

  const std::string& str() const { return *text_; }
  operator std::string_view() const { return *text_; }  // NOLINT
  const std::shared_ptr<const std::string>& shared() const { return text_; }
  bool empty_text() const { return text_->empty(); }

  bool operator==(const Text& other) const { return text_ == other.text_ || *text_ == *other.text_; }
  bool operator==(std::string_view other) const { return *text_ == other; }

 private:
  static const std::shared_ptr<const std::string>& empty();
  std::shared_ptr<const std::string> text_;
};

struct Attachment {
  std::string name;
  // The picture shown for it (a data URL or a resource path).
  std::optional<Text> image;
  std::uint64_t size = 0;
  bool operator==(const Attachment&) const = default;
};

// The sample answer's picture attachments, one per label: "Brand study " +
// label, the picture "/assets/study-" + label + ".png", size 0.
std::vector<Attachment> sample_attachments(const std::vector<std::string_view>& labels);

struct Message {
  std::uint64_t id = 0;
  bool user = false;
  Text text;
  std::vector<Attachment> attachments;
  std::optional<Text> code;
  std::vector<ostrel_vovi_citations::CitedSource> sources;
  std::vector<std::string> media;
  bool operator==(const Message&) const = default;
};

struct Conversation {
  std::uint64_t id = 0;
  std::string title;
  std::vector<Message> messages;
  std::string draft;
  std::vector<Attachment> files;
  bool pinned = false;
  bool archived = false;
  bool sample = false;
  std::string model;
  std::optional<std::string> working_folder;
  std::string memory;
  bool operator==(const Conversation&) const = default;
};

inline constexpr std::string_view kSystemAppearance = "system";
// The appearance setting that leaves the colour scheme to the system.
std::string system_appearance();

struct Settings {
  std::string name = "You";
  bool enter_sends = true;
  bool compact = false;
  bool debug = false;
  std::string appearance = std::string(kSystemAppearance);
  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kNewTitle = "New conversation";
inline constexpr std::string_view kSharedFilesTitle = "Shared files";
inline constexpr std::string_view kDefaultModel = "Balanced";
inline constexpr std::size_t kTitleChars = 42;

struct Workspace {
  std::vector<Conversation> chats;
  std::optional<std::uint64_t> active;
  std::uint64_t next_id = 1;
  Settings settings;

  // The sample workspace: four sample conversations, "active" 2, "next_id" 100.
  static Workspace sample();
  // No conversations, nothing active, "next_id" 1, default settings.
  static Workspace empty() { return Workspace{}; }

  // The first conversation with `active`'s id that is not archived.
  const Conversation* open_conversation() const;
  Conversation* open_conversation();
  const Conversation* find(std::uint64_t id) const;
  Conversation* find(std::uint64_t id);

  // Opens the first blank conversation, else inserts a new one at the front.
  void new_chat();
  // Sets (or clears, for a blank text) the folder of a conversation without
  // messages; false when there is none.
  bool set_working_folder(std::uint64_t id, std::string_view folder);
  // Takes the open conversation's draft and files as a user message.
  bool send();
  // Replaces the text of a user message of the open conversation.
  bool edit(std::uint64_t message_id, std::string_view text);

  bool operator==(const Workspace&) const = default;
};

const platform::json::Record<Attachment>& describe(platform::json::Tag<Attachment>);
const platform::json::Record<Message>& describe(platform::json::Tag<Message>);
const platform::json::Record<Conversation>& describe(platform::json::Tag<Conversation>);
const platform::json::Record<Settings>& describe(platform::json::Tag<Settings>);
const platform::json::Record<Workspace>& describe(platform::json::Tag<Workspace>);

// The compact JSON text of a workspace.
std::string to_json(const Workspace& workspace);
// A workspace from its JSON text, or the codec's error text.
tl::expected<Workspace, std::string> from_json(std::string_view text);

}  // namespace ostrel_vovi::state
