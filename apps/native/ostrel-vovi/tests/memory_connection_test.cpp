// The memory connection built when the profile opens: the stage policy, the
// configuration of unconfigured memories and the default execution settings,
// over a file-vault profile and a real memory runtime in a temporary folder.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_provider/native_endpoint.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "access_fixture.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"

namespace ostrel_vovi {
namespace {

using access_testing::AccessFixture;
using native_access::Connection;
using memory_domain::config::MemoryConfig;
using memory_domain::config::ModelAccess;
using Token = platform::async::CancellationToken;

// Checks how an account connection saved in a profile turns into the connection the memory
// interface works with. The fixture opens a memory runtime over the same folder and profile that
// its base prepares, so a test saves connections and keys first and builds afterwards. The stage
// policy picks one model from a connection's list. The builder writes that policy into memories
// that have no configuration yet and returns it with a default execution, and a direct call to the
// execution builder shows which models it accepts. Comparing the configurations of all memories
// before and after a build shows which ones it wrote to.
struct ConnectionFixture : AccessFixture {
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> memory;

  ConnectionFixture() {
    // The base class is constructed first, so the folder, the profile and the async runtime exist
    // by the time they are passed here.
    auto opened = vovi_memory_runtime::MemoryRuntime::open(dir.path(), memory_live::build_provider(profile),
                                                           runtime.handle(), std::nullopt, Token::none());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    // After a failed open the pointer stays null. A constructor cannot use the fatal gtest
    // assertions, so the tests that use the runtime first assert that `memory` is set.
    if (opened) memory = *opened;
  }

  // Only builds the value; `put` is what saves it. The id is fixed, so two accounts made with
  // different model lists stand for the same connection at different times.
  Connection account(std::vector<std::string> models) const {
    return saved("connection_prj_account", "ostrel", hosted(), std::move(models));
  }
  // Every memory's configuration by id.
  std::map<std::string, MemoryConfig> configs() const {
    // Sorted by id, so two snapshots compare equal as whole maps whatever order the catalogue
    // lists the memories in.
    std::map<std::string, MemoryConfig> out;
    auto catalogue = memory->catalogue(Token::none());
    EXPECT_TRUE(catalogue) << (catalogue ? "" : catalogue.error());
    if (catalogue) {
      for (const auto& m : catalogue->memories) out.emplace(m.id, m.config);
    }
    return out;
  }
  std::string make_memory(std::string name) const {
    auto made = memory->create_memory(name, Token::none());
    EXPECT_TRUE(made) << (made ? "" : made.error());
    // A failed creation is recorded without ending the test, and the empty id is then passed on to
    // the caller.
    return made ? *made : std::string();
  }
};

// A configuration a memory may hold, of that model access.
MemoryConfig other_config(std::optional<ModelAccess> access) {
  MemoryConfig c = MemoryConfig::entity_wiki();
  c.model_access = access;
  // A model name no account in these tests offers, so a configuration overwritten by the stage
  // policy would compare unequal.
  c.responder.model = "kept-model";
  return c;
}

TEST(StagePolicy, TheFirstChatOrInstructModelServesEveryStage) {
  const struct {
    std::string_view name;
    std::vector<std::string> models;
    std::string chosen;  // empty: refused
  } cases[] = {
      {"first that passes, not the best", {"base-7b", "Tiny-Chat", "small-instruct"}, "Tiny-Chat"},
      {"none passes: the first", {"alpha", "beta"}, "alpha"},
      {"ASCII case ignored, kept in the id", {"BIG-INSTRUCT-2"}, "BIG-INSTRUCT-2"},
      {"chat anywhere in the id", {"x", "mychatter"}, "mychatter"},
      {"no models", {}, ""},
  };
  // One fixture serves every row, because a row only builds a connection value and passes it to
  // the policy; nothing is put into the profile.
  AccessFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto policy = memory_live::stage_policy(f.saved("connection_x", "ostrel", f.hosted(), c.models));
    if (c.chosen.empty()) {
      ASSERT_FALSE(policy);
      EXPECT_EQ(policy.error(), "This connection advertises no models");
      // A refused row has no policy to read, so the loop moves on before the dereference below.
      continue;
    }
    ASSERT_TRUE(policy) << policy.error();
    // The expected value starts from the same preset and the whole configuration is compared, so a
    // change to any other setting would fail too.
    MemoryConfig want = MemoryConfig::entity_wiki();
    want.llm = "ostrel";
    // All five stages get the same id. In the first row "base-7b" holds neither word and
    // "Tiny-Chat" does, so it is chosen and the later "small-instruct" is not considered.
    want.observer.model = want.reflector.model = want.promoter.model = want.responder.model =
        want.summariser.model = c.chosen;
    EXPECT_EQ(*policy, want);
  }
}

TEST(MemoryConnection, WithoutAUsableAccountConnectionNoMemoryIsTouched) {
  const struct {
    std::string_view name;
    std::function<void(ConnectionFixture&)> arrange;
  } cases[] = {
      {"nothing saved", [](ConnectionFixture&) {}},
      {"an unreadable active connection",
       [](ConnectionFixture& f) {
         // A good account is saved first and the broken text written last, so an unreadable
         // document is what the build meets, not an absent account.
         f.put(f.account({"chat-1"}));
         f.write_doc("active_connection", "{not json");
       }},
      {"an OpenAI-compatible active connection",
       [](ConnectionFixture& f) {
         auto other = f.saved("connection_prj_other", "scaleway", f.scaleway_v1(), {"chat-1"});
         f.put(other);
         // The key is stored as well, so a missing key cannot be the reason this connection is
         // passed over.
         f.put_key(other, "sk-other");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ConnectionFixture f;
    ASSERT_TRUE(f.memory);
    c.arrange(f);
    // Taken after the arrangement, so the comparison at the end covers the build alone.
    const auto before = f.configs();
    auto built = memory_live::build_connection(f.profile, f.memory, Token::none());
    // Having no account to use is not an error: the build succeeds with the unconfigured
    // configuration, the runtime and no execution.
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->config, MemoryConfig::unconfigured());
    EXPECT_FALSE(built->execution);
    EXPECT_EQ(built->runtime, f.memory);
    EXPECT_FALSE(built->tool_host || built->native_host || built->tool_config || built->approvals);
    EXPECT_EQ(f.configs(), before);
  }
}

TEST(MemoryConnection, TheAccountConfiguresOnlyUnconfiguredMemoriesAndAnswersWithItsChatModel) {
  ConnectionFixture f;
  ASSERT_TRUE(f.memory);
  // The chat model comes second, so taking simply the first model would give "base-7b" and fail
  // below.
  const Connection account = f.account({"base-7b", "Tiny-Chat"});
  f.put(account);
  f.put_key(account, "ov_key");
  const std::string configured = f.make_memory("Configured");
  const std::string absent = f.make_memory("Absent");
  // One memory holds a configuration marked as configured and the other has no model access value
  // at all. Both must count as already set up.
  ASSERT_TRUE(f.memory->configure(configured, other_config(ModelAccess::kConfigured), Token::none()));
  ASSERT_TRUE(f.memory->configure(absent, other_config(std::nullopt), Token::none()));
  const auto before = f.configs();
  // The two memories made here and the one the runtime starts with.
  ASSERT_EQ(before.size(), 3u);

  auto built = memory_live::build_connection(f.profile, f.memory, Token::none());
  ASSERT_TRUE(built) << built.error();
  const MemoryConfig policy = *memory_live::stage_policy(account);
  EXPECT_EQ(built->config, policy);
  for (const auto& [id, config] : f.configs()) {
    SCOPED_TRACE(id);
    if (id == configured || id == absent) EXPECT_EQ(config, before.at(id));
    else EXPECT_EQ(config, policy) << "the starting memory was unconfigured";
  }

  ASSERT_TRUE(built->execution);
  // Refers into `built`, which must stay unchanged while this is in use; `with_execution` returns
  // a separate value.
  const auto& execution = *built->execution;
  EXPECT_EQ(execution.binding.provider, "ostrel");
  // The binding names the saved connection by provider and id, while the authority below describes
  // the protocol, model and route of the calls.
  EXPECT_EQ(execution.binding.account_ref, account.id);
  EXPECT_EQ(execution.authority.provider, "openai-compatible");
  EXPECT_EQ(execution.authority.model, "Tiny-Chat");
  EXPECT_EQ(execution.authority.route, brenvik_provider::registry::native_endpoint::native_endpoint_identity(f.hosted()));
  EXPECT_EQ(execution.authority.credential_source, std::optional<std::string>("configured"));
  // Only its presence is checked; the test does not fix how the identity is formed.
  EXPECT_TRUE(execution.authority.credential_identity && !execution.authority.credential_identity->empty());
  EXPECT_EQ(execution.tools, brenvik_message::attempt_record::ToolPreferences{});
  EXPECT_TRUE(execution.tools.reads);
  EXPECT_FALSE(execution.folder);

  // A copy shares the runtime; a new execution replaces only that field.
  auto changed = execution;
  changed.authority.model = "base-7b";
  const auto replaced = built->with_execution(changed);
  EXPECT_EQ(replaced.runtime, built->runtime);
  EXPECT_EQ(replaced.execution->authority.model, "base-7b");
  // The original keeps its model, so `with_execution` did not write through to the connection it
  // was called on.
  EXPECT_EQ(built->execution->authority.model, "Tiny-Chat");
}

TEST(MemoryConnection, AModelTheSavedConnectionNoLongerOffersIsRefused) {
  ConnectionFixture f;
  const Connection account = f.account({"base-7b"});
  f.put(account);
  // The connection as it was read before it lost its chat model.
  const Connection earlier = f.account({"base-7b", "old-chat"});
  // "old-chat" is in the list of the connection passed in but not in the saved one, so the refusal
  // shows that the saved list decides.
  auto execution = memory_live::build_execution(f.profile, earlier, "old-chat", Token::none());
  ASSERT_FALSE(execution);
  EXPECT_EQ(execution.error(), "Choose a model from this connection");
  // The binding is the passed connection's, whatever the saved one is called.
  auto bound = memory_live::build_execution(f.profile, f.saved(account.id, "ostrel", f.hosted(), {"base-7b"}),
                                            "base-7b", Token::none());
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(bound->binding.account_ref, account.id);
}

}  // namespace
}  // namespace ostrel_vovi
