/*
 * Builds the errors the importers return and words them for the user. An IoError pairs a kind with
 * finished text, while an ImportError keeps its kind and the parts its factory was given, and
 * message() joins those parts only when asked. Paths become text through files::display as the
 * error is made, so bytes that are not UTF-8 show as U+FFFD and the stored text may no longer name
 * the file.
 */
#include "memory_importers/error.hpp"

#include <cerrno>
#include <cstring>

#include "files.hpp"

namespace memory_importers::error {

// The number comes in as an argument, so the caller must read errno before another call can
// overwrite it. ENOENT, 2 on Linux, gives kNotFound and a text ending in "(os error 2)"; numbers
// not tested below stay kOther.
IoError IoError::from_errno(int error_number) {
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  Kind kind = Kind::kOther;
  if (error_number == ENOENT) kind = Kind::kNotFound;
  if (error_number == EACCES || error_number == EPERM) kind = Kind::kPermissionDenied;
  return IoError(kind, std::string(text) + " (os error " + std::to_string(error_number) + ")");
}

IoError IoError::invalid_data(std::string text) { return IoError(Kind::kInvalidData, std::move(text)); }

// `limit` is the allowed size, not the file's: read_bounded stops at the first chunk that passes
// it and never learns the full length.
IoError IoError::too_large(std::uint64_t limit) {
  return IoError(Kind::kTooLarge, "larger than the import limit of " + std::to_string(limit) + " bytes");
}

IoError IoError::not_regular() { return IoError(Kind::kNotRegular, "not a regular file"); }

IoError not_utf8() { return IoError::invalid_data("stream did not contain valid UTF-8"); }

ImportError ImportError::io(const std::filesystem::path& path, IoError error) {
  // A file that is missing at opening gets the same kind and wording as one that a stat found
  // missing, so callers test for one kind only.
  if (error.kind() == IoError::Kind::kNotFound) return not_found(path);
  ImportError e(Kind::kIo);
  e.path_ = files::display(path);
  e.io_ = std::move(error);
  return e;
}

ImportError ImportError::json(const std::filesystem::path& path, platform::json::Error error) {
  ImportError e(Kind::kJson);
  e.path_ = files::display(path);
  e.json_ = std::move(error);
  return e;
}

ImportError ImportError::not_found(const std::filesystem::path& path) {
  ImportError e(Kind::kNotFound);
  e.path_ = files::display(path);
  return e;
}

ImportError ImportError::zip(const std::filesystem::path& path, std::string error) {
  ImportError e(Kind::kZip);
  e.path_ = files::display(path);
  e.text_ = std::move(error);
  return e;
}

ImportError ImportError::no_importer(const std::filesystem::path& path) {
  ImportError e(Kind::kNoImporter);
  e.path_ = files::display(path);
  return e;
}

ImportError ImportError::unknown_importer(std::string name) {
  ImportError e(Kind::kUnknownImporter);
  e.text_ = std::move(name);
  return e;
}

ImportError ImportError::no_conversations(const std::filesystem::path& path) {
  ImportError e(Kind::kNoConversations);
  e.path_ = files::display(path);
  return e;
}

ImportError ImportError::missing_conversation(std::string uuid, const std::filesystem::path& path) {
  ImportError e(Kind::kMissingConversation);
  e.path_ = files::display(path);
  e.text_ = std::move(uuid);
  return e;
}

ImportError ImportError::ambiguous(const std::filesystem::path& path, std::uint64_t count) {
  ImportError e(Kind::kAmbiguous);
  e.path_ = files::display(path);
  e.count_ = count;
  return e;
}

ImportError ImportError::invalid(std::string message) {
  ImportError e(Kind::kInvalid);
  e.text_ = std::move(message);
  return e;
}

std::string ImportError::message() const {
  switch (kind_) {
    case Kind::kNotFound: return "no such file: " + path_;
    case Kind::kIo: return path_ + ": " + (io_ ? io_->message() : std::string());
    case Kind::kJson: return path_ + ": invalid JSON: " + (json_ ? json_->message() : std::string());
    case Kind::kZip: return path_ + ": not a readable zip: " + text_;
    case Kind::kNoImporter: return "no importer recognises " + path_;
    case Kind::kUnknownImporter: return "unknown importer " + text_;
    case Kind::kNoConversations:
      return path_ + ": no conversations found (expected objects with 'chat_messages')";
    case Kind::kMissingConversation: return "conversation " + text_ + " not in " + path_;
    // For a.zip with 3 conversations: "a.zip holds 3 conversations; pick one with 'a.zip#<uuid>'
    // or use load_all". ImporterRegistry::load_transcripts splits that "#" form.
    case Kind::kAmbiguous:
      return path_ + " holds " + std::to_string(count_) + " conversations; pick one with '" + path_ +
             "#<uuid>' or use load_all";
    case Kind::kInvalid: return text_;
  }
  // Reached only when kind_ matches no case above; without a default, compilers can warn about a
  // new kind left out.
  return text_;
}

}  // namespace memory_importers::error
