// The profile's tool configuration as the program builds it for the window's
// conversations: media through the signed-in account on the account service's
// mock, web search at the settings' origin on a scripted MCP server, and the
// profile's SourceBooks runtime, the one its memory connection opened; then
// one native run that searches and draws an image through it against the
// scripted model server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brenvik_provider/openai_compatible.hpp>
#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/write.hpp>
#include <testing_support/mcp_http_server.hpp>
#include <testing_support/wait.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <ostrel_vovi_native_memory_tools/memory_host.hpp>
#include <platform/log/log.hpp>
#include <sb_service/library.hpp>
#include <sb_store/store.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

#include "access_fixture.hpp"
#include "ostrel_vovi/memory_live/account_media.hpp"
#include "ostrel_vovi/memory_live/opener.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_access/profile.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/profile_tools.hpp"

namespace ostrel_vovi::native_session::profile_tools_tests {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace ms = testing_support::model_server;
namespace answers = ms::answers;
using access_testing::AccessFixture;
using brenvik_message::attempt_record::Phase;
using ::testing::HasSubstr;

constexpr auto kGuard = std::chrono::seconds(60);
// The one tool the scripted server lists. Its name has to match the name given to `script_call` in
// `ToolsProfile`, since that call is scripted separately from this listing.
const std::string kSearchTools = R"([{"name":"web_search_exa","description":"Search","inputSchema":{"type":"object"}}])";

// Goes through the JSON writer rather than joining strings, so a query with quotes or backslashes
// still gives valid JSON. For `vovi docs` the text is `{"query":"vovi docs"}`, the same text the
// last test expects in the search server's record of calls.
std::string search_call_args(std::string_view query) {
  json::Object object;
  object.insert_or_assign("query", json::Value(std::string(query)));
  return json::to_text(json::Value(std::move(object)));
}

// An access profile whose hosted service is the mock and whose search origin
// is the scripted MCP server.
struct ToolsProfile {
  // Has to stay declared before `access`: members are initialized in declaration order, and the
  // initializer of `access` already scripts this server and asks for its origin.
  testing_support::McpHttpServer mcp;
  // The lambda runs at once, so the tool list and the search answer are in place before the
  // fixture receives the origin and before a test can connect to it.
  AccessFixture access{[this] {
    mcp.script_tools(kSearchTools);
    mcp.script_call("web_search_exa", R"({"content":[{"type":"text","text":"Vovi docs live here"}]})");
    return mcp.origin();
  }()};
};

// Each row saves a different set of connections and keys, then asks for media credentials. Only
// the `ostrel` connection together with its own key yields an endpoint and a key; the other rows
// must fail with the exact text the user is shown.
TEST(AccountMedia, CredentialsComeFromTheSignedInAccountOnly) {
  struct Case {
    std::string name;
    std::function<void(AccessFixture&)> arrange;
    std::optional<std::string> failure;  // none: the account's endpoint and key
  } cases[] = {
      {"nothing saved", [](AccessFixture&) {}, "Sign in to ostrel.ai to generate images and video"},
      {"another kind with a key",
       [](AccessFixture& f) {
         // A complete connection of another kind, key included. It must give the same message as
         // an empty profile, which shows that a foreign key is not borrowed for media.
         auto c = f.saved("connection_s", "scaleway", f.scaleway_v1(), {"m"});
         f.put(c);
         f.put_key(c, "sk-scaleway");
       },
       "Sign in to ostrel.ai to generate images and video"},
      {"the account without its key",
       [](AccessFixture& f) { f.put(f.saved("connection_o", "ostrel", f.hosted(), {"m"})); },
       std::string(native_access::text::kNeedsKey)},
      {"the account with its key",
       [](AccessFixture& f) {
         auto c = f.saved("connection_o", "ostrel", f.hosted(), {"m"});
         f.put(c);
         f.put_key(c, "ov_account_key");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so that connections and keys saved by one case cannot satisfy
    // the next.
    AccessFixture f;
    c.arrange(f);
    const memory_live::AccountMedia media(f.profile);
    auto got = media.credentials(access_testing::Token::none());
    if (c.failure) {
      // Asserted before `error()` is read, because an expected that holds a value has no error to
      // read. A failed assertion here leaves the whole test, so the later rows do not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.failure);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->endpoint, f.hosted());
      EXPECT_EQ(got->key, "ov_account_key");
    }
  }
}

TEST(ProfileTools, TheProfileConfigurationHasMediaSearchAndTheGivenSourcebooks) {
  AccessFixture f;
  // Without an access profile: the plain configuration.
  auto plain = open_profile_tools(f.dir.path(), nullptr, f.runtime.handle(), nullptr);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE((*plain)->has_media());
  EXPECT_TRUE((*plain)->search_origin().empty());
  EXPECT_FALSE((*plain)->has_sourcebooks());

  // The fixture's settings carry no search origin: search stays unconfigured.
  sb_service::config::Settings settings;
  settings.embedder = "hash";
  auto books = zizo_diruzuzoro_vadivad::SourcebookRuntime::open(f.dir.path(), settings, nullptr, f.runtime.handle(),
                                                                f.runtime.handle().clock());
  ASSERT_TRUE(books) << books.error();
  auto full = open_profile_tools(f.dir.path(), f.profile, f.runtime.handle(), *books);
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE((*full)->has_media());
  EXPECT_TRUE((*full)->search_origin().empty());
  EXPECT_EQ((*full)->sourcebooks(), *books) << "the runtime given, not one of its own";
}

// Opening the access profile still succeeds with this origin; the error appears only when the tool
// configuration is built from it. The two steps are therefore asserted separately.
TEST(ProfileTools, AnInvalidSearchOriginFails) {
  testing_support::TempDir dir;
  async::Runtime runtime;
  testing_support::account_service::AccountService service;
  auto settings = access_testing::settings_for(service);
  settings.search_origin = "http://search.example";
  auto access = native_access::AccessProfile::open_with_file_vault(dir.path(), runtime.handle(), settings);
  ASSERT_TRUE(access) << access.error();
  auto tools = open_profile_tools(dir.path(), *access, runtime.handle(), nullptr);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(), "Invalid search origin");
}

// The profile opened as the program opens it: the memory connection's
// SourceBooks runtime is the one the window's conversations get, its books
// resume once, and it reads pages through the extraction program.
TEST(ProfileTools, OneSourcebooksRuntimePerOpeningServesBothRoutesAndReads) {
  testing_support::HttpServer pages;
  const testing_support::Reply page{200, {{"Content-Type", "text/html"}},
                                    "<html><head><title>Notes</title></head><body><article><h1>Notes</h1><p>Vovi "
                                    "reads this page into passages for the SourceBooks.</p></article></body></html>"};
  pages.route("GET", "/left", page);
  pages.route("GET", "/new", page);
  testing_support::TempDir dir;
  async::Runtime runtime;
  testing_support::account_service::AccountService service;
  constexpr std::string_view kBook = "my-sourcebook";
  {
    SCOPED_TRACE("the previous run left a page queued");
    sb_service::config::Settings settings;
    settings.embedder = "hash";
    auto earlier = zizo_diruzuzoro_vadivad::SourcebookRuntime::open(dir.path(), settings, nullptr, runtime.handle(),
                                                                    runtime.handle().clock());
    ASSERT_TRUE(earlier) << earlier.error();
    // The source is written straight into the book's store instead of through `add_links`, so it
    // is on record as pending work. The enclosing block then drops the store and the earlier
    // runtime before the profile opens the same directory.
    auto store = (*earlier)->service().library().get(kBook).value()->store;
    ASSERT_TRUE(store->add_source(sb_domain::model::Kind::kWeb, "left", pages.url("/left"), {}));
  }

  auto connector = native_access::profile::ProfileConnector::empty();
  native_access::connect_openers(connector, runtime.handle(), access_testing::settings_for(service));
  memory_live::connect_memory(connector, runtime.handle(),
                              {.extract_program = OV_EXTRACT_PROGRAM, .embedder = "hash", .model_pins = nullptr});
  connect_tools(connector, runtime.handle());
  // Has to exist before the profile is opened, because the "resumed unfinished work" records
  // counted below are logged while the runtime starts up.
  platform::log::Capture capture;
  ::setenv("OSTREL_VOVI_DEV_VAULT", "", 1);
  // The environment variable is set for this call alone. It is removed before the result is
  // asserted, so a failed opening cannot leave it behind for other tests in the process.
  auto opened = native_access::profile::open(dir.path(), connector, runtime.handle(), async::CancellationToken::none());
  ::unsetenv("OSTREL_VOVI_DEV_VAULT");
  ASSERT_TRUE(opened) << opened.error();
  // The lines below dereference all of these, so a missing part has to end the test here.
  ASSERT_TRUE(opened->memory && opened->memory->tool_config && opened->tools);
  const auto books = opened->memory->tool_config->sourcebooks();
  ASSERT_TRUE(books);
  EXPECT_EQ(opened->tools->sourcebooks(), books);
  EXPECT_EQ(opened->memory->native_host->config()->sourcebooks(), books);
  std::size_t resumed = 0;
  for (const auto& record : capture.records()) {
    const std::string* book = record.field("book");
    // The whole `&&` chain is the condition of the `?:`, so a record adds 1 only if both the
    // message and the book match. The null check comes first because a record may lack the `book`
    // field. A second runtime resuming the same book would bring the count to 2.
    resumed += record.message == "resumed unfinished work" && book != nullptr && *book == kBook ? 1 : 0;
  }
  EXPECT_EQ(resumed, 1U) << "one runtime resumed the book";

  // The left page and a page added now are read into passages.
  auto added = books->add_links(std::string(kBook), {pages.url("/new")});
  ASSERT_TRUE(added) << added.error();
  std::vector<sb_domain::model::Source> sources;
  // Waits for an end state, not for success: a `failed` source also stops the wait, so the loop
  // below can print its error instead of the test just timing out. The size check is needed
  // because `all_of` is true for an empty list, which is also what `value_or` gives when the
  // listing fails.
  ASSERT_TRUE(testing_support::wait_until([&] {
    sources = books->sources(std::string(kBook)).value_or(std::vector<sb_domain::model::Source>{});
    return sources.size() == 2 &&
           std::all_of(sources.begin(), sources.end(), [](const auto& s) { return s.status == "ready" || s.status == "failed"; });
  }));
  for (const auto& source : sources) {
    EXPECT_EQ(source.status, "ready") << source.origin.str() << ": " << source.error.value_or("");
    EXPECT_GT(source.chunks, 0) << source.origin.str();
  }
  // One request for `/left` and one for `/new`. Had a second runtime also picked up the queued
  // page, the count would be 3.
  EXPECT_EQ(pages.request_count(), 2U) << "each page fetched once";
}

// Allows every review the conversation's control posts until `done` is set;
// returns the tools it allowed, in order.
std::vector<std::string> allow_reviews(const NativeSession& session, const std::atomic<bool>& done) {
  std::vector<std::string> allowed;
  // Id of the review answered last. `current()` may still return that review for a moment, and the
  // comparison keeps it from being answered and listed twice. While this is empty it differs from
  // any id, so the first review gets through.
  std::optional<std::string> last;
  for (;;) {
    std::optional<ostrel_vovi_approval_control::ApprovalReview> review;
    const bool settled = testing_support::wait_until([&] {
      // Checked first so that the wait ends when the run finishes without asking for anything
      // more.
      if (done.load()) return true;
      review = session.approvals()->current();
      return review && review->key.review_id != last;
    });
    // A timeout also returns what was allowed so far; the caller's comparison of the list then
    // shows which approval never came.
    if (!settled || done.load()) return allowed;
    last = review->key.review_id;
    allowed.push_back(review->tool);
    EXPECT_TRUE(session.approvals()->answer(review->key, true));
  }
}

TEST(ProfileTools, AWindowRunSearchesAndDrawsThroughTheProfileConfiguration) {
  ToolsProfile p;
  AccessFixture& f = p.access;
  auto account = f.saved("connection_o", "ostrel", f.hosted(), {"m"});
  f.put(account);
  f.put_key(account, "ov_account_key");
  auto tools = open_profile_tools(f.dir.path(), f.profile, f.runtime.handle(), nullptr);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ((*tools)->search_origin(), p.mcp.origin());

  auto server = ms::ModelServer::start();
  // Answers are queued in the order the run will ask for them: a search call, an image call, then
  // plain text. The `tool_calls` finish makes the run execute the tool and ask the model again,
  // while `stop` ends it.
  server->enqueue_chat(answers::stream({answers::tool_call(0, "call_s", "web_search", search_call_args("vovi docs")),
                                        answers::finish("tool_calls")}));
  server->enqueue_chat(answers::stream(
      {answers::tool_call(0, "call_i", "generate_image", R"({"prompt":"a lighthouse"})"), answers::finish("tool_calls")}));
  server->enqueue_chat(answers::stream({answers::text("Here it is."), answers::finish("stop")}));

  // A new conversation of the window with search and media switched on.
  const Binding binding{"openai-compatible", account.id};
  std::string id;
  {
    // Opened once only to create the conversation and learn its id. The block closes this session
    // before its stored record is edited, and the session used for the run is opened afterwards
    // from the changed record.
    auto made = NativeSession::open(f.dir.path(), binding, std::nullopt, f.runtime.handle(), *tools);
    ASSERT_TRUE(made) << made.error();
    id = (*made)->view().session;
  }
  auto stored = (*tools)->storage().read<Metadata>({"vovi_session", id}).get();
  // The first check is that the read succeeded, the second that a record exists under the id.
  ASSERT_TRUE(stored && *stored);
  (*stored)->tools = ToolPreferences{};
  (*stored)->tools.reads = false;
  (*stored)->tools.web_search = true;
  (*stored)->tools.media = true;
  ASSERT_TRUE((*tools)->storage().write({"vovi_session", id}, **stored).get());
  auto opened = NativeSession::open(f.dir.path(), binding, id, f.runtime.handle(), *tools);
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<NativeSession> session = *opened;

  brenvik_message::model::ModelInfo info;
  info.id = "m";
  info.provider_id = "openai-compatible";
  info.capabilities.tool_call = true;
  auto provider =
      brenvik_provider::openai_compatible::OpenAICompatibleProvider::native(server->base_url() + "/v1", "sk-test", info);
  ASSERT_TRUE(provider) << provider.error().message();

  // Written by the run's thread and read here only after the join, so it needs no lock. `done` is
  // atomic because both threads use it while the run is going.
  std::optional<tl::expected<void, std::string>> result;
  std::atomic<bool> done{false};
  // The run waits inside `NativeSession::run` for each approval, so it needs its own thread while
  // this one answers the reviews.
  std::thread running([&] {
    result = NativeSession::run(session, "Find the docs and draw a lighthouse", *provider);
    done.store(true);
  });
  // Both calls wait for the user's approval (the image is charged to the account).
  const std::vector<std::string> allowed = allow_reviews(*session, done);
  // Joined before any assertion, since a failed `ASSERT` returns from the test and destroying a
  // joinable thread ends the process.
  running.join();
  ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
  EXPECT_THAT(allowed, ::testing::ElementsAre("web_search", "generate_image"));

  EXPECT_THAT(p.mcp.calls(), ::testing::ElementsAre(R"({"query":"vovi docs"})"));
  const auto images = f.service.requests_to(testing_support::account_service::Endpoint::kImageGenerations);
  ASSERT_EQ(images.size(), 1U);
  // The image request carries the account's key, not the `sk-test` key the chat provider was
  // given.
  EXPECT_EQ(images[0].header("authorization"), "Bearer ov_account_key");
  EXPECT_THAT(images[0].body, HasSubstr("a lighthouse"));

  const auto requests = server->requests();
  // One request for each queued answer. The first offers both tools, the second carries the search
  // result back to the model, and the third carries the path of the stored image.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("name":"web_search")"));
  EXPECT_THAT(requests[0].body, HasSubstr(R"("name":"generate_image")"));
  EXPECT_THAT(requests[1].body, HasSubstr("Vovi docs live here"));
  EXPECT_THAT(requests[2].body, HasSubstr("/media/image-1.png"));
  const View finished = session->view();
  ASSERT_TRUE(finished.attempt);
  EXPECT_EQ(finished.attempt->phase, Phase::Completed);
}

}  // namespace
}  // namespace ostrel_vovi::native_session::profile_tools_tests
