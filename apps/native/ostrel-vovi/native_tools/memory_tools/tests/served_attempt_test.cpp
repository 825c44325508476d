// An answer attempt end to end on the loopback model server: the hosted
// provider streams a "read_file" call, an "edit_file" call that a second
// thread approves on the host's control of the memory, and the answer; the
// tools come from the host's factory.
#include <gtest/gtest.h>

#include <deque>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <sb_service/library.hpp>
#include <sb_store/store.hpp>
#include <testing_support/memory/resolver.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/pdf_fixture.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

#include "../../../../../../libs/sourcebook/sb-wiki/tests/model_answers.hpp"
#include "harness.hpp"
#include "ostrel_vovi_native_memory_tools/memory_host.hpp"

namespace memory_tools_test {
namespace {

namespace answers = testing_support::model_server::answers;
using ostrel_vovi_native_memory_tools::host::NativeMemoryHost;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// Three scripted replies answer three model requests in turn: the read call, the edit call, then
// the closing text. Each tool result goes back to the model in the next request, so the reply
// order fixes the order of the steps.
TEST(ServedAttempt, ReadsAndAnApprovedEditThroughTheHostOnTheModelServer) {
  auto server = testing_support::model_server::ModelServer::start();
  ASSERT_TRUE(server);
  brenvik_message::model::ModelInfo info;
  info.id = std::string(kModel);
  info.provider_id = std::string(kProvider);
  info.name = std::string(kModel);
  auto model = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build(
      {server->base_url(), info, std::optional<std::string>("test-key"), {}}, true);
  ASSERT_TRUE(model) << model.error().message();
  auto provider = std::make_shared<memory_provider_ostrel::OstrelProvider>(ar::Binding{"ostrel", "acct-1"}, *model);

  Harness h(nullptr, provider);
  h.world.set_route(*(*model)->native_route_identity());
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the attempt can read it.
  std::ofstream(h.work / "notes.txt") << "alpha\nbeta\n";
  server->enqueue_chat(answers::stream({answers::tool_call(0, "call_r", "read_file", R"({"path":"notes.txt"})"),
                                        answers::finish("tool_calls"), answers::usage(5, 1)}));
  // "beta" occurs once in the file, so the edit turns "alpha\nbeta\n" into "alpha\ngamma\n", which
  // is checked after the run.
  server->enqueue_chat(answers::stream(
      {answers::tool_call(0, "call_e", "edit_file",
                          R"({"path":"notes.txt","oldString":"beta","newString":"gamma"})"),
       answers::finish("tool_calls"), answers::usage(6, 1)}));
  // The text comes in two pieces, and the space that ends the first one is needed for them to join
  // as "Beta is now gamma."
  server->enqueue_chat(answers::stream({answers::text("Beta is now "), answers::text("gamma."), answers::finish("stop"),
                                        answers::usage(9, 2)}));

  auto host = NativeMemoryHost::create(h.config);
  // Set before the run and the approving thread start, because that thread uses `h` by reference
  // and answers through this control.
  h.control = host->approvals(h.world.memory().id());
  auto turn = h.tool_turn();
  auto running = h.run(turn, NativeMemoryHost::factory(host, h.world.memory()));
  // The main thread blocks in get() while the edit waits for its approval, so the answer has to
  // come from another thread.
  std::thread approver([&] { EXPECT_TRUE(h.answer_next("edit_file", true)); });
  auto answered = running.get();
  // Joined before the first ASSERT below: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  approver.join();

  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Completed);
  EXPECT_EQ(answered->state.partial, "Beta is now gamma.");
  EXPECT_EQ(file_text(h.work / "notes.txt"), "alpha\ngamma\n");
  // The records one call leaves, from pending to completed. The read leaves the same approval pair
  // as the edit, although the thread above answers only "edit_file".
  const std::vector<std::string> call = {"tool pending \"proven_unexecuted\"", "approval", "approval allowed",
                                         "tool running \"uncertain\"", "tool completed \"confirmed\""};
  std::vector<std::string> expected = call;
  // The calls run one after the other, so the full record is the five entries twice, ten in all,
  // with no interleaving.
  expected.insert(expected.end(), call.begin(), call.end());
  EXPECT_EQ(record_sequence(h.world), expected);

  // The second request carried the read's result to the model.
  const auto requests = server->requests();
  // Stops the test before requests[1] is indexed. The scripted calls never contain "alpha", so
  // finding it there shows that the file's content was sent.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("alpha"), std::string::npos);
}


// One server plays two models here: building the book's wiki and answering the memory's turn.
// Requests are told apart by their body, then the saved attempt is read back and its citations are
// followed to the stored text.
TEST(ServedAttempt, ASourceBookLookupKeepsItsCitations) {
  // Declared before the server, which stops before they go.
  sb_wiki_test::WikiModel wiki_model;
  std::mutex turn_mutex;
  std::deque<Reply> turn;  // guarded by turn_mutex
  auto server = testing_support::model_server::ModelServer::start();
  ASSERT_TRUE(server);
  brenvik_message::model::ModelInfo info;
  info.id = std::string(kModel);
  info.provider_id = std::string(kProvider);
  info.name = std::string(kModel);
  auto model = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build(
      {server->base_url(), info, std::optional<std::string>("test-key"), {}}, true);
  ASSERT_TRUE(model) << model.error().message();

  // The memory's turn is the request that offers the lookup; every other
  // request builds the book's wiki.
  turn.push_back(answers::stream({answers::tool_call(0, "call_l", "sourcebook_lookup",
                                                     R"({"question":"Where does the red cable go?"})"),
                                  answers::finish("tool_calls"), answers::usage(2, 1)}));
  turn.push_back(answers::stream({answers::text("Into the bravo port [1]."), answers::finish("stop"),
                                  answers::usage(3, 1)}));
  // The same handler is queued 64 times, so wiki and turn requests may arrive in any order, as
  // long as they do not outnumber the queue.
  for (int i = 0; i < 64; ++i) {
    server->enqueue_chat([&](const RecordedRequest& request) -> Reply {
      if (request.body.find("sourcebook_lookup") == std::string::npos) return wiki_model.answer(request);
      // Covers the empty check, the move and the pop together, so two requests at once cannot take
      // the same reply.
      std::lock_guard guard(turn_mutex);
      // front() on an empty deque is undefined, so a request beyond the two scripted replies gets
      // plain text instead.
      if (turn.empty()) return answers::text_reply("no more turns");
      Reply next = std::move(turn.front());
      turn.pop_front();
      return next;
    });
  }

  Harness h(nullptr, std::make_shared<memory_provider_ostrel::OstrelProvider>(ar::Binding{"ostrel", "acct-1"}, *model));
  h.world.set_route(*(*model)->native_route_identity());
  // Wraps the same model, so the book's requests reach the same server as the attempt's.
  auto resolver = std::make_shared<testing_support::memory::TestModelResolver>(*model);
  sb_service::config::Settings settings;
  settings.embedder = "hash";
  settings.extract_program = OV_EXTRACT_PROGRAM;
  auto opened = zizo_diruzuzoro_vadivad::SourcebookRuntime::open(
      std::filesystem::canonical(h.world.folder()) / "profile", settings,
      std::make_shared<memory_provider_ostrel::OstrelProvider>(resolver), h.world.runtime(), h.world.runtime().clock());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<zizo_diruzuzoro_vadivad::SourcebookRuntime> sb = *opened;
  // Names the same account and model as the attempt's provider.
  ASSERT_TRUE(sb->bind({"ostrel", "acct-1"}, {std::string(kModel), "low"}));
  namespace pdf = testing_support::pdf_fixture;
  std::vector<std::string> lines{"Passage Bravo: the red cable goes into the bravo port."};
  for (int i = 0; i < 32; ++i) lines.push_back("Bravo filler line " + std::to_string(i) + " keeps the page long.");
  auto added = sb->add_files("my-sourcebook", {{"wiring.pdf", pdf::make({pdf::lines(lines, 10, 72, 60, 12)})}});
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->added.size(), 1u);
  // A failure of the source or its wiki also ends the wait, rather than letting it run to its
  // limit; a missing or empty listing counts as not there yet.
  ASSERT_TRUE(testing_support::wait_until([&] {
    auto sources = sb->sources("my-sourcebook");
    if (!sources || sources->empty()) return false;
    const auto& s = sources->front();
    return s.status == "failed" || s.wiki_status == "ready" || s.wiki_status == "failed";
  }));
  ASSERT_EQ(sb->sources("my-sourcebook").value().front().status, "ready");
  // with_sourcebooks returns a new configuration and leaves the old one as it was, so it must be
  // stored before the host is created from it.
  h.config = h.config->with_sourcebooks(sb);

  auto host = NativeMemoryHost::create(h.config);
  auto turned = h.tool_turn();
  // Without a switched-on book the lookup tool is not offered, and the handler above would take
  // the turn's requests for wiki requests.
  turned.captured.attempt.tools.sourcebooks = {"my-sourcebook"};
  auto answered = h.run(turned, NativeMemoryHost::factory(host, h.world.memory())).get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Completed);

  const auto saved = h.world.memory().attempt(turned.captured.attempt.id);
  // Guards the begin() dereference below.
  ASSERT_EQ(saved->state.tools.size(), 1u);
  const auto& part = saved->state.tools.begin()->second.part;
  EXPECT_EQ(part.tool, "sourcebook_lookup");
  EXPECT_EQ(part.order, 0u);
  // Throws if the call ended in any other state, which fails the test.
  const auto& completed = std::get<sr::ToolState::Completed>(part.state.kind);
  const auto* citations = completed.metadata.find("citations");
  ASSERT_NE(citations, nullptr);
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(citations->array().empty());
  auto book = sb->service().library().get("my-sourcebook").value();
  // Only the first line of the PDF mentions the red cable, not the 32 filler lines, so each cited
  // chunk must include that passage.
  for (const auto& citation : citations->array()) {
    auto chunk = book->store->chunk(citation.find("chunk_id")->string()).value();
    ASSERT_TRUE(chunk);
    EXPECT_NE(chunk->text.find("red cable"), std::string::npos) << chunk->text;
  }
  EXPECT_EQ(record_sequence(h.world),
            (std::vector<std::string>{"tool pending \"proven_unexecuted\"", "approval", "approval allowed",
                                      "tool running \"uncertain\"", "tool completed \"confirmed\""}));
}

}  // namespace
}  // namespace memory_tools_test
