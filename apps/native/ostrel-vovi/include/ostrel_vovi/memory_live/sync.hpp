#pragma once
// The account sync: a pass (`sync_once`) hands the exchange of ledger nodes
// to `memory_sync::sync_all` over the account service's HTTP transport,
// signed with this device's identity, and reports its outcome through the
// log, the notice and a reload of the memory views; the loop (`start_sync`)
// runs a pass, sleeps 90 seconds on the interface runtime's clock, and
// repeats until its task is cancelled.
//
// `SyncState` is what the passes of one process share: whether an exchange
// is running (at most one at a time) and the last failure text reported (a
// failure repeated pass after pass is shown once). The memory route owns the
// process's one; each test makes its own.
//
// `sync_once` and `sync_loop` block: call them from a task of the interface
// executor, whose link they use to read and write the interface's cells.
// `start_sync` and `spawn_sync_once` are for the interface thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <memory_sync_codec/device_identity.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/reactive/scope.hpp>

namespace ostrel_vovi::app {
struct Ui;
}
namespace ostrel_vovi::native_access {
class AccessProfile;
}
namespace memory_sync::http_transport {
class HttpSyncTransport;
}

namespace ostrel_vovi::memory_live {

inline constexpr std::chrono::seconds kSyncInterval{90};
inline constexpr std::string_view kSyncLogTarget = "ostrel_vovi::memory_live";

// A key held for the length of an exchange, wiped when it goes. It lives in
// one heap buffer that moves never copy; taking a key wipes the source.
class HeldKey {
 public:
  HeldKey() = default;
  static HeldKey take(std::string& source);
  HeldKey(HeldKey&&) noexcept = default;
  HeldKey& operator=(HeldKey&& other) noexcept;
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;
  ~HeldKey() { release(); }

  bool empty() const { return !text_ || text_->empty(); }
  const std::string& text() const;

 private:
  void release();
  std::unique_ptr<std::string> text_;
};

// What an exchange with the account service needs: its transport on the
// settings' sync base, this device's identity, and the key it signs with.
struct AccountExchange {
  std::unique_ptr<::memory_sync::http_transport::HttpSyncTransport> transport;
  memory_sync_codec::DeviceIdentity device;
  HeldKey key;
};

// The exchange of the profile's active "ostrel" connection; none without one,
// so no other provider's key ever reaches the account service. Blocks: its
// reads run on the calling thread, a task's own.
tl::expected<std::optional<AccountExchange>, std::string> account_exchange(
    const std::shared_ptr<native_access::AccessProfile>& profile, const platform::async::CancellationToken& token);

class SyncState {
 public:
  // Holds the running flag for one exchange and clears it when it goes,
  // however the pass ends (a cancelled or dropped task included). Move-only.
  class Claim {
   public:
    Claim(Claim&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (flag_ != nullptr) flag_->store(false, std::memory_order_release);
    }

   private:
    friend class SyncState;
    explicit Claim(std::atomic<bool>* flag) : flag_(flag) {}
    std::atomic<bool>* flag_;
  };

  // The flag for this exchange; none while another exchange holds it.
  std::optional<Claim> claim() {
    if (syncing_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
    return Claim(&syncing_);
  }
  bool syncing() const { return syncing_.load(std::memory_order_acquire); }

  // Runs `fn(last reported failure text)` under the report lock.
  template <class F>
  void with_last_error(F&& fn) {
    std::lock_guard lock(error_mutex_);
    fn(last_error_);
  }
  std::string last_error() const {
    std::lock_guard lock(error_mutex_);
    return last_error_;
  }

 private:
  std::atomic<bool> syncing_{false};
  mutable std::mutex error_mutex_;
  // Guarded by error_mutex_; empty: nothing reported since the last success.
  std::string last_error_;
};

// One pass: the skips (no access profile, no memory connection, a pass
// running, no account connection), the exchange, the sign-out when the
// service refused a key that is still the active one, else the report. A
// cancelled pass reports nothing.
void sync_once(const platform::reactive::TaskLink& link, const app::Ui& ui, SyncState& state);
// Passes `kSyncInterval` apart on `clock`, the first at once, until the
// link's token is cancelled.
void sync_loop(const platform::reactive::TaskLink& link, const app::Ui& ui, SyncState& state,
               const platform::async::Clock& clock);

// The loop as a task of the root scope, on the interface runtime's clock.
void start_sync(const app::Ui& ui, std::shared_ptr<SyncState> state);
// One pass as a task of the root scope.
void spawn_sync_once(const app::Ui& ui, std::shared_ptr<SyncState> state);

}  // namespace ostrel_vovi::memory_live
