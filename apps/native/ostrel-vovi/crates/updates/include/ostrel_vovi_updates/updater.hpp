#pragma once
// The interface's update context, made by the updater host when release.json
// enables updates. Each callback blocks its calling task (never the
// interface thread) until it has an answer or `token` is cancelled.

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace platform::async {
class CancellationToken;
}

namespace ostrel_vovi_updates {

// What a check on request found.
namespace check_result {
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
struct Waiting {
  std::string version;  // the update that now waits
  bool operator==(const Waiting&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
}  // namespace check_result
using CheckResult = std::variant<check_result::Nothing, check_result::Waiting, check_result::Failed>;

struct Updater {
  // The background checks; the version text of the waiting update once one
  // is found, none when cancelled first.
  std::function<std::optional<std::string>(const platform::async::CancellationToken&)> watch;
  // Installs the waiting update and starts it; returns only on failure, with
  // the text to show.
  std::function<std::string(const platform::async::CancellationToken&)> install_now;
  std::function<CheckResult(const platform::async::CancellationToken&)> check_now;
};

}  // namespace ostrel_vovi_updates
