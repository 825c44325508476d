#pragma once
// A prepared file: a write to an absolute path (a user's file, not a store
// document) that is bound when it is proposed and checked again when it is
// carried out. `prepare` walks to the target's folder without following links,
// keeps that folder open and remembers its identity and the target's identity
// and content; the commit re-walks from "/" and compares everything again
// before writing and just before the atomic rename, so that a swapped folder, a
// planted link, or a file edited, created or deleted by someone else meanwhile
// fails the commit with "Concurrent modification detected" and is left as the
// other party left it. Missing parent folders (`prepare_with_parents`) are made
// at commit time and removed again if the commit fails.
//
//   auto prepared = PreparedFile::prepare_with_parents(path, 4 * 1024 * 1024);
//   ... show prepared->existing(), prepared->missing_parents() for review ...
//   auto done = std::move(*prepared).commit_checked(new_content, cancelled);
//
// Every operation blocks: run it on the blocking pool. A prepared file is owned
// by one caller at a time (move-only).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/cancellation.hpp>

#include "brenvik_storage/descriptor.hpp"
#include "brenvik_storage/error.hpp"
#include "brenvik_storage/prepared_file/traversal.hpp"

namespace brenvik_storage::prepared_file {

// The target as it was when read: its identity and its whole content.
struct Existing {
  Identity identity;
  std::string content;
};

// Asked whether the caller has cancelled; polled before the commit, before each
// folder creation, after the last one and just before the rename.
using Cancelled = std::function<bool()>;

// Reads the target `name` in `folder`: none when it does not exist; a regular
// file with one hard link of at most `limit` bytes ("Prepared file exceeds byte
// limit"), unchanged while read.
Result<std::optional<Existing>> read_target(int folder, std::string_view name, std::uint64_t limit);

class PreparedFile {
 public:
  // The target's folder must exist. "Invalid prepared target" for a relative
  // target or the largest limit; "Missing filename", "Missing parent".
  static Result<PreparedFile> prepare(const std::filesystem::path& target, std::uint64_t limit);
  // As `prepare`, but missing parent folders are allowed and recorded in a proof.
  static Result<PreparedFile> prepare_with_parents(const std::filesystem::path& target, std::uint64_t limit);

  PreparedFile(PreparedFile&&) noexcept = default;
  PreparedFile& operator=(PreparedFile&&) noexcept = default;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  const std::filesystem::path& target() const { return target_; }
  const std::optional<Existing>& existing() const { return existing_; }
  std::uint64_t limit() const { return limit_; }

  // The folders the commit will create, shallowest first.
  std::vector<std::filesystem::path> missing_parents() const;

  // Success while nothing the preparation bound has changed.
  Result<void> validate() const;
  Result<void> revalidate() const { return validate(); }

  // Creates the missing parents and installs `content` (at most the limit).
  // Cancellation gives `Io` of kind `Interrupted`. Consumes the prepared file.
  Result<void> commit_checked(std::string_view content, const Cancelled& cancelled) &&;
  Result<void> commit_checked(std::string_view content, const platform::async::CancellationToken& token) && {
    return std::move(*this).commit_checked(content, Cancelled([&token] { return token.is_cancelled(); }));
  }

  // The installation itself: `before_commit` runs after the temporary file is
  // written, before the final validation. A new file is created with mode 0666
  // (the file-creation mask applies); a replaced file keeps its permission bits
  // (mode & 0777). Consumes the prepared file.
  Result<void> commit_existing(std::string_view content, const std::function<Result<void>()>& before_commit) &&;

 private:
  PreparedFile() = default;

  std::optional<Existing> existing_;
  std::filesystem::path target_;
  std::string name_;
  Descriptor folder_;  // the target's folder, or the deepest existing ancestor
  Identity folder_identity_;
  std::uint64_t limit_ = 0;
  std::optional<traversal::Proof> proof_;
};

}  // namespace brenvik_storage::prepared_file
