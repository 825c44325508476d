#pragma once
// Request admission: the last check before a model request leaves the
// application, made by a gate that knows which credential authority will issue
// the request. The gates themselves belong to their callers (the recovery of
// interrupted requests, the memory engine's answer attempts); providers only
// call the free `admit` / `admit_unidentified` here.
//
// The gate of the current request phase lives in the task's context
// (`CURRENT`): `scope` installs it for one call on the calling thread, so the
// provider request made inside sees it, and so does work that the call hands
// over explicitly (`TaskContext::current().bind(...)`). A request made on
// another task, or on a blocking job it was not handed to, sees no gate and is
// admitted.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/task_context.hpp"

namespace ostrel_request_phases::admission {

// Which kind of credential, and which credential, issues a request. Two records
// are the same authority when both texts are equal.
struct CredentialAuthority {
  std::string source;    // the credential source's name, as given to `derive`
  std::string identity;  // 64 lower-case hexadecimal characters

  friend bool operator==(const CredentialAuthority&, const CredentialAuthority&) = default;
};

// Success, or the gate's refusal as a plain text.
using Outcome = tl::expected<void, std::string>;

inline constexpr std::string_view kUnavailableAuthority = "Actual credential authority is unavailable";

// A gate. Shared through `std::shared_ptr`; may be called from any thread at
// once. A gate that waits ends its wait when `cancel` is cancelled (with any
// outcome: the caller sees the cancellation on its token).
class Admission {
 public:
  virtual ~Admission() = default;

  // For a request whose provider holds no credential authority. Refuses with
  // "Actual credential authority is unavailable" unless a gate says otherwise.
  virtual Outcome admit_unidentified(const platform::async::CancellationToken& cancel);

  // For a request that `authority` will issue.
  virtual Outcome admit(CredentialAuthority authority, const platform::async::CancellationToken& cancel) = 0;
};

// The gate of the current request phase, in the task's context; empty outside
// any `scope`.
inline const platform::async::TaskLocal<std::shared_ptr<Admission>> CURRENT;

// Runs `fn()` with `gate` as the current gate on this thread, and returns what
// it returns.
template <class F>
decltype(auto) scope(std::shared_ptr<Admission> gate, F&& fn) {
  return CURRENT.scope(std::move(gate), std::forward<F>(fn));
}

// Ask the current gate, if any; with no gate (or an empty one) the request is
// admitted at once.
Outcome admit_unidentified(const platform::async::CancellationToken& cancel = platform::async::CancellationToken::none());
Outcome admit(CredentialAuthority authority,
              const platform::async::CancellationToken& cancel = platform::async::CancellationToken::none());

// The comparable record of a credential source. Slot sources ("configured",
// "stored_key", ...) ignore `identity`; account sources ("chatgpt_subscription",
// "grok_subscription") need a non-empty one. Any other name (compared exactly)
// gives none. Never fails.
std::optional<CredentialAuthority> derive(std::string_view source, std::optional<std::string_view> identity);

}  // namespace ostrel_request_phases::admission
