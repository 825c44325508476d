#pragma once
// The top of the component tree. Root opens the profile in the background
// (the `ProfileOpener` root context), shows "Opening your memory profile…"
// meanwhile, an error page with "Try again" when it fails (the "already open"
// page when another process writes the profile), and once open provides the
// access profile and the memory connection and mounts the application frame.
//
// Interface thread only; the opening runs as a task of Root's scope.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/resource.hpp>

#include "ostrel_vovi/native_access/profile.hpp"

namespace ostrel_vovi::memory_live_root {

using OpenResult = tl::expected<native_access::profile::OpenProfile, std::string>;

// Each call opens afresh; it blocks (Root runs it on a task) and stops early
// when the token is cancelled.
struct ProfileOpener {
  std::function<OpenResult(const platform::async::CancellationToken&)> open;
};

// The title and message of the failure page for an opening's error text.
struct ProblemPage {
  std::string title;
  std::string message;
};
ProblemPage problem_page(std::string_view error);

inline constexpr std::string_view kOpeningText = "Opening your memory profile\u2026";

// The frame's style blocks, for Root's own pages.
class RootStyles final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;
};

// An opened profile with the turn it holds: at most one opening of Root's is
// alive at a time, so a retry starts only once a cancelled or superseded
// opening has let go of the writer lock and everything else it took.
struct Opened {
  // Declared first: given back after the profile's handles are released.
  platform::async::Permit turn;
  native_access::profile::OpenProfile profile;
};

class Root final : public platform::reactive::Component<> {
 public:
  explicit Root(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Resource<std::shared_ptr<const Opened>> opening_;
  // The last failure, shown while a retry runs.
  std::string last_error_;
  // The profile whose handles are provided to the tree.
  std::shared_ptr<const native_access::profile::OpenProfile> provided_;
};

}  // namespace ostrel_vovi::memory_live_root
