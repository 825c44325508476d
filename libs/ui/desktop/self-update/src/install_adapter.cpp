/*
 * Replaces an install folder with the release held in an archive, and starts the program found
 * there. `install` clears old staging folders, then unpacks, looks for the single top folder,
 * checks it and swaps it in, in that order, so the running folder is not touched until the
 * unpacked one has passed. Staging lies beside the install folder because a rename cannot cross
 * file systems. The relaunch functions share no state with `install`: they take the install path
 * and start whatever lies there at that moment.
 */
#include "ostrel_self_update/install_adapter.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>

#include "ostrel_self_update/semver.hpp"

namespace ostrel_self_update::install_adapter {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

const platform::log::Logger kInstallLog("ostrel_self_update::install_adapter");

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// What `install` reads of the unpacked release.json.
struct UnpackedStamp {
  std::string version;
};

// The JSON codec's description of the stamp; it is built on first use and then shared, so the
// reference stays valid.
const json::Record<UnpackedStamp>& describe(json::Tag<UnpackedStamp>) {
  static const json::Record<UnpackedStamp> r{"UnpackedStamp", {json::field("version", &UnpackedStamp::version)}};
  return r;
}

// Lets `unpack` return early at any point without leaking the libarchive handle.
struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  // libarchive returns null when it has recorded no message, and a std::string must not be built
  // from null.
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// The entry's path made relative and plain: "." components dropped; none
// when it is absolute or climbs with "..".
std::optional<fs::path> contained_path(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  fs::path out;
  // "./a//b/" becomes "a/b". "a/../b" is refused although it would stay inside, because ".." is
  // not resolved here. An empty name or "." gives an empty path, which callers must handle.
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// Whether a folder on the way to `relative` inside `root` is a symbolic link
// (or not a folder), so that writing there would leave the root.
bool leads_through_link(const fs::path& root, const fs::path& relative) {
  // For "a/b/c" this looks at root/a and root/a/b. The last part is left out, since it is the
  // entry itself and may rightly be a link.
  fs::path at = root;
  const fs::path parent = relative.parent_path();
  for (const auto& part : parent) {
    at /= part;
    struct stat st{};
    // lstat describes a link itself; stat would follow it and report the folder behind it.
    if (::lstat(at.c_str(), &st) != 0) return false;  // not made yet: libarchive makes a folder
    if (!S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// Why an entry is not written, or none to write it.
std::optional<std::string_view> refusal(archive_entry* entry, const fs::path& root, fs::path& relative,
                                        std::optional<fs::path>& link_target) {
  // Fills `relative` and, for hard links, `link_target` as it goes. Both are meant for use only
  // when no reason is returned, as a refusal can leave them partly set.
  const char* name = archive_entry_pathname(entry);
  auto path = contained_path(name != nullptr ? name : "");
  if (!path) return "its path leaves the staging folder";
  relative = *path;
  const auto type = archive_entry_filetype(entry);
  if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) return "it is a device file";
  // Earlier entries are already on disk, so a link unpacked before this entry is seen here. The
  // check has to run entry by entry during unpacking, not once over the list of names.
  if (!relative.empty() && leads_through_link(root, relative)) return "its path leads through a link";
  // A tar hard link names its target by its path within the archive, so the target gets the same
  // containment and link checks as the entry's own path and is then placed below `root`.
  if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
    auto target = contained_path(hardlink);
    if (!target || target->empty()) return "its link target leaves the staging folder";
    if (leads_through_link(root, *target)) return "its link target leads through a link";
    link_target = root / *target;
  }
  return std::nullopt;
}

// Unpacks the gzip-compressed tar `bytes` into `root`: permissions and times
// kept, no owners or extended attributes; unsafe entries skipped and logged.
tl::expected<void, std::string> unpack(std::string_view bytes, const fs::path& root) {
  // The reader walks the archive in memory and the disk writer creates each entry. Both work as
  // streams, so for each entry the header comes first, then its data, then the finish call.
  std::unique_ptr<archive, ArchiveReadFree> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_disk_new());
  if (!in || !out) return tl::unexpected(std::string("cannot set up the archive reader"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entry paths are checked above and made absolute below `root`, which has
  // no links in it; libarchive's own guards stay on as a second line.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return tl::unexpected(archive_text(in.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(in.get(), &entry);
    if (header == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so "below ARCHIVE_WARN" means a real failure; mere
    // warnings do not stop the unpacking.
    if (header < ARCHIVE_WARN) return tl::unexpected(archive_text(in.get()));
    fs::path relative;
    std::optional<fs::path> link_target;
    if (const auto why = refusal(entry, root, relative, link_target)) {
      const char* name = archive_entry_pathname(entry);
      kInstallLog.warn("skipped an archive entry", {{"entry", name != nullptr ? name : ""}, {"reason", *why}});
      // No data is read for a skipped entry; the next header call passes over it. The install goes
      // on, and a file it then lacks is caught by `check_unpacked` if it is one of those required
      // there.
      continue;
    }
    if (relative.empty()) continue;  // the archive's own "." folder
    const fs::path target = root / relative;
    // Without the rewrite libarchive would resolve the archive's relative name against the
    // process's working directory.
    archive_entry_set_pathname(entry, target.c_str());
    if (link_target) archive_entry_set_hardlink(entry, link_target->c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return tl::unexpected(archive_text(out.get()));
    // An entry without a recorded size may still carry data, so it is read too; a known size of 0
    // skips the loop.
    if (archive_entry_size(entry) > 0 || archive_entry_size_is_set(entry) == 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return tl::unexpected(archive_text(in.get()));
        // Blocks carry their own offset, so a sparse file keeps its gaps instead of being written
        // end to end.
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return tl::unexpected(archive_text(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return tl::unexpected(archive_text(out.get()));
  }
  // Folders get their permissions and times at the end.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return tl::unexpected(archive_text(out.get()));
  return {};
}

bool is_regular(const fs::path& path, bool executable) {
  struct stat st{};
  // lstat makes a symbolic link count as not regular, even when it points to a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The owner's execute bit is what counts here, not whether this process may run the file.
  return !executable || (st.st_mode & S_IXUSR) != 0;
}

bool is_folder(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether process `pid` is gone (so its staging folder is a leftover).
bool process_is_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Removes "." + pid + "-update" folders of processes that no longer run,
// and this process's own.
void remove_leftover_staging(const fs::path& parent, const fs::path& own) {
  // This process's own folder is removed without a liveness test: after a pid is reused, a
  // leftover can carry our number, and the test below would take it for a live one.
  std::error_code ec;
  fs::remove_all(own, ec);
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Nine characters is the shortest match: a dot, one digit and the seven of "-update".
    if (name.size() < 9 || name[0] != '.' || !name.ends_with("-update")) continue;
    // For ".42-update", of length 10, this takes 2 characters from index 1: "42".
    const std::string_view digits = std::string_view(name).substr(1, name.size() - 8);
    long pid = 0;
    const auto [end_ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole middle part must be a number, so ".4x-update" is left alone.
    if (err != std::errc() || end_ptr != digits.data() + digits.size()) continue;
    if (process_is_gone(pid)) {
      // A separate error code, so that a folder that cannot be removed does not end the scan,
      // which stops on `ec`.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// The release checks of the unpacked folder: complete, the offered version,
// the same profile.
tl::expected<void, UpdateError> check_unpacked(const fs::path& fresh, const Expectation& expected) {
  // The folders on the way are real folders, so neither file lies elsewhere.
  const bool folders = is_folder(fresh / "bin") && is_folder(fresh / "share") && is_folder(fresh / "share/ostrel-vovi");
  // The executable must have its execute bit, as `relaunch` will run it from this place after the
  // swap.
  if (!folders || !is_regular(fresh / kExecutable, true) || !is_regular(fresh / kReleaseFile, false)) {
    return tl::unexpected(UpdateError::install("the archive: holds an incomplete install folder"));
  }
  std::ifstream in(fresh / kReleaseFile, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto stamp = json::read_text<UnpackedStamp>(text);
  if (!stamp) return tl::unexpected(UpdateError::install("the archive: holds an unreadable release.json"));
  const auto held = semver::normalise(stamp->version);
  const auto offered = semver::normalise(expected.version);
  // Both texts are normalised, so "v0.1.11" matches "0.1.11". Equality covers pre-release and
  // build parts as well: "0.1.11+2" does not match "0.1.11".
  if (!held || !offered || !(*held == *offered)) {
    return tl::unexpected(
        UpdateError::install("the archive: holds version " + stamp->version + ", not " + expected.version));
  }
  // The profile check is skipped when no `profile_of` is given. The callback gets the folder that
  // holds release.json, not the install folder.
  if (expected.profile_of) {
    const fs::path resources = (fresh / kReleaseFile).parent_path();
    if (expected.profile_of(resources) != expected.profile) {
      return tl::unexpected(UpdateError::install("the archive: names another profile"));
    }
  }
  return {};
}

// The one folder at the archive's top level.
tl::expected<fs::path, UpdateError> single_folder(const fs::path& staging) {
  // Every top-level item counts, including files and links, but only a real folder can be the
  // result. One folder with a stray file beside it gives a count of 2 and is refused.
  std::error_code ec;
  std::optional<fs::path> found;
  std::size_t count = 0;
  fs::directory_iterator it(staging, ec);
  if (ec) return tl::unexpected(install_error("staging folder", ec.value()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return tl::unexpected(install_error("staging folder", ec.value()));
    ++count;
    if (is_folder(it->path())) found = it->path();
  }
  if (count != 1 || !found) return tl::unexpected(UpdateError::install("the archive: holds no install folder"));
  return *found;
}

// Puts `fresh` in place of `bundle`; on failure `bundle` names the old folder.
tl::expected<void, UpdateError> swap_in(const fs::path& fresh, const fs::path& bundle, const fs::path& staging,
                                        const FileOps& ops) {
  // On success the two paths trade contents in one step: `bundle` names the new version, and the
  // old one lies at `fresh`, inside the staging folder.
  const int exchanged = ops.exchange(fresh, bundle);
  if (exchanged == 0) return {};
  // EINVAL is the answer of a file system without this flag and ENOSYS that of a kernel without
  // the call. Any other error is reported as it is, with no attempt at the renames.
  if (exchanged != EINVAL && exchanged != ENOSYS) {
    return tl::unexpected(install_error("putting the new version in place", exchanged));
  }
  // No exchange on this file system: two renames, with the old one put back.
  const fs::path previous = staging / "previous";
  // From here until the second rename succeeds, the install path names nothing; the exchange above
  // avoids this gap.
  if (const int moved = ops.rename(bundle, previous); moved != 0) {
    return tl::unexpected(install_error("moving the old version aside", moved));
  }
  if (const int placed = ops.rename(fresh, bundle); placed != 0) {
    (void)ops.rename(previous, bundle);
    return tl::unexpected(install_error("putting the new version in place", placed));
  }
  return {};
}

}  // namespace

std::optional<fs::path> bundle_of(const fs::path& executable) {
  // "/opt/ostrel-vovi-1/bin/ostrel-vovi" gives "/opt/ostrel-vovi-1". A bare file name gives an
  // empty path and so no bundle.
  const fs::path folder = executable.parent_path().parent_path();
  if (folder.empty() || !folder.filename().string().starts_with(kFolderPrefix)) return std::nullopt;
  if (!is_regular(folder / kReleaseFile, false)) return std::nullopt;
  return folder;
}

std::optional<fs::path> running_bundle() {
  std::error_code ec;
  // The kernel's link follows the running file when its folder is moved, so the bundle has to be
  // looked up before `install` swaps it away.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return bundle_of(executable);
}

fs::path staging_folder(const fs::path& parent, long pid) { return parent / ("." + std::to_string(pid) + "-update"); }

FileOps system_file_ops() {
  return FileOps{
      [](const fs::path& a, const fs::path& b) {
        // errno is read directly after the failed call, before anything else can change it.
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
      },
      [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; },
  };
}

UpdateError install_error(std::string_view step, int error) {
  return UpdateError::install(std::string(step) + ": " + errno_text(error));
}

tl::expected<void, UpdateError> install(std::string_view archive, const fs::path& bundle, const Expectation& expected,
                                        const FileOps& ops) {
  // A relative bundle path of one part, such as "ostrel-vovi", has an empty parent and is refused.
  const fs::path parent = bundle.parent_path();
  if (parent.empty()) return tl::unexpected(UpdateError::install("the bundle: has no folder"));
  // Unpacking refuses paths that run through links, so the staging path is
  // made of the parent's resolved form.
  std::error_code resolve_error;
  const fs::path resolved_parent = fs::canonical(parent, resolve_error);
  if (resolve_error) return tl::unexpected(install_error("staging folder", resolve_error.value()));
  const fs::path staging = staging_folder(resolved_parent, static_cast<long>(::getpid()));
  remove_leftover_staging(resolved_parent, staging);

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return tl::unexpected(install_error("staging folder", ec.value()));

  // The steps run inside a lambda so that each early return still reaches the removal of the
  // staging folder below.
  auto result = [&]() -> tl::expected<void, UpdateError> {
    if (auto unpacked = unpack(archive, staging); !unpacked) {
      return tl::unexpected(UpdateError::install("unpacking: " + unpacked.error()));
    }
    auto fresh = single_folder(staging);
    if (!fresh) return tl::unexpected(fresh.error());
    if (auto checked = check_unpacked(*fresh, expected); !checked) return checked;
    return swap_in(*fresh, bundle, staging, ops);
  }();
  // After an exchange the old version lies in the staging folder.
  std::error_code ignored;
  // A failed removal does not change the result: the swap has already been decided, and a later
  // install clears what remains once this process is gone.
  fs::remove_all(staging, ignored);
  return result;
}

// `owned` is filled completely before pointers into it are taken, since a growing vector would
// move its strings. argv[0] is the new program's path, and execv needs the closing null.
UpdateError relaunch_with(const fs::path& bundle, const std::vector<std::string>& arguments,
                          const std::function<void()>& before_exec) {
  const fs::path program = bundle / kExecutable;
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // A successful execv runs no destructors or exit handlers, so such work must happen here. It has
  // also been done when execv fails and this function returns.
  if (before_exec) before_exec();
  ::execv(program.c_str(), argv.data());
  return install_error("starting the new version", errno);
}

UpdateError relaunch(const fs::path& bundle, const std::function<void()>& before_exec) {
  // The kernel gives the arguments with a NUL after each. "ostrel-vovi", "--x" and an empty
  // argument yield {"--x", ""}: the first is dropped because `relaunch_with` supplies its own, and
  // empty ones are kept.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  bool first = true;
  while (start < line.size()) {
    const auto end = line.find('\0', start);
    std::string argument = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!first) arguments.push_back(std::move(argument));
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return relaunch_with(bundle, arguments, before_exec);
}

}  // namespace ostrel_self_update::install_adapter
