/*
 * Changes the stored credential document as one read, change and write under a lock, whether it
 * lives in a secret backend or in a file. mutate picks the branch; both parse the stored bytes
 * into a JSON object, hand it to the caller's change, write the outcome back and return what the
 * change returned. A failure before the write step leaves the stored document as it was.
 */
#include "brenvik_auth/file/persistence.hpp"

#include <brenvik_storage/json.hpp>
#include <brenvik_storage/recovery/adapter.hpp>
#include <brenvik_storage/verified_write_adapter.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "file_paths.hpp"

namespace brenvik_auth::file::persistence {

namespace json = platform::json;
namespace adapter = brenvik_storage::recovery::adapter;
namespace verified_write_adapter = brenvik_storage::verified_write_adapter;
using secret_backend::kMaxSecretBytes;
using secret_backend::Target;

namespace {

bool only_json_white_space(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// The stored bytes as a document: a JSON object, or `fail` for anything else.
template <class Fail>
tl::expected<json::Object, AuthError> parse_document(std::string_view bytes, Fail fail) {
  // The caller's fail picks the error kind: a bad backend document is reported as Unavailable, a
  // bad file as Json.
  auto value = json::parse(bytes);
  if (!value) return tl::unexpected(fail(value.error().message()));
  if (!value->is_object()) return tl::unexpected(fail("the credential document is not a JSON object"));
  return std::move(value->object());
}

tl::expected<bool, AuthError> mutate_backend(const Target& target, const Change& change) {
  auto lease = target.lease();
  if (!lease) return tl::unexpected(std::move(lease.error()));
  // The lease taken above is still held, and Target::load would ask for it a second time, so the
  // unlocked read is used.
  auto stored = target.load_unlocked();
  if (!stored) return tl::unexpected(std::move(stored.error()));
  json::Object document;
  if (*stored) {
    auto parsed = parse_document(**stored, [](std::string reason) {
      return AuthError::unavailable("backend document: " + std::move(reason));
    });
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    document = std::move(*parsed);
  }
  const bool result = change(document);
  // An emptied document deletes the secret instead of storing {}. This also runs when nothing was
  // stored and the change added nothing.
  if (document.empty()) {
    if (auto deleted = target.backend()->delete_secret(); !deleted) return tl::unexpected(std::move(deleted.error()));
    return result;
  }
  const std::string bytes = json::to_text(json::Value(std::move(document)), {.keys = json::KeyOrder::kByteOrder});
  // Measured on the serialized text and before save, so an oversized document is refused while the
  // earlier secret stays. load_unlocked applies the same limit when reading.
  if (bytes.size() > kMaxSecretBytes) return tl::unexpected(AuthError::unavailable("credential document is too large"));
  if (auto saved = target.backend()->save(bytes); !saved) return tl::unexpected(std::move(saved.error()));
  return result;
}

tl::expected<bool, AuthError> mutate_file(const Target& target, const Change& change) {
  const file_paths::Placed placed = file_paths::place(target.path());
  std::filesystem::path lock_path = placed.target;
  // Appended to the whole name, so auth.json gives auth.json.lock. The lock needs a file of its
  // own because the credential file is replaced by a rename, which would leave a lock on the old
  // file.
  lock_path += ".lock";
  // Creates the missing folders (private) and the lock file (0600) first.
  auto lock = verified_write_adapter::lease(placed.root, lock_path, verified_write_adapter::LeaseWait::Blocking);
  if (!lock) return tl::unexpected(AuthError::io(lock.error()));

  // Read only once the lock is held, so that a change written by the previous holder is seen and
  // not overwritten.
  auto stored = read_optional(target.path());
  if (!stored) return tl::unexpected(std::move(stored.error()));
  json::Object document;
  // An absent, empty or blank file starts as an empty document; other content that is not a JSON
  // object stops the change before anything is written.
  if (*stored && !only_json_white_space(**stored)) {
    auto parsed = parse_document(**stored, [](std::string reason) { return AuthError::json(std::move(reason)); });
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    document = std::move(*parsed);
  }
  const bool result = change(document);
  const std::string bytes = json::to_text(json::Value(std::move(document)),
                                          {.layout = json::Layout::kIndented, .keys = json::KeyOrder::kByteOrder});
  // A new 0600 temporary renamed over the name: whatever the name held (a
  // file of another mode, a link) is replaced, never followed or refused, so
  // a credential file whose mode was changed by hand can still be rewritten.
  auto folder = verified_write_adapter::parent(placed.root, placed.target);
  if (!folder) return tl::unexpected(AuthError::io(folder.error()));
  if (auto installed = verified_write_adapter::install_checked(folder->folder.get(), folder->name, bytes, 0600,
                                                               verified_write_adapter::SetMode::Yes, 0600, {});
      !installed) {
    return tl::unexpected(AuthError::io(installed.error()));
  }
  return result;
}

}  // namespace

tl::expected<std::optional<std::string>, AuthError> read_optional(const std::filesystem::path& path) {
  const file_paths::Placed placed = file_paths::place(path);
  auto bytes = adapter::read_bounded_blocking(placed.root, placed.target, brenvik_storage::json::kDocumentBound,
                                              adapter::ReadAccess::Verified);
  if (!bytes) return tl::unexpected(AuthError::io(bytes.error()));
  return std::move(*bytes);
}

tl::expected<bool, AuthError> mutate(const Target& target, const Change& change) {
  if (target.backend()) return mutate_backend(target, change);
  return mutate_file(target, change);
}

}  // namespace brenvik_auth::file::persistence
