#pragma once
// Installing a verified release archive over the running install folder, and
// starting the new version.
//
// An install folder is `<parent>/ostrel-vovi…/` holding `bin/ostrel-vovi` and
// `share/ostrel-vovi/release.json`. The archive is a tar.gz whose top level is
// exactly one such folder (any name). `install` unpacks it into the staging
// folder "." + pid + "-update" beside the install folder, checks that it is
// complete and that its release.json names the offered version and the same
// profile, then swaps it with the running folder in one exchange
// (renameat2 RENAME_EXCHANGE), so the install path always names a whole
// install; where the file system cannot exchange, two renames with rollback.
// The staging folder is removed after every outcome once it exists, and
// leftover staging folders of dead processes are removed first.
//
// Synchronous; call from one thread at a time.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel_self_update/error.hpp"

namespace ostrel_self_update::install_adapter {

inline constexpr std::string_view kExecutable = "bin/ostrel-vovi";
inline constexpr std::string_view kReleaseFile = "share/ostrel-vovi/release.json";
inline constexpr std::string_view kFolderPrefix = "ostrel-vovi";

// The install folder of the running executable, or none.
std::optional<std::filesystem::path> running_bundle();
// The folder above the executable's folder, when its name begins
// "ostrel-vovi" and it holds the release file.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// "." + pid + "-update" in `parent`.
std::filesystem::path staging_folder(const std::filesystem::path& parent, long pid);

// What the unpacked release must say about itself.
struct Expectation {
  std::string version;  // the offered version text (compared normalised)
  // The profile folder name the running install uses, and how a release's
  // resources folder names its own.
  std::string profile;
  std::function<std::string(const std::filesystem::path& resources)> profile_of;
};

// The file-system steps of the swap, as seams for tests: each returns 0 or
// an errno value.
struct FileOps {
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};
FileOps system_file_ops();

[[nodiscard]] tl::expected<void, UpdateError> install(std::string_view archive, const std::filesystem::path& bundle,
                                                      const Expectation& expected,
                                                      const FileOps& ops = system_file_ops());

// `Install` with the detail step + ": " + the system's text for `error`.
UpdateError install_error(std::string_view step, int error);

// Runs `before_exec` (the exit hook and a log flush), then replaces this
// process with `<bundle>/bin/ostrel-vovi` and this process's own arguments.
// Returns only when that failed: "starting the new version: " + the reason.
UpdateError relaunch(const std::filesystem::path& bundle, const std::function<void()>& before_exec);
// The same with the given arguments (argv[1…]).
UpdateError relaunch_with(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                          const std::function<void()>& before_exec);

}  // namespace ostrel_self_update::install_adapter
