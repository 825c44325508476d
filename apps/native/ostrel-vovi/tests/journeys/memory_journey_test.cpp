// The memory as a user meets it: thresholds set in the settings so that one
// message is consolidated, the model's stages turning it into a noted fact
// and a wiki page's claim, the claim traced to its message and forgotten,
// the memory exported to a file, and a chat file imported and replayed into
// the memory.
#include <memory_domain/models.hpp>
#include <memory_domain/wiki/op.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace memory_journey {

constexpr std::string_view kMessage = "We are renovating the kitchen in Lisbon";
constexpr std::string_view kObserved = "The user is renovating their kitchen in Lisbon";
constexpr std::string_view kReflected = "Renovation of the kitchen, in Lisbon, is under way";
constexpr std::string_view kFact = "Kitchen works are under way at the Lisbon home";
constexpr std::string_view kPageTitle = "Kitchen renovation";
constexpr std::string_view kImported = "We adopted a cat named Miso";
constexpr std::string_view kImportedObserved = "The user has a cat named Miso";

const Value* member(const Value& value, std::string_view key) { return value.is_object() ? value.find(key) : nullptr; }

std::string text_of(const Value& value, std::string_view key) {
  const Value* found = member(value, key);
  return found != nullptr && found->is_string() ? std::string(found->string()) : std::string();
}

// The JSON input a stage request carries after "Input:\n".
Value stage_input(const ModelRequest& request) {
  const std::string text = request.last_text("user");
  const auto at = text.find("Input:\n");
  if (at == std::string::npos) return Value();
  auto parsed = platform::json::parse(std::string_view(text).substr(at + 7));
  return parsed ? std::move(*parsed) : Value();
}

const platform::json::Array& list_at(const Value& input, std::string_view key) {
  static const platform::json::Array kNone;
  const Value* found = member(input, key);
  return found != nullptr && found->is_array() ? found->array() : kNone;
}

// The stages as a model following their schemas would answer: a note for
// each message the journey knows, a reflection to promote for the kitchen
// note, a page with one claim for that reflection.
void script_stages(ScriptedModel& model) {
  model.stage("observations", [](const ModelRequest& request) {
    platform::json::Array notes;
    const Value input = stage_input(request);
    for (const Value& m : list_at(input, "messages")) {
      const std::string content = text_of(m, "content");
      std::string_view said;
      if (content.find(kMessage) != std::string::npos) said = kObserved;
      if (content.find(kImported) != std::string::npos) said = kImportedObserved;
      if (said.empty()) continue;
      platform::json::Object note;
      note.insert_or_assign("text", std::string(said));
      note.insert_or_assign("kind", "fact");
      note.insert_or_assign("speaker", "user");
      note.insert_or_assign("certainty", 0.9);
      note.insert_or_assign("source_message_ids", platform::json::Array{Value(text_of(m, "id"))});
      notes.push_back(Value(std::move(note)));
    }
    platform::json::Object out;
    out.insert_or_assign("observations", std::move(notes));
    return Value(std::move(out));
  });
  model.stage("reflections", [](const ModelRequest& request) {
    platform::json::Array ids;
    const Value input = stage_input(request);
    for (const Value& o : list_at(input, "observations")) {
      if (text_of(o, "text") == kObserved) ids.push_back(Value(text_of(o, "id")));
    }
    platform::json::Array reflections;
    if (!ids.empty()) {
      platform::json::Object r;
      r.insert_or_assign("text", std::string(kReflected));
      r.insert_or_assign("kind", "fact");
      r.insert_or_assign("observation_ids", std::move(ids));
      r.insert_or_assign("confidence", 0.9);
      r.insert_or_assign("promote", true);
      r.insert_or_assign("reason", "the user said so");
      reflections.push_back(Value(std::move(r)));
    }
    platform::json::Object out;
    out.insert_or_assign("reflections", std::move(reflections));
    out.insert_or_assign("discard_observation_ids", platform::json::Array{});
    return Value(std::move(out));
  });
  model.stage("wiki_ops", [](const ModelRequest& request) {
    platform::json::Array from;
    const Value input = stage_input(request);
    for (const Value& r : list_at(input, "reflections")) {
      if (text_of(r, "text") == kReflected) from.push_back(Value(text_of(r, "id")));
    }
    platform::json::Array ops;
    if (!from.empty()) {
      memory_domain::models::WikiOp entity;
      entity.op = memory_domain::models::WikiOpType::kCreateEntity;
      entity.kind = memory_domain::models::EntityKind::kProject;
      entity.title = std::string(kPageTitle);
      entity.reason = "a project of the user";
      memory_domain::models::WikiOp claim;
      claim.op = memory_domain::models::WikiOpType::kAddClaim;
      claim.page_slug = "projects/kitchen-renovation";
      claim.text = std::string(kFact);
      for (const Value& id : from) claim.reflection_ids.push_back(std::string(id.string()));
      claim.reason = "promoted";
      ops.push_back(platform::json::write_value(entity));
      ops.push_back(platform::json::write_value(claim));
    }
    platform::json::Object out;
    out.insert_or_assign("ops", std::move(ops));
    return Value(std::move(out));
  });
}

// Sets a number field of the memory settings by its label, as typing a
// value and leaving the field does.
std::string set_number(std::string_view label, int value) {
  return "const l=[...document.querySelectorAll('label.field-label')].find(l=>l.textContent===" + js(label) +
         ");const i=l?.nextElementSibling;if(!i)return false;i.focus();i.value='" + std::to_string(value) +
         "';i.dispatchEvent(new Event('input',{bubbles:true}));i.dispatchEvent(new Event('change',{bubbles:true}));"
         "return true;";
}

// Whether a file of the profile's memory store, at `relative` below a
// memory's folder, holds `text`.
bool memory_file_holds(const fs::path& profile, const fs::path& relative, std::string_view text) {
  std::error_code ec;
  for (const auto& memory : fs::directory_iterator(profile / "memory_engine" / "store" / "memories", ec)) {
    if (testing_support::read_file(memory.path() / relative).value_or("").find(text) != std::string::npos) return true;
  }
  return false;
}

// Opens the memory page's item (a page, or the noticed facts) of that title.
::testing::AssertionResult open_item(Program& app, std::string_view title) {
  const std::string mark = "const t=[...document.querySelectorAll('.mem-nav .mem-item-title')]"
                           ".find(t=>t.textContent===" + js(title) + ");if(!t)return false;"
                           "t.closest('.mem-item').setAttribute('data-journey-item'," + js(title) + ");return true;";
  if (auto marked = app.wait_for(mark); !marked) return marked;
  return app.click("[data-journey-item=" + js(title) + "]");
}

void open_memory_page(Program& app) {
  ASSERT_TRUE(app.click("#user-menu-button"));
  ASSERT_TRUE(app.click("#memory-place"));
  ASSERT_PAGE(app, "return !!document.querySelector('.memory-browser') && "
                   "!document.querySelector('.memory-browser-loading')");
}

const std::string kItems = "[...document.querySelectorAll('.mem-item-title')].map(t=>t.textContent)";
const std::string kFacts = "[...document.querySelectorAll('.facts .fact')].map(f=>f.textContent).join('|')";

TEST_F(Journey, TheMemoryNotesTracesForgetsExportsAndImports) {
  script_stages(model);
  model.answer(Answer().text("Good luck with the kitchen."));
  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));

  // The memory's settings: consolidate after every message and note.
  ASSERT_TRUE(app.click("#user-menu-button"));
  ASSERT_TRUE(app.click("#settings-button"));
  ASSERT_TRUE(app.click("[data-tab=Memory]"));
  ASSERT_PAGE(app, set_number("Observe after messages", 1));
  ASSERT_PAGE(app, set_number("Reflect after observations", 1));
  ASSERT_TRUE(app.click_text("Save memory settings"));
  EXPECT_PAGE(app, "return [...document.querySelectorAll('button')].some(b=>b.textContent==='Save memory settings' "
                   "&& !b.disabled)");

  ASSERT_TRUE(app.click("#new-chat"));
  ASSERT_NO_FATAL_FAILURE(send(app, std::string(kMessage)));
  EXPECT_PAGE(app, "return [...document.querySelectorAll('.markdown-content')].pop()?.textContent.trim()==="
                   "'Good luck with the kitchen.'");

  // Consolidated and stored: the page is in the memory's rendered wiki.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return memory_file_holds(app.profile(), "wiki/projects/kitchen-renovation.md", kFact); }, patience()))
      << "the claim never reached the stored wiki";

  // The memory page: the page made of the claim, and the noted fact.
  ASSERT_NO_FATAL_FAILURE(open_memory_page(app));
  ASSERT_PAGE(app, "return " + kItems + ".includes(" + js(kPageTitle) + ")");
  ASSERT_TRUE(open_item(app, "Noticed facts"));
  EXPECT_PAGE(app, "return " + kFacts + ".includes(" + js(kObserved) + ")");
  ASSERT_TRUE(open_item(app, kPageTitle));
  ASSERT_TRUE(app.has_text(".mem-title", kPageTitle));
  EXPECT_TRUE(app.has_text(".fact-text", kFact));

  // Its provenance: the reflection, the note and the message it came from.
  ASSERT_TRUE(app.click(".fact-text"));
  EXPECT_PAGE(app, "const p=document.querySelector('.prov-pop');return !!p && p.textContent.includes(" +
                       js(kReflected) + ") && p.textContent.includes(" + js(kObserved) + ") && "
                       "[...p.querySelectorAll('.prov-msg')].some(m=>m.textContent.includes(" + js(kMessage) + "))");

  // Forget it: the page keeps no active fact.
  ASSERT_TRUE(app.click("#fact-forget"));
  ASSERT_TRUE(app.click("#fact-forget-confirm"));
  EXPECT_TRUE(app.has_text(".mem-nofacts", "No active facts on this page yet."));
  EXPECT_PAGE(app, "return !document.querySelector('.fact-text')");

  // Export: the file is written where the notice says.
  ASSERT_TRUE(app.click("#memory-more"));
  ASSERT_TRUE(app.click_text("Export this memory", "#mem-menu"));
  ASSERT_PAGE(app, "return (document.querySelector('.toast p')?.textContent ?? '').startsWith('Exported to ')");
  const std::string notice = app.text(".toast p").value_or("");
  const fs::path exported = notice.substr(std::string_view("Exported to ").size());
  ASSERT_TRUE(fs::exists(exported)) << notice;
  const std::string exported_text = testing_support::read_file(exported).value_or("");
  EXPECT_NE(exported_text.find("ostrel-vovi-memory-export/1"), std::string::npos) << exported;
  EXPECT_NE(exported_text.find(std::string(kMessage)), std::string::npos);

  // Import a chat file: it is replayed into the memory, whose observer sees
  // its message and notes it.
  const std::string chat = "[{\"role\":\"user\",\"content\":" + js(kImported) +
                           "},{\"role\":\"assistant\",\"content\":\"How lovely.\"}]";
  ASSERT_PAGE(app, "const input=document.getElementById('memory-import-conversations');if(!input)return false;"
                   "const dt=new DataTransfer();dt.items.add(new File([" + js(chat) +
                       "],'chat.json',{type:'application/json'}));input.files=dt.files;"
                       "input.dispatchEvent(new Event('change',{bubbles:true}));return true;");
  EXPECT_PAGE(app, "return document.querySelector('.toast p')?.textContent === 'Import complete.'");
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        for (const auto& r : model.requests()) {
          if (r.schema() == "observations" && r.mentions(kImported)) return true;
        }
        return false;
      },
      patience()))
      << "the imported chat never reached the observer";
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return memory_file_holds(app.profile(), "state.json", kImportedObserved); }, patience()))
      << "the imported chat's note was never stored";
  // The page shows it once opened again.
  ASSERT_TRUE(app.click(".chat-link"));
  ASSERT_NO_FATAL_FAILURE(open_memory_page(app));
  ASSERT_TRUE(open_item(app, "Noticed facts"));
  EXPECT_PAGE(app, "return " + kFacts + ".includes(" + js(kImportedObserved) + ")");
  stop(app);
}

}  // namespace memory_journey
}  // namespace ostrel_vovi::journeys
