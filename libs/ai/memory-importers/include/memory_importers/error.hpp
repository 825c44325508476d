#pragma once
// The errors of the importers: `IoError` for a failed file read and
// `ImportError` for every importer operation, with the texts users see.
// Plain values; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <platform/json/error.hpp>

namespace memory_importers::error {

// A failed read of a file.
class IoError {
 public:
  enum class Kind : std::uint8_t {
    kNotFound,
    kPermissionDenied,
    kInvalidData,  // not UTF-8, or a line too long to be a record
    kTooLarge,     // over the import limit
    kNotRegular,   // a folder, FIFO, socket or device
    kOther,
  };

  // "No such file or directory (os error 2)".
  static IoError from_errno(int error_number);
  static IoError invalid_data(std::string text);
  // "larger than the import limit of N bytes".
  static IoError too_large(std::uint64_t limit);
  // "not a regular file".
  static IoError not_regular();

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "stream did not contain valid UTF-8", for text that is not UTF-8.
IoError not_utf8();

class ImportError {
 public:
  enum class Kind : std::uint8_t {
    kNotFound,             // "no such file: " + path
    kIo,                   // path + ": " + error
    kJson,                 // path + ": invalid JSON: " + error
    kZip,                  // path + ": not a readable zip: " + error
    kNoImporter,           // "no importer recognises " + path
    kUnknownImporter,      // "unknown importer " + name
    kNoConversations,      // path + ": no conversations found (expected objects with 'chat_messages')"
    kMissingConversation,  // "conversation " + uuid + " not in " + path
    kAmbiguous,            // path + " holds N conversations; pick one with ..."
    kInvalid,              // the message itself
  };

  // `NotFound` for an error of the kind "not found", else `Io`.
  static ImportError io(const std::filesystem::path& path, IoError error);
  static ImportError json(const std::filesystem::path& path, platform::json::Error error);
  static ImportError not_found(const std::filesystem::path& path);
  static ImportError zip(const std::filesystem::path& path, std::string error);
  static ImportError no_importer(const std::filesystem::path& path);
  static ImportError unknown_importer(std::string name);
  static ImportError no_conversations(const std::filesystem::path& path);
  static ImportError missing_conversation(std::string uuid, const std::filesystem::path& path);
  static ImportError ambiguous(const std::filesystem::path& path, std::uint64_t count);
  static ImportError invalid(std::string message);

  Kind kind() const { return kind_; }
  // The path in its display form (invalid UTF-8 as U+FFFD); empty for the
  // kinds without one.
  const std::string& path() const { return path_; }
  const std::optional<IoError>& io_error() const { return io_; }
  const std::optional<platform::json::Error>& json_error() const { return json_; }
  std::uint64_t count() const { return count_; }

  std::string message() const;

 private:
  explicit ImportError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string path_;
  std::string text_;  // the zip error, the name, the uuid or the message
  std::optional<IoError> io_;
  std::optional<platform::json::Error> json_;
  std::uint64_t count_ = 0;
};

}  // namespace memory_importers::error

namespace memory_importers {
using error::ImportError;
using error::IoError;
using error::not_utf8;
}  // namespace memory_importers
