#pragma once
// Lock taking shared by the public leases and the versioned write. A lease
// handed back to a caller is recorded as held by the caller's task, so that a
// debug build can refuse a later blocking wait of that task on it; the lock a
// versioned write holds inside its own job is released by the job alone, so it
// is not recorded (two writes a task started at once simply wait in turn).

#include <filesystem>
#include <string_view>

#include "brenvik_storage/verified_write_adapter.hpp"

namespace brenvik_storage::leases {

enum class Record { AsHeldByTask, No };

Result<verified_write_adapter::Lease> take(const std::filesystem::path& root, const std::filesystem::path& path,
                                           verified_write_adapter::LeaseWait wait, Record record);

// The same for the lock file `name` in an already verified `folder`; `path` is
// the lock file's path, for messages.
Result<verified_write_adapter::Lease> take_in(int folder, std::string_view name, const std::filesystem::path& path,
                                              verified_write_adapter::LeaseWait wait, Record record);

}  // namespace brenvik_storage::leases

namespace brenvik_storage::verified_write_adapter {

// `install_with_policy` into an already verified `folder` whose target `name`
// the caller has checked.
Result<void> install_in(int folder, std::string_view name, std::string_view bytes, Policy policy);

}  // namespace brenvik_storage::verified_write_adapter
