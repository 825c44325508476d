/*
 * Exercises models bound to a saved connection, from saving it against a mock service to the chat
 * request that goes out. The shared fixture connects once and keeps a three-model list; the tests
 * then bind a model through the profile or a resolver and compare the answer or the exact refusal
 * text. Binding does not freeze the connection: stored documents and keys are changed after the
 * bind, and the same object has to fail and then recover. The model list is queued on the service
 * before the connect that consumes it.
 */
#include "ostrel_vovi/native_access/bound_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <brenvik_provider/native_endpoint.hpp>

#include "access_fixture.hpp"
#include "ostrel_vovi/native_access/memory_provider.hpp"

namespace ostrel_vovi::native_access::bound_model {
namespace {

using access_testing::AccessFixture;
using access_testing::catalog_of;
using access_testing::Token;
using brenvik_message::conversation::Message;
using brenvik_message::inference::GenerateOptions;
using testing_support::Reply;
using testing_support::account_service::Endpoint;
namespace fs = std::filesystem;

// One tool with an empty parameter object is enough: the tests using this care whether the tool
// list is empty, not what the tool does.
GenerateOptions with_tools() {
  GenerateOptions options;
  options.tools.push_back({"read_file", "Reads a file", platform::json::Value(platform::json::Object())});
  return options;
}

// A scaleway connection on the mock (its root is the mock's origin), saved
// through connect with the key "ov_key", whose chat route takes only that key.
struct BoundFixture : AccessFixture {
  // Stays default-constructed when connect fails, because the constructor reports that with EXPECT
  // and carries on; gtest's ASSERT macros return and so cannot be used in a constructor.
  Connection saved_connection;
  BoundFixture() {
    service.require_key("ov_key");
    // The three entries cover the states of supports_functions: false, true and not given. Their
    // order matters, since tests reach "tools" as models[1] and expect "plain" first.
    service.enqueue(Endpoint::kModels,
                    Reply::json(R"({"object":"list","data":[)"
                                R"({"id":"plain","object":"model","created":1,"owned_by":"o","supports_functions":false},)"
                                R"({"id":"tools","object":"model","created":1,"owned_by":"o","supports_functions":true},)"
                                R"({"id":"unsaid","object":"model","created":1,"owned_by":"o"}]})"));
    auto made = profile->connect("ov_key", scaleway_v1(), "scaleway", Token::none());
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (made) saved_connection = *made;
  }
  // Folds the outcome into one string, "ok" or the error message, so a table row can state success
  // and refusal in the same column.
  std::string call(const AccessModel& model, GenerateOptions options = {}) {
    auto answer = model.generate({Message::user("hi")}, std::move(options), Token::none());
    return answer ? std::string("ok") : answer.error().message();
  }
};

// One bound object lives through the whole table. Each row damages the stored state, expects the
// matching refusal, then repairs it and expects the same object to answer again.
TEST(AccessModel, EachCallReResolvesAndRefusesAChangedConnectionUntilRepaired) {
  BoundFixture f;
  auto bound = f.profile->bound_model(f.saved_connection.id, "tools", Token::none());
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(f.call(**bound), "ok");
  const auto chats = f.service.requests_to(Endpoint::kChatCompletions);
  ASSERT_EQ(chats.size(), 1U);
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer ov_key");
  EXPECT_THAT(chats[0].body, testing::HasSubstr(R"("model":"tools")"));

  Connection dropped = f.saved_connection;
  // Index 1 is "tools", the bound model, so the connection still exists but no longer offers it.
  dropped.models.erase(dropped.models.begin() + 1);
  Connection moved = f.saved_connection;
  // Same id, models and origin; just the path differs, which is enough for the connection to stop
  // matching what was bound.
  moved.endpoint = f.service.origin() + "/01234567-89ab-cdef-0123-456789abcdef/v1";
  struct Case {
    std::string_view name;
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"document removed", [&] { fs::remove(f.doc("connections/" + f.saved_connection.id)); },
       "Connection is missing"},
      {"key removed",
       [&] { ASSERT_TRUE(f.profile->credentials().remove(credential_ref(f.saved_connection)).get()); },
       "This connection needs its saved key"},
      {"model dropped", [&] { f.put(dropped); }, "Choose a model from this connection"},
      {"endpoint re-saved", [&] {
         // The key is saved again for the moved endpoint, so the refusal can be put down to the
         // endpoint and not to a missing key.
         f.put(moved);
         f.put_key(moved, "ov_key");
       },
       std::string(kNoLongerMatches)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(f.call(**bound), "Provider error: " + c.error);
    // Document and key are both restored whatever the row damaged, so the next row starts from a
    // working connection.
    f.put(f.saved_connection);
    f.put_key(f.saved_connection, "ov_key");
    EXPECT_EQ(f.call(**bound), "ok");
  }
}

// Just an explicit false refuses tools: "plain" with tools fails, while "unsaid", which gives no
// flag, passes like "tools". The bind itself succeeds in every row; the refusal comes from
// generate.
TEST(AccessModel, ToolsNeedAModelThatDoesNotRefuseFunctions) {
  BoundFixture f;
  struct Case {
    std::string_view model;
    bool tools;
    std::string result;
  } cases[] = {
      {"plain", false, "ok"},
      {"plain", true, "Provider error: " + std::string(text::kNoTools)},
      {"unsaid", true, "ok"},
      {"tools", true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.tools ? " with tools" : ""));
    auto bound = f.profile->bound_model(f.saved_connection.id, c.model, Token::none());
    ASSERT_TRUE(bound);
    EXPECT_EQ(f.call(**bound, c.tools ? with_tools() : GenerateOptions{}), c.result);
  }
  // A model id the connection does not list is refused at the bind, before there is an object to
  // call.
  EXPECT_EQ(f.profile->bound_model(f.saved_connection.id, "absent", Token::none()).error(), text::kChooseModel);
}

TEST(ProviderWithTools, TheToolsCheckComesBeforeTheCredentialReadAndDuplicatesUseTheFirst) {
  BoundFixture f;
  Connection twice = f.saved_connection;
  // The list now reads plain, plain, unsaid. If the second "plain" were picked, the tools check
  // would pass and the error below would be the store's instead of kNoTools.
  twice.models[1].id = "plain";  // "plain" (no functions) first, then "plain" with functions
  f.put(twice);
  // A directory takes the place of the key file, so reading the credential fails. The file has to
  // go first, because both use the same name.
  fs::remove(f.dir / "coordination" / "vault.key");
  f.dir.make_dir("coordination/vault.key");
  auto tools = f.profile->provider_with_tools(twice.id, "plain", true, Token::none());
  EXPECT_EQ(tools.error(), text::kNoTools);
  // Without tools the check has nothing to refuse, so the call gets as far as the broken store.
  // This shows that the store was already unreadable when kNoTools came back above.
  auto plain = f.profile->provider_with_tools(twice.id, "plain", false, Token::none());
  EXPECT_EQ(plain.error(), text::kStoreUnavailable);
}

TEST(AccessModel, AnswersItsOwnQuestionsWithoutTheNetwork) {
  BoundFixture f;
  auto bound = f.profile->bound_model(f.saved_connection.id, "tools", Token::none());
  ASSERT_TRUE(bound);
  const AccessModel& model = **bound;
  EXPECT_EQ(model.provider_id(), "openai-compatible");
  EXPECT_TRUE(model.supports_credential_admission());
  EXPECT_EQ(model.native_route_identity(),
            brenvik_provider::registry::native_endpoint::native_endpoint_identity(f.scaleway_v1()));
  // Two empty values would also compare equal above, so presence is checked separately.
  EXPECT_TRUE(model.native_route_identity());
  EXPECT_EQ(model.model_info().id, "tools");

  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // the model exists. An unknown id is therefore a success with nothing inside, not an error.
  auto other = model.with_model("plain");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((**other)->model_info().id, "plain");
  auto absent = model.with_model("absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  const std::size_t before = f.service.requests().size();
  // With the server stopped, a list of three models can come just from what the connection saved;
  // the unchanged request count backs this up.
  f.service.server().stop();
  auto listed = model.discover_models(Token::none());
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->size(), 3U);
  EXPECT_EQ((*listed)->at(0).id, "plain");
  EXPECT_EQ(f.service.requests().size(), before);
}

// The binding carries a kind and a connection id, and both have to fit. The second row uses an id
// that exists, so the kind alone causes its refusal.
TEST(MemoryResolver, BindsTheNamedConnectionWhenItsKindMatches) {
  BoundFixture f;
  memory_provider::MemoryResolver resolver(f.profile);
  struct Case {
    std::string_view name;
    brenvik_message::attempt_record::Binding binding;
    std::string error;  // empty: resolves
  } cases[] = {
      {"matching kind", {"scaleway", f.saved_connection.id}, ""},
      {"hosted selection on a scaleway connection", {"ostrel", f.saved_connection.id},
       std::string(memory_provider::kProviderMismatch)},
      {"missing connection", {"scaleway", "connection_gone"}, "Connection is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolver.resolve(c.binding, "tools", Token::none(), {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ((*got)->model_info().id, "tools");
      EXPECT_EQ((*got)->provider_id(), "openai-compatible");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  auto unknown_model = resolver.resolve({"scaleway", f.saved_connection.id}, "absent", Token::none(), {});
  EXPECT_EQ(unknown_model.error().message(), text::kChooseModel);
}

// Uses the plain fixture and queues no model list, so the test takes whichever model the hosted
// connection lists first.
TEST(AccessModel, AHostedConnectionIsAnOpenAICompatibleModel) {
  AccessFixture f;
  auto made = f.profile->connect_ostrel("ov_key", Token::none());
  ASSERT_TRUE(made) << made.error();
  auto bound = f.profile->bound_model(made->id, made->models[0].id, Token::none());
  ASSERT_TRUE(bound);
  EXPECT_EQ((*bound)->provider_id(), "openai-compatible");
  auto answer = (*bound)->generate({Message::user("hi")}, {}, Token::none());
  EXPECT_TRUE(answer) << answer.error().message();
}

}  // namespace
}  // namespace ostrel_vovi::native_access::bound_model
