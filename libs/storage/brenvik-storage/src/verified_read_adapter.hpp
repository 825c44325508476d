#pragma once
// The verified walk: a path below a storage root is never handed to the system
// whole. It is walked from "/" one component at a time with descriptor-relative
// calls that never follow a symbolic link, so a link, or a file or FIFO where a
// folder is expected, anywhere on the way ends the operation with
// "Invalid key: SessionPathUnsafe" instead of being followed.
//
// Every function blocks: run it on the blocking pool. Descriptors are owned and
// close-on-exec. Safe to call from any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brenvik_storage/descriptor.hpp"
#include "brenvik_storage/error.hpp"
#include "brenvik_storage/key.hpp"

namespace brenvik_storage::verified_read_adapter {

// Whether a walk may create missing folders and make each folder from the root
// down private (mode 0700, checked).
enum class Folders { Existing, CreatePrivate };

namespace unix {

// An error number as a `StorageError`: ENOTDIR and ELOOP (a non-folder or a
// link on the way) are "SessionPathUnsafe", every other number is `Io`.
StorageError io(int error_number);

// The folder root/relative reached by the verified walk. A relative root is
// taken relative to the current directory. With `Folders::CreatePrivate`,
// missing folders are created (mode 0700) and the root and every folder below
// it on the way are made private.
Result<Descriptor> directory(const std::filesystem::path& root, const std::filesystem::path& relative,
                             Folders folders);

// Opens the folder `name` in `folder` without following a link; with `create`,
// a missing one is made with mode 0700 and its parent synced first.
enum class Create { No, Yes };
Result<Descriptor> child(int folder, std::string_view name, Create create);

// Walks `relative` (plain names only) down from `start`.
Result<Descriptor> relative_directory(Descriptor start, const std::filesystem::path& relative, Folders folders);

// fchmod to 0700 and check the mode read back; "PrivateStatePermissionsUnsupported" otherwise.
Result<void> private_directory(int descriptor);

}  // namespace unix

// Opens the document `target` below `root` for reading: a regular file with at
// most one hard link, reached without following links. A missing document or
// folder is `Io` of kind `NotFound`. Nothing is created or changed.
Result<Descriptor> open(const std::filesystem::path& root, const std::filesystem::path& target);

// The keys of the documents directly in root/prefix: every entry whose name is
// valid UTF-8, at least five bytes long and ends in ".json" gives the key prefix
// + the name without ".json", in directory order. A missing folder gives none.
Result<std::vector<Key>> list(const std::filesystem::path& root, const std::vector<std::string>& prefix);

}  // namespace brenvik_storage::verified_read_adapter
