#pragma once
// The updater host: makes the interface's `Updater` from release.json and
// drives the self-update library. The watch checks 60 s after it starts,
// then every 21,600 s until it finds an update; a check on request may run
// at any time; both end in `keep_newest`. Installing downloads, verifies,
// installs and then replaces the process with the new version.
//
// The waiting update is shared by the three callbacks under a lock, since
// they run on task threads.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <ostrel_self_update/manifest.hpp>
#include <ostrel_vovi_updates/updater.hpp>

#include "ostrel_vovi_updater_host/release_repository.hpp"

namespace platform::async {
class CancellationToken;
class Clock;
}

namespace ostrel_vovi_updater_host {

inline constexpr std::chrono::seconds kFirstCheck{60};
inline constexpr std::chrono::seconds kCheckInterval{21600};
inline constexpr std::string_view kCheckFailed = "could not reach the update server. Try again later.";

struct WaitingUpdate {
  std::mutex mutex;
  std::optional<ostrel_self_update::manifest::Offer> offer;  // guarded by mutex; never emptied
};

// Stores `offer` unless the waiting one is at least as new by leading
// numbers; the version text that waits afterwards.
std::string keep_newest(WaitingUpdate& cell, ostrel_self_update::manifest::Offer offer);

// Seams of the host; the defaults are the real ones.
struct HostOptions {
  const platform::async::Clock* clock = nullptr;  // the real clock when null
  // From the watch's start to its first check (test builds shorten it).
  std::chrono::seconds first_check = kFirstCheck;
  std::optional<std::string> ca_file;             // trust only this PEM file (tests)
  // The install folder of the running program.
  std::function<std::optional<std::filesystem::path>()> running_bundle;
  // Called again when starting the new version failed after the exit hook ran.
  std::function<void()> resume_session;
};

// The updater, or none when release.json turns updates off.
std::optional<ostrel_vovi_updates::Updater> updater(const std::filesystem::path& resources,
                                                    std::function<void()> exit_hook,
                                                    std::function<void()> resume_session = {});
std::optional<ostrel_vovi_updates::Updater> updater_with(const std::filesystem::path& resources,
                                                         std::function<void()> exit_hook, HostOptions options);

// Downloads, verifies and installs `waiting`, then starts the new version in
// place of this process. Returns only on failure, with the text to show.
std::string install_now(const release_repository::ReleaseInfo& release, const std::filesystem::path& resources,
                        const std::optional<ostrel_self_update::manifest::Offer>& waiting,
                        const std::function<void()>& exit_hook, const HostOptions& options,
                        const platform::async::CancellationToken& token);

}  // namespace ostrel_vovi_updater_host
