#include "brenvik_provider/error.hpp"

#include <gtest/gtest.h>

namespace brenvik_provider::error {
namespace {

using Kind = ProviderError::Kind;
constexpr ProviderError::NativeFallback kNative;
constexpr ProviderError::LabelledFallback kLabelled{"API error"};

TEST(ProviderError, DisplayTexts) {
  struct Case {
    std::string_view name;
    ProviderError error;
    std::string_view text;
  };
  const Case cases[] = {
      {"request failed", ProviderError::RequestFailed{platform::Error::text("connect refused")},
       "Request failed: connect refused"},
      {"not sent", ProviderError::RequestNotSent{platform::Error::text("connect refused")},
       "Connection unavailable before request delivery: connect refused"},
      {"invalid response", ProviderError::InvalidResponse{"x"}, "Invalid response: x"},
      {"model not found", ProviderError::ModelNotFound{"p", "m"}, "Model not found: p/m"},
      {"missing key", ProviderError::MissingApiKey{"openai"}, "Missing API key for provider: openai"},
      {"invalid key", ProviderError::InvalidApiKey{"openai"}, "Invalid API key for provider: openai"},
      {"rate limited without delay", ProviderError::RateLimited{}, "Rate limited, retry after None"},
      {"rate limited 30 s", ProviderError::RateLimited{std::chrono::duration<std::uint64_t>(30)},
       "Rate limited, retry after Some(30s)"},
      {"context length", ProviderError::ContextLengthExceeded{9000, 8192}, "Context length exceeded: 9000 > 8192"},
      {"content filtered", ProviderError::ContentFiltered{"policy"}, "Content filtered: policy"},
      {"stream interrupted", ProviderError::StreamInterrupted{}, "Stream interrupted"},
      {"stream cut", ProviderError::StreamCut{"length"}, "Reply cut off: length"},
      {"cancelled", ProviderError::Cancelled{}, "Operation cancelled"},
      {"json", ProviderError::Json{platform::Error::text("expected value at line 1 column 1")},
       "JSON error: expected value at line 1 column 1"},
      {"url", ProviderError::InvalidUrl{platform::Error::text("empty host")}, "Invalid URL: empty host"},
      {"io", ProviderError::Io{platform::Error::text("The system resumed during the request")},
       "IO error: The system resumed during the request"},
      {"internal", ProviderError::internal("gate closed"), "Provider error: gate closed"},
      {"api error", ProviderError::ApiError{502, "HTTP 502"}, "API error (502): HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(ProviderError, DebugFormNamesVariantsAndFields) {
  EXPECT_EQ(ProviderError(ProviderError::ApiError{502, "say \"hi\""}).debug(),
            "ApiError { status: 502, message: \"say \\\"hi\\\"\" }");
  EXPECT_EQ(ProviderError(ProviderError::RateLimited{}).debug(), "RateLimited { retry_after: None }");
  EXPECT_EQ(ProviderError(ProviderError::ModelNotFound{"p", "m"}).debug(),
            "ModelNotFound { provider: \"p\", model: \"m\" }");
  EXPECT_EQ(ProviderError(ProviderError::ContextLengthExceeded{1, 2}).debug(),
            "ContextLengthExceeded { used: 1, limit: 2 }");
  EXPECT_EQ(ProviderError::internal("x").debug(), "Internal { message: \"x\" }");
  EXPECT_EQ(ProviderError(ProviderError::Cancelled{}).debug(), "Cancelled");
}

TEST(ProviderError, FromStatus) {
  struct Case {
    std::string_view name;
    std::uint16_t status;
    std::optional<std::string_view> retry_after;
    std::string_view body;
    ProviderError::Fallback fallback;
    std::string_view text;
  };
  const Case cases[] = {
      {"retry-after with spaces", 429, "  120  ", "", kLabelled, "Rate limited, retry after Some(120s)"},
      {"retry-after with plus", 429, "+5", "", kLabelled, "Rate limited, retry after Some(5s)"},
      {"negative", 429, "-5", "", kLabelled, "Rate limited, retry after None"},
      {"fraction", 429, "1.5", "", kLabelled, "Rate limited, retry after None"},
      {"http date", 429, "Wed, 21 Oct 2015 07:28:00 GMT", "", kNative, "Rate limited, retry after None"},
      {"absent", 429, std::nullopt, "body ignored", kLabelled, "Rate limited, retry after None"},
      {"empty", 429, "", "", kLabelled, "Rate limited, retry after None"},
      {"lone plus", 429, "+", "", kLabelled, "Rate limited, retry after None"},
      {"two plus signs", 429, "++5", "", kLabelled, "Rate limited, retry after None"},
      {"largest 64-bit", 429, "18446744073709551615", "", kLabelled,
       "Rate limited, retry after Some(18446744073709551615s)"},
      {"20 digits beyond 64 bits", 429, "18446744073709551616", "", kLabelled, "Rate limited, retry after None"},
      {"leading zeros", 429, "007", "", kLabelled, "Rate limited, retry after Some(7s)"},
      {"502 empty body", 502, std::nullopt, "", kLabelled, "API error (502): HTTP 502"},
      {"503 blank body", 503, std::nullopt, "  \n", kLabelled, "API error (503): HTTP 503"},
      {"500 with body", 500, std::nullopt, "{\"error\":\"boom\"}", kLabelled, "API error (500): {\"error\":\"boom\"}"},
      {"599 native keeps its body rule", 599, std::nullopt, "", kNative, "API error (599): HTTP 599"},
      {"404 native", 404, std::nullopt, "", kNative, "API error (404): Provider request refused"},
      {"302 native", 302, std::nullopt, "", kNative, "API error (302): Provider request refused"},
      {"404 labelled", 404, std::nullopt, "no such model", kLabelled,
       "Provider error: API error 404 Not Found: no such model"},
      {"400 labelled empty body", 400, std::nullopt, "", kLabelled, "Provider error: API error 400 Bad Request: "},
      {"unregistered status", 499, std::nullopt, "x", kLabelled,
       "Provider error: API error 499 <unknown status code>: x"},
      {"600 is not a server error", 600, std::nullopt, "x", kNative, "API error (600): Provider request refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = ProviderError::from_status(c.status, c.retry_after, c.body, c.fallback);
    EXPECT_EQ(error.message(), c.text);
  }
  auto limited = ProviderError::from_status(429, "120", "", kNative);
  ASSERT_EQ(limited.kind(), Kind::kRateLimited);
  EXPECT_EQ(limited.get<ProviderError::RateLimited>()->retry_after->count(), 120u);
  EXPECT_EQ(ProviderError::from_status(503, std::nullopt, "", kNative).get<ProviderError::ApiError>()->status, 503);
}

TEST(ProviderError, ContextOverflow) {
  struct Case {
    std::string_view name;
    ProviderError error;
    bool overflow;
  };
  const Case cases[] = {
      {"context length exceeded", ProviderError::ContextLengthExceeded{1, 2}, true},
      {"413 with any message", ProviderError::ApiError{413, "whatever"}, true},
      {"400 maximum context length", ProviderError::ApiError{400, "This model's maximum context length is 8192 tokens"},
       true},
      {"400 only max_tokens", ProviderError::ApiError{400, "max_tokens is too large"}, false},
      {"invalid response max_tokens", ProviderError::InvalidResponse{"max_tokens is too large"}, true},
      {"internal max_tokens", ProviderError::internal("max_tokens is too large"), true},
      {"internal token limit", ProviderError::internal("Token Limit reached"), true},
      {"invalid response maximum tokens", ProviderError::InvalidResponse{"MAXIMUM TOKENS"}, true},
      {"api error token limit", ProviderError::ApiError{400, "token limit"}, false},
      {"upper case", ProviderError::ApiError{400, "PROMPT IS TOO LONG"}, true},
      {"kelvin sign lower-cases to k", ProviderError::internal("TO\xe2\x84\xaa" "EN LIMIT"), true},
      {"each phrase: context window", ProviderError::ApiError{400, "exceeds the context window"}, true},
      {"each phrase: code", ProviderError::ApiError{400, "{\"code\":\"context_length_exceeded\"}"}, true},
      {"each phrase: context length exceeded", ProviderError::internal("Context Length Exceeded"), true},
      {"each phrase: prompt too long", ProviderError::InvalidResponse{"prompt too long"}, true},
      {"each phrase: context size", ProviderError::ApiError{400, "request exceeds context size"}, true},
      {"each phrase: model's maximum", ProviderError::ApiError{400, "input exceeds the model's maximum"}, true},
      {"unrelated 400", ProviderError::ApiError{400, "bad request"}, false},
      {"rate limited", ProviderError::RateLimited{}, false},
      {"io with overflow text", ProviderError::Io{platform::Error::text("context window")}, false},
      {"stream interrupted", ProviderError::StreamInterrupted{}, false},
      {"content filtered with overflow text", ProviderError::ContentFiltered{"prompt is too long"}, false},
      {"stream cut with overflow text", ProviderError::StreamCut{"context window"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProviderError::is_context_overflow(c.error), c.overflow);
  }
}

TEST(ProviderError, OverflowTextMatchesAnyCase) {
  EXPECT_TRUE(is_overflow_text("MAXIMUM CONTEXT LENGTH"));
  EXPECT_TRUE(is_overflow_text("Exceeds The Model's Maximum"));
  EXPECT_TRUE(is_overflow_text("\xc3\x89" "chec: PROMPT IS TOO LONG"));
  EXPECT_FALSE(is_overflow_text("max_tokens"));
  EXPECT_FALSE(is_overflow_text(""));
}

TEST(ProviderError, KeepsTheCarriedComponentError) {
  struct Transport {
    int code;
    std::string message() const { return "transport " + std::to_string(code); }
  };
  ProviderError error = ProviderError::RequestFailed{platform::Error::from(Transport{7})};
  ASSERT_NE(error.cause(), nullptr);
  ASSERT_NE(error.cause()->get<Transport>(), nullptr);
  EXPECT_EQ(error.cause()->get<Transport>()->code, 7);
  EXPECT_EQ(ProviderError::internal("x").cause(), nullptr);
  EXPECT_EQ(error.kind(), Kind::kRequestFailed);
}

}  // namespace
}  // namespace brenvik_provider::error
