// Service error texts and conversions, and the provider registry.
#include <gtest/gtest.h>

#include <memory_domain/dag/integrity.hpp>
#include <memory_domain/dag/ledger.hpp>
#include <memory_llm/traced.hpp>
#include <memory_pipeline/error.hpp>

#include "memory_service/error.hpp"
#include "memory_service/providers.hpp"
#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using error::ServiceError;
using Kind = ServiceError::Kind;

// Table tests pin the kind and the exact text that a ServiceError gets, first when built directly
// or from storage, ledger and integrity errors, then when converted from a pipeline stage's error.
// Besides kind and text, they check that the wrapped model or storage error can still be taken out
// unchanged. The last test covers the provider registry, whose failed lookups come back as bad
// requests that list the registered names.
TEST(ServiceError, OnlyStorageAddsAPrefix) {
  struct Case {
    std::string_view name;
    ServiceError error;
    Kind kind;
    std::string text;
  };
  // Its own message builds the expected text below, so the test pins the prefix and leaves the
  // storage wording free to change.
  const auto storage = memory_storage::StorageError::not_found("/p/meta.json");
  const Case cases[] = {
      {"missing memory", ServiceError::memory_not_found("m1"), Kind::kNotFound, "memory m1 not found"},
      {"bad request", ServiceError::bad_request("a conversation needs a title"), Kind::kBadRequest,
       "a conversation needs a title"},
      {"model", ServiceError::llm(memory_llm::LlmError::rejected("quota")), Kind::kLlm, "quota"},
      {"invalid model output", ServiceError::invalid_response("observer returned invalid output: x"), Kind::kLlm,
       "observer returned invalid output: x"},
      {"storage", ServiceError::from(storage), Kind::kStorage, "storage: " + storage.message()},
      {"ledger refusal", ServiceError::from(md::dag::ledger::DagError::invalid("no such conversation")),
       Kind::kInternal, "invalid memory change: no such conversation"},
      {"ledger write", ServiceError::from(md::dag::ledger::DagError::persist("disk full")), Kind::kInternal,
       "could not save a memory change: disk full"},
      {"integrity", ServiceError::from(md::dag::integrity::DagIntegrityError::bad_genesis()), Kind::kInternal,
       md::dag::integrity::DagIntegrityError::bad_genesis().message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
  // Rows 3 and 4 are picked by position here, so a row inserted above them must move these indexes
  // too. Row 3 was built from plain text, yet it carries a model error marked as invalid output.
  EXPECT_EQ(cases[3].error.llm_error()->kind(), memory_llm::LlmError::Kind::kInvalidOutput);
  EXPECT_EQ(*cases[4].error.storage_error(), storage) << "the store's error is kept whole";
}

// Stage errors take the same kinds and texts as the direct conversions above: a ledger failure
// becomes internal, while a model error, invalid output and a missing prompt all become model
// errors.
TEST(ServiceError, FromAStageError) {
  using memory_pipeline::error::PipelineError;
  const auto model = memory_llm::LlmError::rejected("quota");
  const struct {
    std::string_view name;
    PipelineError from;
    Kind kind;
    std::string text;
  } cases[] = {
      {"model", PipelineError::llm(model), Kind::kLlm, "quota"},
      {"ledger", PipelineError::ledger(md::dag::ledger::DagError::persist("disk full")), Kind::kInternal,
       "could not save a memory change: disk full"},
      {"invalid output", PipelineError::invalid("observer returned invalid output: x"), Kind::kLlm,
       "observer returned invalid output: x"},
      {"no prompt", PipelineError::no_prompt("gardener"), Kind::kLlm, "no prompt for stage 'gardener'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceError error = ServiceError::from(c.from);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.text);
  }
  // The ServiceError is a temporary that lives until the comparison has finished, so what
  // llm_error() refers to is still there when it is read.
  EXPECT_EQ(*ServiceError::from(PipelineError::llm(model)).llm_error(), model) << "the model error is kept whole";
  // The kind alone would not tell a missing prompt from a rejected call, since both are kLlm; the
  // inner error is what marks it as invalid output.
  EXPECT_EQ(ServiceError::from(PipelineError::no_prompt("x")).llm_error()->kind(),
            memory_llm::LlmError::Kind::kInvalidOutput);
}

TEST(ProviderRegistry, LooksUpByExactNameAndListsTheKnownNamesInByteOrder) {
  auto first = silent();
  auto second = silent();
  // "ostrel" is registered twice with another name in between, so the test covers replacement as
  // well as the order of the listing.
  auto registry = providers::ProviderRegistry::empty("ostrel")
                      .with("ostrel", first)
                      .with("Zed", silent())
                      .with("ostrel", second);
  EXPECT_EQ(registry.default_name(), "ostrel");

  auto got = registry.get("ostrel");
  ASSERT_TRUE(got.has_value());
  // The cast succeeds only if the handle points to the tracing wrapper, so a raw provider would
  // give null here.
  auto* traced = dynamic_cast<memory_llm::traced::TracedProvider*>(got->get());
  ASSERT_NE(traced, nullptr) << "handed out wrapped for tracing, never raw";
  EXPECT_EQ(traced->name(), "ostrel");
  // The two owners are the local variable and one holder behind the registry. For the first
  // provider only the local variable is left, which shows that the registry let go of it.
  EXPECT_EQ(second.use_count(), 2) << "the second registration replaced the first";
  EXPECT_EQ(first.use_count(), 1);

  struct Case {
    std::string_view name;
    const providers::ProviderRegistry* registry;
    std::string_view asked;
    std::string_view text;
  };
  // Naming a default does not register it: looking up "ostrel" here fails, and the list of known
  // names is empty.
  const auto none = providers::ProviderRegistry::empty("ostrel");
  // "Zed" is listed before "ostrel" although it was registered later, because a capital Z has a
  // smaller byte value than a small o. The asked name is quoted as given, so a leading space stays
  // visible in the message.
  const Case cases[] = {
      {"two registered", &registry, "Ostrel", "unknown LLM provider 'Ostrel' (known: Zed, ostrel)"},
      {"with spaces", &registry, " ostrel", "unknown LLM provider ' ostrel' (known: Zed, ostrel)"},
      {"none registered", &none, "ostrel", "unknown LLM provider 'ostrel' (known: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto missing = c.registry->get(c.asked);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Kind::kBadRequest);
    EXPECT_EQ(missing.error().message(), c.text);
  }
}

}  // namespace
}  // namespace memory_service::fixture
