// The settings page's Memory section: parsing the number fields, the model
// lists of the stage rows, and the configuration form on the headless page
// over a real memory runtime in a temporary file-vault profile (the save goes
// through the runtime's configure; each one shows as a "config.changed" line
// in the memory's event log).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "memory_runtime_fixture.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/settings/memory.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi::settings {
namespace {

using memory_domain::config::MemoryConfig;
using memory_domain::config::ModelAccess;
using Node = testing_support::MirrorDom::Node;
using Token = platform::async::CancellationToken;

TEST(MemoryConfigParse, Counts) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", kMax},
      {"+18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"0x10", std::nullopt},
      {"１", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_count(c.text), c.want);
  }
}

TEST(MemoryConfigParse, ConfidenceParsedClampedAndShownShortest) {
  // The text typed, then what the field shows once it is stored (none: refused).
  const struct {
    std::string_view text;
    std::optional<std::string_view> shown;
  } cases[] = {
      {"0.6", "0.6"},
      {"1", "1"},
      {"1.0", "1"},
      {"0.05", "0.05"},
      {"+0.25", "0.25"},
      {".5", "0.5"},
      {"5.", "1"},
      {"5e-1", "0.5"},
      {"2.5E-1", "0.25"},
      {"0.1e+1", "1"},
      {"7", "1"},
      {"-0.3", "0"},
      {"-0", "0"},
      {"0", "0"},
      {"1e999", "1"},
      {"-1e999", "0"},
      {"1e-999", "0"},
      {"0.000001e400", "1"},
      {"1000e-400", "0"},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"infinity", std::nullopt},
      {"0x1p-1", std::nullopt},
      {"0x.8", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0.5.", std::nullopt},
      {"1,5", std::nullopt},
      {" 0.5", std::nullopt},
      {"0.5 ", std::nullopt},
      {"0.5f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto parsed = parse_decimal(c.text);
    ASSERT_EQ(parsed.has_value(), c.shown.has_value());
    if (parsed) {
      EXPECT_EQ(shortest(clamp_confidence(*parsed)), *c.shown);
    }
  }
  // The shortest text that reads back, not the JSON layer's "1.0".
  EXPECT_EQ(shortest(0.6), "0.6");
  EXPECT_EQ(shortest(1.0), "1");
  EXPECT_EQ(shortest(0.1 + 0.2), "0.30000000000000004");
}

native_access::Connection listing(std::vector<std::string> ids) {
  native_access::Connection c;
  for (auto& id : ids) {
    models_api::openai_compat::OpenAIModel model;
    model.id = std::move(id);
    c.models.push_back(std::move(model));
  }
  return c;
}

TEST(MemoryConfigModels, ChoicesOncePerIdAndTheRowsOwnModelFirst) {
  using List = std::vector<std::string>;
  const std::vector<native_access::Connection> two = {listing({"alpha", "beta", "alpha"}), listing({"beta", "gamma"})};
  const std::vector<native_access::Connection> none;
  EXPECT_EQ(model_choices(nullptr), List{});
  EXPECT_EQ(model_choices(&none), List{});
  EXPECT_EQ(model_choices(&two), (List{"alpha", "beta", "gamma"}));

  const List offered = {"alpha", "beta", "gamma"};
  const struct {
    std::string_view name;
    List models;
    std::string model;
    List want;
  } cases[] = {
      {"offered", offered, "beta", offered},
      {"no longer offered: in front", offered, "retired", {"retired", "alpha", "beta", "gamma"}},
      {"empty adds nothing", offered, "", offered},
      {"nothing offered", {}, "kept", {"kept"}},
      {"nothing at all", {}, "", {}},
      {"exact comparison", offered, "Alpha", {"Alpha", "alpha", "beta", "gamma"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(offered_models(c.models, c.model), c.want);
  }
}

// A configured memory's configuration on provider "ostrel".
MemoryConfig configured() {
  MemoryConfig c = MemoryConfig::entity_wiki();
  c.model_access = ModelAccess::kConfigured;
  c.llm = "ostrel";
  for (std::size_t p = 0; p < kStageCount; ++p) stage_at(c, p) = {"vovi-chat", "low"};
  return c;
}

// The Memory section mounted over a real runtime; the interface's tasks run
// on a manual clock, the engine's on the real one.
struct Form : memory_testing::MemoryRuntimeFixture {
  std::string memory_id;

  explicit Form(std::optional<MemoryConfig> config = configured())
      : MemoryRuntimeFixture({.backend = memory_testing::Backend::kNone, .save_account = false, .connect = false}) {
    memory_id = *runtime->default_id(Token::none());
    if (config) {
      auto done = runtime->configure(memory_id, *config, Token::none());
      EXPECT_TRUE(done) << (done ? "" : done.error());
    }
    auto bare = std::make_shared<memory_ui::MemoryConnection>();
    bare->runtime = runtime;
    ui = ui_testing::fresh_ui(reactor.root(), bare);
    ui->connections.set(std::make_shared<const std::vector<native_access::Connection>>(
        std::vector<native_access::Connection>{listing({"alpha", "vovi-chat"}), listing({"vovi-chat", "gamma"})}));
    reactor.root().provide(*ui);
    reload_catalogue();
    reactor.mount(platform::reactive::component<MemorySettings>());
    main.run_pending();
  }
  // Tasks post to `main`: they end before it goes.
  ~Form() { shut_down(); }
  void shut_down() {
    (void)ui_runtime.shutdown(
        platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(30)));
  }

  void reload_catalogue() {
    auto catalogue = runtime->catalogue(Token::none());
    ASSERT_TRUE(catalogue) << catalogue.error();
    reactor.batch([&] { ui->memory_state.update([&](memory_ui::MemoryUiState& s) { s.catalogue = *catalogue; }); });
    main.run_pending();
  }
  MemoryConfig stored() const {
    auto memory = runtime->get(memory_id, Token::none());
    EXPECT_TRUE(memory) << (memory ? "" : memory.error());
    return memory ? memory->config() : MemoryConfig{};
  }
  // The "config.changed" events in the memory's log.
  std::size_t config_changes() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (entry.path().filename() != "events.jsonl" ||
          entry.path().string().find(memory_id) == std::string::npos) {
        continue;
      }
      const std::string text = testing_support::read_file(entry.path()).value_or("");
      for (std::size_t at = text.find("config.changed"); at != std::string::npos;
           at = text.find("config.changed", at + 1)) {
        ++n;
      }
    }
    return n;
  }

  // The input after the label with that text.
  const Node* field(std::string_view label) const {
    const Node* l = page.by_text(label);
    if (l == nullptr || l->parent == nullptr) return nullptr;
    const auto& siblings = l->parent->children;
    for (std::size_t i = 0; i + 1 < siblings.size(); ++i) {
      if (siblings[i] == l) return siblings[i + 1];
    }
    return nullptr;
  }
  std::string value(std::string_view label) const {
    const Node* n = field(label);
    return n != nullptr && n->value ? *n->value : std::string("<none>");
  }
  // Types `text` into a field or picks it in a select, then commits it.
  void change(const Node* n, std::string_view text) {
    ASSERT_NE(n, nullptr);
    page.type_text(*n, text);
    platform::json::Object d;
    d.insert_or_assign("value", text);
    page.dispatch(*n, "change", platform::json::Value(std::move(d)));
    main.run_pending();
  }
  void change(std::string_view label, std::string_view text) { change(field(label), text); }
  const Node* switch_of(std::string_view title) const {
    const Node* strong = page.by_text(title);
    return strong != nullptr ? strong->parent->parent->children.at(1) : nullptr;
  }
  const Node* save_button() const {
    for (const Node* n : page.by_class("primary")) return n;
    return nullptr;
  }
  std::vector<std::string> options(std::string_view select_label) const {
    std::vector<std::string> out;
    const Node* s = page.by_label(select_label);
    if (s == nullptr) return out;
    for (const Node* o : s->children) out.push_back(*o->attr("value") + (o->selected ? "*" : ""));
    return out;
  }
};

TEST(MemoryConfigForm, ShowsTheStoredConfigurationInStageAndFieldOrder) {
  Form f;
  std::vector<std::string> labels;
  for (const Node* n : f.page.by_class("memory-stage-label")) labels.push_back(n->text_content());
  EXPECT_EQ(labels, (std::vector<std::string>{"Responder", "Observer", "Reflector", "Promoter", "Summariser"}));
  EXPECT_EQ(f.options("Responder model"), (std::vector<std::string>{"alpha", "vovi-chat*", "gamma"}));
  EXPECT_EQ(f.options("Promoter effort"), (std::vector<std::string>{"low*", "medium", "high"}));
  const MemoryConfig c = configured();
  EXPECT_EQ(f.value("Observe after messages"), std::to_string(c.thresholds.observe_after_messages));
  EXPECT_EQ(f.value("Reflect after observations"), std::to_string(c.thresholds.reflect_after_observations));
  EXPECT_EQ(f.value("Keep recent messages"), std::to_string(c.thresholds.keep_recent_messages));
  EXPECT_EQ(f.value("Min promote confidence"), "0.6");
  EXPECT_EQ(f.value("Retrieval top-k pages"), std::to_string(c.retrieval.top_k_pages));
  EXPECT_EQ(f.value("Navigation max steps"), std::to_string(c.retrieval.max_steps));
  const Node* confidence = f.field("Min promote confidence");
  ASSERT_NE(confidence, nullptr);
  EXPECT_EQ(*confidence->attr("max"), "1");
  EXPECT_EQ(*confidence->attr("step"), "0.05");
  EXPECT_EQ(*f.field("Observe after messages")->attr("min"), "1");
  EXPECT_EQ(*f.field("Keep recent messages")->attr("min"), "0");
  ASSERT_NE(f.save_button(), nullptr);
  EXPECT_EQ(f.save_button()->text_content(), "Save memory settings");

  // A model no connection offers any more stays selectable, in front.
  f.reactor.batch([&] {
    f.ui->connections.set(std::make_shared<const std::vector<native_access::Connection>>(
        std::vector<native_access::Connection>{listing({"alpha"})}));
  });
  f.main.run_pending();
  EXPECT_EQ(f.options("Observer model"), (std::vector<std::string>{"vovi-chat*", "alpha"}));
}

TEST(MemoryConfigForm, EditsFollowTheFieldRulesAndADoubleClickSavesOnce) {
  Form f;
  const std::size_t before = f.config_changes();
  f.change("Observe after messages", "0");
  f.change("Reflect after observations", "+12");
  f.change("Keep recent messages", "0");
  f.change("Min promote confidence", "1.5");
  f.change(f.page.by_label("Observer model"), "gamma");
  f.change(f.page.by_label("Promoter effort"), "high");
  f.page.set_checked(*f.switch_of("Short-term recall"), false);
  f.main.run_pending();
  EXPECT_EQ(f.value("Observe after messages"), "1");
  EXPECT_EQ(f.value("Min promote confidence"), "1");
  // Ignored: the field shows what was typed, the draft keeps its value.
  f.change("Retrieval top-k pages", "many");
  f.change("Navigation max steps", "-3");
  f.change("Min promote confidence", "nan");
  EXPECT_EQ(f.value("Retrieval top-k pages"), "many");

  // Two clicks before the first is handled: the second finds it saving. The
  // save can end within the same run of the queue, so the saving button is
  // looked for in what the page was sent.
  const std::size_t sent = f.page.applies().size();
  f.page.click(*f.save_button());
  f.page.click(*f.save_button());
  ASSERT_TRUE(f.pump_until([&] { return f.ui->notice.peek() == kMemorySaved; }));
  const auto& applies = f.page.applies();
  const auto saving = std::find_if(applies.begin() + static_cast<std::ptrdiff_t>(sent), applies.end(),
                                   [](const std::string& a) { return a.find("Saving\u2026") != std::string::npos; });
  ASSERT_NE(saving, applies.end());
  EXPECT_NE(saving->find("disabled"), std::string::npos);
  EXPECT_EQ(f.save_button()->text_content(), "Save memory settings");
  EXPECT_EQ(f.save_button()->attr("disabled"), nullptr);
  EXPECT_EQ(f.config_changes(), before + 1);

  MemoryConfig want = configured();
  want.thresholds.observe_after_messages = 1;
  want.thresholds.reflect_after_observations = 12;
  want.thresholds.keep_recent_messages = 0;
  want.thresholds.min_promote_confidence = 1;
  want.observer.model = "gamma";
  want.promoter.effort = "high";
  want.short_term.enabled = false;
  EXPECT_EQ(f.stored(), want);
  // The catalogue follows the save.
  EXPECT_EQ(f.ui->memory_state.peek().catalogue->memories.at(0).config, want);
}

TEST(MemoryConfigForm, ARefusalBecomesTheNoticeAndTheDraftStays) {
  // An unconfigured memory takes no stage selections.
  Form f(MemoryConfig::unconfigured());
  EXPECT_EQ(f.options("Responder model"), (std::vector<std::string>{"alpha", "vovi-chat", "gamma"}));
  f.change(f.page.by_label("Responder model"), "alpha");
  f.change("Keep recent messages", "9");
  const std::size_t before = f.config_changes();
  f.page.click(*f.save_button());
  ASSERT_TRUE(f.pump_until([&] { return !f.ui->notice.peek().empty(); }));
  EXPECT_EQ(f.ui->notice.peek(), "Unconfigured model access cannot contain model or effort selections");
  EXPECT_EQ(f.config_changes(), before);
  EXPECT_EQ(f.stored(), MemoryConfig::unconfigured());
  EXPECT_EQ(f.value("Keep recent messages"), "9");
  EXPECT_EQ(f.options("Responder model"), (std::vector<std::string>{"alpha*", "vovi-chat", "gamma"}));
  EXPECT_EQ(f.save_button()->text_content(), "Save memory settings");
}

TEST(MemoryConfigForm, NoNoticeOnceTheFormIsGoneButTheSaveLands) {
  Form f;
  const std::size_t before = f.config_changes();
  f.change("Keep recent messages", "2");
  // The click, then (before the runtime can answer) another memory selected.
  f.page.click(*f.save_button());
  f.main.post([&] {
    f.reactor.batch([&] {
      f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { s.catalogue->selected_memory = "elsewhere"; });
    });
  });
  f.main.run_pending();
  EXPECT_EQ(f.save_button(), nullptr);
  ASSERT_TRUE(f.pump_until([&] { return f.config_changes() == before + 1; }));
  f.shut_down();  // the save task has ended
  f.main.run_pending();
  EXPECT_EQ(f.ui->notice.peek(), "");
  EXPECT_EQ(f.stored().thresholds.keep_recent_messages, 2u);
}

TEST(MemorySettings, OneFormForTheSelectedMemoryWithItsDraftTakenOnce) {
  Form f;
  auto listed = [&] { return f.page.by_text("Memory system") != nullptr; };
  ASSERT_TRUE(listed());
  // The draft survives new props: a refreshed catalogue does not overwrite it.
  f.change("Navigation max steps", "3");
  f.reactor.batch([&] {
    f.ui->memory_state.update([](memory_ui::MemoryUiState& s) {
      s.catalogue->memories.at(0).config.retrieval.max_steps = 40;
      s.catalogue->memories.at(0).config.retrieval.top_k_pages = 41;
    });
  });
  f.main.run_pending();
  EXPECT_EQ(f.value("Navigation max steps"), "3");
  EXPECT_EQ(f.value("Retrieval top-k pages"), std::to_string(configured().retrieval.top_k_pages));

  // Another memory: a fresh form from its configuration; back again: fresh too.
  const std::string other = *f.runtime->create_memory("Work", Token::none());
  f.reload_catalogue();
  const auto& catalogue = *f.ui->memory_state.peek().catalogue;
  ASSERT_EQ(catalogue.selected_memory, other);
  for (const auto& m : catalogue.memories) {
    if (m.id == other) {
      EXPECT_EQ(f.value("Navigation max steps"), std::to_string(m.config.retrieval.max_steps));
    }
  }
  f.reactor.batch([&] {
    f.ui->memory_state.update([&](memory_ui::MemoryUiState& s) { s.catalogue->selected_memory = f.memory_id; });
  });
  f.main.run_pending();
  EXPECT_EQ(f.value("Navigation max steps"), std::to_string(configured().retrieval.max_steps));

  // Nothing without a listed selected memory, a catalogue, or a connection.
  const struct {
    std::string_view name;
    std::function<void(app::Ui&)> change;
  } cases[] = {
      {"selected not listed",
       [](app::Ui& ui) {
         ui.memory_state.update([](memory_ui::MemoryUiState& s) { s.catalogue->selected_memory = "prj_gone"; });
       }},
      {"no catalogue",
       [](app::Ui& ui) { ui.memory_state.update([](memory_ui::MemoryUiState& s) { s.catalogue.reset(); }); }},
      {"no connection", [](app::Ui& ui) { ui.memory.set(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    f.reload_catalogue();
    f.reactor.batch([&] {
      f.ui->memory_state.update([&](memory_ui::MemoryUiState& s) { s.catalogue->selected_memory = f.memory_id; });
    });
    f.main.run_pending();
    ASSERT_TRUE(listed());
    f.reactor.batch([&] { c.change(*f.ui); });
    f.main.run_pending();
    EXPECT_FALSE(listed());
  }
}

}  // namespace
}  // namespace ostrel_vovi::settings
