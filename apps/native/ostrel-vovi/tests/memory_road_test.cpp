// The road a fact travels, end to end on the headless page: a message typed
// in the composer of a memory chat is answered by the scripted model server,
// the memory consolidates it (observer, reflector, promoter, each answered
// from its own request) into a fact on a wiki page, the memory page lists the
// page and traces the fact to its note and the message, a second chat's
// answering request carries the fact, and forgetting it on the page reloads
// the page without it and syncs at the mock account service.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory_domain/config.hpp>
#include <memory_domain/events.hpp>
#include <memory_domain/models.hpp>
#include <memory_domain/state.hpp>
#include <memory_domain/wiki/op.hpp>
#include <platform/async/broadcast.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/reactive/component.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>

#include "memory_runtime_fixture.hpp"
#include "ostrel_vovi/app/memory_browser.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/conversation/view.hpp"
#include "ostrel_vovi/memory_live/sync.hpp"
#include "ostrel_vovi/memory_ui/state.hpp"

namespace ostrel_vovi::road_testing {
namespace {

namespace answers = testing_support::model_server::answers;
namespace json = platform::json;
namespace models = memory_domain::models;
using Node = testing_support::MirrorDom::Node;
using testing_support::account_service::Endpoint;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;
using Token = platform::async::CancellationToken;

constexpr std::string_view kFirstMessage = "We are renovating the kitchen in Lisbon";
constexpr std::string_view kFirstAnswer = "Good luck with the kitchen.";
constexpr std::string_view kSecondMessage = "What should we do first in the kitchen?";
constexpr std::string_view kObserved = "The user is renovating their kitchen in Lisbon";
constexpr std::string_view kReflected = "Renovation of the kitchen, in Lisbon, is under way";
constexpr std::string_view kFact = "Kitchen works are under way at the Lisbon home";
constexpr std::string_view kPageTitle = "Kitchen renovation";
constexpr std::string_view kTitlePrompt = "concise 3-6 word title";

// The text of a chat-completions message content: a string, or the texts of
// its parts.
std::string content_text(const json::Value& content) {
  if (content.is_string()) return std::string(content.string());
  std::string out;
  if (content.is_array()) {
    for (const json::Value& part : content.array()) {
      if (const json::Value* text = part.find("text"); text != nullptr && text->is_string()) out += text->string();
    }
  }
  return out;
}

// The stage input a stage request carries: its first user message after "Input:\n".
json::Value stage_input(const json::Value& body) {
  const json::Value* messages = body.find("messages");
  if (messages == nullptr || !messages->is_array()) return nullptr;
  for (const json::Value& m : messages->array()) {
    const json::Value* role = m.find("role");
    const json::Value* content = m.find("content");
    if (role == nullptr || !role->is_string() || role->string() != "user" || content == nullptr) continue;
    const std::string text = content_text(*content);
    if (!text.starts_with("Input:\n")) return nullptr;
    auto parsed = json::parse(std::string_view(text).substr(7));
    return parsed ? std::move(*parsed) : json::Value();
  }
  return nullptr;
}

std::string schema_of(const json::Value& body) {
  const json::Value* format = body.find("response_format");
  if (format == nullptr) return {};
  const json::Value* schema = format->find("json_schema");
  const json::Value* name = schema == nullptr ? nullptr : schema->find("name");
  return name != nullptr && name->is_string() ? std::string(name->string()) : std::string();
}

const json::Array& array_at(const json::Value& input, std::string_view key) {
  static const json::Array kNone;
  const json::Value* found = input.is_object() ? input.find(key) : nullptr;
  return found != nullptr && found->is_array() ? found->array() : kNone;
}

std::string string_at(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  return found != nullptr && found->is_string() ? std::string(found->string()) : std::string();
}

// Answers each request from its body, as a model following its stage's
// schema would: the kitchen message gives one note, the note one promotable
// reflection, the reflection a project page with one fact; every other
// message is left unobserved. Answering requests are kept.
class RoadModel {
 public:
  Reply answer(const RecordedRequest& request) {
    auto parsed = json::parse(request.body);
    if (!parsed) return answers::text_reply("not a request");
    const json::Value& body = *parsed;
    if (request.body.find(kTitlePrompt) != std::string::npos) return answers::text_reply("Kitchen in Lisbon");
    const std::string schema = schema_of(body);
    const json::Value input = stage_input(body);
    json::Object out;
    if (schema == "observations") {
      json::Array notes;
      for (const json::Value& m : array_at(input, "messages")) {
        if (string_at(m, "content").find(kFirstMessage) == std::string::npos) continue;
        json::Object note;
        note.insert_or_assign("text", std::string(kObserved));
        note.insert_or_assign("kind", "fact");
        note.insert_or_assign("speaker", "user");
        note.insert_or_assign("certainty", 0.9);
        note.insert_or_assign("source_message_ids", json::Array{json::Value(string_at(m, "id"))});
        notes.push_back(std::move(note));
      }
      out.insert_or_assign("observations", std::move(notes));
    } else if (schema == "reflections") {
      json::Array ids;
      for (const json::Value& o : array_at(input, "observations")) ids.push_back(json::Value(string_at(o, "id")));
      json::Array reflections;
      if (!ids.empty()) {
        json::Object reflection;
        reflection.insert_or_assign("text", std::string(kReflected));
        reflection.insert_or_assign("kind", "fact");
        reflection.insert_or_assign("observation_ids", std::move(ids));
        reflection.insert_or_assign("confidence", 0.9);
        reflection.insert_or_assign("promote", true);
        reflection.insert_or_assign("reason", "the user said so");
        reflections.push_back(std::move(reflection));
      }
      out.insert_or_assign("reflections", std::move(reflections));
      out.insert_or_assign("discard_observation_ids", json::Array{});
    } else if (schema == "wiki_ops") {
      json::Array ops;
      std::vector<std::string> from;
      for (const json::Value& r : array_at(input, "reflections")) from.push_back(string_at(r, "id"));
      if (!from.empty()) {
        models::WikiOp entity;
        entity.op = models::WikiOpType::kCreateEntity;
        entity.kind = models::EntityKind::kProject;
        entity.title = std::string(kPageTitle);
        entity.reason = "a project of the user";
        models::WikiOp claim;
        claim.op = models::WikiOpType::kAddClaim;
        claim.page_slug = "projects/kitchen-renovation";
        claim.text = std::string(kFact);
        claim.reflection_ids = std::move(from);
        claim.reason = "promoted";
        ops.push_back(json::write_value(entity));
        ops.push_back(json::write_value(claim));
      }
      out.insert_or_assign("ops", std::move(ops));
    } else if (schema == "turn_summaries") {
      json::Array summaries;
      for (const json::Value& t : array_at(input, "turns")) {
        json::Object s;
        if (const json::Value* turn = t.find("turn")) s.insert_or_assign("turn", *turn);
        s.insert_or_assign("summary", "talked about the house");
        summaries.push_back(std::move(s));
      }
      out.insert_or_assign("summaries", std::move(summaries));
    } else if (schema.empty()) {
      {
        const std::lock_guard lock(mutex_);
        answering_.push_back(request.body);
      }
      return answers::stream({answers::text("Good luck "), answers::text("with the kitchen."), answers::finish("stop"),
                              answers::usage(9, 6)});
    }
    return answers::text_reply(json::to_text(json::Value(std::move(out))), 11, 4);
  }

  // The bodies of the answering requests (no stage schema, no title), in order.
  std::vector<std::string> answering() const {
    const std::lock_guard lock(mutex_);
    return answering_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> answering_;
};

// The frame's part that the road crosses: the memory route's bridge, and the
// chats page (messages and composer) or the memory page, as `page` says.
class RoadFrame final : public platform::reactive::Component<> {
 public:
  explicit RoadFrame(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override {
    auto frame = platform::reactive::el("div");
    frame.child(ui_.memory_route->bridge());
    if (ui_.page.get() == app::Page::kMemory) {
      frame.child(platform::reactive::component<app::MemoryBrowser>());
    } else {
      frame.child(platform::reactive::component<conversation::ConversationView>());
    }
    return frame;
  }

 private:
  app::Ui ui_;
};

// The kinds of the events received since the last call.
std::vector<std::string> drain(platform::async::broadcast::Receiver<memory_domain::events::Event>& events) {
  std::vector<std::string> kinds;
  for (;;) {
    auto event = events.try_recv();
    if (event) {
      kinds.push_back(event->type);
    } else if (event.error().kind != platform::async::broadcast::RecvError::Kind::kLagged) {
      return kinds;
    }
  }
}

struct Road : memory_testing::MemoryRuntimeFixture {
  // Shared with the server's handlers, which may still answer the memory's
  // background work while the test's own members go.
  std::shared_ptr<RoadModel> model = std::make_shared<RoadModel>();
  std::string memory_id;
  std::vector<std::string> notices;

  Road() : MemoryRuntimeFixture({.backend = memory_testing::Backend::kModelServerSyncingAtService}) {
    for (int i = 0; i < 60; ++i) server->enqueue_chat([model = model](const RecordedRequest& r) { return model->answer(r); });
    memory_id = *runtime->default_id(Token::none());
    consolidate_after_each_message();
    act([&] { ui->access.set(profile); });
    auto& root = reactor.root();
    root.provide(*ui);
    app::Slots slots;
    app::add_memory_views(slots);
    root.provide(std::move(slots));
    root.effect([this] { notices.push_back(ui->notice.get()); });
    reactor.mount(platform::reactive::component<RoadFrame>());
    main.run_pending();
  }

  // The memory's own settings: a note after every message, a reflection
  // after every note.
  void consolidate_after_each_message() {
    auto listed = runtime->catalogue(Token::none());
    ASSERT_TRUE(listed) << listed.error();
    auto found = std::find_if(listed->memories.begin(), listed->memories.end(),
                              [&](const auto& m) { return m.id == memory_id; });
    ASSERT_NE(found, listed->memories.end());
    memory_domain::config::MemoryConfig config = found->config;
    config.thresholds.observe_after_messages = 1;
    config.thresholds.reflect_after_observations = 1;
    ASSERT_TRUE(runtime->configure(memory_id, config, Token::none()));
  }

  const memory_ui::MemoryUiState& state() const { return ui->memory_state.peek(); }
  void click(const Node* node) {
    ASSERT_NE(node, nullptr);
    page.click(*node);
    main.run_pending();
  }
  // Types `text` in the composer and sends it with Enter; waits for the answer.
  void say(std::string_view text) {
    ASSERT_TRUE(pump_until([&] { return state().loaded() && ui->ready(); }));
    const Node* field = page.by_id("message-input");
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->attr("readonly"), nullptr);
    page.type_text(*field, text);
    main.run_pending();
    const auto sent = page.key(*page.by_id("message-input"), "keydown", "Enter");
    main.run_pending();
    EXPECT_TRUE(sent.prevented);
    ASSERT_TRUE(pump_until([&] { return !ui->busy.peek() && state().pending.empty() && ui->ready(); }));
  }
  void show(app::Page shown) {
    act([&] { ui->page.set(shown); });
  }
  std::vector<std::string> texts(std::string_view cls) const {
    std::vector<std::string> out;
    for (const Node* n : page.by_class(cls)) out.push_back(n->text_content());
    return out;
  }
  // Waits for the sync pass that `log` has been capturing to report; its records.
  std::vector<platform::log::Record> wait_for_sync_pass(const platform::log::Capture& log) {
    std::vector<platform::log::Record> found;
    EXPECT_TRUE(pump_until([&] {
      found.clear();
      for (const auto& record : log.records()) {
        if (record.target == memory_live::kSyncLogTarget && record.message == "memory sync pass") found.push_back(record);
      }
      return !found.empty();
    }));
    return found;
  }
  // The chats that have messages and the title the model gave.
  std::size_t titled() const {
    const auto& chats = ui->workspace.peek().chats;
    return static_cast<std::size_t>(std::count_if(chats.begin(), chats.end(), [](const auto& c) {
      return !c.messages.empty() && c.title == "Kitchen in Lisbon";
    }));
  }
  // Every message observed and no consolidation running.
  bool consolidated() const {
    const auto memory = runtime->get(memory_id, Token::none());
    const bool observed = memory->state().read([](const memory_domain::state::MemoryState& s) {
      return s.unobserved_in(std::nullopt).empty();
    });
    const json::Object summary = memory->summary();
    const json::Value* processing = summary.find("processing");
    return observed && processing != nullptr && processing->is_bool() && !processing->boolean();
  }
  // The id of the memory's latest garden change.
  std::string last_garden() const {
    const auto nodes = runtime->get(memory_id, Token::none())->dag_summaries();
    for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) {
      if (n->kind == "garden") return n->id;
    }
    return {};
  }
  std::size_t syncs() const { return service->requests_to(Endpoint::kSyncList).size(); }
};

TEST(MemoryRoad, AMessageBecomesAFactThatIsRecalledTracedAndForgotten) {
  Road r;
  auto events = r.runtime->get(r.memory_id, Token::none())->events()->subscribe_live();

  // The first chat: typed, sent, answered as it streamed.
  r.say(kFirstMessage);
  EXPECT_EQ(r.ui->notice.peek(), "");
  const auto& chats = r.ui->workspace.peek().chats;
  const auto chat = std::find_if(chats.begin(), chats.end(), [](const auto& c) { return !c.messages.empty(); });
  ASSERT_NE(chat, chats.end());
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[0].text.str(), kFirstMessage);
  EXPECT_EQ(chat->messages[1].text.str(), kFirstAnswer);
  EXPECT_NE(r.page.by_text(kFirstAnswer), nullptr);

  // The memory consolidates the turn on its own into a fact on a page.
  bool applied = false;
  ASSERT_TRUE(r.pump_until([&] {
    for (const std::string& kind : drain(events)) applied = applied || kind == "wiki.op_applied";
    return applied;
  }));
  ASSERT_TRUE(r.pump_until([&] {
    return r.runtime->get(r.memory_id, Token::none())->state().read([](const memory_domain::state::MemoryState& s) {
      const auto* page = s.wiki.page("projects/kitchen-renovation");
      return page != nullptr && !page->claims.empty();
    });
  }));

  // The memory page: the project first, its fact, and where the fact came from.
  r.show(app::Page::kMemory);
  ASSERT_TRUE(r.pump_until([&] { return r.page.by_class("memory-browser-loading").empty(); }));
  const auto titles = r.texts("mem-item-title");
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.front(), kPageTitle);
  EXPECT_TRUE(r.page.by_class("mem-item").front()->has_class("on"));
  EXPECT_EQ(r.texts("mem-title"), std::vector<std::string>{std::string(kPageTitle)});
  const auto meta = r.texts("mem-meta");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_TRUE(meta[0].starts_with("project · projects/kitchen-renovation · updated turn ")) << meta[0];
  EXPECT_EQ(r.texts("fact-text"), std::vector<std::string>{std::string(kFact)});
  EXPECT_TRUE(r.page.by_class("mem-history-note").empty());
  r.click(r.page.by_text(kFact));
  ASSERT_TRUE(r.pump_until([&] { return r.page.by_text("Tracing…") == nullptr; }));
  EXPECT_EQ(r.texts("prov-step"),
            (std::vector<std::string>{"Reflected" + std::string(kReflected), "Observed" + std::string(kObserved),
                                      "From your messagesuser" + std::string(kFirstMessage)}));

  // A second chat: its answering request carries the fact, which the first
  // chat's request could not.
  ASSERT_EQ(r.model->answering().size(), 1u);
  EXPECT_EQ(r.model->answering()[0].find(kFact), std::string::npos);
  r.show(app::Page::kChats);
  r.act([&] { r.ui->new_chat(); });
  r.say(kSecondMessage);
  const auto answering = r.model->answering();
  ASSERT_EQ(answering.size(), 2u);
  EXPECT_NE(answering[1].find(kFact), std::string::npos) << answering[1];
  EXPECT_NE(answering[1].find(kSecondMessage), std::string::npos);
  // The second chat's own work ends: its title, and the memory's pass over it.
  ASSERT_TRUE(r.pump_until([&] { return r.titled() == 2u && r.consolidated(); }));

  // Forgetting the fact on the page.
  r.show(app::Page::kMemory);
  ASSERT_TRUE(r.pump_until([&] { return r.page.by_text(kFact) != nullptr; }));
  r.click(r.page.by_text(kFact));
  r.click(r.page.by_id("fact-forget"));
  const std::size_t synced = r.syncs();
  const platform::log::Capture sync_log(platform::log::Level::kInfo);
  r.click(r.page.by_id("fact-forget-confirm"));
  ASSERT_TRUE(r.pump_until([&] {
    return std::find(r.notices.begin(), r.notices.end(), "Fact forgotten") != r.notices.end() &&
           !r.texts("mem-history-note").empty();
  }));
  EXPECT_TRUE(r.page.by_class("prov-pop").empty());
  EXPECT_TRUE(r.texts("fact-text").empty());
  EXPECT_EQ(r.texts("mem-nofacts"), std::vector<std::string>{"No active facts on this page yet."});
  EXPECT_EQ(r.texts("mem-history-note"), std::vector<std::string>{"1 superseded or removed fact(s) in history."});
  // One sync pass took the forgetting to the account.
  const std::vector<platform::log::Record> passes = r.wait_for_sync_pass(sync_log);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(r.syncs(), synced + 1);
  for (const auto& request : r.service->requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(Road::kAccountKey)) << request.path;
  }
  const std::string forgetting = r.last_garden();
  ASSERT_FALSE(forgetting.empty());
  const auto stored = r.service->stored_node_ids(r.memory_id);
  EXPECT_NE(std::find(stored.begin(), stored.end(), forgetting), stored.end());
}

}  // namespace
}  // namespace ostrel_vovi::road_testing
