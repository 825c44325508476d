#pragma once
// Lock taking shared by the public leases and the versioned write. A lease
// handed back to a caller is recorded as held by the caller's task, so that a
// debug build can refuse a later blocking wait of that task on it; the lock a
// versioned write holds inside its own job is released by the job alone, so it
// is not recorded (two writes a task started at once simply wait in turn).

#include <filesystem>
#include <memory>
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

// `install_in` in two steps, so that the temporary file is made while its bytes
// are still being made: `create` makes and checks the temporary file in
// `folder` (which must stay open until the staged file is installed or
// dropped), `install` writes it and renames it over `name` as `install_in`
// does. Dropping a staged file that was not installed, or whose installation
// failed, removes the temporary file while it is still the one created.
// Move-only; one owner at a time.
class StagedFile {
 public:
  static Result<StagedFile> create(int folder);
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  Result<void> install(std::string_view name, std::string_view bytes, Policy policy) &&;

 private:
  struct State;
  explicit StagedFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brenvik_storage::verified_write_adapter
