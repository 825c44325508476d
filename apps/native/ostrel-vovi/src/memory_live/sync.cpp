/*
 * Syncs this device's memories with the account's hosted endpoint, in a repeating loop or as a
 * single pass. sync_once reads the profile and connection on the interface thread, claims the
 * shared SyncState so that two passes do not overlap, and runs the exchange on its own task. The
 * outcome then goes to the report, unless the service refused a key that is still the active one;
 * in that case the device is signed out. Key text travels in a HeldKey, which overwrites it on
 * release.
 */
#include "ostrel_vovi/memory_live/sync.hpp"

#include <span>
#include <utility>
#include <variant>

#include <memory_sync/http_transport.hpp>
#include <memory_sync/sync.hpp>
#include <platform/async/sleep.hpp>
#include <platform/crypto/argon2id.hpp>
#include <platform/log/log.hpp>
#include <vovi_memory_runtime/sync_runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_sync/device_identity.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_access_ui.hpp"

namespace ostrel_vovi::memory_live {

namespace {

const platform::log::Logger kSyncLog{std::string(kSyncLogTarget)};

using Token = platform::async::CancellationToken;
using platform::reactive::TaskLink;

// The bytes are overwritten before clear(), which sets the length to zero but leaves the old
// contents in the buffer.
void wipe(std::string& text) {
  platform::crypto::wipe(std::span<char>(text.data(), text.size()));
  text.clear();
}

struct Skipped {};
// The exchange's end: a report, skipped (no account connection), or a failure text.
using Outcome = std::variant<::memory_sync::SyncPass, Skipped, std::string>;

// Steps 1 to 6 of the exchange; `refused` receives the key when the service
// refused it.
Outcome exchange(const std::shared_ptr<native_access::AccessProfile>& profile,
                 const memory_ui::MemoryConnection& connection, const Token& token, HeldKey& refused) {
  auto opened = account_exchange(profile, token);
  if (!opened) return std::move(opened.error());
  if (!*opened) return Skipped{};
  AccountExchange& account = **opened;
  vovi_memory_runtime::SyncAdapter adapter(connection.runtime);
  auto pass = ::memory_sync::sync_all(adapter, *account.transport, account.device, token);
  // Checked before the pass's error is returned, so a refused key reaches the caller even when the
  // pass failed. The key moves out after sync_all has finished with the transport.
  if (account.transport->key_refused()) refused = std::move(account.key);
  if (!pass) return std::move(pass.error());
  return *pass;
}

// A count of 1 gives "1 memory pulled"; 0 and 3 give "0 memories pulled" and "3 memories pulled".
std::string pulled_notice(const std::string& domain, std::uint64_t onboarded) {
  return "Synced from " + domain + " · " + std::to_string(onboarded) + " memor" + (onboarded == 1 ? "y" : "ies") +
         " pulled";
}

// Step 7, under the report lock: the notice write and the reload request
// run on the interface thread before the lock goes.
void report(const TaskLink& link, const app::Ui& ui, SyncState& state, const Outcome& outcome,
            const std::string& domain) {
  state.with_last_error([&](std::string& last) {
    if (const auto* failure = std::get_if<std::string>(&outcome)) {
      // A failure that repeats at each interval is logged and shown once. The failures A, A, B, A
      // produce three notices: A, B, A.
      if (*failure == last) return;
      kSyncLog.warn("memory sync failed", {{"error", *failure}});
      last = *failure;
      (void)link.call([&] { ui.notice.set("Memory sync: " + *failure); });
      return;
    }
    // A skipped pass leaves the last error in place, so the same failure after it stays quiet.
    if (std::holds_alternative<Skipped>(outcome)) {
      kSyncLog.debug("memory sync skipped: no " + domain + " connection");
      return;
    }
    const auto& pass = std::get<::memory_sync::SyncPass>(outcome);
    kSyncLog.info("memory sync pass", {{"onboarded", pass.onboarded}, {"pushed", pass.pushed}, {"pulled", pass.pulled}});
    // Clearing the text after a good pass lets the same failure be shown again if it comes back.
    last.clear();
    // A reload is asked for when the pass changed something on this device. A pass with pushed 4
    // and the other counts 0, and the personal state unchanged, causes none.
    const bool reload = pass.onboarded != 0 || pass.pulled != 0 || pass.dropped != 0 || pass.absorbed != 0 ||
                        pass.personal != ::memory_sync::kPersonalUnchanged;
    if (!reload) return;
    (void)link.call([&] {
      // New memories are announced; other changes show through the refresh alone.
      if (pass.onboarded != 0) ui.notice.set(pulled_notice(domain, pass.onboarded));
      if (reload) memory_ui::refresh(ui);
    });
  });
}

}  // namespace

// Moves the secret out of the source, which is left wiped and empty. The text sits behind a
// pointer, so moving a HeldKey passes the pointer on; moving a short std::string directly could
// leave its characters in the old object.
HeldKey HeldKey::take(std::string& source) {
  HeldKey held;
  held.text_ = std::make_unique<std::string>(source);
  wipe(source);
  return held;
}

// Releases the held key first, since replacing the pointer alone would free the old text without
// overwriting it. The self-check keeps a self-assignment from wiping the key.
HeldKey& HeldKey::operator=(HeldKey&& other) noexcept {
  if (this != &other) {
    release();
    text_ = std::move(other.text_);
  }
  return *this;
}

// An empty holder returns a static empty string, so the reference stays valid.
const std::string& HeldKey::text() const {
  static const std::string kNone;
  return text_ ? *text_ : kNone;
}

// Overwrites before freeing, and may be called again: with no text held it does nothing.
void HeldKey::release() {
  if (text_) wipe(*text_);
  text_.reset();
}

tl::expected<std::optional<AccountExchange>, std::string> account_exchange(
    const std::shared_ptr<native_access::AccessProfile>& profile, const Token& token) {
  // Read on this thread, one after another: the caller is a task that would
  // only wait for each read, and a hand-over to the pool and back costs more
  // than the read. The credential records are read after the connection, so
  // they hold the key a sign-in saved before it.
  auto account = profile->active_ostrel_connection_blocking(token);
  if (!account) return tl::unexpected(std::move(account.error()));
  // No account is a normal end, an empty optional, which exchange turns into Skipped; errors
  // travel separately as text.
  if (!*account) return std::optional<AccountExchange>();
  auto read = profile->key_of_blocking(**account);
  if (!read) return tl::unexpected(std::move(read.error()));
  // take also wipes the string inside the read result, so the key does not linger there.
  HeldKey key = HeldKey::take(*read);
  auto device = memory_sync::device_identity_blocking(profile, token);
  if (!device) return tl::unexpected(std::move(device.error()));
  // Memory sync lives on the hosted endpoint, "<origin>/v1".
  auto transport =
      ::memory_sync::http_transport::HttpSyncTransport::create(profile->settings().hosted_endpoint, key.text());
  if (!transport) return tl::unexpected(std::move(transport.error()));
  return std::optional<AccountExchange>(AccountExchange{std::move(*transport), std::move(*device), std::move(key)});
}

// Runs one pass from start to report. It returns early when there is no profile or memory
// connection yet, when another pass holds the claim, or when the task is cancelled.
void sync_once(const TaskLink& link, const app::Ui& ui, SyncState& state) {
  using Cells = std::pair<std::shared_ptr<native_access::AccessProfile>,
                          std::shared_ptr<const memory_ui::MemoryConnection>>;
  auto cells = link.call([&ui] { return Cells(ui.access.peek(), ui.memory.peek()); });
  if (!cells) return;
  const std::shared_ptr<native_access::AccessProfile> profile = std::move(cells->first);
  if (!profile) {
    kSyncLog.debug("memory sync skipped: no access profile yet");
    return;
  }
  if (!cells->second) {
    kSyncLog.debug("memory sync skipped: no memory connection yet");
    return;
  }
  // The pass works on its own clone, so the interface can replace its connection meanwhile.
  const memory_ui::MemoryConnection connection = cells->second->clone();
  HeldKey refused;
  Outcome outcome;
  {
    // The claim lives in this block alone and is given back before the report or a sign-out
    // begins.
    std::optional<SyncState::Claim> claim = state.claim();
    if (!claim) {
      kSyncLog.debug("memory sync skipped: a pass is already running");
      return;
    }
    outcome = exchange(profile, connection, link.token(), refused);
  }
  if (link.token().is_cancelled()) return;
  const std::string& domain = profile->settings().display_domain;

  // A refused key signs the device out if it is still the active key. When someone signed in again
  // during the pass, the keys differ and the outcome is reported like another. A failed read of
  // the active key also leads to the report, not to a sign-out.
  if (!refused.empty()) {
    auto read = profile->active_key(link.token());
    const HeldKey active = read ? HeldKey::take(*read) : HeldKey();
    if (read && active.text() == refused.text()) {
      kSyncLog.warn("memory sync: " + domain + " refused this device's key; signing out");
      auto out = native_access_ui::sign_out(ui, profile, link);
      std::string notice =
          out ? "This device was signed out of " + domain + ". Sign in again to continue." : std::move(out.error());
      link.post([ui, notice = std::move(notice)]() mutable { ui.notice.set(std::move(notice)); });
      return;
    }
  }
  report(link, ui, state, outcome, domain);
}

// The first pass starts at once, and the interval is counted from the end of a pass to the start
// of the next.
void sync_loop(const TaskLink& link, const app::Ui& ui, SyncState& state, const platform::async::Clock& clock) {
  while (!link.token().is_cancelled()) {
    sync_once(link, ui, state);
    if (!platform::async::sleep_for(clock, kSyncInterval, link.token())) return;
  }
}

void start_sync(const app::Ui& ui, std::shared_ptr<SyncState> state) {
  if (ui.reactor == nullptr || !state) return;
  // The task holds this clock by reference; it belongs to the runtime of the reactor whose root
  // scope runs the task.
  const platform::async::Clock& clock = ui.reactor->runtime().clock();
  ui.reactor->root().spawn("memory sync loop", [ui, state = std::move(state), &clock](TaskLink& link) {
    sync_loop(link, ui, *state, clock);
  });
}

// A pass started here shares the loop's SyncState, so it is skipped, not queued, while the loop's
// pass is running.
void spawn_sync_once(const app::Ui& ui, std::shared_ptr<SyncState> state) {
  if (ui.reactor == nullptr || !state) return;
  ui.reactor->root().spawn("memory sync pass",
                           [ui, state = std::move(state)](TaskLink& link) { sync_once(link, ui, *state); });
}

}  // namespace ostrel_vovi::memory_live
