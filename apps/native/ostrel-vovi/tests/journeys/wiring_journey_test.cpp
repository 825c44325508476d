// Capabilities the program wires itself: web search from a signed-in chat,
// approved on its card, reaching the search server the settings name and its
// result reaching the model; and the spans of a chat's memory model calls
// exported to a collector under the program's own service name, with no
// secret among their attributes.
#include <string>
#include <vector>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/mcp_http_server.hpp>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace wiring_journey {

namespace json = platform::json;

// The string values of a span's attributes (OTLP JSON), by key.
std::vector<std::pair<std::string, std::string>> string_attributes(const Value& span) {
  std::vector<std::pair<std::string, std::string>> out;
  const Value* attributes = span.find("attributes");
  if (attributes == nullptr || !attributes->is_array()) return out;
  for (const Value& a : attributes->array()) {
    const Value* key = a.find("key");
    const Value* value = a.find("value");
    if (key == nullptr || value == nullptr) continue;
    const Value* text = value->find("stringValue");
    out.emplace_back(std::string(key->string()), text != nullptr ? std::string(text->string()) : json::to_text(*value));
  }
  return out;
}

TEST_F(Journey, AnApprovedWebSearchFromAChatReachesTheSearchServerAndTheAnswer) {
  testing_support::McpHttpServer search;
  search.script_tools(R"([{"name":"web_search_exa","description":"Search","inputSchema":{"type":"object"}}])");
  search.script_call("web_search_exa", R"({"content":[{"type":"text","text":"Lisbon trams run until midnight"}]})");
  overrides["search_origin"] = search.origin();
  model.answer(Answer().tool_call("web_search", R"({"query":"  lisbon trams  "})"));
  model.answer(Answer().text("The trams run until midnight."));

  Program& app = start();
  ASSERT_NO_FATAL_FAILURE();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  // Web search on for this chat, in the composer's quick tools.
  ASSERT_TRUE(app.click("#tools-trigger"));
  ASSERT_TRUE(app.click("#quick-tool-web_search"));
  ASSERT_PAGE(app, "return document.getElementById('quick-tool-web_search')?.getAttribute('aria-checked') === 'true'");
  ASSERT_TRUE(app.type("#quick-tool-web_search", "\xEE\x80\x8C"));  // Escape closes the menu
  ASSERT_PAGE(app, "return !document.getElementById('quick-tools')");
  ASSERT_NO_FATAL_FAILURE(send(app, "When do the trams stop in Lisbon?"));

  // Nothing is sent before the user approves it on the card.
  ASSERT_TRUE(app.click("#memory-approve-once"));
  EXPECT_PAGE(app, "return [...document.querySelectorAll('.markdown-content')]"
                   ".some(e => e.textContent.includes('The trams run until midnight.'))");
  EXPECT_EQ(search.calls(), std::vector<std::string>{R"({"query":"lisbon trams"})"});
  for (const auto& request : search.requests()) {
    EXPECT_EQ(request.path, "/mcp");
    EXPECT_EQ(request.query, "tools=web_search_exa");
  }
  const auto answering = model.answering();
  ASSERT_GE(answering.size(), 2u);
  EXPECT_NE(answering[1].last_text("tool").find("Lisbon trams run until midnight"), std::string::npos)
      << answering[1].http.body;
  EXPECT_TRUE(elsewhere.requests().empty()) << "nothing went to the product's search host";
  stop(app);
}

TEST_F(Journey, AChatsMemoryModelCallsAreExportedAsOstrelVoviSpansWithoutSecrets) {
  testing_support::HttpServer collector;
  collector.route("POST", "/v1/traces", testing_support::Reply::json("{}"));
  model.answer(Answer().text("Hello from the memory."));

  Program& app = start("profile", {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url("")},
                                   {"OTEL_SERVICE_NAME", "someone-else"}});
  ASSERT_NO_FATAL_FAILURE();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_NO_FATAL_FAILURE(send(app, "Hello"));
  EXPECT_PAGE(app, "return [...document.querySelectorAll('.markdown-content')]"
                   ".some(e => e.textContent.includes('Hello from the memory.'))");
  // Stopping sends what is still queued for export.
  stop(app);

  std::vector<std::string> secrets;
  for (const auto& key : account.api_keys()) {
    if (!key.secret.empty()) secrets.push_back(key.secret);
  }
  ASSERT_FALSE(secrets.empty()) << "signing in minted the device's key";
  std::vector<std::string> model_calls;
  for (const auto& request : collector.requests()) {
    auto body = json::parse(request.body);
    ASSERT_TRUE(body.has_value()) << request.body;
    for (const Value& resource : body->find("resourceSpans")->array()) {
      std::string service;
      for (const auto& [key, value] : string_attributes(*resource.find("resource"))) {
        if (key == "service.name") service = value;
      }
      EXPECT_EQ(service, "ostrel-vovi");
      for (const Value& scope : resource.find("scopeSpans")->array()) {
        for (const Value& span : scope.find("spans")->array()) {
          const std::string name(span.find("name")->string());
          std::string stage;
          for (const auto& [key, value] : string_attributes(span)) {
            if (key == "memory.stage") stage = value;
            for (const auto& secret : secrets) {
              EXPECT_EQ(value.find(secret), std::string::npos) << name << " " << key;
            }
            EXPECT_EQ(value.find("Bearer"), std::string::npos) << name << " " << key;
          }
          if (!name.starts_with("llm ")) continue;
          EXPECT_EQ(name, "llm " + stage);
          model_calls.push_back(name);
        }
      }
    }
  }
  EXPECT_FALSE(model_calls.empty()) << "no model call was exported";
}

}  // namespace wiring_journey
}  // namespace ostrel_vovi::journeys
