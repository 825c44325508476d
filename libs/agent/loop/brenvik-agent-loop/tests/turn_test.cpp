/*
 * Runs whole turns of the standard loop and checks what each one leaves behind: the returned text
 * or error, the message history, the saves, the updates and the requests sent. Most tests talk to
 * a local model server whose replies are queued before the run; the last two use an in-process
 * model fed with stream items. The fixture ties provider, tools, history and update channel into
 * one context, and the loop writes into the fixture's own history through a pointer. Table tests
 * reset that state between cases but keep the same server. Tests that stop or steer a running call
 * start the loop on a second thread and wait for a sign of progress before they act.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <brenvik_provider/openai_compatible.hpp>
#include <brenvik_provider/registry.hpp>
#include <brenvik_tools/registry.hpp>
#include <brenvik_tools_fs/scoped.hpp>
#include <brenvik_util/file_time.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/temp_dir.hpp>

#include "brenvik_agent_loop/standard.hpp"
#include "brenvik_agent_loop/steering.hpp"
#include "loop_test_support.hpp"

namespace brenvik_agent_loop::standard {
namespace {

namespace json = platform::json;
namespace answers = testing_support::model_server::answers;
using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using brenvik_message::conversation::Role;
using testing_support::model_server::ModelServer;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;
using namespace std::chrono_literals;

// This is a copy of wording the loop adds to the system prompt, so the two must change together.
// In ReadEditCheck a stale copy fails the forced case, but the checks that the text is absent
// would still pass.
constexpr std::string_view kAfterBatch =
    "A tool has already completed successfully. Do not call more tools. Provide the final answer for the user now "
    "using the existing tool results.";

// Answers a text of the size the call asks for ({"bytes": n, "tail": "é"}).
class SizedTool final : public brenvik_tools_core::Tool {
 public:
  std::string id() const override { return "sized"; }
  std::string description() const override { return "Answers a text of the given size"; }
  json::Value parameters_schema() const override { return loop_test::json(R"({"type":"object"})"); }
  bool requires_permission() const override { return false; }
  // The output is exactly the asked number of bytes plus the tail, so {"bytes":3} gives "xxx".
  // Tests use this to place a result right at a size limit or to recognise a call by its answer.
  brenvik_tools_core::tool::ToolResult execute(json::Value args, const brenvik_tools_core::ToolContext&) const override {
    const json::Value* bytes = args.find("bytes");
    if (bytes == nullptr || !bytes->is_number()) {
      return tl::unexpected(brenvik_tools_core::ToolError::validation("bytes is required"));
    }
    // A number that as_u64 cannot deliver counts as 0 and gives an empty text, not an error.
    std::string text(static_cast<std::size_t>(bytes->as_u64().value_or(0)), 'x');
    // The tail is appended as raw bytes. A two-byte character after 49999 x's makes 50001 bytes,
    // with the character lying on bytes 50000 and 50001.
    if (const json::Value* tail = args.find("tail"); tail != nullptr && tail->is_string()) text += tail->string();
    brenvik_tools_core::ToolOutput out;
    out.output = std::move(text);
    return out;
  }
};

// A tool named "skill" that answers 60,000 bytes with notices in its
// metadata; with `verified` it is the verified skill reader.
class SkillReader final : public brenvik_tools_core::Tool {
 public:
  explicit SkillReader(bool verified) : verified_(verified) {}
  std::string id() const override { return "skill"; }
  std::string description() const override { return "Reads a skill"; }
  json::Value parameters_schema() const override { return loop_test::json(R"({"type":"object"})"); }
  bool requires_permission() const override { return false; }
  // This flag is the one difference between the two variants. Name, output and metadata stay the
  // same, so a test can show that the name "skill" alone earns no special treatment.
  bool has_verified_skill_reader() const override { return verified_; }
  brenvik_tools_core::tool::ToolResult execute(json::Value, const brenvik_tools_core::ToolContext&) const override {
    brenvik_tools_core::ToolOutput out;
    // The size lies above the 50000-byte cut for tool results, so a whole answer and a cut one can
    // be told apart by length.
    out.output = std::string(60000, 'k');
    // The 7 is there on purpose: entries that are not strings must be skipped without losing the
    // notices around them.
    out.metadata = loop_test::json(R"({"context_notices":["Skill refers to 2 files",7,"Read them first"]})");
    return out;
  }

 private:
  bool verified_;
};

// A tool whose result is over the context limit.
class OverLimitTool final : public brenvik_tools_core::Tool {
 public:
  std::string id() const override { return "over_limit"; }
  std::string description() const override { return "Answers more than fits"; }
  json::Value parameters_schema() const override { return loop_test::json(R"({"type":"object"})"); }
  bool requires_permission() const override { return false; }
  brenvik_tools_core::tool::ToolResult execute(json::Value, const brenvik_tools_core::ToolContext&) const override {
    // The reason is returned as an error, not as output. The notice test expects this exact text
    // after its prefix, so the two strings must stay equal.
    return tl::unexpected(brenvik_tools_core::ToolError::context_limit("the listing is larger than the context allows"));
  }
};

// Counts its calls; `asks` says whether it needs permission.
class CountingTool final : public brenvik_tools_core::Tool {
 public:
  CountingTool(std::string name, bool asks) : name_(std::move(name)), asks_(asks) {}
  std::string id() const override { return name_; }
  std::string description() const override { return "Counts"; }
  json::Value parameters_schema() const override { return loop_test::json(R"({"type":"object"})"); }
  bool requires_permission() const override { return asks_; }
  brenvik_tools_core::tool::ToolResult execute(json::Value, const brenvik_tools_core::ToolContext&) const override {
    brenvik_tools_core::ToolOutput out;
    // Each execution gives a different text, "call 1", then "call 2". Two equal answers therefore
    // prove that the second call was not executed.
    out.output = "call " + std::to_string(++calls_);
    return out;
  }
  int calls() const { return calls_; }

 private:
  std::string name_;
  bool asks_;
  // It is mutable because execute is const, and atomic so that the count holds whichever thread
  // runs the tool.
  mutable std::atomic<int> calls_{0};
};

// Gives one piece of a stream, at call index 0, so that a test can put text before the call in the
// same reply.
std::string tool_reply_piece(std::string_view id, std::string_view name, std::string_view arguments) {
  return answers::tool_call(0, id, name, arguments);
}

// A complete reply with a single tool call. The finish reason can be changed because some tests
// send a call that ends with "stop" instead of "tool_calls".
Reply tool_reply(std::string_view id, std::string_view name, std::string_view arguments,
                 std::string_view finish = "tool_calls") {
  return answers::stream({tool_reply_piece(id, name, arguments), answers::finish(finish), answers::usage(2, 1)});
}

json::Value body(const RecordedRequest& request) { return loop_test::json(request.body); }

// Returns an empty string when the first message is not a system message, so a missing system
// prompt and an empty one look the same to the caller.
std::string system_text(const RecordedRequest& request) {
  // The pointers below lead into this parsed value, so it has to stay alive until the text has
  // been copied out by the return.
  json::Value value = body(request);
  const json::Value* messages = value.find("messages");
  if (messages == nullptr || !messages->is_array() || messages->array().empty()) return {};
  const json::Value& first = messages->array().front();
  const json::Value* role = first.find("role");
  if (role == nullptr || role->string() != "system") return {};
  const json::Value* content = first.find("content");
  return content != nullptr && content->is_string() ? content->string() : std::string();
}

// A missing "tools" field, one that is not an array and an empty array all count as offering none.
bool offers_tools(const RecordedRequest& request) {
  json::Value value = body(request);
  const json::Value* tools = value.find("tools");
  return tools != nullptr && tools->is_array() && !tools->array().empty();
}

// The text of the tool message answering `call_id`.
std::optional<std::string> tool_answer(const std::vector<Message>& history, std::string_view call_id) {
  // The first match wins, so a call answered twice would go unnoticed here; tests that care also
  // check the size of the history. No match gives nullopt, which differs from an empty answer.
  for (const auto& message : history) {
    for (const auto& part : message.content) {
      if (const auto* result = std::get_if<ContentPart::ToolResult>(&part.kind); result && result->tool_use_id == call_id) {
        return result->content;
      }
    }
  }
  return std::nullopt;
}

// A new fixture is built for each test, so server, directory, registry and history are never
// shared between tests. Inside a table test they are shared, and fresh() resets just a part of
// them.
class Turn : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
    // The provider is pointed at the local server, so requests pass through the real request
    // building and stream reading before they are recorded.
    auto provider = brenvik_provider::openai_compatible::OpenAICompatibleProvider::custom(
        server_->base_url(), std::string("sk-test"), brenvik_provider::registry::get_model_info("gpt-4o", "custom"));
    ASSERT_TRUE(provider) << provider.error().message();
    // fresh() writes the same content again; the edit test depends on "beta" being there at the
    // start of a case.
    dir_.write_file("a.txt", "alpha\nbeta\n");
    auto tools = brenvik_tools_fs::scoped::ProjectFileTool::tools(dir_.path(), true, true);
    ASSERT_TRUE(tools);
    for (auto& tool : *tools) registry_->register_tool(tool);
    registry_->register_tool(std::make_shared<SizedTool>());

    context_.session_id = "s1";
    // The context keeps a pointer to the vector, so messages the loop adds are visible to the test
    // afterwards. While a loop runs on another thread, the test must not read history_ until it
    // has joined that thread.
    context_.messages = &history_;
    context_.provider = *provider;
    context_.tool_registry = registry_;
    context_.working_directory = dir_.path();
    context_.executor.file_time_state = std::make_shared<brenvik_util::file_time::FileTimeState>();
    updates_.emplace(loop_test::connect(context_));
  }

  // Fills in just what the test left unset. A test that brings its own progress object gets no
  // saves in sink_, and one that sets no limit gets 12 iterations, the number
  // StopsAfterTheIterationLimit expects. The current sink_ is taken here, so in a table test this
  // must be called after fresh().
  StandardLoop loop(LoopOptions options = {}) {
    if (!options.progress) options.progress = sink_;
    if (!options.max_iterations) options.max_iterations = 12;
    return StandardLoop::with_max_iterations(std::nullopt).with_options(std::move(options));
  }

  std::vector<std::string> update_names() { return updates_->names(); }

  // A clean turn for the next case of a table, on the same server.
  void fresh() {
    // The vector is emptied in place because context_ points at it. Registered tools, provider,
    // system prompt, cancel token and replies still queued on the server carry over into the next
    // case.
    history_.clear();
    // A new object instead of a cleared one, so anything that still holds the old sink cannot
    // write into the new case's saves.
    sink_ = std::make_shared<loop_test::RecordingSink>();
    dir_.write_file("a.txt", "alpha\nbeta\n");
    // Connecting again gives the case its own update channel, so updates left unread by the
    // previous case do not show up in this one.
    updates_.emplace(loop_test::connect(context_));
    // The server's record keeps growing over the cases, so the start of the new case is remembered
    // as an index into it.
    first_request_ = server_->requests().size();
  }
  // The requests of the current case.
  std::vector<RecordedRequest> requests() const {
    // Gives the part from first_request_ to the end. In ReadEditCheck the first case sends four
    // requests, so the second case starts at index 4 and sees its own four as 0 to 3.
    auto all = server_->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(first_request_), all.end()};
  }

  testing_support::TempDir dir_;
  std::unique_ptr<ModelServer> server_;
  std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry_ =
      std::make_shared<brenvik_tools::registry::ToolRegistry>();
  std::shared_ptr<loop_test::RecordingSink> sink_ = std::make_shared<loop_test::RecordingSink>();
  std::vector<Message> history_;
  // Declared after history_ and server_, and so destroyed before them: the context is gone before
  // the vector it points at.
  context::LoopContext context_;
  std::optional<loop_test::Updates> updates_;
  // Stays 0 in tests that never call fresh(), where requests() then gives the server's full
  // record.
  std::size_t first_request_ = 0;
};

TEST_F(Turn, AnswersAndSavesTheReply) {
  // Replies are queued before the run, because the loop sends its request as soon as it starts.
  server_->enqueue_chat(answers::text_reply("Hello there"));
  context_.system_prompt = "You are helpful.";
  auto result = loop().run_prompt("hi", context_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "Hello there");
  ASSERT_EQ(history_.size(), 2u);
  EXPECT_EQ(history_[0].text(), "hi");
  EXPECT_TRUE(history_[0].provenance.has_value());
  EXPECT_EQ(history_[1].role, Role::Assistant);
  EXPECT_EQ(history_[1].text(), "Hello there");
  // Comparing the last save with the history shows that the final answer was stored too, not just
  // added in memory.
  EXPECT_EQ(sink_->saves().back().messages, history_);

  const auto requests = this->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(system_text(requests[0]), "You are helpful.");
  EXPECT_TRUE(offers_tools(requests[0]));
  // With no sampling value set, the field must be absent from the request altogether.
  EXPECT_EQ(body(requests[0]).find("top_p"), nullptr);
  const auto names = update_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "FinalResponse");
}

// The same script of read, edit, read and answer runs in both modes. The modes differ in what the
// requests offer and say, not in what ends up in the file.
TEST_F(Turn, ReadEditCheck) {
  const struct {
    std::string_view name;
    bool open_tool_use;
  } cases[] = {{"open tool use", true}, {"forced final answer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The server sends its queued calls whatever the request offered. In the forced case requests
    // 1 to 3 offer no tools, yet the edit and the second read still come back as calls, and the
    // checks below expect the loop to carry them out.
    server_->enqueue_chat(tool_reply("r1", "read_file", R"({"path":"a.txt"})"));
    server_->enqueue_chat(
        tool_reply("e1", "edit_file", R"({"path":"a.txt","oldString":"beta","newString":"gamma"})"));
    server_->enqueue_chat(tool_reply("r2", "read_file", R"({"path":"a.txt"})"));
    server_->enqueue_chat(answers::text_reply("done"));
    LoopOptions options;
    options.open_tool_use = c.open_tool_use;
    auto result = loop(std::move(options)).run_prompt("change beta", context_);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, "done");
    const auto requests = this->requests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      // Request 0 goes out before any tool has succeeded, so it offers tools in both modes. From
      // request 1 on, the forced mode must withhold the tools and add the final-answer text, and
      // the open mode must do neither.
      const bool forced = !c.open_tool_use && i > 0;
      EXPECT_EQ(offers_tools(requests[i]), !forced);
      EXPECT_EQ(system_text(requests[i]).find(kAfterBatch) != std::string::npos, forced);
    }
    // Read from disk, so the edit is shown to have happened and not just to have been reported to
    // the model.
    EXPECT_EQ(testing_support::read_file(dir_.path() / "a.txt"), "alpha\ngamma\n");
    auto check = tool_answer(history_, "r2");
    ASSERT_TRUE(check);
    EXPECT_NE(check->find("gamma"), std::string::npos);
  }
}

TEST_F(Turn, StopsAfterTheIterationLimit) {
  for (int i = 0; i < 12; ++i) {
    // The arguments differ in each round, because a repeated call with the same arguments can be
    // answered from the earlier output. The ids differ so that the last answer can be looked up by
    // itself.
    server_->enqueue_chat(tool_reply("c" + std::to_string(i), "sized", R"({"bytes":)" + std::to_string(i) + "}"));
  }
  auto result = loop().run_prompt("go", context_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Maximum iterations reached: 12");
  EXPECT_EQ(server_->requests().size(), 12u);
  // The twelfth batch is still executed and stored before the limit ends the turn, so no call
  // stays in the history without its answer.
  EXPECT_TRUE(tool_answer(history_, "c11"));
  EXPECT_EQ(sink_->saves().back().messages, history_);
}

// With completion required, a reply that carries a tool call is accepted although it finishes with
// "stop": the call runs and the turn goes on. A reply cut off by "length" fails the turn instead
// of passing "cut" as the answer.
TEST_F(Turn, RequiredCompletion) {
  const struct {
    std::string_view name;
    Reply first;
    std::optional<std::string> error;
  } cases[] = {
      {"stop with tool calls", tool_reply("s1", "sized", R"({"bytes":3})", "stop"), std::nullopt},
      {"length", answers::stream({answers::text("cut"), answers::finish("length"), answers::usage(1, 1)}),
       "Internal error: response did not complete successfully"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    server_->enqueue_chat(c.first);
    // The "length" case ends in an error and leaves this reply queued. fresh() does not empty the
    // server's queue, so a case that ends early has to stay last in the table, or the next one
    // could be served the wrong reply.
    server_->enqueue_chat(answers::text_reply("ok"));
    LoopOptions options;
    options.require_completion = true;
    auto result = loop(std::move(options)).run_prompt("go", context_);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, "ok");
      EXPECT_EQ(tool_answer(history_, "s1"), "xxx");
    }
  }
}

TEST_F(Turn, ToolResultsAreCutAtFiftyThousandBytes) {
  // The number in the note is the fixed limit, not the size kept: it says 50000 even where 49999
  // bytes remain. The totals are byte counts although the text says "chars".
  const std::string note = " chars total, showing first 50000]";
  // A case without a total expects the answer untouched, with no note. In the third case the text
  // has 49999 + 2 = 50001 bytes; cutting at 50000 would split the character, so the cut moves back
  // to 49999.
  const struct {
    std::string_view name;
    std::string arguments;
    std::size_t kept;
    std::optional<std::size_t> total;
  } cases[] = {
      {"50000 kept whole", R"({"bytes":50000})", 50000, std::nullopt},
      {"50001 cut", R"({"bytes":50001})", 50000, 50001},
      {"two-byte character across the cut", R"({"bytes":49999,"tail":"é"})", 49999, 50001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    server_->enqueue_chat(tool_reply("t1", "sized", c.arguments));
    server_->enqueue_chat(answers::text_reply("ok"));
    auto result = loop().run_prompt("go", context_);
    ASSERT_TRUE(result) << result.error().message();
    auto answer = tool_answer(history_, "t1");
    ASSERT_TRUE(answer);
    if (!c.total) {
      EXPECT_EQ(answer->size(), c.kept);
      continue;
    }
    const std::string expected_tail =
        "\n\n... [Output truncated: " + std::to_string(*c.total) + note;
    // Size and tail are checked together: the note must begin right after the kept bytes, and
    // nothing may follow it.
    EXPECT_EQ(answer->size(), c.kept + expected_tail.size());
    EXPECT_EQ(answer->substr(c.kept), expected_tail);
  }
}

// A read of the verified skill reader, seen with step records on: its
// notices reach the user and its content reaches the model whole.
TEST_F(Turn, VerifiedSkillReadsKeepTheirContentAndSendTheirNotices) {
  const struct {
    std::string_view name;
    bool verified;
    bool step_records;
    bool whole;
  } cases[] = {
      {"verified reader with step records", true, true, true},
      {"verified reader without step records", true, false, false},
      {"a tool named skill that is not the reader", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Each case registers its tool under the same id, so the test relies on the latest
    // registration being the one the call reaches.
    registry_->register_tool(std::make_shared<SkillReader>(c.verified));
    server_->enqueue_chat(tool_reply("k1", "skill", R"({"name":"review"})", "stop"));
    server_->enqueue_chat(answers::text_reply("ok"));
    LoopOptions options;
    // Requiring completion is what switches step records on for this test. The queued call
    // finishes with "stop", which has to be accepted with the option on as well as off.
    options.require_completion = c.step_records;
    auto result = loop(std::move(options)).run_prompt("go", context_);
    ASSERT_TRUE(result) << result.error().message();
    auto answer = tool_answer(history_, "k1");
    ASSERT_TRUE(answer);
    // Compares two yes/no values, so a wrong cut and a missing cut both fail. The length is
    // printed because the comparison itself would just show true or false.
    EXPECT_EQ(answer->size() == 60000, c.whole) << answer->size();
    std::vector<std::string> notices;
    // The channel also carries the other updates of the turn, so these are filtered. Order is
    // kept, because the expected list is compared element by element.
    for (const auto& update : updates_->drain()) {
      if (const auto* notice = std::get_if<context::update::Notice>(&update)) notices.push_back(notice->text);
    }
    // Whole content and notices go together: a reader that is cut must send no notices either,
    // even though its metadata contains them.
    const std::vector<std::string> expected =
        c.whole ? std::vector<std::string>{"Skill refers to 2 files", "Read them first"} : std::vector<std::string>{};
    EXPECT_EQ(notices, expected);
  }
}

// A result over the context limit is told as "[context] " and the reason.
TEST_F(Turn, AContextLimitNoticeCarriesTheReason) {
  registry_->register_tool(std::make_shared<OverLimitTool>());
  server_->enqueue_chat(tool_reply("o1", "over_limit", "{}"));
  server_->enqueue_chat(answers::text_reply("ok"));
  // The tool's failure must not fail the turn: the loop goes on to the second request and takes
  // its answer.
  ASSERT_TRUE(loop().run_prompt("go", context_));
  std::vector<std::string> notices;
  for (const auto& u : updates_->drain()) {
    if (const auto* notice = std::get_if<context::update::Notice>(&u)) notices.push_back(notice->text);
  }
  EXPECT_EQ(notices, std::vector<std::string>{"[context] the listing is larger than the context allows"});
}

// Whether a call's answer may be reused is decided by the tool the call
// reached: "srv__x" needs permission even though a tool named "x" does not,
// so its repeat is never answered from the first call's output; a repeat of
// "x" is.
TEST_F(Turn, ARepeatedCallIsJudgedByTheToolItReached) {
  // Both tools are registered for both cases, so the "srv__x" case fails if the loop looks up the
  // permission under the bare name "x".
  registry_->register_tool(std::make_shared<CountingTool>("srv__x", true));
  registry_->register_tool(std::make_shared<CountingTool>("x", false));
  const struct {
    std::string_view tool;
    bool reused;
  } cases[] = {{"srv__x", false}, {"x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    fresh();
    server_->enqueue_chat(tool_reply("c1", c.tool, "{}"));
    // Same tool and same arguments with a new call id, which makes it a repeat. If it is executed,
    // the answer changes from "call 1" to "call 2"; if it is reused, it stays "call 1".
    server_->enqueue_chat(tool_reply("c2", c.tool, "{}"));
    server_->enqueue_chat(answers::text_reply("done"));
    ASSERT_TRUE(loop().run_prompt("go", context_));
    const auto first = tool_answer(history_, "c1");
    const auto second = tool_answer(history_, "c2");
    // Even a reused answer must be stored under its own call id, or the second call would have no
    // result in the history.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second == *first, c.reused) << *second;
  }
}

// The whole turn runs in the "run_prompt" span of its session; the model
// request's own span sits inside it.
TEST_F(Turn, TheTurnRunsInItsSpan) {
  // Must be in place before the run, because the spans are looked up in what it captured. The
  // level is debug so that spans below info are kept as well.
  platform::log::Capture log(platform::log::Level::kDebug);
  server_->enqueue_chat(answers::text_reply("ok"));
  ASSERT_TRUE(loop().run_prompt("go", context_));
  const auto turn = log.span("run_prompt");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->level, platform::log::Level::kInfo);
  EXPECT_EQ(*turn->field("session_id"), "s1");
  const auto request = log.span("generate");
  ASSERT_TRUE(request);
  // The parent link is compared by id, which shows real nesting and not merely that both spans
  // exist.
  EXPECT_EQ(request->parent, turn->id);
}

TEST_F(Turn, BadCallsGoBackAsToolErrors) {
  // Both bad calls come in one reply, at indexes 0 and 1. One fails on its arguments and the other
  // on its name, and each must get its own answer for the model to react to.
  server_->enqueue_chat(answers::stream({answers::tool_call(0, "b1", "sized", "{not json"),
                                         answers::tool_call(1, "b2", "no_such_tool", "{}"), answers::finish("tool_calls"),
                                         answers::usage(1, 1)}));
  server_->enqueue_chat(answers::text_reply("sorry"));
  auto result = loop().run_prompt("go", context_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "sorry");
  auto bad_json = tool_answer(history_, "b1");
  auto unknown = tool_answer(history_, "b2");
  ASSERT_TRUE(bad_json);
  ASSERT_TRUE(unknown);
  // Just the prefix is checked, so the wording of the JSON parser's message stays free to change.
  EXPECT_EQ(bad_json->rfind("Error: ", 0), 0u) << *bad_json;
  EXPECT_EQ(*unknown, "Error: Validation error: Unknown tool: no_such_tool");
  // Neither succeeded, so the next request still offers tools.
  EXPECT_TRUE(offers_tools(server_->requests().at(1)));
}

// A stop that is already set when the turn starts is not an error: the result is an empty text,
// the prompt is kept in the history and no request goes out. StopDuringTheCallIsCancelled shows
// the other outcome.
TEST_F(Turn, StopAtTheHead) {
  context_.cancel.cancel();
  auto result = loop().run_prompt("go", context_);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
  ASSERT_EQ(history_.size(), 1u);
  EXPECT_EQ(history_[0].text(), "go");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Turn, StopAfterAToolPhaseKeepsTheStepOnce) {
  server_->enqueue_chat(answers::stream({answers::text("let me look"), tool_reply_piece("p1", "sized", R"({"bytes":1})"),
                                         answers::finish("tool_calls"), answers::usage(1, 1)}));
  // Stop arrives while the tool phase is saved: the next head ends the turn.
  class StopOnToolResult final : public brenvik_agent_loop::progress::ConversationProgress {
   public:
    explicit StopOnToolResult(platform::async::CancellationToken token) : token_(std::move(token)) {}
    tl::expected<void, std::string> persist(std::span<const Message>, const context::LoopUpdate* update) override {
      // Cancelling inside the save puts the stop at an exact point, after the tool has run and
      // before the next request. The token is a copy of the context's, and the test relies on both
      // sharing one state.
      if (update != nullptr && std::holds_alternative<context::update::ToolResult>(*update)) token_.cancel();
      return {};
    }

   private:
    platform::async::CancellationToken token_;
  };
  LoopOptions options;
  options.progress = std::make_shared<StopOnToolResult>(context_.cancel);
  auto result = loop(std::move(options)).run_prompt("go", context_);
  ASSERT_TRUE(result) << result.error().message();
  // With no further reply to return, the result is the text of the step that was already stored.
  EXPECT_EQ(*result, "let me look");
  ASSERT_EQ(history_.size(), 3u);  // user, the step, the tool result; the text is not added again
  EXPECT_EQ(history_[1].text(), "let me look");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(Turn, StopDuringTheCallIsCancelled) {
  Reply stalled = Reply::event_stream({});
  // Far longer than the test should take, so the run can end quickly only if the stop breaks off
  // the wait for the headers.
  stalled.header_delay = 30s;
  server_->enqueue_chat(stalled);
  // Declared before the future, so it is destroyed after it. The future of a std::async task waits
  // for its thread when destroyed, so the loop stays alive for that thread even if an assertion
  // leaves the test early.
  auto loop_value = loop();
  auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
  // Without this wait the stop could arrive before the request is sent, and the turn would end as
  // in StopAtTheHead, with an empty text instead of an error.
  ASSERT_TRUE(server_->wait_for_requests(1));
  context_.cancel.cancel();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LoopError::Kind::kCancelled);
  // Just the prompt is kept, because nothing of the reply had arrived.
  EXPECT_EQ(history_.size(), 1u);
}

TEST_F(Turn, StopWhileTheReplyStreamsKeepsThePartialText) {
  Reply reply = answers::stream({answers::text("a"), answers::text("b"), answers::text("c")});
  reply.chunks.resize(3);  // no finish, no [DONE]
  // The connection stays open and silent, so the loop is still waiting for more when the stop
  // comes.
  reply.end = Reply::End::kStall;
  server_->enqueue_chat(reply);
  auto loop_value = loop();
  auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
  int deltas = 0;
  // Counts text updates until the three pieces have reached the loop. Stopping earlier would make
  // the partial text depend on timing and give "a" or "ab" on some runs.
  while (deltas < 3) {
    auto update = updates_->receiver.recv(platform::async::CancellationToken::none());
    ASSERT_TRUE(update);
    if (std::holds_alternative<context::update::TextDelta>(*update)) ++deltas;
  }
  context_.cancel.cancel();
  auto result = running.get();
  // Text that has already arrived turns a stop into a normal result, unlike a stop before the
  // first byte, which is reported as cancelled.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "abc");
  ASSERT_EQ(history_.size(), 2u);
  EXPECT_EQ(history_[1].text(), "abc");
}

TEST_F(Turn, GuidanceInterruptsAStalledCallWithoutUsingAnIteration) {
  Reply stalled = Reply::event_stream({});
  stalled.header_delay = 30s;
  server_->enqueue_chat(stalled);
  server_->enqueue_chat(answers::text_reply("taken into account"));
  auto queue = std::make_shared<steering::SteeringQueue>(true);
  LoopOptions options;
  // With a limit of one, the second request is possible only because the interrupted call is not
  // counted.
  options.max_iterations = 1;
  options.steering = queue;
  auto loop_value = loop(std::move(options));
  auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
  // The guidance has to come while the call is waiting. Queued earlier, it could be taken in
  // before the first request and there would be nothing to interrupt.
  ASSERT_TRUE(server_->wait_for_requests(1));
  queue->enqueue({"g1", Message::user("use French"), std::nullopt});
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "taken into account");
  ASSERT_EQ(history_.size(), 3u);
  // The guidance stands between prompt and answer, and the broken-off call leaves no assistant
  // message behind.
  EXPECT_EQ(history_[1].text(), "use French");
  // Guidance belongs to the running turn, so it carries the prompt's turn id and does not start a
  // new one.
  EXPECT_EQ(history_[1].provenance->turn_id, history_[0].provenance->turn_id);
  const auto requests = this->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("use French"), std::string::npos);
}

TEST_F(Turn, GuidanceQueuedAtTheEndOfAReplyKeepsTheTurnGoing) {
  auto queue = std::make_shared<steering::SteeringQueue>(false);
  // This function runs when the request arrives, so the guidance is queued after the request was
  // built and before its answer is back. Queued before the run, it would already be part of the
  // first request.
  server_->enqueue_chat([queue](const RecordedRequest&) {
    queue->enqueue({"g1", Message::user("one more thing"), std::nullopt});
    return answers::text_reply("first answer");
  });
  server_->enqueue_chat(answers::text_reply("second answer"));
  LoopOptions options;
  options.steering = queue;
  auto result = loop(std::move(options)).run_prompt("go", context_);
  ASSERT_TRUE(result) << result.error().message();
  // The turn returns the last answer; the first one is still kept in the history as a message of
  // its own.
  EXPECT_EQ(*result, "second answer");
  ASSERT_EQ(history_.size(), 4u);
  EXPECT_EQ(history_[1].text(), "first answer");
  EXPECT_EQ(history_[2].text(), "one more thing");
  EXPECT_EQ(history_[3].text(), "second answer");
}

// A save the loop makes of its own accord (no update) never repeats the one
// just before it: the iteration head after the prompt's save or a tool
// batch's save stores nothing new, unless guidance arrived meanwhile.
TEST_F(Turn, NoPlainSaveRepeatsTheOneBeforeIt) {
  const struct {
    std::string_view name;
    bool tool_call;
    bool guidance;
    // Counts the saves made before the model is first asked. The prompt's save gives 1, and
    // guidance that is already waiting adds a second save holding prompt and guidance.
    std::size_t saves_before_first_request;
  } cases[] = {
      {"a text answer", false, false, 1},
      {"a tool call, then the answer", true, false, 1},
      {"guidance queued before the first request", false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto queue = std::make_shared<steering::SteeringQueue>(false);
    if (c.guidance) queue->enqueue({"g1", Message::user("in French"), std::nullopt});
    // The saves made when the first request reaches the server (its thread).
    auto saved_first = std::make_shared<std::atomic<std::size_t>>(0);
    // Wraps a reply so that the number of saves is noted just before it is sent. The sink is
    // captured by value, because fresh() gives sink_ a new object for the next case.
    auto first = [saved_first, sink = sink_](Reply reply) {
      return [saved_first, sink, reply](const RecordedRequest&) {
        saved_first->store(sink->saves().size());
        return reply;
      };
    };
    if (c.tool_call) {
      server_->enqueue_chat(first(tool_reply("c1", "sized", R"({"bytes":3})")));
      server_->enqueue_chat(answers::text_reply("done"));
    } else {
      server_->enqueue_chat(first(answers::text_reply("done")));
    }
    LoopOptions options;
    options.steering = queue;
    auto result = loop(std::move(options)).run_prompt("go", context_);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, "done");

    EXPECT_EQ(saved_first->load(), c.saves_before_first_request);
    const auto saves = sink_->saves();
    ASSERT_FALSE(saves.empty());
    // The prompt is saved by itself first, even when guidance is already waiting.
    EXPECT_EQ(saves.front().messages.size(), 1u);
    if (c.guidance) {
      ASSERT_GE(saves.size(), 2u);
      ASSERT_EQ(saves[1].messages.size(), 2u);
      EXPECT_EQ(saves[1].messages[1].text(), "in French");
    }
    // Just neighbours that both lack an update are compared. A save made for an update may hold
    // the same messages as the one before it, since it also carries that update.
    for (std::size_t i = 1; i < saves.size(); ++i) {
      SCOPED_TRACE(i);
      if (saves[i].update.empty() && saves[i - 1].update.empty()) {
        EXPECT_NE(saves[i].messages, saves[i - 1].messages);
      }
    }
    EXPECT_EQ(saves.back().messages, history_);
    if (c.tool_call) {
      EXPECT_EQ(tool_answer(history_, "c1"), "xxx");
    }
  }
}

// A model whose replies are given as stream items, for what chat completions
// never carry (calls the provider ran itself).
class ScriptedModel final : public brenvik_provider::LanguageModel {
 public:
  using Items = std::vector<brenvik_provider::stream::ChunkStream::Item>;
  explicit ScriptedModel(std::vector<Items> replies)
      : replies_(std::move(replies)), info_(brenvik_provider::registry::get_model_info("gpt-4o", "custom")) {}

  // Each call takes the next script and notes whether tools were offered. The interface makes this
  // const, so the position and the notes are mutable and kept under the mutex.
  brenvik_provider::GenerateResult generate(std::vector<Message>, brenvik_message::inference::GenerateOptions options,
                                            const platform::async::CancellationToken&) const override {
    std::lock_guard lock(mutex_);
    offered_tools_.push_back(!options.tools.empty());
    // A request beyond the script ends the test program at once, because an error returned here
    // could be handled by the loop and hide the extra call.
    if (next_ >= replies_.size()) std::abort();
    return std::make_unique<Stream>(replies_[next_++]);
  }
  const brenvik_message::model::ModelInfo& model_info() const override { return info_; }
  std::string_view provider_id() const override { return "scripted"; }
  std::vector<bool> offered_tools() const {
    std::lock_guard lock(mutex_);
    return offered_tools_;
  }

 private:
  class Stream final : public brenvik_provider::stream::ChunkStream {
   public:
    explicit Stream(Items items) : items_(std::move(items)) {}
    Next next(const platform::async::CancellationToken&, platform::async::Deadline) override {
      // An empty optional marks the end of the stream, and asking again after the end gives the
      // same answer.
      if (at_ >= items_.size()) return std::optional<Item>();
      return std::optional<Item>(items_[at_++]);
    }

   private:
    Items items_;
    std::size_t at_ = 0;
  };

  std::vector<Items> replies_;
  brenvik_message::model::ModelInfo info_;
  mutable std::mutex mutex_;
  mutable std::size_t next_ = 0;             // guarded by mutex_
  mutable std::vector<bool> offered_tools_;  // guarded by mutex_
};

TEST_F(Turn, AStepMixingObservedAndRequestedCallsStoresBothToolUses) {
  using brenvik_message::stream::StreamChunk;
  auto chunk = [](auto kind) { return brenvik_provider::stream::ChunkStream::Item(StreamChunk{std::move(kind)}); };
  // The first reply holds a call the provider ran itself, "o1" with its result, and a call for the
  // loop to run, "r1". The loop must store the first as it came and execute just the second.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Items>{
      {chunk(StreamChunk::TextDelta{"searching"}), chunk(StreamChunk::ToolObserved{"o1", "web_search", "{}"}),
       chunk(StreamChunk::ToolResultObserved{"o1", "found", true}),
       chunk(StreamChunk::ToolCall{"r1", "sized", R"({"bytes":2})"}),
       chunk(StreamChunk::FinishStep{brenvik_message::stream::FinishReason::ToolUse, {}, std::nullopt})},
      {chunk(StreamChunk::TextDelta{"answer"}),
       chunk(StreamChunk::FinishStep{brenvik_message::stream::FinishReason::EndTurn, {}, std::nullopt})},
  });
  context_.provider = model;
  auto result = loop().run_prompt("go", context_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "answer");
  ASSERT_GE(history_.size(), 4u);
  std::vector<std::string> uses;
  for (const auto& part : history_[1].content) {
    if (const auto* use = std::get_if<ContentPart::ToolUse>(&part.kind)) uses.push_back(use->id);
  }
  // Both uses sit in one assistant message, in the order in which they were streamed.
  EXPECT_EQ(uses, (std::vector<std::string>{"o1", "r1"}));
  EXPECT_EQ(tool_answer(history_, "o1"), "found");
  EXPECT_EQ(tool_answer(history_, "r1"), "xx");
  // The options are left at their defaults, so once "r1" has succeeded the second request must
  // offer no tools.
  EXPECT_EQ(model->offered_tools(), (std::vector<bool>{true, false}));
}

// Keeps what the turn saves, the recovery checkpoint's messages included.
class RecoverySink final : public brenvik_agent_loop::progress::ConversationProgress {
 public:
  tl::expected<void, std::string> persist(std::span<const Message> messages, const context::LoopUpdate*) override {
    std::lock_guard lock(mutex_);
    // Each save replaces the one before it. The messages are copied because a span does not own
    // them and they may change after the call.
    last_.assign(messages.begin(), messages.end());
    return {};
  }
  // A null checkpoint without an error means that there is nothing to resume, so the turn starts
  // from the prompt.
  tl::expected<std::shared_ptr<const recovery::checkpoint::Checkpoint>, std::string> load_recovery() override {
    return std::shared_ptr<const recovery::checkpoint::Checkpoint>();
  }
  // Stores into the same place as a plain save, so last() gives whichever of the two came later.
  // The checkpoint itself is not looked at.
  tl::expected<void, std::string> persist_recovery(std::span<const Message> messages,
                                                   const recovery::checkpoint::Checkpoint*) override {
    std::lock_guard lock(mutex_);
    last_.assign(messages.begin(), messages.end());
    return {};
  }
  std::vector<Message> last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Message> last_;  // guarded by mutex_
};

// A reply that is stopped just as its item number `stop_at` arrives.
class StoppedReplyModel final : public brenvik_provider::LanguageModel {
 public:
  using Items = std::vector<brenvik_provider::stream::ChunkStream::Item>;
  StoppedReplyModel(Items items, std::size_t stop_at, platform::async::CancellationToken stop)
      : items_(std::move(items)), stop_at_(stop_at), stop_(std::move(stop)),
        info_(brenvik_provider::registry::get_model_info("gpt-4o", "custom")) {}

  brenvik_provider::GenerateResult generate(std::vector<Message>, brenvik_message::inference::GenerateOptions,
                                            const platform::async::CancellationToken&) const override {
    // Each request gets a new stream that starts at the first item; nothing is remembered between
    // calls.
    return std::make_unique<Stream>(items_, stop_at_, stop_);
  }
  const brenvik_message::model::ModelInfo& model_info() const override { return info_; }
  std::string_view provider_id() const override { return "scripted"; }

 private:
  class Stream final : public brenvik_provider::stream::ChunkStream {
   public:
    Stream(Items items, std::size_t stop_at, platform::async::CancellationToken stop)
        : items_(std::move(items)), stop_at_(stop_at), stop_(std::move(stop)) {}
    Next next(const platform::async::CancellationToken&, platform::async::Deadline) override {
      if (at_ >= items_.size()) return std::optional<Item>();
      // The stop is set before the item is handed over, so the loop receives an item when the turn
      // is already stopped. Positions count from 0.
      if (at_ == stop_at_) stop_.cancel();
      return std::optional<Item>(items_[at_++]);
    }

   private:
    Items items_;
    std::size_t stop_at_;
    platform::async::CancellationToken stop_;
    std::size_t at_ = 0;
  };

  Items items_;
  std::size_t stop_at_;
  platform::async::CancellationToken stop_;
  brenvik_message::model::ModelInfo info_;
};

// Stop just as an item arrives: under recovery the step is kept as observed
// (the provider's own call and its result with the text), and that is what
// the checkpoint saves; without recovery only the text stays.
TEST_F(Turn, AStopAsAnItemArrivesKeepsTheObservedStepUnderRecovery) {
  using brenvik_message::stream::StreamChunk;
  auto chunk = [](auto kind) { return brenvik_provider::stream::ChunkStream::Item(StreamChunk{std::move(kind)}); };
  // The stop comes with item 4, " more", which must not appear in the result. Items 0 to 3 arrived
  // before it, and the test is about which of them are kept.
  const StoppedReplyModel::Items items = {
      chunk(StreamChunk::TextDelta{"searching"}), chunk(StreamChunk::ToolObserved{"o1", "web_search", "{}"}),
      chunk(StreamChunk::ToolResultObserved{"o1", "found", true}), chunk(StreamChunk::TextDelta{"done"}),
      chunk(StreamChunk::TextDelta{" more"})};
  for (const bool under_recovery : {true, false}) {
    SCOPED_TRACE(under_recovery ? "under recovery" : "without recovery");
    fresh();
    // The previous case has cancelled its token, so a new one is needed, or the turn would end
    // before its first request. It must be set before the model is built, because the model takes
    // its copy of the token there.
    context_.cancel = platform::async::CancellationToken();
    context_.provider = std::make_shared<StoppedReplyModel>(items, 4, context_.cancel);
    LoopOptions options;
    auto sink = std::make_shared<RecoverySink>();
    options.progress = sink;
    if (under_recovery) {
      // Setting this authority is what puts the turn under recovery; the case without recovery
      // leaves it unset and differs in nothing else.
      options.recovery_authority =
          brenvik_protocol::execution::Authority{"scripted", "gpt-4o", std::string("native"), std::string("configured"),
                                                 std::string("id-a")};
    }
    auto result = loop(std::move(options)).run_prompt("go", context_);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, "done");  // the text since the provider's call
    // Under recovery there are three messages: the prompt, the observed step and the result of
    // "o1". Without it there are two, the prompt and the remaining text.
    ASSERT_EQ(history_.size(), under_recovery ? 3u : 2u);
    const auto& assistant = history_[1];
    EXPECT_EQ(assistant.role, Role::Assistant);
    bool observed_use = false;
    for (const auto& part : assistant.content) {
      if (const auto* use = std::get_if<ContentPart::ToolUse>(&part.kind)) observed_use = use->id == "o1";
    }
    EXPECT_EQ(observed_use, under_recovery);
    // Text from before the provider's call survives just as part of the observed step, so without
    // recovery "searching" is lost while "done" stays in both cases.
    EXPECT_EQ(loop_test::text(assistant).find("searching") != std::string::npos, under_recovery);
    EXPECT_NE(loop_test::text(assistant).find("done"), std::string::npos);
    EXPECT_EQ(tool_answer(history_, "o1"), under_recovery ? std::optional<std::string>("found") : std::nullopt);
    if (under_recovery) {
      // The last save (the finished request's) holds the observed step.
      EXPECT_EQ(tool_answer(sink->last(), "o1"), "found");
    }
  }
  context_.cancel = platform::async::CancellationToken();
}

}  // namespace
}  // namespace brenvik_agent_loop::standard
