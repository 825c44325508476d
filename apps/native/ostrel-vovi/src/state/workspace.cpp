/*
 * Implements the workspace model: its mapping to and from JSON, a sample workspace, and the
 * operations that start, fill, send and edit conversations. The describe functions list the fields
 * of each type, and to_json and from_json work through them. Most operations act on the
 * conversation that active names, which open_conversation looks up; new_chat sets active, and send
 * turns that conversation's draft and files into a message. Conversations and messages draw their
 * ids from the same next_id counter.
 */
#include "ostrel_vovi/state/workspace.hpp"

#include <utility>

#include <platform/json/codec.hpp>
#include <platform/text/utf8.hpp>

namespace platform::json {

// A shared text reads and writes as a JSON string.
template <>
struct Codec<ostrel_vovi::state::Text> {
  // Reads into a local string first, so out keeps its old value when the read fails.
  static bool read(ostrel_vovi::state::Text& out, Node in, ReadContext& cx) {
    std::string text;
    if (!Codec<std::string>::read(text, in, cx)) return false;
    out = ostrel_vovi::state::Text(std::move(text));
    return true;
  }
  static bool write(const ostrel_vovi::state::Text& in, Sink& out) { return Codec<std::string>::write(in.str(), out); }
  static bool is_empty(const ostrel_vovi::state::Text& in) { return in.str().empty(); }
};

}  // namespace platform::json

namespace ostrel_vovi::state {

namespace json = platform::json;

// The string is created on the first call and lives until the program ends, so each call hands out
// the same pointer.
const std::shared_ptr<const std::string>& Text::empty() {
  static const auto text = std::make_shared<const std::string>();
  return text;
}

std::string system_appearance() { return std::string(kSystemAppearance); }

// The quoted names are the keys in the JSON text: changing one changes the stored format, while
// renaming the C++ member does not. The record is built once, on first use, and returned by
// reference; the other describe functions work the same way.
const json::Record<Attachment>& describe(json::Tag<Attachment>) {
  static const json::Record<Attachment> r{"Attachment",
                                          {
                                              json::field("name", &Attachment::name),
                                              json::field("image", &Attachment::image, json::null_when_absent),
                                              json::field("size", &Attachment::size),
                                          }};
  return r;
}

// For sources and media the two options belong together: an empty list is left out when writing,
// so reading has to accept a missing key.
const json::Record<Message>& describe(json::Tag<Message>) {
  static const json::Record<Message> r{"Message",
                                       {
                                           json::field("id", &Message::id),
                                           json::field("user", &Message::user),
                                           json::field("text", &Message::text),
                                           json::field("attachments", &Message::attachments),
                                           json::field("code", &Message::code, json::null_when_absent),
                                           json::field("sources", &Message::sources, json::defaulted,
                                                       json::omit_when_empty),
                                           json::field("media", &Message::media, json::defaulted,
                                                       json::omit_when_empty),
                                       }};
  return r;
}

const json::Record<Conversation>& describe(json::Tag<Conversation>) {
  static const json::Record<Conversation> r{
      "Conversation",
      {
          json::field("id", &Conversation::id),
          json::field("title", &Conversation::title),
          json::field("messages", &Conversation::messages),
          json::field("draft", &Conversation::draft),
          json::field("files", &Conversation::files),
          json::field("pinned", &Conversation::pinned),
          json::field("archived", &Conversation::archived),
          json::field("sample", &Conversation::sample),
          json::field("model", &Conversation::model),
          json::field("working_folder", &Conversation::working_folder, json::null_when_absent),
          json::field("memory", &Conversation::memory, json::defaulted),
      }};
  return r;
}

const json::Record<Settings>& describe(json::Tag<Settings>) {
  static const json::Record<Settings> r{"Settings",
                                        {
                                            json::field("name", &Settings::name),
                                            json::field("enter_sends", &Settings::enter_sends),
                                            json::field("compact", &Settings::compact),
                                            json::field("debug", &Settings::debug, json::defaulted),
                                            json::field("appearance", &Settings::appearance, json::defaulted),
                                        }};
  return r;
}

const json::Record<Workspace>& describe(json::Tag<Workspace>) {
  static const json::Record<Workspace> r{"Workspace",
                                         {
                                             json::field("chats", &Workspace::chats),
                                             json::field("active", &Workspace::active, json::null_when_absent),
                                             json::field("next_id", &Workspace::next_id),
                                             json::field("settings", &Workspace::settings),
                                         }};
  return r;
}

std::string to_json(const Workspace& workspace) { return json::write_text(workspace); }

// Failure comes back as a message rather than an exception. active is not matched against the
// chats here; open_conversation returns null if it names none of them.
tl::expected<Workspace, std::string> from_json(std::string_view text) {
  auto read = json::read_text<Workspace>(text);
  if (!read) return tl::unexpected(read.error().message());
  return std::move(*read);
}

namespace {

constexpr std::string_view kSampleCode =
    "def clarify(idea: str) -> str:\n"
    "    \"\"\"Trim an idea; start an empty one.\"\"\"\n"
    "    text = idea.strip()\n"
    "    if not text:\n"
    "        return \"Start with a question.\"\n"
    "\n"
    "    return text";

Message sample_message(std::uint64_t id, bool user, std::string text) {
  Message m;
  m.id = id;
  m.user = user;
  m.text = Text(std::move(text));
  return m;
}

Conversation sample_conversation(std::uint64_t id, std::string title, std::vector<Message> messages) {
  Conversation c;
  c.id = id;
  c.title = std::move(title);
  c.messages = std::move(messages);
  c.sample = true;
  c.model = std::string(kDefaultModel);
  return c;
}

}  // namespace

std::vector<Attachment> sample_attachments(const std::vector<std::string_view>& labels) {
  std::vector<Attachment> out;
  out.reserve(labels.size());
  for (std::string_view label : labels) {
    // The label "01" gives the name "Brand study 01" and the image path "/assets/study-01.png".
    // The values follow the order in which Attachment declares its members.
    out.push_back(Attachment{"Brand study " + std::string(label), Text("/assets/study-" + std::string(label) + ".png"), 0});
  }
  return out;
}

Workspace Workspace::sample() {
  Workspace w;
  w.active = 2;
  // Must stay above every id used below, the highest being 51, so that new conversations and
  // messages cannot clash with the samples.
  w.next_id = 100;
  w.chats.push_back(sample_conversation(
      2, "A clearer way to say it",
      {sample_message(20, true, "Help me sharpen this idea."),
       sample_message(21, false,
                      "Let's start with the part that matters most.\n\nWhat do you want someone to understand or do?"),
       sample_message(22, true, "I want to explain why giving an idea room to breathe leads to better work."),
       sample_message(23, false,
                      "An idea becomes clearer when you give it space.\n\nStart with a single thought. Say what "
                      "matters, leave out what doesn't, and let the next question take you somewhere useful.\n\nA "
                      "possible opening:\n\n\u201CGood work starts with a little room to think.\u201D")}));
  Message code = sample_message(31, false,
                                "Keep the first step small and make the intent clear. This function trims the input "
                                "and gives an empty idea room to start.");
  code.code = Text(std::string(kSampleCode));
  w.chats.push_back(sample_conversation(
      3, "Make the code readable", {sample_message(30, true, "Can we make this easier to read?"), std::move(code)}));
  Message studies = sample_message(
      41, false, "Three ways into the same conversation. Open a study to take a closer look.");
  studies.attachments = sample_attachments({"01", "02", "04"});
  w.chats.push_back(sample_conversation(
      4, "Exploring a visual direction",
      {sample_message(40, true, "Let's explore the visual language."), std::move(studies)}));
  w.chats.push_back(sample_conversation(
      5, "Notes for a quieter morning",
      {sample_message(50, true, "A few things I want to make time for this week."),
       sample_message(51, false,
                      "Leave a little space between the things you have to do.\n\n\u2022 Finish the draft before "
                      "opening another tab.\n\u2022 Take the long way home.\n\u2022 Keep one morning free for "
                      "something that interests you.")}));
  return w;
}

// Finds archived conversations too, unlike open_conversation. The pointer refers into chats and is
// invalid once new_chat inserts or the vector changes in another way.
const Conversation* Workspace::find(std::uint64_t id) const {
  for (const auto& c : chats) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

Conversation* Workspace::find(std::uint64_t id) {
  // The cast is sound because this overload is called on a non-const Workspace; it lets both
  // overloads share one search.
  return const_cast<Conversation*>(static_cast<const Workspace*>(this)->find(id));
}

// Returns null when nothing is active, when the id is not found, and also when the active
// conversation has been archived, so callers need no archived check of their own.
const Conversation* Workspace::open_conversation() const {
  if (!active) return nullptr;
  for (const auto& c : chats) {
    if (c.id == *active && !c.archived) return &c;
  }
  return nullptr;
}

Conversation* Workspace::open_conversation() {
  return const_cast<Conversation*>(static_cast<const Workspace*>(this)->open_conversation());
}

// Reuses the first untouched conversation instead of adding another, so calling this twice in a
// row leaves one blank chat. A draft, a file or a working folder is enough to count as touched;
// the title and pin are not looked at.
void Workspace::new_chat() {
  for (const auto& c : chats) {
    if (!c.archived && c.messages.empty() && c.draft.empty() && c.files.empty() && !c.working_folder) {
      active = c.id;
      return;
    }
  }
  const std::uint64_t id = next_id++;
  Conversation c;
  c.id = id;
  c.title = std::string(kNewTitle);
  c.model = std::string(kDefaultModel);
  // New chats go to the front, which shifts the rest, so pointers to conversations taken earlier
  // must not be used afterwards.
  chats.insert(chats.begin(), std::move(c));
  active = id;
}

// The folder can change only until the first message is sent, and not while archived; otherwise
// the result is false. "  /src  " is stored as "/src", and blank input clears the folder and still
// returns true.
bool Workspace::set_working_folder(std::uint64_t id, std::string_view folder) {
  for (auto& c : chats) {
    if (c.id != id || c.archived || !c.messages.empty()) continue;
    const std::string_view trimmed = platform::text::trim(folder);
    c.working_folder = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
    return true;
  }
  return false;
}

bool Workspace::send() {
  Conversation* open = open_conversation();
  if (open == nullptr) return false;
  // Files can be sent without text, but only if no working folder is set; with text, a folder
  // makes no difference. The test comes before next_id is advanced, so a refused send uses up no
  // id.
  if (platform::text::is_blank(open->draft) && (open->files.empty() || open->working_folder)) return false;
  const std::uint64_t id = next_id++;
  // trim returns a view into the draft, so the text is copied out before the draft is cleared.
  std::string text(platform::text::trim(open->draft));
  open->draft.clear();
  // The first message names the conversation. This has to run before the message is appended and
  // before text is moved into it.
  if (open->messages.empty()) {
    open->title = text.empty() ? std::string(kSharedFilesTitle)
                               : std::string(platform::text::first_chars(text, kTitleChars));
  }
  Message m;
  m.id = id;
  m.user = true;
  m.text = Text(std::move(text));
  // Takes the files and leaves an empty list behind, so the next message does not attach them
  // again.
  m.attachments = std::exchange(open->files, {});
  open->messages.push_back(std::move(m));
  return true;
}

// Changes only the user's own messages in the open conversation, and refuses blank text. The title
// and the later messages stay as they are.
bool Workspace::edit(std::uint64_t message_id, std::string_view text) {
  const std::string_view trimmed = platform::text::trim(text);
  Conversation* open = open_conversation();
  if (trimmed.empty() || open == nullptr) return false;
  for (auto& m : open->messages) {
    if (m.id != message_id || !m.user) continue;
    // A new Text brings a new shared string, so the sidebar's cache, which is keyed by address,
    // does not serve the old wording.
    m.text = Text(std::string(trimmed));
    return true;
  }
  return false;
}

}  // namespace ostrel_vovi::state
