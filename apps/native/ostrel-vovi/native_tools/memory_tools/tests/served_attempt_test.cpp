// An answer attempt end to end on the loopback model server: the hosted
// provider streams a "read_file" call, an "edit_file" call that a second
// thread approves on the host's control of the memory, and the answer; the
// tools come from the host's factory.
#include <gtest/gtest.h>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>

#include "harness.hpp"
#include "ostrel_vovi_native_memory_tools/memory_host.hpp"

namespace memory_tools_test {
namespace {

namespace answers = testing_support::model_server::answers;
using ostrel_vovi_native_memory_tools::host::NativeMemoryHost;
using testing_support::model_server::RecordedRequest;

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
  std::ofstream(h.work / "notes.txt") << "alpha\nbeta\n";
  server->enqueue_chat(answers::stream({answers::tool_call(0, "call_r", "read_file", R"({"path":"notes.txt"})"),
                                        answers::finish("tool_calls"), answers::usage(5, 1)}));
  server->enqueue_chat(answers::stream(
      {answers::tool_call(0, "call_e", "edit_file",
                          R"({"path":"notes.txt","oldString":"beta","newString":"gamma"})"),
       answers::finish("tool_calls"), answers::usage(6, 1)}));
  server->enqueue_chat(answers::stream({answers::text("Beta is now "), answers::text("gamma."), answers::finish("stop"),
                                        answers::usage(9, 2)}));

  auto host = NativeMemoryHost::create(h.config);
  h.control = host->approvals(h.world.memory().id());
  auto turn = h.tool_turn();
  auto running = h.run(turn, NativeMemoryHost::factory(host, h.world.memory()));
  std::thread approver([&] { EXPECT_TRUE(h.answer_next("edit_file", true)); });
  auto answered = running.get();
  approver.join();

  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Completed);
  EXPECT_EQ(answered->state.partial, "Beta is now gamma.");
  EXPECT_EQ(file_text(h.work / "notes.txt"), "alpha\ngamma\n");
  const std::vector<std::string> call = {"tool pending \"proven_unexecuted\"", "approval", "approval allowed",
                                         "tool running \"uncertain\"", "tool completed \"confirmed\""};
  std::vector<std::string> expected = call;
  expected.insert(expected.end(), call.begin(), call.end());
  EXPECT_EQ(record_sequence(h.world), expected);

  // The second request carried the read's result to the model.
  const auto requests = server->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("alpha"), std::string::npos);
}

}  // namespace
}  // namespace memory_tools_test
