/*
 * Builds the inputs of the update tests and measures what they leave on disk. One list of entries
 * can be packed by tar_gz() or laid out by write_tree(), so an installed archive can be compared
 * with a written reference through tree_digest(). Keys and signatures come from the minisign
 * command, which exchanges files with the kit in the key's own temporary folder. Several helpers
 * report problems as gtest failures, so they belong inside a running test.
 */
#include "release_kit.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <platform/crypto/hex.hpp>
#include <platform/crypto/sha256.hpp>
#include <platform/process/process.hpp>

namespace release_kit {
namespace {

namespace fs = std::filesystem;

// Records the test failure itself, so callers only need to stop on false.
bool run_minisign(std::vector<std::string> args) {
  platform::process::Command command("minisign", std::move(args));
  command.stdout_mode = platform::process::Stdio::kNull;
  auto child = platform::process::Child::spawn(command);
  if (!child) {
    ADD_FAILURE() << "minisign: " << child.error().message();
    return false;
  }
  // Two things can go wrong here: the wait itself, or a run that ends without success. The message
  // is taken from whichever applies.
  auto status = child->wait(platform::async::CancellationToken::none());
  if (!status || !status->success()) {
    ADD_FAILURE() << "minisign failed: " << (status ? status->describe() : status.error().message());
    return false;
  }
  return true;
}

std::string kit_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // tellg() gives -1 when the file could not be opened; clamping to 0 yields an empty string
  // instead of a huge size.
  std::string out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

}  // namespace

MinisignKey::MinisignKey() {
  const fs::path pub = dir_ / "key.pub";
  const fs::path sec = dir_ / "key.sec";
  // -W makes a key without a password, so the command does not stop to ask for one. On failure
  // public_key_ stays empty.
  if (run_minisign({"-G", "-W", "-p", pub.string(), "-s", sec.string()})) public_key_ = kit_read(pub);
}

std::string MinisignKey::sign(std::string_view bytes, bool legacy) const {
  // Each call reuses the same two file names, so a new signature replaces the last one on disk,
  // and one key must not sign from two threads at once.
  const fs::path data = dir_.write_file("data.bin", bytes);
  const fs::path sig = dir_ / "data.bin.minisig";
  std::vector<std::string> args{"-S", "-s", (dir_ / "key.sec").string(), "-m", data.string(), "-x", sig.string()};
  // The option goes right behind "-S", giving "-S -l -s ...".
  if (legacy) args.insert(args.begin() + 1, "-l");
  if (!run_minisign(args)) return {};
  if (!run_minisign({"-V", "-q", "-p", (dir_ / "key.pub").string(), "-m", data.string(), "-x", sig.string()})) return {};
  return kit_read(sig);
}

std::string tar_gz(const std::vector<Entry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(out.get());
  // Tests build large archives; the fastest level keeps them quick.
  archive_write_set_filter_option(out.get(), "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(out.get());
  // Declared after the archive handle, so it is destroyed before it; the archive has to be closed
  // while this string is still in place.
  std::string bytes;
  archive_write_open(
      out.get(), &bytes, nullptr,
      [](archive*, void* sink, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    // A fixed time keeps the entry headers independent of the clock.
    archive_entry_set_mtime(entry.get(), 1'600'000'000, 0);
    // Only plain files take their mode from the entry; the other types use fixed ones. Links carry
    // their target in `content`.
    switch (e.type) {
      case Entry::Type::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Type::kFolder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case Entry::Type::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case Entry::Type::kHardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case Entry::Type::kDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_perm(entry.get(), 0666);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
    }
    // Paths go in unchanged, including ones with "..", because tests need such archives. A
    // libarchive warning is accepted; anything worse is a test failure.
    EXPECT_GE(archive_write_header(out.get(), entry.get()), ARCHIVE_WARN) << archive_error_string(out.get());
    if (e.type == Entry::Type::kFile && !e.content.empty()) {
      archive_write_data(out.get(), e.content.data(), e.content.size());
    }
  }
  // Closing writes the end of the tar and gzip streams into `bytes`, so it must come before the
  // return. Left to the handle's deleter, that data would come too late for the result.
  archive_write_close(out.get());
  return bytes;
}

std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  // Xorshift stays at zero once its state is zero, so the lowest bit is forced on. As a result
  // seeds 6 and 7 give the same bytes.
  std::uint64_t x = seed | 1;
  // Fills whole groups of 8 bytes; a remainder stays zero. For size 20, bytes 0 to 15 are noise
  // and the last 4 are zero.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

std::string read_whole(const fs::path& path) { return kit_read(path); }

// Joins the values in without escaping, so they must hold no quotes or backslashes.
std::string release_json(std::string_view version, std::string_view bundle_identifier) {
  return R"({"product":"Ostrel Vovi","channel":"dev","version":")" + std::string(version) +
         R"(","bundle_identifier":")" + std::string(bundle_identifier) + R"("})";
}

std::vector<Entry> install_tree(std::string_view top, std::string_view version, std::string_view bundle_identifier,
                                std::string_view program) {
  const std::string t(top);
  // Parents come before their contents. Tests rely on this order by index: the program is entry 2.
  return {
      {Entry::Type::kFolder, t, "", 0755},
      {Entry::Type::kFolder, t + "/bin", "", 0755},
      {Entry::Type::kFile, t + "/bin/ostrel-vovi", std::string(program), 0755},
      {Entry::Type::kFolder, t + "/share", "", 0755},
      {Entry::Type::kFolder, t + "/share/ostrel-vovi", "", 0755},
      {Entry::Type::kFile, t + "/share/ostrel-vovi/release.json", release_json(version, bundle_identifier), 0644},
      {Entry::Type::kFile, t + "/share/ostrel-vovi/data-" + std::string(version) + ".txt", "data", 0644},
  };
}

void write_tree(const fs::path& root, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    const fs::path path = root / e.path;
    std::error_code ec;
    // Only folders and plain files are written; entries of other types are passed over.
    if (e.type == Entry::Type::kFolder) {
      fs::create_directories(path, ec);
    } else if (e.type == Entry::Type::kFile) {
      fs::create_directories(path.parent_path(), ec);
      // The temporary stream is closed at the end of this statement, so the content is on file
      // before the mode is set. The mode needs its own call because the umask limits what a new
      // file gets, and tree_digest() includes it.
      std::ofstream(path, std::ios::binary) << e.content;
      ::chmod(path.c_str(), e.mode);
    }
    ASSERT_FALSE(ec) << ec.message();
  }
}

std::string tree_digest(const fs::path& root) {
  std::error_code ec;
  // Looks at the path itself, so a dangling link still counts as present.
  if (!fs::exists(fs::symlink_status(root, ec))) return "absent";
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path());
  }
  // Directory order is not specified; without sorting, equal trees could give different digests.
  std::sort(paths.begin(), paths.end());
  auto hasher = platform::crypto::Sha256::create().value();
  std::string chunk(1u << 20, '\0');
  for (const auto& path : paths) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    // A file bin/a with mode 0644 and 3 bytes gives "bin/a|33188|3|", hashed as
    // "14:bin/a|33188|3|" and followed by its content. The lengths keep neighbouring fields from
    // running into each other. Sizes of folders and links count as 0, since a folder's size
    // depends on the file system.
    std::string line = fs::relative(path, root).string() + "|" + std::to_string(st.st_mode) + "|" +
                       std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0) + "|";
    if (S_ISLNK(st.st_mode)) line += fs::read_symlink(path, ec).string();
    (void)hasher.update(std::to_string(line.size()) + ":" + line);
    if (!S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    // The last, short read fails the stream but still delivers bytes, which the gcount() test lets
    // through; the read after it delivers none and ends the loop.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      (void)hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
  }
  const auto digest = hasher.finish();
  return platform::crypto::to_hex(digest.value());
}

}  // namespace release_kit
