#include <gtest/gtest.h>

#include <string>

#include "brenvik_provider/maltrec.hpp"
#include "brenvik_provider/maltrec/models.hpp"
#include "brenvik_provider/native_endpoint.hpp"
#include "brenvik_provider/native_factory_adapter.hpp"
#include "brenvik_provider/openai_compatible.hpp"
#include "brenvik_provider/registry.hpp"
#include "env_guard.hpp"

namespace brenvik_provider {
namespace {

using brenvik_message::inference::ReasoningEffort;
using brenvik_message::model::ModelInfo;
using maltrec::MaltrecProvider;
using openai_compatible::OpenAICompatibleConfig;
using openai_compatible::OpenAICompatibleProvider;
using testing_env::EnvGuard;

ModelInfo model(std::string_view id = "gpt-4o") { return registry::get_model_info(id, "custom"); }

std::string error_text(const auto& result) { return result ? std::string("(built)") : result.error().message(); }

TEST(OpenAICompatibleConstruction, CustomEndpointResolution) {
  {
    EnvGuard env("OSTREL_CUSTOM_BASE_URL", std::nullopt);
    auto provider = OpenAICompatibleProvider::custom(std::nullopt, std::nullopt, model());
    ASSERT_TRUE(provider) << provider.error().message();
    EXPECT_EQ((*provider)->base_url(), "http://localhost:11434/v1");
    EXPECT_FALSE((*provider)->is_native());
    EXPECT_EQ((*provider)->provider_id(), "openai-compatible");
  }
  {
    EnvGuard env("OSTREL_CUSTOM_BASE_URL", " http://127.0.0.1:8/api ");
    EXPECT_EQ((*OpenAICompatibleProvider::custom(std::nullopt, std::nullopt, model()))->base_url(),
              "http://127.0.0.1:8/api");
    EXPECT_EQ((*OpenAICompatibleProvider::custom("  http://127.0.0.1:9/v1/ ", std::nullopt, model()))->base_url(),
              "http://127.0.0.1:9/v1");
    EXPECT_EQ((*OpenAICompatibleProvider::custom("https://h.example/v1///", std::nullopt, model()))->base_url(),
              "https://h.example/v1");
  }
  EXPECT_EQ(error_text(OpenAICompatibleProvider::custom("HTTP://127.0.0.1:9", std::nullopt, model())),
            "Provider error: the endpoint must start with http:// or https:// - got HTTP://127.0.0.1:9");
  EXPECT_EQ(error_text(OpenAICompatibleProvider::custom("127.0.0.1:9", std::nullopt, model())),
            "Provider error: the endpoint must start with http:// or https:// - got 127.0.0.1:9");
}

TEST(OpenAICompatibleConstruction, KeysHeadersAndAuthority) {
  auto custom = *OpenAICompatibleProvider::custom("http://127.0.0.1:9", " key ", model());
  EXPECT_EQ(custom->client().options().default_headers.get("authorization"), "Bearer  key ") << "used untrimmed";
  EXPECT_EQ(custom->client().options().default_headers.get("content-type"), "application/json");
  EXPECT_FALSE(custom->supports_credential_admission()) << "a custom provider never has an authority";
  EXPECT_FALSE(custom->native_route_identity());
  EXPECT_FALSE(custom->client().options().connect_timeout);
  EXPECT_EQ(custom->client().options().redirects.max_redirects, 0);

  auto blank = *OpenAICompatibleProvider::native("http://127.0.0.1:9", " \t ", model());
  EXPECT_FALSE(blank->client().options().default_headers.contains("authorization"));
  EXPECT_FALSE(blank->supports_credential_admission());

  auto native = *OpenAICompatibleProvider::native("http://127.0.0.1:9/v1/", "key", model());
  EXPECT_TRUE(native->supports_credential_admission());
  EXPECT_EQ(native->credential_authority(), ostrel_request_phases::admission::derive("configured", std::nullopt));
  EXPECT_EQ(native->native_route_identity(),
            registry::native_endpoint::native_endpoint_identity("http://127.0.0.1:9/v1"));
  EXPECT_EQ(native->client().options().connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(native->client().options().redirects.max_redirects, 0);

  const struct {
    std::string_view name;
    std::string key;
    bool accepted;
  } keys[] = {{"tab", "a\tb", true},      {"high bytes", "a\xc3\xa9", true}, {"newline", "a\nb", false},
              {"carriage return", "a\rb", false}, {"NUL", std::string("a\0b", 3), false}, {"DEL", "a\x7f", false},
              {"byte 8", "a\x08", false}};
  for (const auto& c : keys) {
    SCOPED_TRACE(c.name);
    auto built = OpenAICompatibleProvider::custom("http://127.0.0.1:9", c.key, model());
    EXPECT_EQ(error_text(built), c.accepted ? "(built)" : "Invalid API key for provider: openai-compatible");
    auto hosted = MaltrecProvider::with_base_url(c.key, model(), "http://127.0.0.1:9");
    EXPECT_EQ(error_text(hosted), c.accepted ? "(built)" : "Invalid API key for provider: maltrec");
  }

  auto with_headers = [](std::vector<std::pair<std::string, std::string>> extra) {
    return OpenAICompatibleProvider::build(
        OpenAICompatibleConfig{"http://127.0.0.1:9", model(), std::nullopt, std::move(extra)}, false);
  };
  EXPECT_EQ(error_text(with_headers({{"bad name", "v"}})),
            "Provider error: Invalid header name: invalid HTTP header name");
  EXPECT_EQ(error_text(with_headers({{"x-ok", "v\n"}})),
            "Provider error: Invalid header value: failed to parse header value");
  auto replaced = with_headers({{"x-a", "1"}, {"X-A", "2"}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)->client().options().default_headers.get_all("x-a"), std::vector<std::string_view>{"2"});
  EXPECT_EQ((*OpenAICompatibleProvider::build(OpenAICompatibleConfig{"///", model(), std::nullopt, {}}, false))->base_url(), "");
}

TEST(OpenAICompatibleConstruction, ANativeKeyGoesOnlyToAnEndpointTheRulesAllow) {
  // Nothing is sent in this test: the refused providers are never built.
  EXPECT_EQ(error_text(OpenAICompatibleProvider::native("http://192.0.2.1:11434/v1", "key", model())),
            "Provider error: Native provider endpoint requires HTTPS or an exact loopback host");
  EXPECT_EQ(error_text(OpenAICompatibleProvider::native("https://user@h.example/v1", "key", model())),
            "Provider error: Invalid native provider endpoint");
  EXPECT_EQ(error_text(MaltrecProvider::native("key", model(), "http://192.0.2.1/v1")),
            "Provider error: Native provider endpoint requires HTTPS or an exact loopback host");
  EXPECT_EQ(error_text(MaltrecProvider::with_base_url("key", model(), "http://192.0.2.1")),
            "Provider error: Native provider endpoint requires HTTPS or an exact loopback host");

  // Without a key there is nothing to leak: the provider stands, without an identity.
  auto keyless = OpenAICompatibleProvider::native("http://192.0.2.1:11434/v1", std::nullopt, model());
  ASSERT_TRUE(keyless);
  EXPECT_FALSE((*keyless)->native_route_identity());
  // The user's own endpoint keeps working as configured.
  EXPECT_TRUE(OpenAICompatibleProvider::custom("http://192.0.2.1:11434/v1", "key", model()));
}

TEST(MaltrecConstruction, BaseUrlsAndSiblings) {
  EXPECT_EQ(error_text(MaltrecProvider::build("", model(), "https://h.example", true)),
            "Invalid API key for provider: maltrec");

  auto hosted = *MaltrecProvider::create("k", maltrec::models::ostrel_tarvane());
  EXPECT_EQ(hosted->base_url(), maltrec::kApiBaseUrl);
  EXPECT_FALSE(hosted->is_native());
  EXPECT_EQ((*MaltrecProvider::native("k", model(), std::nullopt))->base_url(), maltrec::kApiBaseUrl);
  EXPECT_EQ((*MaltrecProvider::with_base_url("k", model(), "https://h.example/v1/"))->base_url(),
            "https://h.example/v1") << "only the slash goes";

  auto native = *MaltrecProvider::native("k", maltrec::models::ostrel_tarvane(), "https://h.example/");
  EXPECT_TRUE(native->is_native());
  EXPECT_EQ(native->client().options().connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(native->provider_id(), "maltrec");
  EXPECT_FALSE(native->supports_credential_admission());
  EXPECT_FALSE(native->native_route_identity());
  EXPECT_FALSE(native->lowest_reasoning_effort_name());
  EXPECT_FALSE(native->lowest_reasoning_effort());
  auto discovered = native->discover_models();
  ASSERT_TRUE(discovered);
  EXPECT_FALSE(*discovered);

  auto sibling = native->with_model("ostrel/pennox");
  ASSERT_TRUE(sibling && *sibling);
  const auto& pennox = dynamic_cast<const MaltrecProvider&>(***sibling);
  EXPECT_EQ(pennox.model_info(), maltrec::models::ostrel_pennox());
  EXPECT_EQ(pennox.base_url(), "https://h.example");
  EXPECT_TRUE(pennox.is_native());
  EXPECT_EQ(&pennox.client().options(), &native->client().options()) << "the client is shared";
  for (std::string_view other : {"OSTREL/PENNOX", "ostrel/pennox ", "gpt-4o", ""}) {
    auto none = native->with_model(other);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << other;
  }
}

TEST(NativeFactory, ResolvesByProviderId) {
  EnvGuard env("OSTREL_CUSTOM_BASE_URL", std::nullopt);
  const struct {
    std::string_view name;
    std::string_view id;
    std::string_view base;
    std::optional<std::string> key;
    std::string_view provider_id;  // or the error text
    std::string_view base_url;
  } cases[] = {
      {"hosted, /v1/ cleaned", "maltrec", "https://h.example/v1/", "k", "maltrec", "https://h.example"},
      {"hosted, /v1 only once", "ostrel", "https://h.example/v1/v1", "k", "maltrec", "https://h.example/v1"},
      {"hosted, upper-case V1 kept", "maltrec", "https://h.example/V1", "k", "maltrec", "https://h.example/V1"},
      {"hosted, service base", "ostrel", "", "k", "maltrec", maltrec::kApiBaseUrl},
      {"hosted without key", "maltrec", "https://h.example", std::nullopt, "Provider error: invalid provider configuration", ""},
      {"custom", "custom", "http://127.0.0.1:9/v1/", "k", "openai-compatible", "http://127.0.0.1:9/v1"},
      {"ollama takes the custom rule", "ollama", "http://127.0.0.1:9/v1", std::nullopt, "openai-compatible",
       "http://localhost:11434/v1"},
      {"openai-compatible", "openai-compatible", "", std::nullopt, "openai-compatible", "http://localhost:11434/v1"},
      {"xai", "xai", "", std::nullopt, "openai-compatible", "http://localhost:11434/v1"},
      {"openrouter", "openrouter", "", std::nullopt, "openai-compatible", "http://localhost:11434/v1"},
      {"openai", "openai", "", "k", "Provider error: invalid provider configuration", ""},
      {"anthropic", "anthropic", "", "k", "Provider error: invalid provider configuration", ""},
      {"case differs", "Custom", "", std::nullopt, "Provider error: invalid provider configuration", ""},
      {"bad scheme", "custom", "ftp://127.0.0.1", std::nullopt, "Provider error: invalid provider configuration", ""},
      {"key to a remote http endpoint", "custom", "http://192.0.2.1/v1", "k",
       "Provider error: invalid provider configuration", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = native_factory_adapter::resolve_native(c.id, c.base, c.key, model());
    if (!resolved) {
      EXPECT_EQ(resolved.error().message(), c.provider_id);
      continue;
    }
    EXPECT_EQ((*resolved)->provider_id(), c.provider_id);
    if (const auto* hosted = dynamic_cast<const MaltrecProvider*>(resolved->get())) {
      EXPECT_EQ(hosted->base_url(), c.base_url);
      EXPECT_TRUE(hosted->is_native());
    } else {
      const auto& openai = dynamic_cast<const OpenAICompatibleProvider&>(**resolved);
      EXPECT_EQ(openai.base_url(), c.base_url);
      EXPECT_TRUE(openai.is_native());
    }
  }
}

// A model that keeps every default.
class Plain final : public LanguageModel {
 public:
  explicit Plain(ModelInfo info) : info_(std::move(info)) {}
  GenerateResult generate(std::vector<brenvik_message::conversation::Message>, brenvik_message::inference::GenerateOptions,
                          const platform::async::CancellationToken&) const override {
    return tl::unexpected(error::ProviderError::internal("unused"));
  }
  const ModelInfo& model_info() const override { return info_; }
  std::string_view provider_id() const override { return "plain"; }
  void set_cli_session_id(std::optional<std::string> id, const platform::async::CancellationToken&) const override {
    ++set_calls;
    last_set = std::move(id);
  }
  mutable int set_calls = 0;
  mutable std::optional<std::string> last_set = "unset";

 private:
  ModelInfo info_;
};

TEST(LanguageModelDefaults, AnswerAsDocumented) {
  ModelInfo reasoning = model("o3");
  ASSERT_TRUE(reasoning.capabilities.reasoning);
  Plain with_reasoning(reasoning);
  EXPECT_EQ(with_reasoning.lowest_reasoning_effort_name(), "low");
  EXPECT_EQ(with_reasoning.lowest_reasoning_effort(), ReasoningEffort::Low);

  Plain without(model("gpt-4o"));
  EXPECT_FALSE(without.lowest_reasoning_effort_name());
  EXPECT_FALSE(without.lowest_reasoning_effort());
  Plain generic(registry::get_model_info("unknown-model", "custom"));
  EXPECT_FALSE(generic.lowest_reasoning_effort());

  auto discovered = without.discover_models();
  ASSERT_TRUE(discovered);
  EXPECT_FALSE(*discovered);
  auto switched = without.with_model("o3");
  ASSERT_TRUE(switched);
  EXPECT_FALSE(*switched);
  EXPECT_FALSE(without.supports_credential_admission());
  EXPECT_FALSE(without.native_route_identity());
  EXPECT_EQ(without.declared_inference_options(), nullptr);
  EXPECT_FALSE(without.is_stateful());
  EXPECT_FALSE(without.tool_timeout());

  without.reset_session();
  EXPECT_EQ(without.set_calls, 1) << "reset goes through the model's own setter";
  EXPECT_EQ(without.last_set, std::nullopt);
  EXPECT_FALSE(without.get_cli_session_id());

  auto custom = *OpenAICompatibleProvider::custom("http://127.0.0.1:9", std::nullopt, model("o3"));
  EXPECT_EQ(custom->lowest_reasoning_effort_name(), "low");
  auto none = custom->with_model("gpt-4o");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto not_discovered = custom->discover_models();
  ASSERT_TRUE(not_discovered);
  EXPECT_FALSE(*not_discovered) << "a custom provider does not discover";
}

}  // namespace
}  // namespace brenvik_provider
