#pragma once
// Real folders, files and child processes for the storage tests.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <testing_support/child.hpp>
#include <testing_support/temp_dir.hpp>

#include "brenvik_storage/error.hpp"
#include "brenvik_storage/json.hpp"

namespace storage_test {

namespace fs = std::filesystem;

// The error text of a write that lost a race with another writer.
inline const std::string kChanged = "Concurrent modification detected";

// A store kind as the helper program's arguments spell it.
inline std::string kind_name(brenvik_storage::json::StoreKind kind) {
  return kind == brenvik_storage::json::StoreKind::Plain ? "plain" : "private";
}

// A fresh temporary folder, removed afterwards, named by its canonical path:
// the verified walks refuse a link anywhere above a store's root, so the tests
// resolve one in $TMPDIR once, as the store does for its root's ancestors.
class TempDir {
 public:
  TempDir() : inner_("brenvik-storage-"), path_(fs::canonical(inner_.path())) {}

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rest) const { return path_ / rest; }

 private:
  testing_support::TempDir inner_;
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Permission bits (mode & 07777) of a path, links not followed.
inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The process's file-creation mask.
inline mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

inline bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Everything below `root` as text (type, mode, link count, content or link
// target), to show that an operation changed nothing.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode) + " links=" + std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) entry += " " + read_file(p);
    if (S_ISLNK(st.st_mode)) entry += " -> " + fs::read_symlink(p).string();
    out[fs::relative(p, root).string()] = entry;
  }
  return out;
}

// Names in a folder that end in ".tmp".
inline std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Waits until `done()` holds, yielding in between; false if the guard passes.
template <class F>
bool wait_until(F done, std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

inline std::string helper_path() { return BRENVIK_STORAGE_HELPER; }

// gmock matchers for results.
MATCHER(Succeeded, "succeeded") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(FailedWithMessage, text, std::string("failed with \"") + text + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == text;
}

MATCHER_P(FailedWithIo, kind, "failed with an I/O error of the given kind") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().is_io(kind);
}

}  // namespace storage_test
