// Which account a memory belongs to, across sign-ins and devices: a memory
// answered under one sign-in is answered, and its background requests are
// served, after signing out and in again; another account is refused with a
// sentence; a memory an older build bound to one saved connection is claimed
// by the first account that uses it. Over a file-vault profile, a real memory
// runtime and the mock account service's chat route.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <memory_domain/state.hpp>
#include <memory_llm/memory_llm.hpp>
#include <vovi_memory_runtime/request.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include <testing_support/wait.hpp>

#include "access_fixture.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/native_access/account_binding.hpp"

namespace ostrel_vovi::binding_testing {
namespace {

namespace ab = native_access::account_binding;
using brenvik_message::attempt_record::Binding;
using testing_support::account_service::Endpoint;
using vovi_memory_runtime::commands::ChatRef;
using Token = platform::async::CancellationToken;

Token none() { return Token::none(); }

struct Device : access_testing::AccessFixture {
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> memory;
  std::string memory_id;
  std::optional<ChatRef> chat;

  Device() {
    auto opened = vovi_memory_runtime::MemoryRuntime::open(dir.path(), memory_live::build_provider(profile),
                                                           runtime.handle(), std::nullopt, none());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) memory = *opened;
    memory_id = *memory->default_id(none());
  }

  // What a sign-in leaves: a new hosted connection with its key, active; the
  // account recorded unless an older build signed in.
  void sign_in(const std::string& connection_id, std::optional<std::string> account_id) {
    const auto c = saved(connection_id, "ostrel", hosted(), {"vovi-chat"});
    put(c);
    put_key(c, "ov_key");
    ASSERT_TRUE(profile->activate(c.id, none()));
    if (account_id) ASSERT_TRUE(profile->set_account(*account_id, c.id, none()));
  }
  void sign_out() { ASSERT_TRUE(profile->sign_out(none())); }

  // A message in the memory's one chat, under the execution the interface
  // builds for the current sign-in.
  tl::expected<std::string, std::string> send(const std::string& text) {
    auto connection = memory_live::build_connection(profile, memory, none());
    if (!connection) return tl::unexpected("no connection: " + connection.error());
    if (!connection->execution) return tl::unexpected(std::string("no execution"));
    auto turn = vovi_memory_runtime::request::start_text_with_tools(memory, memory_id, chat, text,
                                                                    *connection->execution);
    auto prepared = turn.prepared.recv(none());
    if (prepared && *prepared) chat = ChatRef{memory_id, (*prepared)->chat.conversation_id};
    auto joined = turn.task.join(none());
    if (!joined) return tl::unexpected(std::string("join failed"));
    if (!*joined) return tl::unexpected(joined->error());
    return (*joined)->id();
  }

  std::optional<Binding> binding() const {
    auto got = memory->get(memory_id, none());
    return got->state().read([](const memory_domain::state::MemoryState& s) { return s.memory_binding; });
  }
  std::size_t chats() const { return memory->chats(memory_id, none())->size(); }

  // A request as the memory's background stages make it: scoped to the
  // memory and the binding it holds.
  memory_llm::LlmResult stage_request() const {
    auto scoped = memory_live::build_provider(profile)->for_memory(memory_llm::MemoryScope{memory_id, binding()});
    const auto request = memory_llm::LlmRequest::make(
        "observer", "Notice what the user said.", {memory_llm::ChatMessage{.content = "Hello"}}, "vovi-chat", "low");
    return scoped->complete(request);
  }
  std::size_t model_requests() const { return service.requests_to(Endpoint::kChatCompletions).size(); }
  // Chat requests after the first `from` whose body holds `text`; the
  // memory's own background stages may send others meanwhile.
  std::size_t requests_holding(std::size_t from, std::string_view text) const {
    const auto all = service.requests_to(Endpoint::kChatCompletions);
    std::size_t n = 0;
    for (std::size_t i = from; i < all.size(); ++i) n += all[i].body.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST(MemoryBinding, SigningInAgainKeepsTheMemoryAnsweredAndItsStagesServed) {
  Device d;
  d.sign_in("connection_prj_first", "acct-1");
  auto first = d.send("Hello");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(d.binding(), (Binding{"ostrel", ab::account_ref("acct-1")}));

  d.sign_out();
  d.sign_in("connection_prj_second", "acct-1");
  auto again = d.send("Are you still there?");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(d.binding(), (Binding{"ostrel", ab::account_ref("acct-1")}));

  const std::size_t asked = d.model_requests();
  auto staged = d.stage_request();
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(d.requests_holding(asked, "Notice what the user said."), 1u);
}

TEST(MemoryBinding, AnotherAccountOnTheProfileIsRefusedWithASentence) {
  Device d;
  d.sign_in("connection_prj_first", "acct-1");
  ASSERT_TRUE(d.send("Hello"));
  d.sign_out();
  d.sign_in("connection_prj_other", "acct-2");
  const std::size_t chats = d.chats();
  const std::size_t asked = d.model_requests();

  const std::string refusal = ab::other_account_text(d.profile->settings().display_domain);
  EXPECT_EQ(refusal, "This memory belongs to another ostrel.ai account. Sign in with that account to use it.");
  d.chat.reset();  // a new chat is refused the same way, and not made
  auto sent = d.send("Hello from the other account");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), refusal);
  auto staged = d.stage_request();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), refusal);
  EXPECT_EQ(d.chats(), chats);
  EXPECT_EQ(d.requests_holding(asked, "Hello from the other account"), 0u);
  EXPECT_EQ(d.requests_holding(asked, "Notice what the user said."), 0u);
}

// An older build bound the memory to the connection its sign-in saved, which
// the next sign-in removed (or another device saved and this one never had).
TEST(MemoryBinding, AMemoryBoundToAnOldConnectionIsClaimedByTheFirstAccountThatUsesIt) {
  Device d;
  d.sign_in("connection_prj_old", std::nullopt);
  ASSERT_TRUE(d.send("Hello"));
  const Binding old{"ostrel", "connection_prj_old"};
  ASSERT_EQ(d.binding(), old);

  d.sign_out();
  d.sign_in("connection_prj_new", "acct-1");
  auto again = d.send("Still here?");
  ASSERT_TRUE(again) << again.error();
  // Written as the memory holds it, so devices of the older build accept it.
  EXPECT_EQ(d.binding(), old);
  ASSERT_TRUE(d.stage_request());

  d.sign_out();
  d.sign_in("connection_prj_else", "acct-2");
  auto refused = d.send("Hello from the other account");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ab::other_account_text(d.profile->settings().display_domain));

  // The claim outlives sign-out; the account it names signs in again.
  d.sign_out();
  d.sign_in("connection_prj_back", "acct-1");
  EXPECT_TRUE(d.send("Back again"));
}

// Two devices of one account name it alike, whichever connection each saved.
TEST(MemoryBinding, EveryDeviceOfAnAccountBindsItsMemoriesAlike) {
  Device one;
  Device two;
  one.sign_in("connection_prj_laptop", "acct-1");
  two.sign_in("connection_prj_desktop", "acct-1");
  auto a = one.profile->account_binding(none());
  auto b = two.profile->account_binding(none());
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, **b);
  EXPECT_EQ((*a)->account_ref, ab::account_ref("acct-1"));
  EXPECT_NE(ab::account_ref("acct-1"), ab::account_ref("acct-2"));
}

// A restored memory has never been answered, so it holds no binding yet: its
// replay is still served, by the signed-in account's connection.
TEST(MemoryBinding, ARestoredMemoryRebuildsItsKnowledgeBeforeItsFirstAnswer) {
  Device d;
  d.sign_in("connection_prj_first", "acct-1");
  auto connection = memory_live::build_connection(d.profile, d.memory, none());
  ASSERT_TRUE(connection) << connection.error();
  const std::string exported = R"({"schema": "ostrel-vovi-memory-export/1", "name": "Garden", "conversations": [
      {"title": "Tulips", "messages": [
        {"role": "user", "content": "How deep should tulip bulbs go?", "timestamp": "2025-04-01T09:00:00Z"},
        {"role": "assistant", "content": "About 15 cm.", "timestamp": "2025-04-01T09:00:05Z"}]}]})";
  auto restored = d.memory->restore_memory(exported, connection->config, none());
  ASSERT_TRUE(restored) << restored.error();
  d.memory_id = *restored;
  EXPECT_FALSE(d.binding());
  EXPECT_TRUE(testing_support::wait_until([&] { return d.model_requests() > 0; }))
      << "no replay request reached the model";
  EXPECT_TRUE(testing_support::wait_until([&] {
    auto progress = d.memory->replay_progress(*restored, none());
    return progress && progress->second > 0 && progress->first == progress->second;
  }));
}

TEST(AccountBinding, WhoseMemoryItIs) {
  ab::AccountRefs refs;
  refs.claims = {{"connection_prj_mine", ab::account_ref("acct-1")}, {"connection_prj_theirs", ab::account_ref("acct-2")}};
  const ab::Account known{ab::account_ref("acct-1"), "connection_prj_now", true};
  const ab::Account unknown{"connection_prj_now", "connection_prj_now", false};
  const struct {
    const char* name;
    ab::Account account;
    Binding held;
    ab::Verdict verdict;
  } cases[] = {
      {"the account's own reference", known, {"ostrel", ab::account_ref("acct-1")}, ab::Verdict::kOwn},
      {"another account's reference", known, {"ostrel", ab::account_ref("acct-2")}, ab::Verdict::kOther},
      {"another provider", known, {"scaleway", ab::account_ref("acct-1")}, ab::Verdict::kOther},
      {"an old connection claimed by the account", known, {"ostrel", "connection_prj_mine"}, ab::Verdict::kOwn},
      {"an old connection claimed by another", known, {"ostrel", "connection_prj_theirs"}, ab::Verdict::kOther},
      {"an old connection nobody claimed", known, {"ostrel", "connection_prj_unseen"}, ab::Verdict::kClaim},
      {"an older build's sign-in, its own connection", unknown, {"ostrel", "connection_prj_now"}, ab::Verdict::kOwn},
      {"an older build's sign-in, an unclaimed one", unknown, {"ostrel", "connection_prj_unseen"}, ab::Verdict::kOwn},
      {"an older build's sign-in, a claimed one", unknown, {"ostrel", "connection_prj_mine"}, ab::Verdict::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ab::judge(refs, c.account, c.held), c.verdict);
  }
  // The account is known only for the connection its sign-in saved.
  refs.signed_in = ab::SignedIn{ab::account_ref("acct-1"), "connection_prj_now"};
  EXPECT_TRUE(ab::account_of(refs, "connection_prj_now").known);
  EXPECT_FALSE(ab::account_of(refs, "connection_prj_later").known);
}

}  // namespace
}  // namespace ostrel_vovi::binding_testing
