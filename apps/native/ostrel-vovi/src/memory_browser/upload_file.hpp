#pragma once
// `UploadFile`: one picked file streamed into a folder below the profile. The
// bytes go to a new temporary sibling as they arrive; `commit` syncs it,
// renames it over its final name and syncs the folder, so the final name only
// ever holds a whole file. The folders are made as needed and reached without
// following a link; a link or a non-regular file at the final name fails the
// commit and is left alone. An upload not committed removes its temporary
// file when it goes.
//
// One user at a time; it may be handed between threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_storage/descriptor.hpp>

namespace ostrel_vovi::memory_browser::detail {

class UploadFile {
 public:
  // A new upload named `name` (one safe path component) in `relative` below
  // `profile`. The error is the reason, for the log.
  static tl::expected<std::unique_ptr<UploadFile>, std::string> open(const std::filesystem::path& profile,
                                                                     const std::filesystem::path& relative,
                                                                     std::string name);
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  tl::expected<void, std::string> write(std::string_view bytes);
  // Blocks on the disk: call from a task. The final path.
  tl::expected<std::filesystem::path, std::string> commit();

  std::uint64_t written() const { return written_; }
  const std::string& name() const { return name_; }

 private:
  UploadFile(brenvik_storage::Descriptor folder, brenvik_storage::Descriptor file, std::filesystem::path folder_path,
             std::string name, std::string temp);

  brenvik_storage::Descriptor folder_;
  brenvik_storage::Descriptor file_;
  std::filesystem::path folder_path_;
  std::string name_;
  std::string temp_;
  std::uint64_t written_ = 0;
  bool committed_ = false;
};

}  // namespace ostrel_vovi::memory_browser::detail
