/*
 * Checks the provider and model look-ups against literal copies of the data they serve. A provider
 * id leads to a profile, the profile supplies the base URL setting and the catalogue alias, and a
 * model id with a provider id leads to a catalogue row or, failing that, to a descriptor with
 * fallback limits. Since the expected values are written out here, a change to a profile or
 * catalogue row that they cover needs the same change in the tables below. The only state the
 * tests alter is one environment variable, set through EnvGuard.
 */
#include <gtest/gtest.h>

#include <string>

#include "brenvik_provider/maltrec.hpp"
#include "brenvik_provider/registry.hpp"
#include "env_guard.hpp"

namespace brenvik_provider::registry {
namespace {

using testing_env::EnvGuard;

// The list is in registry order as well as complete: each id must lead to the very object at the
// same index in profiles(), so reordering the registry fails the test too.
TEST(Registry, ProfilesAreFoundByTheirExactId) {
  const char* ids[] = {"minicpm", "anthropic", "anthropic-cli", "openai", "openai-codex", "maltrec",
                       "xai",     "grok-cli",  "custom",        "test",   "openrouter"};
  // This must stop the test on a mismatch, because the loop indexes profiles() by positions in
  // ids.
  ASSERT_EQ(profiles().size(), std::size(ids));
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    SCOPED_TRACE(ids[i]);
    const ProviderProfile* profile = get_provider(ids[i]);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile, profiles()[i]);
    EXPECT_EQ(profile->is_custom, std::string_view(ids[i]) == "custom");
    EXPECT_EQ(profile->base_url.has_value(), std::string_view(ids[i]) == "custom");
    // The kind code 2 marks exactly the profiles without any key field.
    EXPECT_EQ(profile->kind == 2, !profile->key_env_var && !profile->credential_slot && !profile->credential_header);
  }
  // Matching is case-sensitive and has no default: near misses and the empty id give nullptr, not
  // the custom profile.
  for (const char* unknown : {"Custom", "OPENAI", "ollama", "openai-compatible", ""}) {
    EXPECT_EQ(get_provider(unknown), nullptr) << unknown;
  }
  EXPECT_EQ(&catalogue::OPENROUTER_PROVIDER, get_provider("openrouter"));
}

TEST(Registry, ProfileDataAsHeld) {
  const ProviderProfile& custom = *get_provider("custom");
  EXPECT_EQ(custom.display_name, "Custom / Local");
  EXPECT_EQ(custom.base_url->env_var, "OSTREL_CUSTOM_BASE_URL");
  EXPECT_EQ(custom.base_url->default_url, "http://localhost:11434/v1");
  EXPECT_EQ(custom.base_url->placeholder, "http://localhost:11434/v1");
  // Fatal because the next line indexes the third preset.
  ASSERT_EQ(custom.base_url->local_presets.size(), 4u);
  EXPECT_EQ(custom.base_url->local_presets[2].list_models_command, "curl http://localhost:8000/v1/models");
  EXPECT_EQ(custom.kind, 1);

  EXPECT_EQ(*get_provider("anthropic-cli")->catalogue_alias, "anthropic");
  EXPECT_EQ(*get_provider("grok-cli")->catalogue_alias, "xai");
  EXPECT_EQ(get_provider("grok-cli")->setup_text, "Install and authenticate the Grok CLI (`grok login`)");
  EXPECT_EQ(get_provider("openai-codex")->sign_in.size(), 2u);
  EXPECT_EQ(get_provider("openai-codex")->accepted_key_env_vars.size(), 2u);
  EXPECT_TRUE(get_provider("test")->sign_in.empty());

  const KeyCheck& maltrec = *get_provider("maltrec")->key_check;
  // Built from the constant, so a new base URL needs no edit here; only the "/v1/models" path is
  // fixed.
  EXPECT_EQ(maltrec.url, std::string(maltrec::kApiBaseUrl) + "/v1/models");
  EXPECT_EQ(maltrec.method, "GET");
  const KeyCheck& openrouter = *get_provider("openrouter")->key_check;
  EXPECT_EQ(openrouter.headers.size(), 4u);
  EXPECT_EQ(openrouter.body, get_provider("openai")->key_check->body);
  EXPECT_EQ(*get_provider("anthropic")->key_check->body,
            R"({"model":"claude-haiku-4-5","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
}

// The order of precedence is the configured value, the environment variable, then the profile's
// default. A value that is blank after trimming counts as absent, so "" with " \t" in the variable
// ends at the default. A variable that isn't valid Unicode is passed over in the same way.
// Profiles without a base URL setting, and ids that aren't profiles, give no URL even when a value
// is configured.
TEST(Registry, ResolveBaseUrl) {
  const struct {
    std::string_view name;
    std::string_view provider;
    std::optional<std::string_view> configured;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  } cases[] = {
      {"configured wins, trimmed", "custom", "  http://127.0.0.1:9/v1 \n", "http://127.0.0.1:8/v1",
       "http://127.0.0.1:9/v1"},
      {"blank configured, no variable", "custom", "   ", std::nullopt, "http://localhost:11434/v1"},
      {"variable trimmed", "custom", std::nullopt, "  http://127.0.0.1:8/v1  ", "http://127.0.0.1:8/v1"},
      {"blank variable", "custom", "", " \t", "http://localhost:11434/v1"},
      {"variable not Unicode", "custom", std::nullopt, "http://\xff", "http://localhost:11434/v1"},
      {"openrouter has no setting", "openrouter", "http://127.0.0.1:9", "http://127.0.0.1:8", std::nullopt},
      {"xai has no setting", "xai", "http://127.0.0.1:9", std::nullopt, std::nullopt},
      {"not a profile", "openai-compatible", "http://127.0.0.1:9", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so each row is resolved under its own value of the variable.
    EnvGuard env("OSTREL_CUSTOM_BASE_URL", c.env);
    EXPECT_EQ(resolve_base_url(c.provider, c.configured), c.expected);
  }
}

// A found row supplies the id and limits, but the provider id is the one asked for:
// "claude-haiku-4-5" under "anthropic-cli" gives the dated id with "anthropic-cli". Only an empty
// provider keeps the row's own. With no row, the model id is returned as given and the limits
// depend on the provider, such as 32000 and 4096 for xai. "GPT-4O" has the same limits as
// "gpt-4o", so its unchanged id is what shows that no row matched.
TEST(Registry, ModelLookupAndDescriptors) {
  const struct {
    std::string_view name;
    std::string_view model;
    std::string_view provider;
    std::string_view id;
    std::string_view provider_id;
    std::uint32_t context;
    std::uint32_t output;
  } cases[] = {
      {"alias under the CLI profile", "claude-haiku-4-5", "anthropic-cli", "claude-haiku-4-5-20251001",
       "anthropic-cli", 200000, 64000},
      {"second pass under custom", "gpt-4o", "custom", "gpt-4o", "custom", 128000, 16384},
      {"empty provider keeps the row's", "gpt-4o", "", "gpt-4o", "openai", 128000, 16384},
      {"OpenRouter row under openai", "openai/gpt-4o", "openai", "openai/gpt-4o", "openai", 128000, 16384},
      {"same provider", "o3", "openai", "o3", "openai", 200000, 100000},
      {"unknown under openai-codex", "codex", "openai-codex", "codex", "openai-codex", 256000, 128000},
      {"unknown under xai", "grok-4.6", "xai", "grok-4.6", "xai", 32000, 4096},
      {"unknown under openai", "gpt-99", "openai", "gpt-99", "openai", 128000, 16384},
      {"unknown under openrouter", "x/y", "openrouter", "x/y", "openrouter", 128000, 16384},
      {"unknown under anthropic-cli", "claude-9", "anthropic-cli", "claude-9", "anthropic-cli", 200000, 8192},
      {"case differs", "GPT-4O", "openai", "GPT-4O", "openai", 128000, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = get_model_info(c.model, c.provider);
    EXPECT_EQ(info.id, c.id);
    EXPECT_EQ(info.provider_id, c.provider_id);
    EXPECT_EQ(info.limit.context, c.context);
    EXPECT_EQ(info.limit.output, c.output);
  }

  // An unknown model under custom still gets a usable descriptor: its id serves as its name, cost
  // is the default, and 4 characters count as one token, so 400 characters come to about 100
  // tokens.
  const auto generic = get_model_info("local-llama", "custom");
  EXPECT_EQ(generic.name, "local-llama");
  EXPECT_FALSE(generic.family);
  EXPECT_FALSE(generic.tokenizer.id);
  EXPECT_EQ(generic.tokenizer.chars_per_token, 4.0f);
  EXPECT_EQ(generic.cost, brenvik_message::model::ModelCost{});
  brenvik_message::model::ModelCapabilities expected;
  expected.temperature = true;
  expected.tool_call = true;
  expected.input.text = true;
  expected.output.text = true;
  EXPECT_EQ(generic.capabilities, expected);

  // The catalogue alias is used only for the first pass: under "anthropic-cli"
  // an Anthropic row wins over any other of the same id.
  EXPECT_EQ(find_model_for("claude-opus-4-5", "anthropic-cli")->id, "claude-opus-4-5-20251101");
  // The row itself comes back here, so its provider stays "maltrec", whereas get_model_info would
  // report the provider asked for.
  EXPECT_EQ(find_model_for("ostrel/pennox", "custom")->provider, "maltrec");
  // An unknown model is nullptr at this level; the fallback descriptor is made only by
  // get_model_info.
  EXPECT_EQ(find_model_for("nothing", "openai"), nullptr);
}

}  // namespace
}  // namespace brenvik_provider::registry
