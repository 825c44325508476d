/*
 * Shows a form for one memory's configuration, keeps the edits in a draft and sends them to the
 * memory runtime. MemorySettings finds the selected memory in the catalogue and mounts a
 * MemoryConfigForm for it, which copies the configuration into a draft signal on its first render.
 * Field handlers write to that draft, and number text passes through parse_count or parse_decimal
 * first, so text that is not a number changes nothing. save snapshots the draft, runs configure in
 * a task of the root scope and, on success, writes the snapshot into the catalogue for later
 * forms.
 */
#include "ostrel_vovi/settings/memory.hpp"

#include <charconv>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include <platform/log/log.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::settings {

namespace {

const platform::log::Logger kMemorySettingsLog{"ostrel_vovi::settings::memory"};

using memory_domain::config::MemoryConfig;
using memory_domain::config::StageModel;
using platform::reactive::Callback;
using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::Signal;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

constexpr std::string_view kSaveFailed = "Memory configuration task failed";
constexpr std::string_view kEfforts[] = {"low", "medium", "high"};

bool decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is sign? (digits [. digits?] | . digits) ([eE] sign? digits)?.
bool decimal_form(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // One counter covers both sides of the point, so "5." and ".5" pass while "." and a lone sign
  // fail.
  std::size_t digits = 0;
  while (i < text.size() && decimal_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && decimal_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && decimal_digit(text[i])) ++i, ++exponent;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (exponent == 0) return false;
  }
  // Anything left over, a trailing space included, makes the form invalid.
  return i == text.size();
}

// For a decimal form too large or too small for a double: whether its
// magnitude is above 1 (else it is below).
bool beyond_one(std::string_view text) {
  // Reads text[0] unchecked: parse_decimal calls this only after decimal_form has accepted the
  // text, so it is not empty.
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool found = false;
  bool fraction = false;
  long long before_point = 0;
  long long leading_fraction_zeros = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) {
      // Zeros ahead of the first significant digit are skipped, later ones count: "0012" gives 2
      // and "100" gives 3.
      if (found || text[i] != '0') {
        found = true;
        ++before_point;
      }
    } else if (!found) {
      // Only zeros between the point and the first significant digit count here: "0.001" gives 2.
      if (text[i] != '0') found = true;
      else ++leading_fraction_zeros;
    }
  }
  // The power of ten of the first significant digit, plus one.
  const long long place = before_point > 0 ? before_point : -leading_fraction_zeros;
  long long exponent = 0;
  bool negative = false;
  if (i < text.size()) {
    ++i;
    // decimal_form has required a digit after the exponent mark, so text[i] exists here, and again
    // after a sign.
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Saturate: far past any double's range either way.
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
  }
  // For "1e400" place is 1 and the sum 401, so the magnitude is above 1. For "0.001e-400" place is
  // -2 and the sum -402, so it is below.
  return place + (negative ? -exponent : exponent) > 0;
}

// The min, max and step only describe the input element. The rules for what is stored are applied
// by the change handler, which must check the text itself.
VNode number_field(std::string_view label, std::string value, std::string_view min,
                   std::optional<std::pair<std::string_view, std::string_view>> max_step,
                   platform::reactive::Handler change) {
  auto input = el("input");
  input.attr("class", "text-input").attr("type", "number").attr("min", std::string(min));
  if (max_step) input.attr("max", std::string(max_step->first)).attr("step", std::string(max_step->second));
  input.value(std::move(value)).on("change", std::move(change));
  return platform::reactive::fragment({el("label").attr("class", "field-label").text(label), std::move(input)});
}

// What an integer field stores for a parsed 0.
enum class Floor : std::uint8_t { kZero, kOne };

// An integer field of one record of the configuration.
template <class Record>
struct CountField {
  std::string_view label;
  std::string_view min;
  // The two member pointers are followed in turn, first to the record inside the configuration and
  // then to the number inside that record, so one handler body serves both tables.
  Record MemoryConfig::*record;
  std::uint64_t Record::*field;
  // Acts when a value is stored, while min is only text for the input; an entry needs the two to
  // agree.
  Floor floor;
};
using memory_domain::config::RetrievalConfig;
using memory_domain::config::Thresholds;
// In screen order, before and after the confidence.
constexpr CountField<Thresholds> kThresholdCounts[] = {
    {"Observe after messages", "1", &MemoryConfig::thresholds, &Thresholds::observe_after_messages, Floor::kOne},
    {"Reflect after observations", "1", &MemoryConfig::thresholds, &Thresholds::reflect_after_observations,
     Floor::kOne},
    {"Keep recent messages", "0", &MemoryConfig::thresholds, &Thresholds::keep_recent_messages, Floor::kZero},
};
constexpr CountField<RetrievalConfig> kRetrievalCounts[] = {
    {"Retrieval top-k pages", "0", &MemoryConfig::retrieval, &RetrievalConfig::top_k_pages, Floor::kZero},
    {"Navigation max steps", "0", &MemoryConfig::retrieval, &RetrievalConfig::max_steps, Floor::kZero},
};

// The shown number comes from the configuration passed in, while the handler writes to the draft
// through the same pair of member pointers.
template <class Record>
VNode count_field(const CountField<Record>& f, const MemoryConfig& config, const Signal<MemoryConfig>& draft) {
  return number_field(f.label, std::to_string((config.*f.record).*f.field), f.min, std::nullopt,
                      [draft, f](const Event& e) {
                        auto parsed = parse_count(e.value());
                        // Refused text leaves the draft at its last good number.
                        if (!parsed) return;
                        // A typed 0 becomes 1 for "Observe after messages" but stays 0 for "Keep
                        // recent messages".
                        const std::uint64_t stored = f.floor == Floor::kOne && *parsed == 0 ? 1 : *parsed;
                        draft.update([&](MemoryConfig& c) { (c.*f.record).*f.field = stored; });
                      });
}

VNode number_grid(const MemoryConfig& config, const Signal<MemoryConfig>& draft) {
  auto grid = el("div");
  grid.attr("class", "memory-number-grid");
  for (const auto& f : kThresholdCounts) grid.child(count_field(f, config, draft));
  grid.child(number_field("Min promote confidence", shortest(config.thresholds.min_promote_confidence), "0",
                          std::pair<std::string_view, std::string_view>{"1", "0.05"}, [draft](const Event& e) {
                            auto parsed = parse_decimal(e.value());
                            if (!parsed) return;
                            draft.update([&](MemoryConfig& c) {
                              // Parsing accepts any finite number, so the range is enforced here:
                              // "1.5" is stored as 1 and "-0.2" as 0.
                              c.thresholds.min_promote_confidence = clamp_confidence(*parsed);
                            });
                          }));
  for (const auto& f : kRetrievalCounts) grid.child(count_field(f, config, draft));
  return grid;
}

VNode switch_row(std::string_view title, std::string_view detail, bool checked, platform::reactive::Handler change) {
  return el("label")
      .attr("class", "preference-row")
      .child(el("div").child(el("strong").text(title)).child(el("p").text(detail)))
      .child(el("input").attr("type", "checkbox").attr("class", "toggle").checked(checked).on("change", std::move(change)));
}

VNode select_of(std::string cls, std::string aria_label, const std::string& value,
                const std::vector<std::string>& options, Callback<void(std::string)> on_pick) {
  auto select = el("select");
  select.attr("class", std::move(cls)).attr("aria-label", std::move(aria_label)).value(value);
  for (const auto& option : options) {
    // An option is marked only if it equals value, so a value absent from options marks none. The
    // model list avoids that by going through offered_models.
    select.child(el("option").attr("value", option).selected(option == value).text(option));
  }
  select.on("change", [on_pick = std::move(on_pick)](const Event& e) {
    // An empty callback is skipped, so a select without a handler ignores the pick.
    if (on_pick) on_pick(std::string(e.value()));
  });
  return select;
}

}  // namespace

// Fixes the order of the stages. The form pairs this position with the label and the callbacks at
// the same index, so a change of order here must be made in kStageLabels too. Positions of 4 and
// above give the summariser.
StageModel& stage_at(MemoryConfig& config, std::size_t position) {
  switch (position) {
    case 0: return config.responder;
    case 1: return config.observer;
    case 2: return config.reflector;
    case 3: return config.promoter;
    default: return config.summariser;
  }
}

// The cast only lets both overloads share one switch; the result goes back out as const, and
// nothing is written through it.
const StageModel& stage_at(const MemoryConfig& config, std::size_t position) {
  return stage_at(const_cast<MemoryConfig&>(config), position);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  // from_chars takes no plus sign, so one is removed: "+12" gives 12, while "+" alone and "++5"
  // give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Also refuses "-1", "1.5" and "1e3", so a count is never cut short at the first odd
    // character.
    if (!decimal_digit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is all digits by now, so what can still fail is the range: 18446744073709551616, one
  // past the largest 64-bit value, gives nothing instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(std::string_view text) {
  // from_chars would also read "inf" and "nan"; checking the form first keeps them out, so a
  // returned value is finite.
  if (!decimal_form(text)) return std::nullopt;
  const bool negative = text.front() == '-';
  // from_chars reads no "+".
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                         std::chars_format::general);
  // On a range error from_chars leaves value untouched, so the result is chosen by magnitude:
  // "1e400" gives the largest double and "-1e-400" gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    const double huge = std::numeric_limits<double>::max();
    if (!beyond_one(text)) return negative ? -0.0 : 0.0;
    return negative ? -huge : huge;
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Keeps the confidence within 0 to 1. The negated test also catches NaN, which compares false with
// everything, and turns it into 0.
double clamp_confidence(double value) {
  // Also makes -0 plain 0, so it shows as "0".
  if (!(value > 0)) return 0;
  return value > 1 ? 1 : value;
}

std::string shortest(double value) {
  // The longest text to_chars gives for a double here is 24 characters, as in
  // -2.2250738585072014e-308, so 32 leaves room and the error code is not read.
  char buffer[32];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, so 0.05 shows as "0.05".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Merges the models of the connections into one list without repeats, in the order first met:
// lists a, b and b, c give a, b, c. A null pointer gives an empty list.
std::vector<std::string> model_choices(const std::vector<native_access::Connection>* connections) {
  std::vector<std::string> out;
  if (connections == nullptr) return out;
  for (const auto& connection : *connections) {
    for (const auto& model : connection.models) {
      bool listed = false;
      for (const auto& id : out) {
        if (id == model.id) {
          listed = true;
          break;
        }
      }
      if (!listed) out.push_back(model.id);
    }
  }
  return out;
}

// Puts a configured model that no connection lists at the front, so the select can still show it:
// "x" with a, b gives x, a, b. An empty or already listed model leaves the list as it is.
std::vector<std::string> offered_models(const std::vector<std::string>& models, const std::string& model) {
  if (model.empty()) return models;
  for (const auto& id : models) {
    if (id == model) return models;
  }
  std::vector<std::string> out;
  out.reserve(models.size() + 1);
  out.push_back(model);
  out.insert(out.end(), models.begin(), models.end());
  return out;
}

// Writes nothing itself: both picks leave through the callbacks in the props, which the form ties
// to its draft.
VNode StageRow::render(const StageRowProps& props) {
  std::vector<std::string> efforts(std::begin(kEfforts), std::end(kEfforts));
  return el("div")
      .attr("class", "memory-stage-row")
      .child(el("span").attr("class", "memory-stage-label").text(props.label))
      .child(select_of("text-input", props.label + " model", props.model, offered_models(props.models, props.model),
                       props.on_model))
      .child(select_of("text-input memory-effort", props.label + " effort", props.effort, efforts, props.on_effort));
}

// The draft, made by the first render from the props of that render.
struct MemoryConfigForm::Shared {
  // Empty until the first render, which is why render and save test it before use.
  platform::reactive::Signal<MemoryConfig> draft;
};

MemoryConfigForm::MemoryConfigForm(platform::reactive::Scope& scope)
    : scope_(&scope), ui_(app::ui_of(scope)), shared_(std::make_shared<Shared>()), saving_(scope.signal(false)) {
  for (std::size_t p = 0; p < kStageCount; ++p) {
    // Captures the shared holder and not the signal, because the draft does not exist yet when the
    // constructor runs. Callbacks are added in stage order, as render looks them up by position.
    on_model_.emplace_back([shared = shared_, p](std::string model) {
      shared->draft.update([&](MemoryConfig& c) { stage_at(c, p).model = std::move(model); });
    });
    on_effort_.emplace_back([shared = shared_, p](std::string effort) {
      shared->draft.update([&](MemoryConfig& c) { stage_at(c, p).effort = std::move(effort); });
    });
  }
}

VNode MemoryConfigForm::render(const MemoryConfigFormProps& props) {
  // Later renders ignore props.config, so unsaved edits survive a change of the catalogue's copy,
  // including the one made by a successful save.
  if (!shared_->draft) shared_->draft = scope_->signal(props.config);
  const platform::reactive::Signal<MemoryConfig> draft = shared_->draft;
  const MemoryConfig& config = draft.get();
  const bool saving = saving_.get();
  const std::vector<std::string> models = model_choices(ui_.connections.get().get());

  auto stages = el("div");
  stages.attr("class", "memory-stage-grid");
  for (std::size_t p = 0; p < kStageCount; ++p) {
    const StageModel& stage = stage_at(config, p);
    stages.child(platform::reactive::component<StageRow>(
        StageRowProps{std::string(kStageLabels[p]), stage.model, stage.effort, models, on_model_[p], on_effort_[p]},
        std::to_string(p)));
  }

  // Copied so that the click handler owns its id and does not refer to props after render returns.
  const std::string memory_id = props.memory_id;
  return el("section")
      .attr("class", "settings-section")
      .attr("aria-labelledby", "memory-heading")
      .child(el("h2").attr("id", "memory-heading").text("Memory system"))
      .child(el("p")
                 .attr("class", "settings-description")
                 .text("Models and thresholds for this memory's responder and background consolidation. Changes "
                       "apply to future turns."))
      .child(std::move(stages))
      .child(number_grid(config, draft))
      .child(switch_row("Consolidate on conversation end", "Extract facts when a conversation ends.",
                        config.thresholds.consolidate_on_conversation_end,
                        [draft](const Event& e) {
                          draft.update(
                              [&](MemoryConfig& c) { c.thresholds.consolidate_on_conversation_end = e.checked(); });
                        }))
      .child(switch_row("Short-term recall", "Keep recent turns available for quick recall.", config.short_term.enabled,
                        [draft](const Event& e) {
                          draft.update([&](MemoryConfig& c) { c.short_term.enabled = e.checked(); });
                        }))
      .child(el("div").attr("class", "settings-actions").child(
          el("button")
              .attr("class", "button primary")
              .attr("type", "button")
              .attr_if(saving, "disabled")
              .on("click", [this, memory_id](const Event&) { save(memory_id); })
              .text(saving ? "Saving\u2026" : "Save memory settings")));
}

void MemoryConfigForm::save(const std::string& memory_id) const {
  // Lets one save run at a time, whatever state the button shows.
  if (saving_.peek()) return;
  const std::shared_ptr<const memory_ui::MemoryConnection> connection = ui_.memory.peek();
  // Leaves before saving_ is set, so a missing connection, runtime, reactor or draft does not lock
  // the button.
  if (!connection || !connection->runtime || ui_.reactor == nullptr || !shared_->draft) return;
  // A snapshot: edits made while the save runs stay in the draft but are not part of what is sent.
  MemoryConfig config = shared_->draft.peek();
  saving_.set(true);
  // The save itself belongs to the root, so that leaving the page does not
  // cut off a configuration already sent; its report belongs to this form
  // and is dropped once the form is gone.
  ui_.reactor->root().spawn(
      "memory configuration save",
      [form = scope_->link(), ui = ui_, saving = saving_, runtime = connection->runtime, memory_id,
       config = std::move(config)](TaskLink& link) mutable {
        // Starts as a failure, so a caught exception reports the general message. When configure
        // returns normally, its own result replaces this one, error text included.
        tl::expected<void, std::string> done = tl::unexpected(std::string(kSaveFailed));
        try {
          done = runtime->configure(memory_id, config, link.token());
        } catch (const std::exception& e) {
          kMemorySettingsLog.warn("memory configuration failed", {{"error", e.what()}});
        }
        if (done) {
          // The catalogue's copy follows, so a form made later shows what was saved.
          link.post([ui, memory_id, config = std::move(config)]() mutable {
            // Looks the memory up again by id, as the catalogue may have changed during the save;
            // with no catalogue or no match, nothing is written.
            ui.memory_state.update([&](memory_ui::MemoryUiState& s) {
              if (!s.catalogue) return;
              for (auto& memory : s.catalogue->memories) {
                if (memory.id == memory_id) memory.config = config;
              }
            });
          });
        }
        // Posted through the form's link, unlike the catalogue update above, which goes through
        // the root task's link and so does not depend on the form. done is moved only now, after
        // the test that reads it.
        form.post([ui, saving, done = std::move(done)] {
          ui.notice.set(done ? std::string(kMemorySaved) : done.error());
          saving.set(false);
        });
      });
}

// Draws nothing without a memory connection, without a catalogue, or when the selected id matches
// none of its memories.
VNode MemorySettings::render(const platform::reactive::NoProps&) {
  if (!ui_.memory.get()) return {};
  return ui_.memory_state.with([](const memory_ui::MemoryUiState& s) -> VNode {
    if (!s.catalogue) return {};
    for (const auto& memory : s.catalogue->memories) {
      if (memory.id != s.catalogue->selected_memory) continue;
      // A form keeps the draft of its first render, so another memory needs another form; the id
      // passed with the fragment tells them apart.
      return platform::reactive::fragment(
          {platform::reactive::component<MemoryConfigForm>(MemoryConfigFormProps{memory.id, memory.config})},
          memory.id);
    }
    return {};
  });
}

}  // namespace ostrel_vovi::settings
