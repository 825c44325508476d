/*
 * Streams an upload into a temporary file and puts it in place with a single rename, addressing
 * files through an open folder descriptor. The calls go in order: open, any number of writes, then
 * one commit. Commit closes the file, and from then on both write and commit refuse. Whatever was
 * not renamed is removed by the destructor.
 */
#include "upload_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <brenvik_storage/prepared_file/traversal.hpp>

namespace ostrel_vovi::memory_browser::detail {

namespace {

std::string upload_errno(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Temporary names are unique within the process; O_EXCL settles the rest.
std::atomic<std::uint64_t> upload_serial{0};

}  // namespace

UploadFile::UploadFile(brenvik_storage::Descriptor folder, brenvik_storage::Descriptor file,
                       std::filesystem::path folder_path, std::string name, std::string temp)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      folder_path_(std::move(folder_path)),
      name_(std::move(name)),
      temp_(std::move(temp)) {}

tl::expected<std::unique_ptr<UploadFile>, std::string> UploadFile::open(const std::filesystem::path& profile,
                                                                        const std::filesystem::path& relative,
                                                                        std::string name) {
  // A slash would make the name a path into another folder, and the other refused values do not
  // name a file.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return tl::unexpected(std::string("unsafe upload name"));
  }
  brenvik_storage::Descriptor folder(::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return tl::unexpected(upload_errno(profile.string(), errno));
  // For "a/b" the first pass makes and enters "a", the second makes "b" inside it. An empty path
  // runs no pass, and the file goes into the profile folder itself.
  for (const auto& segment : relative) {
    const std::string component = segment.string();
    bool made = false;
    // Making first and accepting EEXIST avoids a gap between a check and the creation in which
    // another process could make the folder.
    if (::mkdirat(folder.get(), component.c_str(), 0777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return tl::unexpected(upload_errno(component, errno));
    }
    // A new folder's entry is durable once the folder holding it is synced.
    if (made) {
      if (auto synced = folder.sync(); !synced) return tl::unexpected(synced.error().message());
    }
    auto child = brenvik_storage::prepared_file::traversal::child(folder.get(), component);
    if (!child) return tl::unexpected(component + ": " + child.error().message());
    folder = std::move(*child);
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    // For "a.json", process 42 and serial 7 this is ".a.json.upload-42-7". If a leftover file has
    // that name, the next attempt takes a new serial.
    std::string temp = "." + name + ".upload-" + std::to_string(::getpid()) + "-" +
                       std::to_string(upload_serial.fetch_add(1, std::memory_order_relaxed));
    brenvik_storage::Descriptor file(
        ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file) {
      return std::unique_ptr<UploadFile>(new UploadFile(std::move(folder), std::move(file), profile / relative,
                                                        std::move(name), std::move(temp)));
    }
    // Only a taken name is worth another attempt; other errors would meet the next name too.
    if (errno != EEXIST) return tl::unexpected(upload_errno(temp, errno));
  }
  return tl::unexpected("no free temporary name for " + name);
}

UploadFile::~UploadFile() {
  // After the rename the temporary name no longer belongs to this upload, so nothing is unlinked.
  if (committed_ || !folder_) return;
  file_.reset();
  (void)::unlinkat(folder_.get(), temp_.c_str(), 0);
}

tl::expected<void, std::string> UploadFile::write(std::string_view bytes) {
  if (!file_) return tl::unexpected(std::string("upload closed"));
  // One call may take only part of the bytes: of 10, it may take 6, leaving 4 for the next pass,
  // with `written_` going up by 6 and then 4.
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(upload_errno(temp_, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

tl::expected<std::filesystem::path, std::string> UploadFile::commit() {
  if (!file_) return tl::unexpected(std::string("upload closed"));
  // Synced before the rename, so that after a crash the final name does not point at contents that
  // never reached the disk.
  if (auto synced = file_.sync(); !synced) return tl::unexpected(synced.error().message());
  file_.reset();
  struct stat st {};
  // Looks at the link itself, not its target, so a link counts as non-regular. If the lookup
  // fails, usually because the name is free, the rename goes ahead and reports its own error.
  if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return tl::unexpected(name_ + ": not a regular file");
  }
  if (::renameat(folder_.get(), temp_.c_str(), folder_.get(), name_.c_str()) != 0) {
    return tl::unexpected(upload_errno(name_, errno));
  }
  // Set before the folder sync: if that sync fails, the caller gets an error but the renamed file
  // stays.
  committed_ = true;
  if (auto synced = folder_.sync(); !synced) return tl::unexpected(synced.error().message());
  return folder_path_ / name_;
}

}  // namespace ostrel_vovi::memory_browser::detail
