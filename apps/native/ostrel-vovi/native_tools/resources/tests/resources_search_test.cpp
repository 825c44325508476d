// Search and media through a run's tool set-up: the search endpoint is a
// scripted streamable-HTTP MCP server, the media service the account
// service's mock.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/mcp_http_server.hpp>

#include "ostrel_vovi_native_resources/internet_search.hpp"
#include "ostrel_vovi_native_resources/resources.hpp"
#include "support.hpp"

namespace ostrel_vovi_native_resources::resources {
namespace {

namespace json = platform::json;
using brenvik_message::attempt_record::Attempt;
using native_resources_test::Profile;
using native_tool_config::MediaCredentials;
using native_tool_config::NativeToolConfig;
using platform::async::CancellationToken;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The second tool is there to be ignored: the tests check that it is never offered, and one
// endpoint lists it alone to show that it cannot stand in for search.
const std::string kSearchTools = R"([{"name":"web_search_exa","description":"Search","inputSchema":{"type":"object"}},)"
                                 R"({"name":"crawling_exa","inputSchema":{"type":"object"}}])";
const std::string kFound = R"({"content":[{"type":"text","text":"found it"}]})";

// No folder is set and reads are off, so the tool order holds just what the three flags ask for.
Attempt searching(bool web, bool code, bool media = false) {
  Attempt attempt;
  attempt.id = "msg_attempt";
  attempt.tools.reads = false;
  attempt.tools.web_search = web;
  attempt.tools.code_search = code;
  attempt.tools.media = media;
  return attempt;
}

// Gives the same stored answer to each request, either credentials or an error text, so that a
// case can decide how the media step ends.
class FixedMedia final : public native_tool_config::MediaAccess {
 public:
  explicit FixedMedia(tl::expected<MediaCredentials, std::string> answer) : answer_(std::move(answer)) {}
  tl::expected<MediaCredentials, std::string> credentials(const CancellationToken&) const override { return answer_; }

 private:
  tl::expected<MediaCredentials, std::string> answer_;
};

// Joins a profile to a scripted search endpoint. Tests must open with config, not with
// profile.config: with_search_origin returns a separate configuration, and the profile's own still
// has no search origin.
struct SearchProfile {
  Profile profile;
  testing_support::McpHttpServer mcp;
  std::shared_ptr<const NativeToolConfig> config;

  explicit SearchProfile(std::string tools = kSearchTools) {
    // The tool list must be scripted before a test opens its resources, because open() already
    // decides from it whether search is available.
    mcp.script_tools(std::move(tools));
    mcp.script_call("web_search_exa", kFound);
    config = *profile.config->with_search_origin(mcp.origin());
  }
};

brenvik_tools_core::ToolContext call_context() {
  return brenvik_tools_core::ToolContext::minimal("ses", "msg", "standard", "/", CancellationToken());
}

// Folds three outcomes into one string: a missing tool, the tool's output, or its error message.
// Cases can then compare plain text whether the call worked or not. The args must parse as JSON.
std::string run(const NativeToolResources& resources, std::string_view tool, std::string_view args) {
  auto found = resources.registry()->get(tool);
  if (!found) return "no tool " + std::string(tool);
  auto result = found->execute(*json::parse(args), call_context());
  return result ? result->output : result.error().message();
}

// Web and code search are two offered tools over one remote tool, so asking for both must still
// open a single session, and asking for neither must not contact the endpoint at all.
TEST(InternetSearch, FlagsChooseTheToolsOverOneSession) {
  struct Case {
    std::string name;
    bool web, code;
    std::vector<std::string> tools;
    std::size_t sessions;
  } cases[] = {
      {"both", true, true, {"web_search", "code_search"}, 1},
      {"web only", true, false, {"web_search"}, 1},
      {"code only", false, true, {"code_search"}, 1},
      {"neither", false, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case starts its session and request counts from zero.
    SearchProfile search;
    auto opened = NativeToolResources::open(*search.config, searching(c.web, c.code), CancellationToken());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->tool_order(), c.tools);
    EXPECT_EQ(opened->registry()->get("crawling_exa"), nullptr) << "the endpoint's other tools are not offered";
    EXPECT_EQ(opened->registry()->sources().size(), 0u) << "search sources are never attached";
    // The session is held by the resources, which must close it, while the registry above lists no
    // source for it.
    EXPECT_EQ(opened->sources().size(), c.sessions);
    EXPECT_EQ(search.mcp.sessions(), c.sessions);
    ASSERT_TRUE(std::move(*opened).close());
    EXPECT_EQ(search.mcp.ended_sessions(), c.sessions) << "close ends the search session";
    if (c.sessions == 0) {
      EXPECT_THAT(search.mcp.requests(), IsEmpty());
    }
    // Each request, not just the first, must carry the query that limits the endpoint to the one
    // search tool.
    for (const auto& request : search.mcp.requests()) {
      EXPECT_EQ(request.path, "/mcp");
      EXPECT_EQ(request.query, "tools=web_search_exa");
    }
  }
}

// The length check applies to the query after outer spaces are trimmed, and it counts bytes, not
// characters. " é " passes because its one character takes two bytes in UTF-8, while "   a   "
// shrinks to one byte and is refused.
TEST(InternetSearch, QueriesAreBoundedInBytesAndSentAlone) {
  SearchProfile search;
  auto opened = NativeToolResources::open(*search.config, searching(true, true), CancellationToken());
  ASSERT_TRUE(opened) << opened.error();
  const std::string refused = "Validation error: Enter a search query between 2 and 4096 bytes";
  // Exactly the upper limit. The 4097 case adds one more "q" inside the JSON string.
  const std::string long_query(4096, 'q');
  // The prefix is 46 bytes long and is added after the check, so a code query of 4096 bytes is
  // accepted and goes out as 4142 bytes.
  const std::string prefix = "Code examples and official API documentation: ";
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string result;
    // The query text the endpoint must receive, or nullopt when the call has to be refused
    // locally.
    std::optional<std::string> sent;
  } cases[] = {
      {"two bytes", "web_search", R"({"query":"ab"})", "found it", "ab"},
      {"one byte padded", "web_search", R"({"query":"   a   "})", refused, std::nullopt},
      {"one two-byte character", "web_search", R"({"query":" é "})", "found it", "é"},
      {"4096 bytes", "web_search", R"({"query":")" + long_query + R"("})", "found it", long_query},
      {"4097 bytes", "web_search", R"({"query":")" + long_query + R"(q"})", refused, std::nullopt},
      {"not a string", "web_search", R"({"query":42})", refused, std::nullopt},
      {"missing", "code_search", R"({})", refused, std::nullopt},
      {"code prefix after the check", "code_search", R"({"query":" )" + long_query + R"( ","depth":3})", "found it",
       prefix + long_query},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server, so each one is judged by how far the call count moves, not by
    // its total.
    const std::size_t before = search.mcp.calls().size();
    EXPECT_EQ(run(*opened, c.tool, c.args), c.result);
    const auto calls = search.mcp.calls();
    if (!c.sent) {
      EXPECT_EQ(calls.size(), before) << "nothing is sent";
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    // The expected arguments hold the query and nothing else. For the last case this proves that
    // the caller's extra "depth" member is dropped and not passed on.
    json::Value expected = json::Object{};
    expected.object().insert_or_assign("query", *c.sent);
    EXPECT_EQ(calls.back(), json::to_text(expected));
  }
  ASSERT_TRUE(std::move(*opened).close());
}

TEST(InternetSearch, RemoteErrorsPassThrough) {
  SearchProfile search;
  // Replaces the "found it" answer scripted by SearchProfile. The endpoint replies normally here
  // and reports the failure inside the result through isError, and its text must still reach the
  // caller.
  search.mcp.script_call("web_search_exa", R"({"content":[{"type":"text","text":"quota exhausted"}],"isError":true})");
  auto opened = NativeToolResources::open(*search.config, searching(true, false), CancellationToken());
  ASSERT_TRUE(opened) << opened.error();
  // Moves the resources out of the expected before use, so the call and the close below also show
  // that they still work after a move.
  auto remote = std::move(*opened);
  const auto via_search = run(remote, "web_search", R"({"query":"ab"})");
  EXPECT_THAT(via_search, ::testing::HasSubstr("quota exhausted"));
  ASSERT_TRUE(std::move(remote).close());
}

// The missing tool can only be noticed after connecting, so one session is opened. The caller gets
// no object to close in this case, which is why open() itself must end the session before it
// returns the error.
TEST(InternetSearch, AnEndpointWithoutTheSearchToolIsClosed) {
  SearchProfile search(R"([{"name":"crawling_exa","inputSchema":{"type":"object"}}])");
  auto opened = NativeToolResources::open(*search.config, searching(true, true), CancellationToken());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "Internet search is unavailable: Exa did not advertise web search. Turn search off to continue without it.");
  EXPECT_EQ(search.mcp.sessions(), 1u);
  EXPECT_EQ(search.mcp.ended_sessions(), 1u);
}

// A missing origin does not fail the run. The tools are offered as usual and the problem is
// reported when one is called, with no source opened.
TEST(InternetSearch, WithoutAnOriginTheToolsSayItIsNotConfigured) {
  Profile profile;
  auto opened = NativeToolResources::open(*profile.config, searching(true, true), CancellationToken());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_THAT(opened->tool_order(), ElementsAre("web_search", "code_search"));
  EXPECT_THAT(opened->sources(), IsEmpty());
  for (const std::string tool : {"web_search", "code_search"}) {
    EXPECT_EQ(run(*opened, tool, R"({"query":"ab"})"),
              "Execution failed: Internet search is not configured in this app");
    // The query is checked before the configuration: the one-byte "a" gets the validation error
    // even though search could not have run.
    EXPECT_EQ(run(*opened, tool, R"({"query":"a"})"),
              "Validation error: Enter a search query between 2 and 4096 bytes");
  }
  ASSERT_TRUE(std::move(*opened).close());
}

TEST(InternetSearch, SearchOriginsAreChecked) {
  Profile profile;
  struct Case {
    std::string origin;
    std::optional<std::string> kept;
  } cases[] = {
      {"https://search.example", "https://search.example"},
      {"https://search.example:8443/", "https://search.example:8443"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://localhost", "http://localhost"},
      {"http://[::1]:1", "http://[::1]:1"},
      {"", ""},
      {"http://192.168.1.2", std::nullopt},
      {"https://user:pw@search.example", std::nullopt},
      {"https://search.example/mcp", std::nullopt},
      {"https://search.example?key=1", std::nullopt},
      {"ftp://search.example", std::nullopt},
      {"search.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto made = profile.config->with_search_origin(c.origin);
    if (!c.kept) {
      ASSERT_FALSE(made);
      // The refusals share one message, which does not repeat the origin that was given.
      EXPECT_EQ(made.error(), "Invalid search origin");
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->search_origin(), *c.kept);
  }
  // The path and the tool filter are added here, which is why an origin may not bring its own.
  const auto transport = internet_search::transport("https://search.example");
  ASSERT_TRUE(std::holds_alternative<brenvik_mcp::native::HttpTransport>(transport));
  EXPECT_EQ(std::get<brenvik_mcp::native::HttpTransport>(transport).url,
            "https://search.example/mcp?tools=web_search_exa");
  EXPECT_TRUE(std::get<brenvik_mcp::native::HttpTransport>(transport).headers.empty());
}

// Media is set up after search, so a failure at this step has to undo a search session that is
// already open.
TEST(MediaStep, NeedsWorkingAccessAndRegistersAfterSearch) {
  testing_support::account_service::AccountService service;
  struct Case {
    std::string name;
    // Two layers: the outer nullopt means that no media access is configured at all, while an
    // inner error means that access exists but could not supply credentials.
    std::optional<tl::expected<MediaCredentials, std::string>> access;
    std::string error;
  } cases[] = {
      {"no access", std::nullopt, "Image and video generation needs a ostrel.ai connection"},
      {"access fails", tl::unexpected(std::string("Sign in to ostrel.ai to generate media")),
       "Sign in to ostrel.ai to generate media"},
      {"bad endpoint", MediaCredentials{"ftp://media.example", "k"}, "Invalid media endpoint"},
      {"no key", MediaCredentials{service.api_base(), " "}, "The ostrel.ai credential is missing"},
      {"working", MediaCredentials{service.api_base(), "k"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchProfile search;
    auto config = search.config;
    // Derived from search.config so that the search origin is kept next to the media access.
    if (c.access) config = config->with_media(std::make_shared<FixedMedia>(*c.access));
    auto opened = NativeToolResources::open(*config, searching(true, true, true), CancellationToken());
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      // Refused by the selection check before anything is opened, or by the
      // media step, which closes the search session it follows.
      EXPECT_EQ(search.mcp.ended_sessions(), search.mcp.sessions());
      // Missing access is known before anything is opened, so there are 0 sessions. A failing
      // credential, a bad endpoint or a blank key is found only after search has connected, so
      // there is 1.
      EXPECT_EQ(search.mcp.sessions(), c.access ? 1u : 0u);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    // The order is part of the check: the media tools follow the search tools.
    EXPECT_THAT(opened->tool_order(), ElementsAre("web_search", "code_search", "generate_image", "generate_video"));
    // The output is a Markdown image whose address lies on the mock service's own origin.
    EXPECT_EQ(run(*opened, "generate_image", R"({"prompt":"a cat"})"),
              "![Image 1](" + service.origin() + "/media/image-1.png)");
    ASSERT_TRUE(std::move(*opened).close());
  }
}

}  // namespace
}  // namespace ostrel_vovi_native_resources::resources
