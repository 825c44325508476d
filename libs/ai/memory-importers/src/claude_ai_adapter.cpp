/*
 * Turns Claude chat exports, either a JSON file or a zip holding JSON entries, into transcripts
 * and listings. Both kinds of input become an Export: the raw conversation objects plus notes and
 * a count of source bytes. From there final_branch reduces a conversation's message tree to one
 * line of messages and message_text renders each message. ClaudeAiImporter adds the file access:
 * loading and listing get their Export from read_export, which shares parsed exports through a
 * small cache guarded by a mutex. Discovery probes files with is_export first, so that only likely
 * exports are parsed in full.
 */
#include "memory_importers/claude_ai.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <forward_list>
#include <functional>
#include <set>

#include <memory_domain/ids.hpp>
#include <memory_domain/text.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "files.hpp"
#include "memory_importers/util.hpp"
#include "zip.hpp"

namespace memory_importers::claude_ai {
namespace {

const platform::log::Logger kLog{"memory_importers::claude_ai"};

// A UTF-8 character takes at most 4 bytes, so 262,144 bytes are enough to hold the 65,536
// characters that is_export searches, whatever the text.
constexpr std::size_t kExportProbeBytes = 262'144;
constexpr std::size_t kExportProbeChars = 65'536;
// exports() probes at most kExportCandidates of the newest files and stops earlier once
// kExportsKept of them have passed, which bounds how many files are opened.
constexpr std::size_t kExportCandidates = 120;
constexpr std::size_t kExportsKept = 30;

bool has_chat_messages(const json::Value& value) {
  return value.is_object() && value.object().contains("chat_messages");
}

// A JSON entry of an archive: "*.json" longer than 4 bytes, without "manifest"
// in its lower-cased name.
bool is_json_entry(std::string_view name) {
  if (name.size() <= 4 || !name.ends_with(".json")) return false;
  return platform::text::to_lower(name).find("manifest") == std::string::npos;
}

// The pointers lead into `conversation`, which must outlive the result and stay unchanged. Entries
// that are not objects are dropped, so callers may look up members on each pointer; a missing or
// non-array list gives an empty result.
std::vector<const json::Value*> message_objects(const json::Value& conversation) {
  std::vector<const json::Value*> out;
  const json::Value* list = conversation.find("chat_messages");
  if (list == nullptr || !list->is_array()) return out;
  out.reserve(list->array().size());
  for (const json::Value& m : list->array()) {
    if (m.is_object()) out.push_back(&m);
  }
  return out;
}

// A uuid as the branch walk compares them: by its compact JSON text. A
// string that is written unchanged between quotes (the usual case) is kept
// as a view of its text, marked plain; every other value (absent as null)
// by its written text. The two never meet: a plain string's quoted text
// holds no backslash, an escaped string's does, and no other value is
// written with a quote first.
struct UuidKey {
  // Takes part in equality: the uuid string "null" and an absent uuid both have the text null, and
  // only this flag keeps them apart.
  bool plain = false;
  std::string_view text;
  friend bool operator==(const UuidKey&, const UuidKey&) = default;
};

bool is_plain_uuid(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// The key of `value`. The written text of a value that is not a plain string
// is kept in `written` (a list: earlier texts stay where they are).
UuidKey key_of(const json::Value* value, std::forward_list<std::string>& written) {
  // The key is a view into `value`, into `written` or of a literal, so both arguments must live as
  // long as the key is used. A missing member and an explicit JSON null give the same key.
  if (value == nullptr) return UuidKey{false, "null"};
  if (value->is_string() && is_plain_uuid(value->string())) return UuidKey{true, value->string()};
  written.push_front(json::to_text(*value));
  return UuidKey{false, written.front()};
}

// The positions of a conversation's messages by key: an open-addressing table
// whose slots hold, for each key, the last position with it. Built once per
// conversation; no allocation per message.
class KeyIndex {
 public:
  // Keeps a reference to `keys`, so that vector must outlive the index and must not change.
  explicit KeyIndex(const std::vector<UuidKey>& keys) : keys_(keys), slot_of_(keys.size()) {
    // The size stays a power of two, as the mask in find_slot needs, and at least twice the number
    // of keys, so a probe always meets an empty slot and ends. 20 keys take the size from 16
    // through 32 to 64.
    std::size_t size = 16;
    while (size < 2 * keys.size()) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::size_t slot = find_slot(keys[i]);
      slots_[slot] = i;  // a later position with the key replaces an earlier one
      // The table is never resized, so a noted slot stays right, and last(i) sees a replacement
      // made by a later message with the same key. For the keys a, b, a, last(0) is 2.
      slot_of_[i] = slot;
    }
  }

  // The last position with the key of message `i`.
  std::size_t last(std::size_t i) const { return slots_[slot_of_[i]]; }

  std::optional<std::size_t> find(const UuidKey& key) const {
    // find_slot stops either at the key or at an empty slot, so a key that no message has shows up
    // here as kEmpty.
    const std::size_t at = slots_[find_slot(key)];
    if (at == kEmpty) return std::nullopt;
    return at;
  }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

  // The slot holding `key`, or the empty one where it would go.
  std::size_t find_slot(const UuidKey& key) const {
    const std::size_t mask = slots_.size() - 1;
    // Linear probing from the hashed slot, wrapping round through the mask. The flag flips the
    // lowest bit, so a plain and a written key with equal text start in different slots.
    std::size_t slot = (std::hash<std::string_view>{}(key.text) ^ static_cast<std::size_t>(key.plain)) & mask;
    while (slots_[slot] != kEmpty && keys_[slots_[slot]] != key) slot = (slot + 1) & mask;
    return slot;
  }

  const std::vector<UuidKey>& keys_;
  std::vector<std::size_t> slots_;    // a position, or kEmpty
  std::vector<std::size_t> slot_of_;  // message → its key's slot
};

// A sender other than these two has no role. to_transcript drops such a message from its output,
// but the branch walk still passes through it, so its ancestors are not lost.
std::optional<ImportedRole> role_of(const json::Value& message) {
  const std::string_view sender = util::str_or_empty(message, "sender");
  if (sender == "human") return ImportedRole::kUser;
  if (sender == "assistant") return ImportedRole::kAssistant;
  return std::nullopt;
}

// This text follows the "#" in a conversation's path, and discover tells conversations apart by
// it, so a change here changes their identity.
std::string uuid_text(const json::Value& conversation) {
  const json::Value* uuid = conversation.find("uuid");
  if (uuid == nullptr) return "None";
  if (uuid->is_string()) return uuid->string();
  return util::py_repr(*uuid);
}

std::string name_or_untitled(const json::Value& conversation) {
  const std::string_view name = util::str_or_empty(conversation, "name");
  return name.empty() ? std::string("Untitled chat") : std::string(name);
}

std::optional<memory_domain::ids::Time> updated_of(const json::Value& conversation) {
  // A non-empty updated_at string decides alone, even if it does not parse. created_at is
  // consulted only when updated_at is absent, empty or not a string.
  const json::Value* updated = conversation.find("updated_at");
  if (updated != nullptr && updated->is_string() && !updated->string().empty()) {
    return memory_domain::ids::parse_time(updated->string());
  }
  const json::Value* created = conversation.find("created_at");
  if (created != nullptr && created->is_string()) return memory_domain::ids::parse_time(created->string());
  return std::nullopt;
}

// Notes for the conversations that gave no messages, so an empty import is
// never silent.
void note_empty(const Transcript& t, const json::Value& conversation, const std::filesystem::path& path,
                std::vector<ImportNote>& notes) {
  if (t.messages.empty()) notes.push_back(files::note(path, "conversation " + uuid_text(conversation), files::kNoMessages));
}

}  // namespace

// A quick look rather than a parse, so a true result does not promise that the file loads. A zip
// is judged by its entry names and its own name, a JSON file by its opening text; anything that
// cannot be opened or read gives false.
bool is_export(const std::filesystem::path& path) {
  if (files::has_extension(path, "zip")) {
    auto file = files::open_regular(path);
    if (!file) return false;
    bool named = false;
    bool any_json = false;
    // The name callback declines each entry and the data callback is empty, because the names
    // alone decide here.
    auto walked = zip::walk(zip::Source{file->fd.get(), {}}, ImportLimits{},
                            zip::Visitor{[&](std::string_view name) {
                                           named = named || name.ends_with("conversations.json");
                                           any_json = any_json || is_json_entry(name);
                                           return false;
                                         },
                                         [](std::string_view, std::string) {}});
    if (!walked) return false;
    if (named) return true;
    const auto own = files::file_name(path);
    // Without an entry whose name ends in conversations.json, the archive's own name has to vouch
    // for it: conversations-2.zip holding part1.json passes, backup.zip with the same entry does
    // not.
    return own && own->starts_with("conversations") && any_json;
  }
  if (files::has_extension(path, "json")) {
    auto file = files::open_regular(path);
    if (!file) return false;
    std::string bytes(kExportProbeBytes, '\0');
    std::size_t filled = 0;
    // read may return fewer bytes than asked for, so the loop runs until the probe is full or the
    // file ends. An interrupted call is simply repeated.
    while (filled < bytes.size()) {
      const ssize_t n = ::read(file->fd.get(), bytes.data() + filled, bytes.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    std::string_view text = bytes;
    if (!platform::text::is_valid_utf8(text)) {
      // Only a character cut at the end of the probe is forgiven.
      std::size_t start = text.size();
      // Steps back over continuation bytes to the lead byte of the last character. If the text
      // ends in E2 80, two steps reach E2; three steps suffice because a cut character has at most
      // three bytes.
      for (std::size_t back = 0; back < 3 && start > 0; ++back) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
      }
      const auto d = platform::text::decode_at(text, start);
      // The broken piece must be invalid and reach exactly to the end of the text. A fault
      // anywhere earlier is caught by the second validity check, after the piece has been cut off.
      if (d.valid || start + d.length != text.size()) return false;
      text = text.substr(0, start);
      if (!platform::text::is_valid_utf8(text)) return false;
    }
    return platform::text::first_chars(text, kExportProbeChars).find("\"chat_messages\"") != std::string_view::npos;
  }
  return false;
}

// Takes the value over and moves the conversations out of it. Three shapes are understood: an
// array of conversations, a single conversation object, and an object with a member that lists
// conversations. Any other shape gives an empty result, which the callers turn into an error.
std::vector<json::Value> conversations_in(json::Value value) {
  std::vector<json::Value> out;
  if (value.is_array()) {
    for (json::Value& element : value.array()) {
      if (has_chat_messages(element)) out.push_back(std::move(element));
    }
    return out;
  }
  if (!value.is_object()) return out;
  if (value.object().contains("chat_messages")) {
    out.push_back(std::move(value));
    return out;
  }
  // The first member whose list begins with a conversation wins and later members are ignored.
  // Only the front element is tested for chat_messages; after that each object in the list is
  // taken, even one without messages.
  for (json::Member& member : value.object()) {
    json::Array* list = member.value().if_array();
    if (list == nullptr || list->empty() || !has_chat_messages(list->front())) continue;
    for (json::Value& element : *list) {
      if (element.is_object()) out.push_back(std::move(element));
    }
    return out;
  }
  return out;
}

namespace {

// The members a message's text is made of, found in one pass over its
// members (an object's keys are unique) rather than one look-up each.
struct TextMembers {
  const json::Value* content = nullptr;
  const json::Value* text = nullptr;
  const json::Value* attachments = nullptr;
  const json::Value* files = nullptr;
};

// The pointers lead into `message`, and a member it lacks stays null.
TextMembers text_members(const json::Value& message) {
  TextMembers out;
  if (!message.is_object()) return out;
  for (const json::Member& member : message.object()) {
    const std::string_view key = member.key();
    if (key == "content") {
      out.content = &member.value();
    } else if (key == "text") {
      out.text = &member.value();
    } else if (key == "attachments") {
      out.attachments = &member.value();
    } else if (key == "files") {
      out.files = &member.value();
    }
  }
  return out;
}

}  // namespace

std::string message_text(const json::Value& message) {
  std::string text;
  const TextMembers members = text_members(message);
  const json::Value* content = members.content;
  // A non-empty content array takes precedence over the text member, even if none of its parts is
  // of type text. The text member serves only when content is missing, empty or not an array.
  if (content != nullptr && content->is_array() && !content->array().empty()) {
    bool first = true;
    for (const json::Value& part : content->array()) {
      if (!part.is_object() || util::str_or_empty(part, "type") != "text") continue;
      if (!first) text.push_back('\n');
      first = false;
      text += util::str_or_empty(part, "text");
    }
  } else if (members.text != nullptr && members.text->is_string()) {
    text = members.text->string();
  }
  // Views into `message`, collected with attachments before files. Items without a file name leave
  // no trace in the text.
  std::vector<std::string_view> names;
  for (const json::Value* list : {members.attachments, members.files}) {
    if (list == nullptr || !list->is_array()) continue;
    for (const json::Value& item : list->array()) {
      if (!item.is_object()) continue;
      const std::string_view name = util::str_or_empty(item, "file_name");
      if (!name.empty()) names.push_back(name);
    }
  }
  // Each name goes on its own line below the text: "Hi" with a.txt and b.png becomes "Hi",
  // "[attached file: a.txt]" and "[attached file: b.png]" before cleaning. A message with
  // attachments alone therefore still has text and is kept.
  if (!names.empty()) {
    text.push_back('\n');
    bool first = true;
    for (std::string_view name : names) {
      if (!first) text.push_back('\n');
      first = false;
      text += "[attached file: ";
      text += name;
      text += "]";
    }
  }
  return util::clean_text(std::move(text));
}

// Picks the newest message as the leaf and follows parent uuids back to the root, which leaves out
// abandoned branches. With a as root, b and c both children of a, and c the newest, the result is
// a, c. The result holds pointers from `messages`, oldest first.
std::vector<const json::Value*> final_branch(const std::vector<const json::Value*>& messages) {
  const bool linked = std::any_of(messages.begin(), messages.end(), [](const json::Value* m) {
    return util::truthy(m->find("parent_message_uuid"));
  });
  // Without a single parent link there is no tree to walk, so the messages are returned in their
  // stored order.
  if (!linked || messages.empty()) return messages;

  const std::size_t n = messages.size();
  std::forward_list<std::string> written;  // texts of keys that are not plain strings
  std::vector<UuidKey> keys;
  keys.reserve(n);
  // The keys view texts in the messages and in `written`, and the index refers to `keys`; all of
  // them have to stay in place until the walk ends.
  for (std::size_t i = 0; i < n; ++i) keys.push_back(key_of(messages[i]->find("uuid"), written));
  const KeyIndex index(keys);

  auto created = [](const json::Value* m) { return util::str_or_empty(*m, "created_at"); };
  // Positions go through index.last, so messages sharing a uuid count as one node, represented by
  // the last of them.
  std::size_t leaf = index.last(0);
  std::string_view leaf_created = created(messages[0]);
  for (std::size_t i = 1; i < n; ++i) {
    const std::string_view c = created(messages[i]);
    const std::size_t p = index.last(i);
    // The times are compared as text, so the order is right only for stamps written in one uniform
    // format. On equal times the later position wins, which also settles the case where no message
    // has a time.
    if (c > leaf_created || (c == leaf_created && p > leaf)) {
      leaf = p;
      leaf_created = c;
    }
  }

  // Positions stand for keys one to one, so a key seen again is a position
  // visited again.
  std::vector<const json::Value*> walked;
  std::vector<bool> seen(n);
  std::forward_list<std::string> parent_written;
  std::optional<std::size_t> current = leaf;
  while (current) {
    // Parent links that form a loop would otherwise keep the walk going forever.
    if (seen[*current]) break;
    seen[*current] = true;
    walked.push_back(messages[*current]);
    parent_written.clear();
    // The key is used only within this look-up, so its text may be cleared on the next round. The
    // walk ends when the parent is not among the messages; a root's null parent finds nothing
    // unless some message has no uuid.
    current = index.find(key_of(messages[*current]->find("parent_message_uuid"), parent_written));
  }
  std::reverse(walked.begin(), walked.end());
  return walked;
}

std::string conversation_path(const json::Value& conversation, const std::filesystem::path& path) {
  return files::display(path) + "#" + uuid_text(conversation);
}

// Keeps the messages of the final branch that have a known role and some text. The result may have
// no messages at all; callers pass it to note_empty so that this is reported.
Transcript to_transcript(const json::Value& conversation, const std::filesystem::path& path) {
  Transcript t;
  for (const json::Value* m : final_branch(message_objects(conversation))) {
    const auto role = role_of(*m);
    if (!role) continue;
    std::string text = message_text(*m);
    if (text.empty()) continue;
    t.messages.push_back(ImportedMessage{*role, std::move(text), util::parse_stamp(m->find("created_at"))});
  }
  const std::string_view name = util::str_or_empty(conversation, "name");
  if (!name.empty()) {
    t.title = std::string(name);
  } else {
    // An unnamed conversation is titled by a preview of its first user message, and by the fixed
    // title if there is none or the preview comes out empty.
    const auto user = std::find_if(t.messages.begin(), t.messages.end(),
                                   [](const ImportedMessage& m) { return m.role == ImportedRole::kUser; });
    if (user != t.messages.end()) t.title = util::preview(user->content, 80);
    if (t.title.empty()) t.title = "Untitled chat";
  }
  t.source = "claude_ai";
  t.path = conversation_path(conversation, path);
  return t;
}

// Text that parses but holds no conversation is an error too, so a successful Export has at least
// one.
tl::expected<Export, ImportError> export_of_json(std::string_view text, const std::filesystem::path& path) {
  auto value = json::parse(text, files::outside_options());
  if (!value) return tl::unexpected(ImportError::json(path, std::move(value.error())));
  Export out;
  out.conversations = conversations_in(std::move(*value));
  // read_export weighs cache entries by this count, which measures the source text and not the
  // memory taken by the parsed values.
  out.source_bytes = text.size();
  if (out.conversations.empty()) return tl::unexpected(ImportError::no_conversations(path));
  return out;
}

namespace {

// Collects the conversations of all matching entries into one Export, in the order the walk
// delivers them. A broken archive fails as a whole, while a single entry that does not parse costs
// only a note.
tl::expected<Export, ImportError> export_of_archive(const zip::Source& source, const std::filesystem::path& path,
                                                    const ImportLimits& limits) {
  Export out;
  auto walked = zip::walk(source, limits,
                          zip::Visitor{[](std::string_view name) { return is_json_entry(name); },
                                       [&](std::string_view name, std::string data) {
                                         out.source_bytes += data.size();
                                         auto value = json::parse(data, files::outside_options());
                                         if (!value) {
                                           std::string place = "entry ";
                                           // An entry name may not be valid UTF-8, so it is made
                                           // valid before it goes into a note.
                                           platform::text::append_lossy_utf8(place, name);
                                           out.notes.push_back(files::note(path, std::move(place),
                                                                           value.error().message()));
                                           return;
                                         }
                                         for (json::Value& c : conversations_in(std::move(*value))) {
                                           out.conversations.push_back(std::move(c));
                                         }
                                       }});
  if (!walked) return tl::unexpected(ImportError::zip(path, std::move(walked.error().text)));
  if (out.conversations.empty()) return tl::unexpected(ImportError::no_conversations(path));
  return out;
}

}  // namespace

tl::expected<Export, ImportError> export_of_zip(std::string_view bytes, const std::filesystem::path& path,
                                                const ImportLimits& limits) {
  // The bytes are already in memory, so the source has no file descriptor; read_export passes a
  // descriptor and no bytes instead.
  return export_of_archive(zip::Source{-1, bytes}, path, limits);
}

tl::expected<Imported, ImportError> transcripts_of(std::string_view text, const std::filesystem::path& path) {
  auto exported = export_of_json(text, path);
  if (!exported) return tl::unexpected(std::move(exported.error()));
  Imported out;
  out.notes = exported->notes;
  for (const json::Value& c : exported->conversations) {
    out.transcripts.push_back(to_transcript(c, path));
    note_empty(out.transcripts.back(), c, path, out.notes);
  }
  return out;
}

// ---------------------------------------------------------------------------

struct ClaudeAiImporter::CacheEntry {
  std::filesystem::path path;
  memory_domain::ids::Time time;
  // Shared and const, so a caller can go on using an export after it has been evicted, and several
  // threads can read it at once.
  std::shared_ptr<const Export> exported;
};

ClaudeAiImporter::ClaudeAiImporter(std::vector<std::filesystem::path> dirs, ImportLimits limits)
    : dirs_(std::move(dirs)), limits_(limits) {}

ClaudeAiImporter::~ClaudeAiImporter() = default;

// Returns the parsed export of `path`, from the cache if path and modification time both match. A
// changed file misses because its time differs; its old entry is not removed at that point and
// leaves by eviction. Failures are not cached, so the next call tries again.
tl::expected<std::shared_ptr<const Export>, ImportError> ClaudeAiImporter::read_export(
    const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(ImportError::io(path, IoError::from_errno(errno)));
  // The time is taken before the file is read. If a later write moves it, the entry stored below
  // no longer matches and the next call parses anew.
  const auto time =
      memory_domain::ids::Time::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec))
          .value_or(memory_domain::ids::Time());
  {
    std::lock_guard lock(mutex_);
    const auto hit = std::find_if(cache_.begin(), cache_.end(),
                                  [&](const CacheEntry& e) { return e.path == path && e.time == time; });
    if (hit != cache_.end()) {
      // Moving the hit to the back keeps the cache in order of use, with the least recently used
      // entry in front, where eviction starts.
      CacheEntry entry = std::move(*hit);
      cache_.erase(hit);
      cache_.push_back(std::move(entry));
      return cache_.back().exported;
    }
  }

  // A placeholder value: both branches below either assign `parsed` or return.
  tl::expected<Export, ImportError> parsed = tl::unexpected(ImportError::no_conversations(path));
  if (files::has_extension(path, "zip")) {
    auto file = files::open_regular(path);
    if (!file) return tl::unexpected(ImportError::io(path, std::move(file.error())));
    parsed = export_of_archive(zip::Source{file->fd.get(), {}}, path, limits_);
  } else {
    auto text = files::read_text(path, limits_.max_bytes);
    if (!text) return tl::unexpected(ImportError::io(path, std::move(text.error())));
    parsed = export_of_json(*text, path);
  }
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  auto shared = std::make_shared<const Export>(std::move(*parsed));

  // Reading and parsing ran without the lock, so a large file does not block other callers. Two
  // threads that miss on the same file each parse it and each add an entry.
  std::lock_guard lock(mutex_);
  cache_.push_back(CacheEntry{path, time, shared});
  // At most 8 exports and the byte bound of source text; the newest always stays.
  std::uint64_t bytes = 0;
  for (const CacheEntry& e : cache_) bytes += e.exported->source_bytes;
  // Drops entries from the front until both bounds hold. With a bound of 100 bytes and entries of
  // 60, 30 and 50, the sum of 140 falls to 80 once the first is gone. A newest entry above the
  // bound stays alone.
  while (cache_.size() > 1 && (cache_.size() > kCacheEntries || bytes > limits_.cache_bytes)) {
    bytes -= cache_.front().exported->source_bytes;
    cache_.erase(cache_.begin());
  }
  return shared;
}

tl::expected<Loaded, ImportError> ClaudeAiImporter::load(const std::filesystem::path& path) const {
  return load_one(path, std::nullopt);
}

// `chosen` points into the shared export, which `exported` keeps alive until the transcript has
// been built.
tl::expected<Loaded, ImportError> ClaudeAiImporter::load_one(const std::filesystem::path& path,
                                                             std::optional<std::string_view> selector) const {
  auto exported = read_export(path);
  if (!exported) return tl::unexpected(std::move(exported.error()));
  const auto& conversations = (*exported)->conversations;
  const json::Value* chosen = nullptr;
  // An empty selector counts as none. Only string uuids can match, and the first of several equal
  // ones is taken.
  if (selector && !selector->empty()) {
    for (const json::Value& c : conversations) {
      const json::Value* uuid = c.find("uuid");
      if (uuid != nullptr && uuid->is_string() && uuid->string() == *selector) {
        chosen = &c;
        break;
      }
    }
    if (chosen == nullptr) return tl::unexpected(ImportError::missing_conversation(std::string(*selector), path));
  } else {
    // Without a selector the file must hold exactly one conversation; otherwise the error carries
    // the number found, as there is no basis for a choice.
    if (conversations.size() != 1) return tl::unexpected(ImportError::ambiguous(path, conversations.size()));
    chosen = &conversations.front();
  }
  Loaded out{to_transcript(*chosen, path), (*exported)->notes};
  note_empty(out.transcript, *chosen, path, out.notes);
  return out;
}

tl::expected<Imported, ImportError> ClaudeAiImporter::load_all(const std::filesystem::path& path) const {
  auto exported = read_export(path);
  if (!exported) return tl::unexpected(std::move(exported.error()));
  Imported out;
  out.notes = (*exported)->notes;
  out.transcripts.reserve((*exported)->conversations.size());
  for (const json::Value& c : (*exported)->conversations) {
    out.transcripts.push_back(to_transcript(c, path));
    note_empty(out.transcripts.back(), c, path, out.notes);
  }
  return out;
}

// Lists likely exports, newest file first. Directories that are missing or unreadable are passed
// over without an error, and subdirectories are not searched.
std::vector<std::filesystem::path> ClaudeAiImporter::exports() const {
  struct Candidate {
    std::filesystem::path path;
    memory_domain::ids::Time time;
  };
  std::vector<Candidate> candidates;
  for (const auto& dir : dirs_) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec) || ec) continue;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& p = it->path();
      if (!files::has_extension(p, "zip") && !files::has_extension(p, "json")) continue;
      std::error_code sec;
      if (!std::filesystem::is_regular_file(p, sec) || sec) continue;
      candidates.push_back(Candidate{p, util::mtime(p)});
    }
  }
  // Sorting has to come before the probe, since the two limits below are meant to cut off the
  // oldest files. Files with equal times keep the order in which they were found.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  std::vector<std::filesystem::path> out;
  for (std::size_t i = 0; i < candidates.size() && i < kExportCandidates && out.size() < kExportsKept; ++i) {
    if (is_export(candidates[i].path)) out.push_back(candidates[i].path);
  }
  return out;
}

tl::expected<std::vector<SourceInfo>, ImportError> ClaudeAiImporter::list_conversations(
    const std::filesystem::path& path) const {
  auto exported = read_export(path);
  if (!exported) return tl::unexpected(std::move(exported.error()));
  const std::string file = files::file_name(path).value_or(std::string());
  std::vector<SourceInfo> out;
  for (const json::Value& c : (*exported)->conversations) {
    const auto branch = final_branch(message_objects(c));
    // A conversation without any text on its final branch is left out of the listing, so the
    // result can be empty although the export loaded.
    const bool any_text = std::any_of(branch.begin(), branch.end(),
                                      [](const json::Value* m) { return !message_text(*m).empty(); });
    if (!any_text) continue;
    std::uint64_t size = 0;
    // The size is a count of characters, not bytes, in the text members of the branch. Content
    // parts and attachment names do not add to it.
    for (const json::Value* m : branch) {
      const json::Value* text = m->find("text");
      if (text != nullptr && text->is_string()) size += memory_domain::text::char_len(text->string());
    }
    out.push_back(SourceInfo{"claude_ai", conversation_path(c, path), name_or_untitled(c),
                             std::to_string(branch.size()) + " messages \u00b7 " + file, size, updated_of(c),
                             false});
  }
  return out;
}

// Merges the listings of all found exports into one, with the most recently updated conversation
// first. An export that fails to load is logged and skipped, so it cannot hide the others.
std::vector<SourceInfo> ClaudeAiImporter::discover(std::uint64_t limit) const {
  std::vector<SourceInfo> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& path : exports()) {
    auto listed = list_conversations(path);
    if (!listed) {
      kLog.warn("skipping Claude export " + files::display(path) + ": " + listed.error().message());
      continue;
    }
    for (SourceInfo& info : *listed) {
      // The identity is what follows the last "#", because the file part of the path differs
      // between exports. Exports come newest first, so when a conversation appears in several, the
      // entry from the newest file is kept.
      const std::size_t hash = info.path.rfind('#');
      std::string identity = hash == std::string::npos ? info.path : info.path.substr(hash + 1);
      if (!seen.insert(std::move(identity)).second) continue;
      out.push_back(std::move(info));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SourceInfo& a, const SourceInfo& b) {
    // Dated entries come before undated ones, and two undated ones compare as equal, which keeps
    // the ordering consistent for the sort.
    if (a.updated && b.updated) return *a.updated > *b.updated;
    return a.updated.has_value() && !b.updated.has_value();
  });
  // The cut comes after merging and sorting, so the limit keeps the most recently updated
  // conversations and not merely those of the first export.
  if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace memory_importers::claude_ai
