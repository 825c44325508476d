/*
 * Checks how model entries, inference options and decimals are read from text and written back.
 * Most cases read a JSON text, then look at the members, the written text or the error message.
 * Written texts are compared as whole strings, so member order, nulls and left-out members are all
 * part of what is checked. The decimal and effort tables call the functions directly, without
 * JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models_api/inference_options.hpp"
#include "models_api/openai_compat.hpp"

namespace models_api {
namespace {

namespace json = platform::json;
using inference_options::Decimal;
using inference_options::InferenceOptions;
using openai_compat::OpenAIModel;

TEST(OpenAIModelRecord, MinimalEntryReadsWithDefaultsAndWritesInDeclarationOrder) {
  // "extra" is not a known member and is ignored; the four others are the required ones.
  auto model = json::read_text<OpenAIModel>(R"({"id":"m","object":"model","created":7,"owned_by":"me","extra":1})");
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_TRUE(model->inference_options.reasoning_efforts.empty());
  EXPECT_FALSE(model->inference_options.cached_input_per_million);
  EXPECT_EQ(model->root, "");
  EXPECT_FALSE(model->parent);
  // The lists come back as [] and root as "" although the input had none of them, parent appears
  // as null, and the absent price and other optionals leave no trace.
  EXPECT_EQ(json::write_text(*model),
            R"({"inference_options":{"service_tiers":[],"routing_providers":[],"reasoning_efforts":[]},)"
            R"("id":"m","object":"model","created":7,"owned_by":"me","root":"","parent":null})");
}

TEST(OpenAIModelRecord, FullEntryRoundTripsWithOptionalMembersInPlace) {
  // The text is already in the form the writer produces: members in declaration order, the price
  // as a string and group as null. Only so can it come back unchanged; a price given as the number
  // 0.125 would return in quotes.
  const std::string text =
      R"({"inference_options":{"service_tiers":["flex"],"routing_providers":["a","b"],"reasoning_efforts":["low","high"],)"
      R"("cached_input_per_million":"0.125"},"context_window":128000,"max_output_tokens":4096,)"
      R"("supports_streaming":true,"supports_functions":false,"supports_vision":true,"supports_json_mode":false,)"
      R"("id":"m","object":"model","created":-1,"owned_by":"o","permission":[{"id":"p","object":"model_permission",)"
      R"("created":1,"allow_create_engine":false,"allow_sampling":true,"allow_logprobs":true,"allow_search_indices":false,)"
      R"("allow_view":true,"allow_fine_tuning":false,"organization":"*","group":null,"is_blocking":false}],)"
      R"("root":"m","parent":"base"})";
  auto model = json::read_text<OpenAIModel>(text);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(json::write_text(*model), text);
  OpenAIModel copy = *model;
  copy.permission->at(0).id = "changed";
  EXPECT_EQ(model->permission->at(0).id, "p") << "copies are deep";
}

// A null is refused where a missing member would be accepted, as with root, inference_options and
// service_tiers. The last case fails inside a list item and still refuses the whole model.
TEST(OpenAIModelRecord, RefusedShapesNameTheRecord) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view error_part;
  } cases[] = {
      {"root null", R"({"id":"m","object":"model","created":0,"owned_by":"o","root":null})", "expected a string"},
      {"inference options null", R"({"id":"m","object":"model","created":0,"owned_by":"o","inference_options":null})",
       "struct InferenceOptions"},
      {"list null", R"({"id":"m","object":"model","created":0,"owned_by":"o","inference_options":{"service_tiers":null}})",
       "a sequence"},
      {"missing created", R"({"id":"m","object":"model","owned_by":"o"})", "missing field `created`"},
      {"not an object", R"("m")", "expected struct OpenAIModel"},
      {"permission without organization",
       R"({"id":"m","object":"model","created":0,"owned_by":"o","permission":[{"id":"p","object":"x","created":1,)"
       R"("allow_create_engine":false,"allow_sampling":true,"allow_logprobs":true,"allow_search_indices":false,)"
       R"("allow_view":true,"allow_fine_tuning":false,"is_blocking":false}]})",
       "missing field `organization`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = json::read_text<OpenAIModel>(c.text);
    ASSERT_FALSE(model);
    // Only a part of the message is compared, so the text around it may change without breaking
    // the test.
    EXPECT_NE(model.error().message().find(c.error_part), std::string::npos) << model.error().message();
  }
}

TEST(InferenceOptionsRecord, CachedPriceReadsFromNumberOrStringAndIsWrittenAsString) {
  // The inner quotes belong to the JSON, so two of these are strings and two are numbers. "0.50"
  // keeps its zero in text() and matches 0.5 only because equality ignores it.
  for (std::string_view given : {R"(0.5)", R"("0.5")", R"(5e-1)", R"("0.50")"}) {
    SCOPED_TRACE(given);
    auto options = json::read_text<InferenceOptions>(std::string(R"({"cached_input_per_million":)") +
                                                     std::string(given) + "}");
    ASSERT_TRUE(options) << options.error().message();
    ASSERT_TRUE(options->cached_input_per_million);
    EXPECT_EQ(*options->cached_input_per_million, *Decimal::parse("0.5"));
  }
  auto options = json::read_text<InferenceOptions>(R"({"cached_input_per_million":0.5})");
  EXPECT_EQ(json::write_text(*options),
            R"({"service_tiers":[],"routing_providers":[],"reasoning_efforts":[],"cached_input_per_million":"0.5"})");
  // Each fails for its own reason: "half" and "" have no leading digit, true is the wrong kind,
  // "1e" lacks exponent digits and "1." fraction digits. 1e400 is well formed and below the
  // exponent limit of 1000, but its 401 digits do not fit into 29.
  for (std::string_view bad : {R"("half")", R"(true)", R"("1e")", R"("")", R"("1.")", R"(1e400)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::read_text<InferenceOptions>(std::string(R"({"cached_input_per_million":)") +
                                                   std::string(bad) + "}"));
  }
  // A null price reads as absent, unlike the lists, where null is an error.
  EXPECT_FALSE(json::read_text<InferenceOptions>(R"({"cached_input_per_million":null})")->cached_input_per_million);
}

// Covers the way to plain form: exponents are worked in and leading zeros go, as in "007.5", which
// a JSON string can hold but a JSON number cannot. The longest entry has exactly 28 fractional
// digits.
TEST(InferenceOptionsRecord, DecimalsKeepTheirExactDigits) {
  const struct {
    std::string_view in;
    std::string_view text;
  } cases[] = {
      {"0.1", "0.1"}, {"12.125", "12.125"}, {"-3", "-3"}, {"1.5E+2", "150"}, {"25e-3", "0.025"},
      {"007.5", "7.5"}, {"0.1234567890123456789012345678", "0.1234567890123456789012345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto decimal = Decimal::parse(c.in);
    ASSERT_TRUE(decimal) << decimal.error();
    EXPECT_EQ(decimal->text(), c.text);
  }
  // One digit too many is refused, not rounded away.
  EXPECT_FALSE(Decimal::parse("0.12345678901234567890123456789")) << "29 fractional digits";
}

// The names are not ranked: "low" wins in the third case because it stands first, and "none" wins
// from any place in the list.
TEST(InferenceOptionsRecord, LowestReasoningEffort) {
  const struct {
    std::string_view name;
    std::vector<std::string> efforts;
    std::optional<std::string> lowest;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"none anywhere", {"low", "high", "none"}, "none"},
      {"first entry", {"low", "high"}, "low"},
      {"single", {"medium"}, "medium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InferenceOptions options;
    options.reasoning_efforts = c.efforts;
    EXPECT_EQ(options.lowest_reasoning_effort(), c.lowest);
  }
}

}  // namespace
}  // namespace models_api
