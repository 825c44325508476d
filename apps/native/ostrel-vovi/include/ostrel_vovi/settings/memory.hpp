#pragma once
// The Memory section of the settings page: `MemorySettings` hosts one
// `MemoryConfigForm` for the selected memory, keyed by its id. The form edits
// a draft of the memory's configuration (taken once, when the form is made):
// a `StageRow` per pipeline stage, six number fields and two switches, and
// saves the whole draft in one `MemoryRuntime::configure`, reporting the
// outcome in the notice while the form still exists.
//
// Interface thread only (the parsing and list helpers are pure).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory_domain/config.hpp>
#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::settings {

inline constexpr std::string_view kMemorySaved = "Memory configuration saved.";

// The stage rows, in screen order; a row's position is its key and the index
// its callbacks edit.
inline constexpr std::size_t kStageCount = 5;
inline constexpr std::string_view kStageLabels[kStageCount] = {"Responder", "Observer", "Reflector", "Promoter",
                                                               "Summariser"};
// The draft's stage at `position` (0 to 4, as `kStageLabels`).
memory_domain::config::StageModel& stage_at(memory_domain::config::MemoryConfig& config, std::size_t position);
const memory_domain::config::StageModel& stage_at(const memory_domain::config::MemoryConfig& config,
                                                  std::size_t position);

// An unsigned 64-bit number: an optional "+", then one or more digits and
// nothing else, at most 18446744073709551615.
std::optional<std::uint64_t> parse_count(std::string_view text);
// A decimal number with an optional sign, fraction and exponent ("0.6",
// "5e-1", ".5"); no "nan", "inf" or hexadecimal. Out of range: the nearest
// of ±huge and 0, as the clamp that follows needs.
std::optional<double> parse_decimal(std::string_view text);
// The confidence as stored: below 0 becomes 0, above 1 becomes 1.
double clamp_confidence(double value);
// The shortest text that reads back to `value` ("0.6", "1", "0.05").
std::string shortest(double value);

// Each model id of the connections' catalogues once, in order.
std::vector<std::string> model_choices(const std::vector<native_access::Connection>* connections);
// A row's offered list: `models`, with `model` in front when it is not empty
// and not among them.
std::vector<std::string> offered_models(const std::vector<std::string>& models, const std::string& model);

struct StageRowProps {
  std::string label;
  std::string model;
  std::string effort;
  std::vector<std::string> models;
  platform::reactive::Callback<void(std::string)> on_model;
  platform::reactive::Callback<void(std::string)> on_effort;
  bool operator==(const StageRowProps&) const = default;
};

class StageRow final : public platform::reactive::Component<StageRowProps> {
 public:
  platform::reactive::VNode render(const StageRowProps& props) override;
};

struct MemoryConfigFormProps {
  std::string memory_id;
  memory_domain::config::MemoryConfig config;
  bool operator==(const MemoryConfigFormProps&) const = default;
};

class MemoryConfigForm final : public platform::reactive::Component<MemoryConfigFormProps> {
 public:
  explicit MemoryConfigForm(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const MemoryConfigFormProps& props) override;

 private:
  struct Shared;
  void save(const std::string& memory_id) const;

  platform::reactive::Scope* scope_;
  app::Ui ui_;
  std::shared_ptr<Shared> shared_;
  platform::reactive::Signal<bool> saving_;
  // Made once, so that unchanged rows keep equal props.
  std::vector<platform::reactive::Callback<void(std::string)>> on_model_;
  std::vector<platform::reactive::Callback<void(std::string)>> on_effort_;
};

// The form of the selected memory, or nothing (no memory open, no catalogue,
// the selected memory not listed).
class MemorySettings final : public platform::reactive::Component<> {
 public:
  explicit MemorySettings(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
};

}  // namespace ostrel_vovi::settings
