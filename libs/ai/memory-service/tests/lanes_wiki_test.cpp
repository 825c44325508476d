// The parallel replay over the observer, reflector and promoter against the
// scripted model server: the wiki it builds does not depend on the number of
// lanes or on the order in which lanes finish, since conversations are
// promoted in queue order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory_pipeline/observer.hpp>
#include <memory_pipeline/promoter.hpp>
#include <memory_pipeline/reflector.hpp>
#include <memory_pipeline/runner.hpp>
#include <memory_retrieval/bm25.hpp>
#include <platform/async/runtime.hpp>

#include "memory/inner.hpp"
#include "service_fixture.hpp"
#include "stage_answers.hpp"

namespace memory_service::fixture {
namespace {

using memory::Memory;
namespace json = platform::json;
namespace answers = testing_support::model_server::answers;
using testing_support::model_server::ModelServer;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// Observations per message, one reflection naming them, and a claim on the
// user's page per reflection shown; the observer of "Alpha" can be held.
class WikiAnswers {
 public:
  // Each of the 400 queued callbacks is the same, so a reply depends on the request it answers and
  // not on its place in the queue. That lets lanes send their requests in any order. The callbacks
  // hold a pointer to this object, so it has to outlive the server's use of them.
  explicit WikiAnswers(ModelServer& server) {
    for (int i = 0; i < 400; ++i) server.enqueue_chat([this](const RecordedRequest& r) { return answer(r); });
  }
  // Frees a callback still waiting on an Alpha message, so that leaving wiki_of early does not
  // leave it blocked on the event.
  ~WikiAnswers() { release.set(); }
  testing_support::Event release;
  std::atomic<bool> hold_alpha{false};

 private:
  // Picks the stage by the schema named in the request; whatever is neither observations nor
  // reflections gets wiki ops. The text is built from the request's input alone, so equal input
  // gives equal text in each run.
  Reply answer(const RecordedRequest& r) {
    const json::Value body = turn_json(r.body);
    const std::string schema = schema_of(body);
    const json::Value input = memory_pipeline::testing::stage_input(body);
    json::Object out;
    if (schema == "observations") {
      json::Array list;
      for (const json::Value& m : input.find("messages")->array()) {
        const std::string content = m.find("content")->string();
        // Blocks inside the reply, so the observer call for Alpha stays unanswered until the
        // release. The prefix test works because wiki_transcript puts the word first in each
        // message.
        if (content.starts_with("Alpha") && hold_alpha.load()) (void)release.wait();
        json::Object o;
        o.insert_or_assign("text", "about " + content);
        o.insert_or_assign("kind", "fact");
        o.insert_or_assign("speaker", "user");
        o.insert_or_assign("certainty", 0.5);
        o.insert_or_assign("source_message_ids", json::Array{*m.find("id")});
        list.push_back(std::move(o));
      }
      out.insert_or_assign("observations", std::move(list));
    } else if (schema == "reflections") {
      json::Array ids;
      std::string text = "reflected";
      for (const json::Value& o : input.find("observations")->array()) {
        ids.push_back(*o.find("id"));
        // Texts are joined in the order shown, so a change of order changes the claim. "Alpha
        // question 1" becomes "reflected / about Alpha question 1 / ..." here and "noted reflected
        // / about Alpha question 1 / ..." in the claim.
        text += " / " + o.find("text")->string();
      }
      json::Object reflection;
      reflection.insert_or_assign("text", text);
      reflection.insert_or_assign("kind", "fact");
      reflection.insert_or_assign("observation_ids", std::move(ids));
      reflection.insert_or_assign("confidence", 0.9);
      reflection.insert_or_assign("promote", true);
      reflection.insert_or_assign("reason", "r");
      out.insert_or_assign("reflections", json::Array{json::Value(std::move(reflection))});
      out.insert_or_assign("discard_observation_ids", json::Array{});
    } else {
      json::Array ops;
      if (const json::Value* reflections = input.find("reflections"))
        for (const json::Value& ref : reflections->array()) {
          md::models::WikiOp op;
          op.op = md::models::WikiOpType::kAddClaim;
          // This page is created by wiki_of before the replay. The ops only add claims to it,
          // which is why the test expects exactly one page.
          op.page_slug = "me";
          op.text = "noted " + ref.find("text")->string();
          op.reflection_ids = {ref.find("id")->string()};
          ops.push_back(json::write_value(op));
        }
      out.insert_or_assign("ops", std::move(ops));
    }
    return answers::text_reply(json::to_text(out));
  }
};

std::shared_ptr<const memory_pipeline::runner::PipelineRunner> promoting_runner() {
  std::vector<std::unique_ptr<memory_pipeline::stage::Stage>> stages;
  stages.push_back(std::make_unique<memory_pipeline::observer::Observer>());
  stages.push_back(std::make_unique<memory_pipeline::reflector::Reflector>(
      std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3));
  stages.push_back(std::make_unique<memory_pipeline::promoter::Promoter>(
      std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 4));
  return std::make_shared<memory_pipeline::runner::PipelineRunner>(std::move(stages));
}

md::transcript::Transcript wiki_transcript(const std::string& word) {
  md::transcript::Transcript transcript;
  transcript.title = word;
  transcript.source = "chatgpt";
  for (int i = 1; i <= 2; ++i) {
    // For "Alpha" the loop gives question 1, answer 1, question 2 and answer 2, so the test can
    // look for the first message of one conversation and the last of another.
    transcript.messages.push_back(
        {md::transcript::ImportedRole::kUser, word + " question " + std::to_string(i), std::nullopt});
    transcript.messages.push_back(
        {md::transcript::ImportedRole::kAssistant, word + " answer " + std::to_string(i), std::nullopt});
  }
  return transcript;
}

// The wiki's pages with their active claims' texts, in order.
std::vector<std::string> wiki_of(unsigned lanes, bool alpha_last) {
  // Store, server, runtime and memory are built anew for each call, so runs share nothing and
  // their results can be compared directly.
  TempDir dir;
  auto server = ModelServer::start();
  EXPECT_NE(server, nullptr);
  auto answers = std::make_unique<WikiAnswers>(*server);
  // Set before the replay starts, or an Alpha message could be answered before the hold applies.
  answers->hold_alpha = alpha_last;
  platform::async::Runtime runtime;
  md::config::MemoryConfig config = memory_pipeline::testing::test_config();
  config.thresholds.observe_after_messages = 1;
  config.thresholds.reflect_after_observations = 1;
  config.thresholds.consolidate_on_conversation_end = false;
  auto meta = md::memory::MemoryMeta::create("m1", "Notes", config);
  auto memory = Memory::create(new_store(dir.path() / "m", meta),
                               memory_pipeline::testing::server_provider(server->base_url()), meta,
                               {promoting_runner(), runtime.handle()});
  EXPECT_TRUE(memory.has_value());
  md::models::WikiOp me;
  me.op = md::models::WikiOpType::kCreateEntity;
  me.kind = md::models::EntityKind::kMe;
  me.title = "Me";
  EXPECT_TRUE(memory->commit(payload::Garden{{me}, {}, {}}).has_value());
  EXPECT_TRUE(
      memory->enqueue({wiki_transcript("Alpha"), wiki_transcript("Bravo"), wiki_transcript("Charlie"),
                       wiki_transcript("Delta")})
          .has_value());
  memory->start_replay_lanes(false, lanes);
  if (alpha_last) {
    // Every other lane ends before Alpha's first observation is answered.
    EXPECT_TRUE(testing_support::wait_until([&] {
      int ended = 0;
      for (const auto& conversation : memory->state().snapshot().conversations)
        if (conversation.status == md::models::ConversationStatus::kEnded) ++ended;
      // Four conversations cap the count: with four lanes, min(4, 4) - 1 = 3 must have ended while
      // Alpha is held.
      return ended == static_cast<int>(std::min(lanes, 4u)) - 1;
    }));
    answers->release.set();
  }
  // Both the replay and the background work have to be over before the snapshot below, or it could
  // miss late claims. The running flag is read under its mutex.
  EXPECT_TRUE(testing_support::wait_until([&] {
    if (memory->is_replaying()) return false;
    const std::lock_guard lock(memory->inner().background_mutex);
    return !memory->inner().background.running;
  }));
  std::vector<std::string> pages;
  for (const auto& [slug, page] : memory->state().snapshot().wiki.pages) {
    std::string line = slug + ":";
    // Claims are appended in page order, so the comparison catches a different order as well as
    // different text.
    for (const auto& claim : page.claims)
      if (claim.status == md::models::ClaimStatus::kActive) line += " [" + claim.text + "]";
    pages.push_back(std::move(line));
  }
  memory->shutdown();
  // The server goes first while the answers object still exists. Left to scope exit, the answers
  // would be destroyed before it, since they were declared later.
  server.reset();
  return pages;
}

// The two-lane run is the reference. It is first checked for content from the first and the last
// conversation, so that equally empty wikis cannot pass as equal.
TEST(LanesWiki, TwoLanesFourLanesAndAReversedFinishGiveOneWiki) {
  const auto two = wiki_of(2, false);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_THAT(two.front(), ::testing::HasSubstr("Alpha question 1"));
  EXPECT_THAT(two.front(), ::testing::HasSubstr("Delta answer 2"));
  EXPECT_EQ(wiki_of(4, false), two);
  EXPECT_EQ(wiki_of(4, true), two);
}

}  // namespace
}  // namespace memory_service::fixture
