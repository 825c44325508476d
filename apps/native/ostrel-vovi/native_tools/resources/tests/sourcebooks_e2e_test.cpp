// The chat SourceBooks exist for, end to end: a PDF read into a book and its
// wiki built against the scripted model server, the run's tools opened with
// the book switched on, and one agent turn that looks the question up and
// answers citing the passages it was given.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <brenvik_agent_loop/standard.hpp>
#include <brenvik_provider/openai_compatible.hpp>
#include <brenvik_provider/registry.hpp>
#include <brenvik_util/file_time.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <platform/json/parse.hpp>
#include <sb_service/library.hpp>
#include <sb_store/store.hpp>
#include <testing_support/memory/resolver.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/pdf_fixture.hpp>
#include <testing_support/wait.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

#include "../../../../../../libs/sourcebook/sb-wiki/tests/model_answers.hpp"
#include "ostrel_vovi_native_resources/resources.hpp"
#include "support.hpp"

namespace sourcebooks_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace answers = testing_support::model_server::answers;
using brenvik_message::attempt_record::Attempt;
using brenvik_message::conversation::ContentPart;
using ostrel_vovi_native_resources::resources::NativeToolResources;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;
using zizo_diruzuzoro_vadivad::SourcebookRuntime;

// The account the runtime is bound to below, before any file is added to the book.
const brenvik_message::attempt_record::Binding kBinding{"ostrel", "acct-1"};

// Builds the model that the memory provider's resolver hands out, pointed at the scripted server.
// A failed build is recorded with EXPECT, since gtest's fatal assertions cannot be used in a
// function that returns a value, and the caller then gets null.
brenvik_provider::LanguageModelHandle served_model(const std::string& base_url) {
  brenvik_message::model::ModelInfo info;
  info.id = "test-model";
  info.provider_id = "openai-compatible";
  info.name = "test-model";
  auto built = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build({base_url, info, std::nullopt, {}},
                                                                                  false);
  EXPECT_TRUE(built);
  return built ? *built : nullptr;
}

// Tells the agent's requests from the wiki builder's by looking for the tool's name anywhere in
// the raw body. Both rounds of the turn have to contain the name; a body without it goes to the
// wiki script.
bool is_turn(const RecordedRequest& request) { return request.body.find("sourcebook_lookup") != std::string::npos; }

// The text of the tool message in a chat-completions request.
std::string tool_message(const RecordedRequest& request) {
  // Returns the first message whose role is "tool", or an empty string when the body is not JSON
  // or holds no such message. The test makes one tool call, so the first is the only one expected.
  auto body = json::parse(request.body);
  if (!body) return {};
  for (const auto& message : body->find("messages")->array()) {
    if (message.find("role")->string() == "tool") return message.find("content")->string();
  }
  return {};
}

TEST(SourcebooksEndToEnd, ALookupTurnCitesStoredPassages) {
  auto server = testing_support::model_server::ModelServer::start();
  ASSERT_TRUE(server);
  sb_wiki_test::WikiModel wiki_model;
  // The scripted replies share the queue and the captured text with the test body, which takes
  // this same lock before it reads seen_result.
  std::mutex turn_mutex;
  std::deque<std::function<Reply(const RecordedRequest&)>> turn;  // guarded by turn_mutex
  std::string seen_result;                                        // guarded by turn_mutex
  // Round 1: the model answers with a tool call and no text, so the loop has to run the lookup and
  // come back with its result.
  turn.push_back([](const RecordedRequest&) {
    return answers::stream({answers::tool_call(0, "c1", "sourcebook_lookup",
                                               R"({"question":"Where does the red cable go?"})"),
                            answers::finish("tool_calls"), answers::usage(2, 1)});
  });
  // Round 2: keeps the lookup's result for the checks below and ends the turn with text. The
  // dispatcher already holds turn_mutex when it calls this, so locking here again would deadlock
  // on a non-recursive mutex.
  turn.push_back([&](const RecordedRequest& request) {
    seen_result = tool_message(request);
    return answers::text_reply("The red cable goes into the bravo port [1], then test it [2].");
  });
  // Every slot gets the same dispatcher, which decides by the request's content. The order in
  // which wiki and agent requests arrive, and how many the wiki needs within the 64, therefore
  // does not matter.
  for (int i = 0; i < 64; ++i) {
    server->enqueue_chat([&](const RecordedRequest& request) -> Reply {
      // Wiki requests are answered before the lock is taken and use up none of the scripted
      // rounds.
      if (!is_turn(request)) return wiki_model.answer(request);
      std::lock_guard guard(turn_mutex);
      // A round beyond the two scripted ones gets plain text, because front() on an empty deque is
      // undefined. The answer check below would then show the wrong text.
      if (turn.empty()) return answers::text_reply("no more turns");
      // The function is moved out first, since pop_front destroys the element it would otherwise
      // be called from.
      auto next = std::move(turn.front());
      turn.pop_front();
      return next(request);
    });
  }

  native_resources_test::Profile profile;
  auto resolver = std::make_shared<testing_support::memory::TestModelResolver>(served_model(server->base_url()));
  auto memory = std::make_shared<memory_provider_ostrel::OstrelProvider>(resolver);
  sb_service::config::Settings settings;
  settings.embedder = "hash";
  settings.extract_program = OV_EXTRACT_PROGRAM;
  auto opened = SourcebookRuntime::open(profile.root, settings, memory, profile.runtime.handle(),
                                        profile.runtime.handle().clock());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<SourcebookRuntime> sb = *opened;
  // Comes before add_files, so the book's work starts with an account and a model already set.
  ASSERT_TRUE(sb->bind(kBinding, {"test-model", "low"}));

  namespace pdf = testing_support::pdf_fixture;
  // Two pages, each long enough to be a passage of its own.
  auto page = [](std::string first, const std::string& word) {
    std::vector<std::string> lines{std::move(first)};
    // With the first line this makes 33 lines a page. No filler line holds "red cable" or "charlie
    // meter", so a later match on either phrase can only come from a page's opening sentence.
    for (int i = 0; i < 32; ++i) lines.push_back(word + " filler line " + std::to_string(i) + " keeps the page long.");
    return pdf::lines(lines, 10, 72, 60, 12);
  };
  const std::string file = pdf::make({page("Passage Bravo: the red cable goes into the bravo port.", "Bravo"),
                                      page("Passage Charlie: test the port with the charlie meter.", "Charlie")});
  auto added = sb->add_files("my-sourcebook", {{"wiring.pdf", file}});
  ASSERT_TRUE(added) << added.error();
  // A refused file shows up in rejected rather than as an error, so its first entry is printed
  // when the count is off.
  ASSERT_EQ(added->added.size(), 1u) << (added->rejected.empty() ? "" : added->rejected[0]);
  const std::string source_id = added->added[0].id;
  // Reading the file and building the wiki go on after add_files returns. The wait also ends on
  // either failure, so that the assertions below can print the stored error instead of a bare
  // timeout.
  ASSERT_TRUE(testing_support::wait_until([&] {
    auto sources = sb->sources("my-sourcebook");
    if (!sources || sources->empty()) return false;
    const auto& s = sources->front();
    return s.status == "failed" || s.wiki_status == "ready" || s.wiki_status == "failed";
  }));
  const auto source = sb->sources("my-sourcebook").value().front();
  ASSERT_EQ(source.status, "ready") << source.error.value_or("");
  ASSERT_EQ(source.wiki_status, "ready") << source.wiki_error.value_or("");
  auto book = sb->service().library().get("my-sourcebook").value();
  // A wiki marked ready must also have left pages in the store.
  ASSERT_FALSE(book->store->pages().value().empty());

  // The run's tools with the book switched on.
  auto config = profile.config->with_sourcebooks(sb);
  Attempt attempt;
  attempt.id = "msg_attempt";
  attempt.tools.reads = false;
  attempt.tools.sourcebooks = {"my-sourcebook"};
  auto resources = NativeToolResources::open(*config, attempt, platform::async::CancellationToken());
  ASSERT_TRUE(resources) << resources.error();
  // The count is exact for this selection, with reads off and one book on, so adding or dropping a
  // tool changes it.
  ASSERT_EQ(resources->tool_order().size(), 7u);
  EXPECT_EQ(resources->tool_order()[0], "sourcebook_lookup");

  // The agent's own provider, separate from the one behind the memory resolver. Both reach the
  // same server, which is why the dispatcher has to sort requests by content.
  auto provider = brenvik_provider::openai_compatible::OpenAICompatibleProvider::custom(
      server->base_url(), std::string("sk-test"), brenvik_provider::registry::get_model_info("gpt-4o", "custom"));
  ASSERT_TRUE(provider) << provider.error().message();
  // The context holds only a pointer to this vector, so it must outlive the run.
  std::vector<brenvik_message::conversation::Message> history;
  brenvik_agent_loop::context::LoopContext context;
  context.session_id = "s1";
  context.messages = &history;
  context.provider = *provider;
  context.tool_registry = resources->registry();
  context.working_directory = resources->folder();
  context.executor.file_time_state = std::make_shared<brenvik_util::file_time::FileTimeState>();
  // The receiver stays in scope for the whole run though nothing reads it; the channel is
  // unbounded, so unread updates do not hold the loop up.
  auto [sender, receiver] = platform::async::mpsc::unbounded_channel<brenvik_agent_loop::context::LoopUpdate>();
  context.updates = std::move(sender);
  brenvik_agent_loop::standard::LoopOptions options;
  // The script needs two rounds; the limit keeps a loop that goes on calling tools from running
  // without end.
  options.max_iterations = 4;
  auto answer = brenvik_agent_loop::standard::StandardLoop::with_max_iterations(std::nullopt)
                    .with_options(std::move(options))
                    .run_prompt("Where does the red cable go?", context);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "The red cable goes into the bravo port [1], then test it [2].");
  {
    std::lock_guard guard(turn_mutex);
    // Round 2 answered from the lookup it received, which numbered both passages.
    EXPECT_NE(seen_result.find("[1]"), std::string::npos) << seen_result;
    EXPECT_NE(seen_result.find("[2]"), std::string::npos) << seen_result;
    EXPECT_NE(seen_result.find("WIKI MAP"), std::string::npos) << seen_result;
  }

  // A later read keeps the numbers, and every citation names a stored passage.
  auto read = resources->registry()->get("sourcebook_read_passages");
  ASSERT_TRUE(read);
  auto ctx = brenvik_tools_core::ToolContext::minimal("s1", "m2", "agent", resources->folder(),
                                                      platform::async::CancellationToken());
  // Asks for the passages in reverse. The title keeps the order asked for, [2][1], while the
  // citations come back in number order, so index 0 must carry n = 1 and index 1 must carry n = 2.
  auto output = read->execute(json::parse(R"({"passages":[2,1]})").value(), ctx);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->title, "Read passages [2][1]");
  const auto& citations = output->metadata.find("citations")->array();
  ASSERT_EQ(citations.size(), 2u);
  const std::vector<std::string> words{"red cable", "charlie meter"};
  for (std::size_t i = 0; i < citations.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = citations[i];
    EXPECT_EQ(c.find("n")->as_i64().value(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(c.find("book_id")->string(), "my-sourcebook");
    // The test passes only the id "my-sourcebook"; the display name comes from the library.
    EXPECT_EQ(c.find("book_name")->string(), "My sourcebook");
    // Checks the link as far as "#page=" and leaves the page number open.
    EXPECT_NE(c.find("url")->string().find("/api/sources/" + source_id + "/file#page="), std::string::npos)
        << c.find("url")->string();
    // value() unwraps the store call itself; the assertion after it checks that the cited id names
    // a chunk that exists.
    auto chunk = book->store->chunk(c.find("chunk_id")->string()).value();
    ASSERT_TRUE(chunk);
    // Either phrase will do, because the test does not fix which passage the lookup numbered
    // first.
    const bool holds = chunk->text.find(words[0]) != std::string::npos || chunk->text.find(words[1]) != std::string::npos;
    EXPECT_TRUE(holds) << chunk->text;
  }
  EXPECT_NE(output->output.find("red cable"), std::string::npos);
  EXPECT_NE(output->output.find("charlie meter"), std::string::npos);

  // The selection check asks the runtime about the books.
  attempt.tools.sourcebooks = {"my-sourcebook", "gone"};
  // "gone" was never added, yet it gets the same text as a deleted book: the check only finds that
  // the id is unknown.
  EXPECT_EQ(config->validate(attempt.tools).error(),
            "An enabled SourceBook was deleted; turn it off for this conversation");
  // with_sourcebooks returned a separate configuration, so the profile's own one still has no
  // runtime and fails for a different reason.
  EXPECT_EQ(profile.config->validate(attempt.tools).error(), "SourceBooks are unavailable in this app");
  // close() consumes the resources, so it comes after the last use of their registry and folder.
  EXPECT_TRUE(std::move(*resources).close());
}

}  // namespace
}  // namespace sourcebooks_e2e
