// Two devices of one account: a laptop (the keyring) and a desktop (the file
// vault) signed in to the same mock account service, sharing a memory
// through its sync routes. What the laptop chats and learns reaches the
// desktop; what it forgets goes from the desktop too.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <platform/json/parse.hpp>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace devices_journey {

namespace json = platform::json;

// The JSON input a memory stage was given (its user message is "Input:" and
// the input), or null.
Value stage_input(const ModelRequest& request) {
  const std::string text = request.last_text("user");
  const auto start = text.find('{');
  if (start == std::string::npos) return Value();
  auto parsed = json::parse(std::string_view(text).substr(start));
  return parsed ? std::move(*parsed) : Value();
}

// The "id" of each object of the input's `list`, and of the first with
// `role` when given.
std::vector<std::string> ids_in(const Value& input, std::string_view list, std::string_view role = {}) {
  std::vector<std::string> out;
  const Value* items = input.is_object() ? input.find(list) : nullptr;
  if (items == nullptr || !items->is_array()) return out;
  for (const Value& item : items->array()) {
    const Value* id = item.find("id");
    const Value* its_role = item.find("role");
    if (id == nullptr || !id->is_string()) continue;
    if (!role.empty() && (its_role == nullptr || !its_role->is_string() || its_role->string() != role)) continue;
    out.emplace_back(id->string());
  }
  return out;
}

Value strings(const std::vector<std::string>& texts) {
  json::Array out;
  for (const auto& t : texts) out.emplace_back(t);
  return Value(std::move(out));
}

// One wiki operation of the promoter's answer: every member the schema asks
// for, null where it allows null and the operation has no value.
Value op(const ModelRequest& request, json::Object given) {
  const Value* format = request.body.find("response_format");
  const Value* schema = format != nullptr ? format->find("json_schema") : nullptr;
  const Value* inner = schema != nullptr ? schema->find("schema") : nullptr;
  const Value* ops = inner != nullptr ? inner->find("properties") : nullptr;
  ops = ops != nullptr ? ops->find("ops") : nullptr;
  const Value* items = ops != nullptr ? ops->find("items") : nullptr;
  const Value* properties = items != nullptr ? items->find("properties") : nullptr;
  json::Object out;
  if (properties != nullptr && properties->is_object()) {
    for (const json::Member& p : properties->object()) {
      if (const Value* value = given.find(p.key())) {
        out.insert_or_assign(p.key(), *value);
        continue;
      }
      const Value* type = p.value().find("type");
      const bool list = type != nullptr && type->is_string() && type->string() == "array";
      out.insert_or_assign(p.key(), list ? Value(json::Array{}) : Value());
    }
  }
  return Value(std::move(out));
}

// Stage answers that turn the user's statements into `fact`, on a wiki page
// titled `page` ("Balcony garden", whose path the answers name): six observations of the user's messages, one reflection
// of them to promote, and the page with the fact as its claim. Every later
// call of a stage reports nothing.
void learn_fact(ScriptedModel& model, const std::string& page, const std::string& fact) {
  model.stage("observations", [fact](const ModelRequest& request) {
    const std::vector<std::string> said = ids_in(stage_input(request), "messages", "user");
    json::Array observations;
    for (int i = 0; i < 6 && !said.empty(); ++i) {
      json::Object o;
      o.insert_or_assign("text", fact);
      o.insert_or_assign("kind", "fact");
      o.insert_or_assign("speaker", "user");
      o.insert_or_assign("certainty", 0.95);
      o.insert_or_assign("source_message_ids", strings(said));
      observations.emplace_back(std::move(o));
    }
    json::Object out;
    out.insert_or_assign("observations", Value(std::move(observations)));
    return Value(std::move(out));
  });
  model.stage("reflections", [fact](const ModelRequest& request) {
    const std::vector<std::string> seen = ids_in(stage_input(request), "observations");
    json::Array reflections;
    if (!seen.empty()) {
      json::Object r;
      r.insert_or_assign("text", fact);
      r.insert_or_assign("kind", "fact");
      r.insert_or_assign("observation_ids", strings(seen));
      r.insert_or_assign("confidence", 0.95);
      r.insert_or_assign("promote", true);
      r.insert_or_assign("reason", "the user said so");
      reflections.emplace_back(std::move(r));
    }
    json::Object out;
    out.insert_or_assign("reflections", Value(std::move(reflections)));
    out.insert_or_assign("discard_observation_ids", Value(json::Array{}));
    return Value(std::move(out));
  });
  model.stage("wiki_ops", [page, fact](const ModelRequest& request) {
    const std::vector<std::string> pending = ids_in(stage_input(request), "reflections");
    json::Array ops;
    if (!pending.empty()) {
      // An entity wiki files a topic's page under "topics/".
      const bool entities = request.mentions("\"create_entity\"");
      const std::string slug = entities ? "topics/balcony-garden" : "balcony-garden";
      json::Object create;
      create.insert_or_assign("op", entities ? "create_entity" : "create_page");
      create.insert_or_assign("page_slug", slug);
      create.insert_or_assign("title", page);
      create.insert_or_assign("summary", "What the user grows at home.");
      create.insert_or_assign("reflection_ids", strings(pending));
      create.insert_or_assign("reason", "a new topic");
      if (entities) create.insert_or_assign("kind", "topic");
      ops.push_back(op(request, std::move(create)));
      json::Object claim;
      claim.insert_or_assign("op", "add_claim");
      claim.insert_or_assign("page_slug", slug);
      claim.insert_or_assign("text", fact);
      claim.insert_or_assign("reflection_ids", strings(pending));
      claim.insert_or_assign("reason", "stated by the user");
      ops.push_back(op(request, std::move(claim)));
    }
    json::Object out;
    out.insert_or_assign("ops", Value(std::move(ops)));
    return Value(std::move(out));
  });
}

// Clicks the button of `css` whose text is `label`.
::testing::AssertionResult click_labelled(Program& app, const std::string& css, const std::string& label) {
  const std::string tag = "const b=[...document.querySelectorAll(" + js(css) + ")].find(b => b.textContent.trim() === " +
                          js(label) + ");if(!b)return false;b.id='journey-target';return true;";
  if (auto tagged = app.wait_for(tag); !tagged) return tagged;
  return app.click("#journey-target");
}

// Opens the memory page from the workspace menu.
::testing::AssertionResult open_memory(Program& app) {
  if (auto opened = app.click("#user-menu-button"); !opened) return opened;
  return app.click("#memory-place");
}

// The memory page shows what the memory held when it was opened: it is
// opened again until `script` gives true there.
::testing::AssertionResult memory_until(Program& app, const std::string& script) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    if (auto opened = open_memory(app); !opened) return opened;
    if (app.wait_for(script, std::chrono::seconds(2))) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > until) {
      return ::testing::AssertionFailure() << "the memory page never came to " << script;
    }
    if (auto back = app.click("#new-chat"); !back) return back;
  }
}

// Whether the memory page lists `text` as an active fact of a page.
std::string fact_listed(const std::string& text) {
  return "return [...document.querySelectorAll('.facts .fact-text')].some(f => f.textContent === " + js(text) + ")";
}

// The notice of a sync on request that went through.
const std::string kSynced = "return (document.querySelector('.toast p')?.textContent ?? '').startsWith('Synced · ')";

// Whether the page of the fact shows it only in its history.
std::string fact_forgotten(const std::string& text) {
  return "const a=document.querySelector('.mem-page');return !!a && a.querySelector('.mem-title')?.textContent === "
         "'Balcony garden' && ![...a.querySelectorAll('.fact-text')].some(f => f.textContent === " + js(text) + ") && "
         "a.querySelector('.mem-history-note')?.textContent === '1 superseded or removed fact(s) in history.'";
}

std::string chat_listed(const std::string& title) {
  return "return [...document.querySelectorAll('.chat-row')].some(r => r.textContent.includes(" + js(title) + "))";
}

std::string answer_shown(const std::string& text) {
  return "return [...document.querySelectorAll('.assistant-turn .markdown-content')]"
         ".some(a => a.textContent.includes(" + js(text) + "))";
}

TEST_F(Journey, ChatsAndForgettingReachTheOtherDevice) {
  const std::string fact = "The user grows tomatoes on the balcony.";
  learn_fact(model, "Balcony garden", fact);
  model.title("Balcony tomatoes");
  model.answer(Answer().text("Tomatoes like the sun."));
  model.answer(Answer().text("Water them in the morning."));

  // The laptop: two turns, after which the memory holds the fact, and a sync.
  Program& laptop = start("laptop");
  ASSERT_NO_FATAL_FAILURE(sign_in(laptop));
  ASSERT_NO_FATAL_FAILURE(send(laptop, "I grow tomatoes on my balcony."));
  ASSERT_PAGE(laptop, answer_shown("Tomatoes like the sun."));
  ASSERT_NO_FATAL_FAILURE(send(laptop, "When should I water them?"));
  ASSERT_PAGE(laptop, answer_shown("Water them in the morning."));
  EXPECT_PAGE(laptop, chat_listed("Balcony tomatoes"));
  // The background stages learn the fact after the second turn.
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        const auto asked = model.requests();
        return std::any_of(asked.begin(), asked.end(), [](const ModelRequest& r) { return r.schema() == "wiki_ops"; });
      },
      kPatience));
  ASSERT_TRUE(memory_until(laptop, fact_listed(fact)));
  ASSERT_TRUE(click_labelled(laptop, ".mem-actions button", "Sync now"));
  ASSERT_PAGE(laptop, kSynced);
  ASSERT_FALSE(account.sync_memory_ids().empty());
  const std::string memory = account.sync_memory_ids().front();
  ASSERT_TRUE(testing_support::wait_until([&] { return !account.stored_node_ids(memory).empty(); }, kPatience));
  EXPECT_EQ(account.personal_memory(), memory);

  // The desktop, on the file vault: its sign-in syncs, and the chat and the
  // fact are there.
  Program& desktop = start("desktop", {{"OSTREL_VOVI_DEV_VAULT", "1"}});
  ASSERT_NO_FATAL_FAILURE(sign_in(desktop));
  // Its key is in the file vault; the laptop's is in the keyring.
  EXPECT_TRUE(fs::exists(desktop.profile() / "coordination" / "vault.key"));
  EXPECT_FALSE(fs::exists(laptop.profile() / "coordination" / "vault.key"));
  ASSERT_PAGE(desktop, "const r=[...document.querySelectorAll('.chat-row .chat-link')].find(l => "
                       "l.textContent.includes('Balcony tomatoes'));if(!r)return false;r.click();return true;");
  EXPECT_PAGE(desktop, "return [...document.querySelectorAll('.user-bubble')].some(b => "
                       "b.textContent === 'I grow tomatoes on my balcony.')");
  EXPECT_PAGE(desktop, answer_shown("Water them in the morning."));
  ASSERT_TRUE(memory_until(desktop, fact_listed(fact)));

  // The laptop forgets the fact; once its sync has sent that, the desktop's
  // next sync takes the fact away there too.
  const std::size_t before = account.stored_node_ids(memory).size();
  ASSERT_PAGE(laptop, "const f=[...document.querySelectorAll('.facts .fact-text')].find(f => f.textContent === " +
                          js(fact) + ");if(!f)return false;f.click();return true;");
  ASSERT_TRUE(laptop.click("#fact-forget"));
  ASSERT_TRUE(laptop.click("#fact-forget-confirm"));
  EXPECT_PAGE(laptop, fact_forgotten(fact));
  ASSERT_TRUE(testing_support::wait_until([&] { return account.stored_node_ids(memory).size() > before; }, kPatience));
  ASSERT_TRUE(click_labelled(desktop, ".mem-actions button", "Sync now"));
  EXPECT_TRUE(memory_until(desktop, fact_forgotten(fact)));
}

}  // namespace devices_journey
}  // namespace ostrel_vovi::journeys
