/*
 * Joins the release settings, the update check and the installer into the three callbacks of an
 * Updater. The callbacks share one heap-allocated state, whose waiting offer is the link between
 * them: the watch and the check on request put an offer there, and the install takes a copy of it.
 * That cell has a mutex because the callbacks may run on different threads. An install runs in a
 * fixed order of download, signature check, unpacking and restart, and the first step that fails
 * ends it with the text to show.
 */
#include "ostrel_vovi_updater_host/updater_host.hpp"

#include <charconv>

#include <ostrel_self_update/check.hpp>
#include <ostrel_self_update/http_adapter.hpp>
#include <ostrel_self_update/install_adapter.hpp>
#include <ostrel_self_update/signature.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/sleep.hpp>
#include <platform/log/log.hpp>

namespace ostrel_vovi_updater_host {
namespace {

namespace fs = std::filesystem;
using ostrel_self_update::manifest::Offer;
namespace checks = ostrel_vovi_updates::check_result;

const platform::log::Logger kHostLog("ostrel_vovi_updater_host");

// The leading unsigned numbers of a version text, split at ".", "-" and "+".
std::vector<std::uint64_t> leading_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto end = text.find_first_of(".-+");
    const std::string_view piece = text.substr(0, end);
    std::uint64_t value = 0;
    const auto [ptr, err] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A piece counts only if all of it is digits that fit 64 bits; the first other piece ends the
    // list. So "1.2.0-rc.1" gives 1, 2, 0, and "v1.2.0" gives an empty list.
    if (piece.empty() || err != std::errc() || ptr != piece.data() + piece.size()) break;
    out.push_back(value);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

const platform::async::Clock& clock_of(const HostOptions& options) {
  return options.clock != nullptr ? *options.clock : platform::async::Clock::real();
}

}  // namespace

// Stores the offer if it beats the waiting one and returns the version that waits afterwards,
// which may not be the one passed in. The returned text is copied while the lock is still held.
std::string keep_newest(WaitingUpdate& cell, Offer offer) {
  std::lock_guard lock(cell.mutex);
  // Lists compare number by number, so 1.10.0 beats 1.2.0, and a longer list beats its own prefix.
  // On a tie the earlier offer stays whole, with its own url and signature.
  if (!cell.offer || leading_numbers(offer.version) > leading_numbers(cell.offer->version)) {
    cell.offer = std::move(offer);
  }
  return cell.offer->version;
}

std::string install_now(const release_repository::ReleaseInfo& release, const fs::path& resources,
                        const std::optional<Offer>& waiting, const std::function<void()>& exit_hook,
                        const HostOptions& options, const platform::async::CancellationToken& token) {
  namespace install_adapter = ostrel_self_update::install_adapter;
  if (!waiting) return "no update is waiting";
  // The folder is looked up before the download, so a program outside an install folder fetches
  // nothing.
  const auto bundle = options.running_bundle ? options.running_bundle() : install_adapter::running_bundle();
  if (!bundle) return "Ostrel Vovi is not running from its own install folder";
  auto archive = ostrel_self_update::http_adapter::get(
      waiting->url, {.limit = ostrel_self_update::http_adapter::kArchiveLimit, .ca_file = options.ca_file}, token);
  if (!archive) return archive.error().message();
  // The signature covers the archive's bytes, so it is checked before the installer gets to unpack
  // them.
  if (auto verified = ostrel_self_update::signature::verify(*archive, waiting->signature, release.updater_pubkey);
      !verified) {
    return verified.error().message();
  }
  // A valid signature does not prove which version was signed: an old signed archive would pass
  // it. The installer therefore also gets the offered version and the profile name that the
  // archive has to match.
  const install_adapter::Expectation expected{.version = waiting->version,
                                              .profile = release_repository::profile_folder(resources),
                                              .profile_of = release_repository::profile_folder};
  if (auto installed = install_adapter::install(*archive, *bundle, expected); !installed) {
    return installed.error().message();
  }
  kHostLog.info("update installed; restarting", {{"version", waiting->version}});
  const auto failed = install_adapter::relaunch(*bundle, [&] {
    if (exit_hook) exit_hook();
    // The flush comes after the hook so that lines the hook logs are written too before the
    // process is replaced.
    platform::log::flush();
  });
  // Still here: the new version did not start, so this run goes on.
  if (options.resume_session) options.resume_session();
  return failed.message();
}

std::optional<ostrel_vovi_updates::Updater> updater_with(const fs::path& resources, std::function<void()> exit_hook,
                                                         HostOptions options) {
  auto release = release_repository::load(resources);
  if (!release) return std::nullopt;
  kHostLog.info("updates are checked at " + release->updater_endpoint,
                {{"channel", release->channel}, {"version", release->version}});
  // Each callback holds a shared pointer to this, so the state lives as long as any copy of any
  // callback. A clock given in the options is only pointed to and must outlive them.
  struct Shared {
    release_repository::ReleaseInfo release;
    fs::path resources;
    std::function<void()> exit_hook;
    HostOptions options;
    WaitingUpdate waiting;
  };
  auto shared = std::make_shared<Shared>();
  shared->release = std::move(*release);
  shared->resources = resources;
  shared->exit_hook = std::move(exit_hook);
  shared->options = std::move(options);

  ostrel_vovi_updates::Updater out;
  out.watch = [shared](const platform::async::CancellationToken& token) -> std::optional<std::string> {
    const auto& clock = clock_of(shared->options);
    if (!platform::async::sleep_for(clock, shared->options.first_check, token)) return std::nullopt;
    for (;;) {
      auto result = ostrel_self_update::check(shared->release.updater_endpoint, shared->release.version, token,
                                              shared->options.ca_file);
      // Cancellation is looked at before the result, so a check cut short is not logged as a
      // failure and a late offer is not stored.
      if (token.is_cancelled()) return std::nullopt;
      if (!result) {
        kHostLog.warn("the update check failed", {{"error", result.error().message()}});
      } else if (!result->has_value()) {
        kHostLog.debug("Ostrel Vovi is up to date");
      } else {
        kHostLog.info("an update is available", {{"version", (*result)->version}});
        // The first offer ends the watch. The version returned is the newest one waiting, which a
        // check on request may have stored earlier.
        return keep_newest(shared->waiting, std::move(**result));
      }
      // A failed check and an up-to-date answer both wait the full interval; there is no quicker
      // retry.
      if (!platform::async::sleep_for(clock, kCheckInterval, token)) return std::nullopt;
    }
  };
  out.check_now = [shared](const platform::async::CancellationToken& token) -> ostrel_vovi_updates::CheckResult {
    auto result = ostrel_self_update::check(shared->release.updater_endpoint, shared->release.version, token,
                                            shared->options.ca_file);
    if (!result) {
      kHostLog.warn("the requested update check failed", {{"error", result.error().message()}});
      // The reason goes to the log only; the caller gets one fixed text.
      return checks::Failed{std::string(kCheckFailed)};
    }
    // This speaks of the running version only: an offer stored earlier stays in the cell and can
    // still be installed.
    if (!result->has_value()) return checks::Nothing{};
    kHostLog.info("an update is available (checked on request)", {{"version", (*result)->version}});
    return checks::Waiting{keep_newest(shared->waiting, std::move(**result))};
  };
  out.install_now = [shared](const platform::async::CancellationToken& token) {
    std::optional<Offer> waiting;
    {
      // The lock covers just the copy, so a long download does not hold up a check that wants to
      // store an offer.
      std::lock_guard lock(shared->waiting.mutex);
      waiting = shared->waiting.offer;
    }
    return install_now(shared->release, shared->resources, waiting, shared->exit_hook, shared->options, token);
  };
  return out;
}

std::optional<ostrel_vovi_updates::Updater> updater(const fs::path& resources, std::function<void()> exit_hook,
                                                    std::function<void()> resume_session) {
  HostOptions options;
  options.resume_session = std::move(resume_session);
  return updater_with(resources, std::move(exit_hook), std::move(options));
}

}  // namespace ostrel_vovi_updater_host
