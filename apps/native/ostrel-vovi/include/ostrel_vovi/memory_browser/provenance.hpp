#pragma once
// `ClaimProvenance`: where an open fact came from, traced once when the
// component first renders (with that render's memory and claim): the
// reflections it was promoted from, the observations behind them and the
// messages they were drawn from. Any failure shows "Provenance unavailable.".
//
// Interface thread only; the trace runs as a task of the component.

#include <optional>
#include <string>

#include <platform/reactive/component.hpp>
#include <platform/reactive/signal.hpp>
#include <vovi_memory_runtime/commands.hpp>

namespace ostrel_vovi::memory_browser {

struct ClaimProvenanceProps {
  std::string memory_id;
  std::string claim_id;
  bool operator==(const ClaimProvenanceProps&) const = default;
};

class ClaimProvenance final : public platform::reactive::Component<ClaimProvenanceProps> {
 public:
  explicit ClaimProvenance(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const ClaimProvenanceProps& props) override;

 private:
  using Trace = std::optional<vovi_memory_runtime::commands::TraceView>;

  platform::reactive::Scope* scope_;
  bool started_ = false;
  // Unset while tracing; then no trace, or the trace.
  platform::reactive::Signal<std::optional<Trace>> trace_;
};

}  // namespace ostrel_vovi::memory_browser
