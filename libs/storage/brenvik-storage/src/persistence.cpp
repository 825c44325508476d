#include "transaction_persistence.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include <platform/json/parse.hpp>

#include "brenvik_storage/key.hpp"
#include "brenvik_storage/transaction.hpp"
#include "message_id.hpp"
#include "path_parts.hpp"
#include "plain_files.hpp"
#include "posix.hpp"

namespace brenvik_storage::transaction::persistence {

Result<void> install_serialized(const std::filesystem::path& target, std::string_view bytes) {
  // A NUL would cut the path short in the system calls below.
  if (target.native().find('\0') != std::string::npos) return fail(StorageError::io(EINVAL));
  const auto parts = path_parts::split(target.native());
  const auto parent_parts = path_parts::parent_of(parts);
  if (!parent_parts) return fail(StorageError::refused(Refusal::kMissingParent));
  const std::filesystem::path parent(path_parts::join(*parent_parts));
  if (auto made = plain_files::create_folders(parent); !made) return made;

  const std::filesystem::path temporary = key::with_extension(target, message_id::next() + ".tmp");
  auto created = posix::open_at(AT_FDCWD, temporary.native(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (!created) return fail(StorageError::io(created.error()));
  Descriptor file = std::move(*created);

  auto steps = [&]() -> Result<void> {
    if (auto ok = posix::write_all(file.get(), bytes); !ok) return fail(StorageError::io(ok.error()));
    if (auto ok = posix::sync(file.get()); !ok) return fail(StorageError::io(ok.error()));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(StorageError::io(errno));
    return plain_files::sync_parent(target);
  };
  Result<void> result = steps();
  file.reset();
  if (!result) ::unlink(temporary.c_str());
  return result;
}

}  // namespace brenvik_storage::transaction::persistence

namespace brenvik_storage::transaction::persistence {
namespace {

// Any JSON value, accepted without building it: the revision check needs only
// the revision and the retired flag of what may be a large document.
struct AnyJson {};

}  // namespace
}  // namespace brenvik_storage::transaction::persistence

template <>
struct platform::json::Codec<brenvik_storage::transaction::persistence::AnyJson> {
  static bool read(brenvik_storage::transaction::persistence::AnyJson&, Node, ReadContext&) { return true; }
  static bool write(const brenvik_storage::transaction::persistence::AnyJson&, Sink& out) {
    out.null();
    return true;
  }
};

namespace brenvik_storage::transaction::persistence {

namespace {

// The revision and retired flag of a document in exactly the form the writer
// makes, {"revision":N,"value":V,"retired":B}, once V is checked to be one
// JSON value (nested one level less than a whole document may be): the
// record reader would see the same three fields. Any other form, a number
// out of range or a failed check gives none, and the record reader decides.
struct Stamp {
  std::uint64_t revision = 0;
  bool retired = false;
};

std::optional<Stamp> written_stamp(std::string_view text) {
  constexpr std::string_view kHead = "{\"revision\":";
  constexpr std::string_view kValue = ",\"value\":";
  constexpr std::string_view kLive = ",\"retired\":false}";
  constexpr std::string_view kRetired = ",\"retired\":true}";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::size_t at = kHead.size();
  const std::size_t digits = at;
  Stamp stamp;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    if (stamp.revision > (UINT64_MAX - digit) / 10) return std::nullopt;
    stamp.revision = stamp.revision * 10 + digit;
    ++at;
  }
  // JSON allows no leading zero.
  if (at == digits || (text[digits] == '0' && at - digits > 1)) return std::nullopt;
  if (text.substr(at, kValue.size()) != kValue) return std::nullopt;
  at += kValue.size();
  std::string_view tail;
  if (text.ends_with(kLive)) {
    tail = kLive;
  } else if (text.ends_with(kRetired)) {
    tail = kRetired;
    stamp.retired = true;
  } else {
    return std::nullopt;
  }
  if (text.size() < at + tail.size()) return std::nullopt;
  platform::json::ParseOptions options;
  options.max_depth = platform::json::kDefaultMaxDepth - 1;
  if (!platform::json::validate(text.substr(at, text.size() - at - tail.size()), options)) return std::nullopt;
  return stamp;
}

}  // namespace

Result<void> check_revision(const Result<std::string_view>& current, std::uint64_t expected) {
  if (!current) {
    if (current.error().is_io(IoKind::NotFound)) {
      if (expected == 0) return {};
      return fail(StorageError::concurrent_modification());
    }
    return fail(current.error());
  }
  // The document this store wrote last is checked without building it.
  if (auto stamp = written_stamp(*current)) {
    if (stamp->retired || stamp->revision != expected) return fail(StorageError::concurrent_modification());
    return {};
  }
  auto stored = platform::json::read_text<Versioned<AnyJson>>(*current);
  if (!stored) return fail(StorageError::json(stored.error().message()));
  if (stored->retired || stored->revision != expected) return fail(StorageError::concurrent_modification());
  return {};
}

}  // namespace brenvik_storage::transaction::persistence
