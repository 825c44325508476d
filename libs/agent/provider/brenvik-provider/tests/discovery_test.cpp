#include <gtest/gtest.h>

#include <string>

#include "brenvik_provider/native_catalog.hpp"
#include "brenvik_provider/openai_compatible.hpp"
#include "brenvik_provider/registry.hpp"
#include "provider_test_support.hpp"
#include "testing_support/model_server/model_server.hpp"
#include "testing_support/raw_listener.hpp"

namespace brenvik_provider::native_catalog {
namespace {

using openai_compatible::OpenAICompatibleConfig;
using openai_compatible::OpenAICompatibleProvider;
using openai_compatible::RouteSettings;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "sk-discovery-9931";

std::string model_entry(std::string_view id, std::string_view object = "model") {
  return R"({"id":")" + std::string(id) + R"(","object":")" + std::string(object) +
         R"(","created":1,"owned_by":"o"})";
}

std::string listing(const std::vector<std::string>& entries, std::string_view object = "list") {
  std::string out = R"({"object":")" + std::string(object) + R"(","data":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// `body` padded with spaces to exactly `size` bytes.
std::string padded(std::string body, std::size_t size) {
  body.append(size - body.size(), ' ');
  return body;
}

Reply chunked(std::string body) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "application/json");
  for (std::size_t i = 0; i < body.size(); i += 65536) reply.chunks.push_back({body.substr(i, 65536), {}});
  return reply;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
  }
  std::shared_ptr<const OpenAICompatibleProvider> provider(bool native, std::string path = "/v1",
                                                           RouteSettings settings = {}) {
    auto built = OpenAICompatibleProvider::build(
        OpenAICompatibleConfig{server_->base_url() + path, registry::get_model_info("m", "custom"), std::string(kKey), {}},
        native, std::move(settings));
    EXPECT_TRUE(built) << built.error().message();
    return *built;
  }
  // The outcome as text: the ids listed, or the error's display text.
  std::string discover(Reply reply) {
    server_->set_models(std::move(reply));
    auto result = provider(true)->discover_models();
    if (!result) return result.error().message();
    if (!*result) return "(none)";
    std::string ids;
    for (const auto& model : **result) ids += (ids.empty() ? "" : ",") + model.id;
    return (*result)->size() > 3 ? std::to_string((*result)->size()) + " models" : ids;
  }

  std::unique_ptr<ModelServer> server_;
};

TEST_F(Discovery, ACustomProviderDoesNotDiscoverAndSendsNothing) {
  auto result = provider(false)->discover_models();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Discovery, ListsTheModelsWithTheKeyAtTheModelsPath) {
  platform::log::Capture capture;
  EXPECT_EQ(discover(Reply::json(200, listing({model_entry("a"), model_entry("b")}))), "a,b");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kKey));
  testing_support_provider::expect_never_logged(capture, kKey);

  for (const auto& [base, path] : std::vector<std::pair<std::string, std::string>>{{"/v1/", "/v1/models"},
                                                                                  {"", "/models"},
                                                                                  {"/", "/models"},
                                                                                  {"/api/v1//", "/api/v1/models"}}) {
    SCOPED_TRACE(base);
    auto built = OpenAICompatibleProvider::build(
        OpenAICompatibleConfig{server_->base_url() + base, registry::get_model_info("m", "custom"), std::nullopt, {}},
        true);
    (void)(*built)->discover_models();  // only the scripted paths answer; the path sent is what counts
    EXPECT_EQ(server_->requests().back().path, path);
  }
}

TEST_F(Discovery, RepliesAreCheckedAsAWhole) {
  std::vector<std::string> many;
  for (int i = 0; i < 1025; ++i) many.push_back(model_entry("m" + std::to_string(i)));
  std::vector<std::string> most(many.begin(), many.end() - 1);
  const std::string exact = padded(listing({model_entry("a")}), kMaxReplyBytes);
  const std::string over = padded(listing({model_entry("a")}), kMaxReplyBytes + 1);
  const std::string malformed = "Invalid response: Model catalog is malformed or too large";

  const struct {
    std::string_view name;
    Reply reply;
    std::string expected;
  } cases[] = {
      {"1 MiB announced", Reply::json(200, exact), "a"},
      {"1 MiB unannounced", chunked(exact), "a"},
      {"1 MiB and a byte announced", Reply::json(200, over), malformed},
      {"1 MiB and a byte unannounced", chunked(over), malformed},
      {"1024 models", Reply::json(200, listing(most)), "1024 models"},
      {"1025 models", Reply::json(200, listing(many)), malformed},
      {"duplicate ids", Reply::json(200, listing({model_entry("a"), model_entry("b"), model_entry("a")})), malformed},
      {"an entry that is not a model", Reply::json(200, listing({model_entry("a"), model_entry("b", "file")})), malformed},
      {"not a list", Reply::json(200, listing({model_entry("a")}, "page")), malformed},
      {"id with a space", Reply::json(200, listing({model_entry("a b")})), malformed},
      {"id not ASCII", Reply::json(200, listing({model_entry("caf\xc3\xa9")})), malformed},
      {"empty id", Reply::json(200, listing({model_entry("")})), malformed},
      {"id of 256 bytes", Reply::json(200, listing({model_entry(std::string(256, 'x'))})), std::string(256, 'x')},
      {"id of 257 bytes", Reply::json(200, listing({model_entry(std::string(257, 'x'))})), malformed},
      {"root null", Reply::json(200, R"({"object":"list","data":[{"id":"a","object":"model","created":1,"owned_by":"o","root":null}]})"), malformed},
      {"without inference options", Reply::json(200, listing({model_entry("a")})), "a"},
      {"not JSON", Reply::json(200, "<html></html>"), malformed},
      {"empty list", Reply::json(200, listing({})), ""},
      {"status 203", Reply::json(203, listing({model_entry("a")})), "API error (203): Model catalog access refused"},
      {"status 204", Reply::json(204, "x"), "API error (204): Model catalog access refused"},
      {"status 401", Reply::json(401, "{}"), "API error (401): Model catalog access refused"},
      {"redirect", Reply::json(301, "{}"), "API error (301): Model catalog access refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discover(c.reply), c.expected);
  }
}

TEST_F(Discovery, FailedExchanges) {
  // The body is cut.
  Reply cut = chunked(listing({model_entry("a")}));
  cut.end = Reply::End::kCut;
  EXPECT_EQ(discover(cut), "Invalid response: Model catalog response interrupted");

  // The server takes longer than the time limit to answer.
  Reply slow = Reply::json(200, listing({model_entry("a")}));
  slow.header_delay = 30s;
  server_->set_models(slow);
  RouteSettings settings;
  settings.catalog_time_limit = 200ms;  // stands in for 30 s
  auto timed_out = provider(true, "/v1", settings)->discover_models();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "Invalid response: Model catalog request timed out");

  // Nobody listens.
  testing_support::ClosedPort closed;
  auto unreachable = fetch_inner(closed.url("/v1"), provider(true)->client());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Invalid response: Model catalog request failed");
}

TEST_F(Discovery, BaseUrlsThatCannotListSendNothing) {
  for (std::string_view base : {"ftp://127.0.0.1/v1", "http://user@127.0.0.1/v1", "http://127.0.0.1/v1?x=1",
                                "http://127.0.0.1/v1#f", "not a url"}) {
    SCOPED_TRACE(base);
    auto result = fetch_inner(base, provider(true)->client());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Invalid response: Model catalog is malformed or too large");
  }
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace brenvik_provider::native_catalog
