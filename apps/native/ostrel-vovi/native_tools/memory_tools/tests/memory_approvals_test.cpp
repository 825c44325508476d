// The memory-run checker against the real approval control on a manual
// clock; a second thread follows the control's watch and answers.

#include "ostrel_vovi_native_memory_tools/memory_approvals.hpp"

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/async/clock.hpp>
#include <platform/json/parse.hpp>

namespace ostrel_vovi_native_memory_tools::memory_approvals {
namespace {

namespace async = platform::async;
namespace conversation = brenvik_message::conversation;
namespace json = platform::json;
using brenvik_agent_loop::context::PermissionCheckRequest;
using brenvik_agent_loop::context::PermissionContext;
using brenvik_message::attempt_record::CapturedAttempt;
using brenvik_message::attempt_record::Phase;
using brenvik_tools_core::prepared::FileMutationReview;
using brenvik_tools_core::prepared::FileReviewRow;
using ostrel_vovi_approval_control::ApprovalControl;
using ostrel_vovi_approval_control::ApprovalReview;
using namespace std::chrono_literals;

// The captured attempt that the checks are compared with. Its ids return elsewhere: "conv-1" is
// the default session of a call, "input-1" and "turn-1" are the provenance in `call_for`, and the
// attempt's id is the run id in the shown review's key. Change them together.
CapturedAttempt running_attempt() {
  CapturedAttempt c;
  c.attempt.id = "attempt-1";
  c.attempt.model = "m";
  c.attempt.phase = Phase::Running;
  c.attempt.binding = {"ostrel", "acct-1"};
  c.scope.memory_id = "mem-1";
  c.scope.conversation_id = "conv-1";
  c.scope.request_id = "req-1";
  c.scope.user_message_id = "user-1";
  c.scope.assistant_message_id = "assistant-1";
  c.scope.input.input_id = "input-1";
  c.scope.input.turn_id = "turn-1";
  c.scope.input_fingerprint = "blake3:" + std::string(64, 'a');
  c.scope.heads = {"head-1"};
  c.scope.authority.provider = "ostrel";
  c.scope.authority.model = "m";
  c.scope.authority.route = "route";
  c.scope.authority.credential_source = "configured";
  c.scope.authority.credential_identity = "id";
  // Catches a fixture that no longer forms a valid scope here, before it turns up as a puzzling
  // refusal in the tests.
  EXPECT_TRUE(c.validate_scope());
  return c;
}

// Without an origin the input counts as typed by the human, which is what the matching cases rely
// on.
conversation::UserInputProvenance provenance(std::string input, std::string turn,
                                             std::optional<conversation::InputOrigin> origin = std::nullopt) {
  return {std::move(input), std::move(turn), std::move(origin), {}};
}

conversation::Message user_with(std::optional<conversation::UserInputProvenance> given) {
  auto message = conversation::Message::user("please");
  message.provenance = std::move(given);
  return message;
}

conversation::Message call_of(std::string tool, json::Value args) {
  conversation::Message message;
  message.role = conversation::Role::Assistant;
  // The id is the same "call_1" that `call_for` puts into the request; the check looks for this
  // pending call in the messages.
  message.content.push_back({conversation::ContentPart::ToolUse{"call_1", std::move(tool), std::move(args)}});
  return message;
}

// A full review source of `count` rows.
class Rows final : public brenvik_tools_core::prepared::FileReviewSource {
 public:
  explicit Rows(std::size_t count) : count_(count) {}
  std::size_t row_count() const override { return count_; }
  std::optional<FileReviewRow> row(std::size_t index) const override {
    // An index past the end gives no row, so the valid indexes are 0 to `count_` - 1.
    if (index >= count_) return std::nullopt;
    FileReviewRow row;
    row.text = "line";
    return row;
  }

 private:
  std::size_t count_;
};

// What the answering thread does once a review is shown.
enum class Answer { kNotPosted, kAllow, kDeny, kExpire, kCancel };

// The inputs of one check. `call_for` fills in a call that matches the running attempt, and a test
// then changes single fields, so a refusal points to the field that was changed.
struct Call {
  std::string session = "conv-1";
  PermissionCheckRequest request;
  std::vector<conversation::Message> messages;
  json::Value args;
  // Left empty, it stands for a context without a declaration.
  std::string declared;
  bool always_review = false;
  std::optional<FileMutationReview> review;
  // Not owned: the rows must outlive the check that reads them.
  const Rows* full = nullptr;
  std::optional<std::chrono::milliseconds> timeout;
  bool with_context = true;
  bool cancelled_first = false;
  json::Value schema;

  // The result points into this call for the prepared review, so the call has to stay alive and
  // unchanged while the context is in use.
  PermissionContext context() const {
    PermissionContext c;
    c.messages = messages;
    c.model_arguments = args;
    c.definition.name = declared;
    c.definition.parameters = json::SharedValue(schema);
    c.source_owned = always_review;
    c.review = review ? &*review : nullptr;
    c.full_review = full;
    return c;
  }
};

// The same arguments go to three places: the request, the assistant's message and the context.
// Replacing just one of them is how a case makes the arguments differ.
Call call_for(std::string tool) {
  Call call;
  call.args = *json::parse(R"({"path":"notes.md"})");
  call.request = PermissionCheckRequest::for_tool_call("call_1", tool, tool, call.args);
  call.messages = {user_with(provenance("input-1", "turn-1")), call_of(tool, call.args)};
  call.declared = tool;
  return call;
}

Call changed(std::string tool, const std::function<void(Call&)>& change) {
  Call call = call_for(std::move(tool));
  change(call);
  return call;
}

// With `complete` false the preview does not stand for the whole change, and a full source of rows
// is then required before the review can be posted.
FileMutationReview prepared(bool complete) {
  FileMutationReview review;
  review.path = "notes.md";
  review.preview = "+ new line";
  review.complete = complete;
  return review;
}

struct Checked {
  std::string outcome;                      // "true", "false" or the error's text
  std::optional<ApprovalReview> shown;      // what the interface saw
  bool cleared = false;                     // the watch was empty afterwards
};

// Runs one check on this thread while a second thread plays the user. Each run has its own clock,
// control and token, so nothing carries over from one case to the next.
Checked run_check(const Call& call, Answer answer, McpTitle title = {}) {
  async::ManualClock clock;
  auto control = std::make_shared<ApprovalControl>(clock);
  async::CancellationToken cancel;
  auto checker = MemoryApprovals::create(running_attempt(), cancel, control, std::move(title));
  EXPECT_TRUE(checker.has_value());
  if (call.cancelled_first) cancel.cancel();

  Checked out;
  // Subscribed before the check starts, so the review's publication is seen as a change even if it
  // comes before the second thread begins to wait.
  auto changes = control->subscribe();
  std::thread responder;
  if (answer != Answer::kNotPosted) {
    responder = std::thread([&] {
      // Generous real-time bound: a guard against a hang only.
      if (!changes.changed(async::CancellationToken::none(), async::Deadline::after(30s))) return;
      auto current = changes.borrow_and_update();
      if (!*current) return;
      // Written by the second thread and read by this one only after the join, so it needs no
      // lock. It is also a copy, which stays valid once the watch is cleared.
      out.shown = **current;
      switch (answer) {
        case Answer::kAllow: EXPECT_TRUE(control->answer(out.shown->key, true)); break;
        case Answer::kDeny: EXPECT_TRUE(control->answer(out.shown->key, false)); break;
        case Answer::kExpire:
          // The check must already be sleeping on the manual clock. If the time moved first, the
          // limit would be counted from the later time and nothing would advance the clock again.
          EXPECT_TRUE(clock.wait_for_sleepers(1));
          // Moves exactly by the limit: 2 seconds when the call gives 2000 ms, otherwise the
          // default of 300 seconds.
          clock.advance(call.timeout.value_or(300s));
          break;
        // Cancels the attempt's token, which the checker was created with. The token passed to the
        // check itself is the empty one, so the stop has to arrive through the attempt.
        case Answer::kCancel: cancel.cancel(); break;
        case Answer::kNotPosted: break;
      }
    });
  }
  const PermissionContext context = call.context();
  auto result = (*checker)->check_permission_outcome(call.session, call.request, call.timeout,
                                                      call.with_context ? &context : nullptr,
                                                      async::CancellationToken::none());
  // Must come before `out` is read or returned, as the second thread writes to it.
  if (responder.joinable()) responder.join();
  out.outcome = result ? (*result ? "true" : "false") : result.error().message();
  out.cleared = !control->current().has_value();
  if (answer == Answer::kNotPosted) {
    // If the watch cannot be asked, the fallback value counts as a change and the test fails
    // instead of passing unnoticed.
    EXPECT_FALSE(changes.has_changed().value_or(true)) << "nothing may be published";
  }
  return out;
}

// The order shows in rows that break two rules at once. The first has a stopped attempt and no
// context and must answer "Cancelled", so the stop is looked at before the context. Rows marked as
// not posted also require that no review was ever published.
TEST(MemoryApprovals, DecidesEachCallInOrder) {
  const Rows rows(130);
  const std::string no_match = "Permission denied: Approval does not match the captured human tool call";
  const auto memory_origin = conversation::InputOrigin{conversation::InputOrigin::Memory{"src"}};
  const auto tool_origin = conversation::InputOrigin{conversation::InputOrigin::Tool{"call_0"}};
  const auto approval_origin = conversation::InputOrigin{conversation::InputOrigin::Approval{"call_1"}};

  struct Case {
    std::string name;
    Call call;
    Answer answer;
    std::string outcome;
    // Left empty unless a row sets it, and still compared: a review without prepared changes must
    // show neither a row count nor a preview.
    std::optional<std::size_t> row_count = std::nullopt;
    std::optional<std::string> preview = std::nullopt;
  } cases[] = {
      {"stopped attempt comes first", changed("bash", [](Call& c) { c.cancelled_first = true; c.with_context = false; }),
       Answer::kNotPosted, "Cancelled"},
      {"no context", changed("read_file", [](Call& c) { c.with_context = false; }), Answer::kNotPosted,
       "Permission denied: Canonical tool context is required"},
      {"no original arguments", changed("read_file", [](Call& c) { c.args = json::Value(); }), Answer::kNotPosted,
       "Permission denied: Original tool arguments are required"},
      {"another conversation", changed("read_file", [](Call& c) { c.session = "conv-2"; }), Answer::kNotPosted,
       no_match},
      {"declaration of another tool", changed("read_file", [](Call& c) { c.declared = "list_files"; }),
       Answer::kNotPosted, no_match},
      {"no declaration", changed("read_file", [](Call& c) { c.declared.clear(); }), Answer::kNotPosted, no_match},
      {"arguments differ from the pending call",
       changed("read_file", [](Call& c) { c.args = *json::parse(R"({"path":"other.md"})"); }), Answer::kNotPosted,
       no_match},
      {"a newer human message",
       changed("read_file",
               [](Call& c) {
                 // The new call is pending and equal to the old one, but the latest human input is
                 // now "input-2" while the attempt was captured for "input-1". A call belongs to
                 // the human message it follows.
                 c.messages.push_back(user_with(provenance("input-2", "turn-2")));
                 c.messages.push_back(call_of("read_file", c.args));
               }),
       Answer::kNotPosted, no_match},
      {"human message without provenance",
       changed("read_file", [](Call& c) { c.messages[0] = user_with(std::nullopt); }), Answer::kNotPosted, no_match},
      {"provenance differs in its bindings",
       changed("read_file", [](Call& c) { c.messages[0].provenance->skills.push_back({0, 4, "s", "/s", {}, false}); }),
       Answer::kNotPosted, no_match},
      {"call already answered",
       changed("read_file", [](Call& c) { c.messages.push_back(conversation::Message::tool_result("call_1", "x")); }),
       Answer::kNotPosted, no_match},
      {"memory and tool inputs are passed over",
       changed("read_file",
               [&](Call& c) {
                 // These two sit between the human's message and the call. The search for the
                 // human turn passes over them and still finds "input-1", so the check passes.
                 c.messages.insert(c.messages.begin() + 1, user_with(provenance("m", "m", memory_origin)));
                 c.messages.insert(c.messages.begin() + 2, user_with(provenance("t", "t", tool_origin)));
               }),
       Answer::kNotPosted, "true"},
      {"only inputs the human did not type",
       changed("read_file", [&](Call& c) { c.messages[0] = user_with(provenance("m", "m", memory_origin)); }),
       Answer::kNotPosted, no_match},
      {"an approval answer is the human turn",
       changed("read_file",
               [&](Call& c) {
                 // Unlike inputs from a memory or a tool, an approval's answer counts as human.
                 // The search therefore stops at "input-9", which is not the captured input.
                 c.messages.insert(c.messages.begin() + 1, user_with(provenance("input-9", "turn-9", approval_origin)));
               }),
       Answer::kNotPosted, no_match},
      {"read_file passes without a review", call_for("read_file"), Answer::kNotPosted, "true"},
      {"edit_file without a prepared review", call_for("edit_file"), Answer::kNotPosted,
       "Permission denied: Prepared file changes are required"},
      {"edit_file incomplete without a full source",
       changed("edit_file", [](Call& c) { c.review = prepared(false); }), Answer::kNotPosted,
       "Permission denied: Full prepared file changes are unavailable"},
      {"edit_file incomplete with a full source",
       changed("edit_file", [&](Call& c) { c.review = prepared(false); c.full = &rows; }), Answer::kAllow, "true",
       130, "+ new line"},
      {"write_file always reviewed needs no prepared review",
       changed("write_file", [](Call& c) { c.always_review = true; }), Answer::kAllow, "true"},
      {"read_file always reviewed is posted", changed("read_file", [](Call& c) { c.always_review = true; }),
       Answer::kDeny, "false"},
      {"allowed", call_for("bash"), Answer::kAllow, "true"},
      {"denied", call_for("bash"), Answer::kDeny, "false"},
      {"time-out given", changed("bash", [](Call& c) { c.timeout = 2000ms; }), Answer::kExpire, "Timeout after 2s"},
      {"default time-out", call_for("bash"), Answer::kExpire, "Timeout after 300s"},
      {"stopped while waiting", call_for("bash"), Answer::kCancel, "Cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked got = run_check(c.call, c.answer);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_TRUE(got.cleared) << "the watch still shows a review";
    // Nothing was shown for such a row, and `run_check` has already verified that nothing was
    // published.
    if (c.answer == Answer::kNotPosted) continue;
    ASSERT_TRUE(got.shown.has_value());
    EXPECT_EQ(got.shown->tool, c.call.request.tool);
    EXPECT_EQ(got.shown->key.scope.conversation_id, "conv-1");
    // The run id of the key is the attempt's id, which ties the answer to this attempt and not
    // just to the conversation.
    EXPECT_EQ(got.shown->key.scope.run_id, "attempt-1");
    EXPECT_EQ(got.shown->key.scope.memory_id, std::optional<std::string>("mem-1"));
    EXPECT_EQ(got.shown->key.call_id, "call_1");
    EXPECT_EQ(got.shown->row_count, c.row_count);
    EXPECT_EQ(got.shown->preview, c.preview);
  }
}

// The card must say who asks: an MCP tool's review is titled by the saved
// server's name and the tool's own, never the model-facing alias.
TEST(MemoryApprovals, AnMcpToolsReviewIsTitledByItsSavedServer) {
  using ostrel_vovi_native_resources::native_tool_config::McpConnection;
  const std::vector<McpConnection> saved{{"prj_01everything0000000000", "everything", brenvik_mcp::native::StdioTransport{}}};
  // Holds `saved` by reference, so the list must outlive each check that is given this title
  // function.
  const McpTitle title = [&saved](const json::Value& schema) {
    return ostrel_vovi_native_resources::native_tool_config::mcp_review_title(saved, schema);
  };
  const std::string alias = "mcp_prj_01everything0000000000_echo";
  // The alias stays the same for both servers and just the schema's server id changes. The
  // different titles therefore show that the title comes from the schema and the saved list, not
  // from taking the alias apart.
  auto mcp_call = [&](std::string server) {
    return changed(alias, [&](Call& c) {
      c.always_review = true;
      c.schema = *json::parse(R"({"type":"object","x-mcp-server":")" + server + R"(","x-mcp-tool-name":"echo"})");
    });
  };
  const Checked shown = run_check(mcp_call("prj_01everything0000000000"), Answer::kAllow, title);
  EXPECT_EQ(shown.outcome, "true");
  ASSERT_TRUE(shown.shown);
  // The saved server's name and the schema's tool name, joined by a middle dot. The review's tool
  // stays the alias, so the call can still be matched by it.
  EXPECT_EQ(shown.shown->title, std::optional<std::string>("everything \u00b7 echo"));
  EXPECT_EQ(shown.shown->tool, alias);

  // A server no longer saved, and a native tool, keep the tool's name.
  const Checked gone = run_check(mcp_call("prj_01removed00000000000000"), Answer::kDeny, title);
  ASSERT_TRUE(gone.shown);
  EXPECT_FALSE(gone.shown->title);
  const Checked native = run_check(call_for("bash"), Answer::kDeny, title);
  ASSERT_TRUE(native.shown);
  EXPECT_FALSE(native.shown->title);
}

// A boolean answer cannot carry an error, so each refusal has to come out as false. The same read
// request is refused without a context and allowed with one.
TEST(MemoryApprovals, BooleanChecksNeverAllowWithoutAMatch) {
  async::CancellationToken cancel;
  auto control = std::make_shared<ApprovalControl>();
  auto checker = *MemoryApprovals::create(running_attempt(), cancel, control);
  const Call read = call_for("read_file");
  EXPECT_FALSE(checker->check_permission("conv-1", read.request, std::nullopt, cancel));
  EXPECT_TRUE(checker->check_permission_with_context("conv-1", read.request, std::nullopt, read.context(), cancel));
  // The context is complete and the session agrees with itself, but the attempt was captured for
  // "conv-1", so the answer is still no.
  const Call elsewhere = changed("read_file", [](Call& c) { c.session = "conv-2"; });
  EXPECT_FALSE(
      checker->check_permission_with_context("conv-2", elsewhere.request, std::nullopt, elsewhere.context(), cancel));
  // Preparation needs no context, just a live token: the same request is turned down once the
  // token is cancelled below.
  EXPECT_TRUE(checker->allows_preparation(read.request, cancel));
  EXPECT_FALSE(checker->is_sandbox_running());
  cancel.cancel();
  EXPECT_FALSE(checker->allows_preparation(read.request, cancel));
}

// Phases other than running are refused, a wait for approval included. The last row breaks both
// the scope and the phase and must report the scope, which fixes the order of the two checks.
TEST(MemoryApprovals, CreationChecksTheScopeBeforeThePhase) {
  struct Case {
    std::string name;
    std::function<void(CapturedAttempt&)> change;
    std::string error;
  } cases[] = {
      {"queued", [](CapturedAttempt& a) { a.attempt.phase = Phase::Queued; },
       "Permission denied: Approval requires an admitted attempt"},
      {"awaiting approval", [](CapturedAttempt& a) { a.attempt.phase = Phase::AwaitingApproval; },
       "Permission denied: Approval requires an admitted attempt"},
      {"bad scope and not running",
       [](CapturedAttempt& a) {
         a.scope.memory_id.clear();
         a.attempt.phase = Phase::Completed;
       },
       "Permission denied: Captured attempt has invalid identities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedAttempt attempt = running_attempt();
    c.change(attempt);
    auto control = std::make_shared<ApprovalControl>();
    auto made = MemoryApprovals::create(attempt, async::CancellationToken(), control);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), c.error);
    // One owner is left, the test's own pointer, so a refused creation kept no reference to the
    // control.
    EXPECT_EQ(control.use_count(), 1) << "the control is released";
  }
}

}  // namespace
}  // namespace ostrel_vovi_native_memory_tools::memory_approvals
