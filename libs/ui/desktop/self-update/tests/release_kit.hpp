#pragma once
// Test kit for release archives: a minisign key made by the minisign command
// (`-G -W`), signatures made by it (`-S`, `-S -l`) and checked with `-V`,
// gzip-compressed tar archives built with libarchive from in-memory entries,
// fake install trees, and a digest of a whole folder tree.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing_support/temp_dir.hpp"

namespace release_kit {

class MinisignKey {
 public:
  // Makes a key pair in a folder of its own. Failures are test failures.
  MinisignKey();
  const std::string& public_key() const { return public_key_; }
  // The minisign signature text of `bytes` (legacy: signs the raw bytes),
  // checked with `minisign -V` before it is returned.
  std::string sign(std::string_view bytes, bool legacy = false) const;

 private:
  testing_support::TempDir dir_{"ov-minisign-"};
  std::string public_key_;
};

struct Entry {
  enum class Type { kFile, kFolder, kSymlink, kHardlink, kDevice };
  Type type = Type::kFile;
  std::string path;
  std::string content;  // file content, or the link target
  mode_t mode = 0644;
};

// A tar.gz of the entries, in order.
std::string tar_gz(const std::vector<Entry>& entries);

// The entries of an install folder `top` (bin/ostrel-vovi, its release.json
// with `version` and `bundle_identifier`, and a data file).
std::vector<Entry> install_tree(std::string_view top, std::string_view version,
                                std::string_view bundle_identifier = "ai.ostrel.vovi",
                                std::string_view program = "#!/bin/sh\nexit 0\n");

// Writes the entries below `root` (as an installed tree).
void write_tree(const std::filesystem::path& root, const std::vector<Entry>& entries);

// A digest of every path, type, mode, size, content and link target below
// `root`, in path order; "absent" when `root` does not exist.
std::string tree_digest(const std::filesystem::path& root);

// `size` bytes that do not compress (xorshift from `seed`).
std::string noise(std::size_t size, std::uint64_t seed);

// The whole content of a file (empty when it cannot be read).
std::string read_whole(const std::filesystem::path& path);

// The release.json text of a build.
std::string release_json(std::string_view version, std::string_view bundle_identifier);

}  // namespace release_kit
