// Answering messages of a native conversation end to end: the scripted model
// server on 127.0.0.1, the real OpenAI-compatible provider, the real loop and
// file tools in a temporary profile, approvals answered by a test thread that
// follows the session's view.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brenvik_provider/openai_compatible.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/write.hpp>
#include <platform/process/process.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/temp_dir.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_session::run_tests {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
namespace json = platform::json;
namespace ms = testing_support::model_server;
namespace answers = ms::answers;
using brenvik_message::attempt_record::Phase;
using ::testing::HasSubstr;
using ::testing::Not;

// The kind here equals the provider_id that provider() puts in its ModelInfo. The refusal case for
// a provider of kind "openai" depends on this binding staying "openai-compatible".
const Binding kRunBinding{"openai-compatible", "connection_1"};
// Waits measure this limit on the real clock. The fixture's own clock moves only when a test
// advances it, so a limit taken from that clock would not end a hung wait.
constexpr auto kGuard = std::chrono::seconds(60);

// A file that cannot be opened yields an empty string rather than an error, so a missing document
// shows up as a failed substring check in the caller.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Building the arguments through the JSON writer escapes paths and quotes correctly. Values are
// all strings, and a repeated key keeps its last value.
std::string call_args(std::initializer_list<std::pair<std::string, std::string>> members) {
  json::Object object;
  for (const auto& [k, v] : members) object.insert_or_assign(k, json::Value(v));
  return json::to_text(json::Value(std::move(object)));
}

// Member order matters here: folder is derived from dir, and runtime holds a pointer to clock.
// Destruction runs in reverse, so the server goes first and the clock outlives the runtime that
// points at it.
struct RunFixture : ::testing::Test {
  testing_support::TempDir dir;
  async::ManualClock clock;
  // The runtime gets the address of the manual clock, so time limits measured on it pass only
  // through clock.advance(), as in the case of the unanswered review.
  async::Runtime runtime{[this] {
    async::RuntimeOptions o;
    o.clock = &clock;
    return o;
  }()};
  // The table tests replace this server for each case. provider() reads base_url() when it is
  // called, so a provider has to be made after the replacement, not before.
  std::unique_ptr<ms::ModelServer> server = ms::ModelServer::start();
  fs::path folder = dir.path() / "work";

  RunFixture() {
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "alpha\nbeta\n";
  }
  // Replies scripted to stall are let go before the members are destroyed, so the server is not
  // torn down while it still holds a stream open.
  ~RunFixture() override { server->release_stalls(); }

  // The flag sets only the model's declared tool support. The refusal test passes false to see
  // which conversations may still run on such a model.
  std::shared_ptr<const brenvik_provider::LanguageModel> provider(bool tools = true) {
    brenvik_message::model::ModelInfo info;
    info.id = "m";
    info.provider_id = "openai-compatible";
    info.capabilities.tool_call = tools;
    auto made = brenvik_provider::openai_compatible::OpenAICompatibleProvider::native(server->base_url() + "/v1", "sk-test", info);
    EXPECT_TRUE(made) << made.error().message();
    return *made;
  }

  // A new conversation with these tools, on the working folder when asked.
  std::shared_ptr<NativeSession> conversation(ToolPreferences tools, bool with_folder) {
    // The tool choice is put in place through the disk: create the conversation, note its id,
    // change the stored metadata, then open it again by id. The inner block ends before the
    // change, so this function no longer holds the first session when the document is rewritten.
    std::string id;
    {
      // Passing no id starts a new conversation; the second open below passes the id and gets the
      // same one back.
      auto made = NativeSession::open(dir.path(), kRunBinding, std::nullopt, runtime.handle());
      EXPECT_TRUE(made) << made.error();
      id = (*made)->view().session;
      // The folder has to be chosen here, before a message runs, because set_folder refuses once
      // the conversation has had its first message.
      if (with_folder) {
        EXPECT_TRUE((*made)->set_folder(folder.string()));
      }
    }
    // This store works on the same "data" folder as the session, so the record written here is the
    // one the second open reads.
    brenvik_storage::json::JsonStorage store(dir.path() / "data", brenvik_storage::json::StoreKind::Private,
                                             runtime.handle());
    auto stored = store.read<Metadata>({"vovi_session", id}).get();
    // Two things are checked: that the read itself worked, and that it found a record.
    EXPECT_TRUE(stored && *stored);
    (*stored)->tools = std::move(tools);
    EXPECT_TRUE(store.write({"vovi_session", id}, **stored).get());
    auto opened = NativeSession::open(dir.path(), kRunBinding, id, runtime.handle());
    EXPECT_TRUE(opened) << opened.error();
    return *opened;
  }

  // Both reads and edits are on. In these tests a read runs without being asked about, while an
  // edit waits for an approval.
  static ToolPreferences file_tools() {
    ToolPreferences tools;
    tools.reads = true;
    tools.edits = true;
    return tools;
  }

  std::string notes() const { return slurp(folder / "notes.txt"); }

  // A file that is missing or does not parse gives a default Value, so callers look for a member
  // such as "revision" before they use it.
  json::Value snapshot(const std::string& session) const {
    auto read = json::read_text<json::Value>(slurp(dir.path() / "data" / "conversation" / (session + ".json")));
    return read ? *read : json::Value();
  }
};

// Runs one message on its own thread.
struct Running {
  // Written by the thread and read only after join(), which orders the two accesses, so it needs
  // no lock.
  std::optional<tl::expected<void, std::string>> result;
  std::thread thread;
  // The thread keeps a pointer to this object and writes its result there, so the object must stay
  // where it is until join() returns.
  Running(std::shared_ptr<NativeSession> session, std::string message,
          std::shared_ptr<const brenvik_provider::LanguageModel> provider) {
    thread = std::thread([this, session = std::move(session), message = std::move(message),
                          provider = std::move(provider)]() mutable {
      // run() blocks until the attempt has ended. That is why it gets a thread of its own while
      // the test thread watches the view and answers reviews.
      result = NativeSession::run(session, std::move(message), std::move(provider));
    });
  }
  // Call this once for each message: the thread can be joined a single time, and result is sure to
  // be set only after that.
  tl::expected<void, std::string> join() {
    thread.join();
    return *result;
  }
};

// The first view that satisfies `pred`, waiting on the session's changes.
View wait_view(const NativeSession& session, const std::function<bool(const View&)>& pred) {
  // Subscribing before the first look at the view means a change that lands between the look and
  // the wait still wakes the loop.
  auto views = session.subscribe();
  const auto deadline = async::Deadline::after(async::Clock::real(), kGuard);
  for (;;) {
    View now = session.view();
    if (pred(now)) return now;
    if (!views.changed(async::CancellationToken::none(), deadline)) {
      // On a timeout the failure is recorded, but the last view is still returned. Callers that go
      // on to use approval or attempt must check them first.
      ADD_FAILURE() << "the view never got there: attempt "
                    << (now.attempt ? std::string(brenvik_message::attempt_record::text(now.attempt->phase)) + " " +
                                          now.attempt->error.value_or("")
                                    : std::string("none"))
                    << ", notice " << now.notice.value_or("none");
      return now;
    }
  }
}

bool has_approval(const View& v) { return v.approval.has_value(); }

// The review the conversation's control has posted, once it has.
std::optional<ostrel_vovi_approval_control::ApprovalReview> posted(const NativeSession& session) {
  // Answering needs the review's key, which comes from the approval control and not from the view.
  // As in wait_view, the subscription comes before the first look. A timeout returns nothing and
  // records no failure, so callers assert on the result.
  auto changes = session.approvals()->subscribe();
  const auto deadline = async::Deadline::after(async::Clock::real(), kGuard);
  for (;;) {
    if (auto review = session.approvals()->current()) return review;
    if (!changes.changed(async::CancellationToken::none(), deadline)) return std::nullopt;
  }
}

TEST_F(RunFixture, AReadAnEditAndAnAnswerWithTheEditApprovedAndTheConversationSaved) {
  const std::string path = (folder / "notes.txt").string();
  // The script holds one reply for each model request, used in order: a read, an edit, then the
  // final text. Their usage figures differ so that the sums checked below show that every reply
  // was counted.
  server->enqueue_chat(answers::stream({answers::tool_call(0, "call_1", "read_file", call_args({{"path", path}})),
                                        answers::finish("tool_calls"), answers::usage(10, 5)}));
  server->enqueue_chat(answers::stream(
      {answers::tool_call(0, "call_2", "edit_file",
                          call_args({{"path", path}, {"oldString", "beta"}, {"newString", "gamma"}})),
       answers::finish("tool_calls"), answers::usage(20, 6)}));
  // The answer is sent as 200 separate pieces, "w0 " to "w199 ", while the same text is gathered
  // in answer. The saved snapshot must later contain the joined text without a gap.
  std::vector<std::string> final_pieces;
  std::string answer;
  for (int i = 0; i < 200; ++i) {
    final_pieces.push_back(answers::text("w" + std::to_string(i) + " "));
    answer += "w" + std::to_string(i) + " ";
  }
  final_pieces.push_back(answers::finish("stop"));
  final_pieces.push_back(answers::usage(30, 200));
  server->enqueue_chat(answers::stream(final_pieces));

  auto session = conversation(file_tools(), true);
  const std::string id = session->view().session;
  Running run(session, "Please change beta to gamma", provider());

  const View asking = wait_view(*session, has_approval);
  // If no review came, the requests made so far show how far the run got. Each body is cut at its
  // tool list to keep the output readable.
  if (!asking.approval) {
    for (const auto& r : server->requests()) ADD_FAILURE() << r.body.substr(0, r.body.find("\"tools\""));
  }
  ASSERT_TRUE(asking.approval);
  EXPECT_EQ(asking.approval->title, "edit_file");
  EXPECT_THAT(asking.approval->input, HasSubstr(R"("oldString":"beta")"));
  // The input is shown as compact JSON, with no space after a colon.
  EXPECT_THAT(asking.approval->input, Not(HasSubstr(": ")));
  ASSERT_TRUE(asking.approval->detail);
  EXPECT_FALSE(asking.approval->detail->empty());
  ASSERT_TRUE(asking.approval->rows);
  // More than one row is needed because the paging check below asks for rows starting at offset 1.
  EXPECT_GT(*asking.approval->rows, 1U);
  // While the review is open the file must still be untouched; the edit may reach the disk only
  // after the answer.
  EXPECT_EQ(notes(), "alpha\nbeta\n");
  const auto review = posted(*session);
  ASSERT_TRUE(review);
  // The view and the approval control must be speaking of the same review before its key is used
  // to answer.
  EXPECT_EQ(review->key.review_id, asking.approval->id);
  // The second argument is the row to start from. Each page repeats the total, which must match
  // the count in the view, and reports the offset it was asked for.
  auto first = session->approvals()->rows(review->key, 0);
  auto second = session->approvals()->rows(review->key, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->total, *asking.approval->rows);
  EXPECT_EQ(second->offset, 1U);
  EXPECT_TRUE(session->approvals()->answer(review->key, true));

  ASSERT_TRUE(run.join());
  EXPECT_EQ(notes(), "alpha\ngamma\n");

  const auto requests = server->requests();
  // One request for the user's message and one after each of the two tool results make three.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_THAT(requests[0].body, HasSubstr("Please change beta to gamma"));
  EXPECT_THAT(requests[0].body, HasSubstr("Working folder: " + folder.string()));
  // The second request carries the first call and what it read: "alpha" occurs only in the file,
  // not in the user's message.
  EXPECT_THAT(requests[1].body, HasSubstr("call_1"));
  EXPECT_THAT(requests[1].body, HasSubstr("alpha"));
  EXPECT_THAT(requests[2].body, HasSubstr("call_2"));

  const View done = session->view();
  ASSERT_TRUE(done.attempt);
  EXPECT_EQ(done.attempt->phase, Phase::Completed);
  // The attempt adds up the usage of its replies: 10 + 20 + 30 input tokens here, and 5 + 6 + 200
  // = 211 output tokens on the next line.
  EXPECT_EQ(done.attempt->usage.input, 60U);
  EXPECT_EQ(done.attempt->usage.output, 211U);
  EXPECT_FALSE(done.attempt->error);
  EXPECT_FALSE(done.approval);
  EXPECT_EQ(done.title, "New Session");

  // The snapshot: the user's message, the tool calls with their results and the answer, at the revision the
  // session counted; the metadata names the attempt, and the stored attempt is the final one.
  const json::Value stored = snapshot(id);
  const std::string text = json::to_text(stored);
  EXPECT_THAT(text, HasSubstr("Please change beta to gamma"));
  EXPECT_THAT(text, HasSubstr("call_1"));
  EXPECT_THAT(text, HasSubstr("call_2"));
  // The expected answer is run through the same JSON writer, so its quotes and any escapes match
  // the stored text exactly.
  EXPECT_THAT(text, HasSubstr(json::to_text(json::Value(answer))));
  // Assistant records name the working folder and no project root.
  const std::string chosen = json::to_text(json::Value(folder.string()));
  EXPECT_THAT(text, HasSubstr(R"("path":{"cwd":)" + chosen + R"(,"root":""})"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(R"("root":)" + chosen)));
  ASSERT_NE(stored.find("revision"), nullptr);
  {
    // The block keeps the lock on the revision short, so it is released before the checks that
    // follow.
    auto revision = session->revision().lock(async::CancellationToken::none());
    EXPECT_EQ(stored.find("revision")->as_u64().value_or(0), **revision);
    // This lower bound also guards the line above: a stored revision that is not a number reads as
    // 0, which could equal only a count that never moved.
    EXPECT_GE(**revision, 4U);
  }
  EXPECT_EQ(done.messages->size(), stored.find("value")->array().size());
  EXPECT_THAT(slurp(dir.path() / "data" / "vovi_session" / (id + ".json")), HasSubstr(done.attempt->id));
  // Documents on disk are written with a space after the colon, unlike the compact output of
  // to_text, so the expected text differs in form from the checks above.
  EXPECT_THAT(slurp(dir.path() / "data" / "vovi_attempt" / id / (done.attempt->id + ".json")),
              HasSubstr(R"("phase": "Completed")"));

  // The conversation reopens as it was saved.
  session.reset();
  auto again = NativeSession::open(dir.path(), kRunBinding, id, runtime.handle());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->view().messages->size(), done.messages->size());
}

// How a run ends when the user, the model or the storage gets in its way.
TEST_F(RunFixture, DenialsStopsTimeOutsAndFailuresEndTheAttemptAsTheySay) {
  const std::string path = (folder / "notes.txt").string();
  const std::string edit = answers::tool_call(
      0, "call_e", "edit_file", call_args({{"path", path}, {"oldString", "beta"}, {"newString", "gamma"}}));
  const std::string read = answers::tool_call(0, "call_r", "read_file", call_args({{"path", path}}));
  // The two helpers capture by value, so a scripted reply can hold its own copy and call it while
  // the server is answering.
  auto attempt_dir = [this](const std::string& session) { return dir.path() / "data" / "vovi_attempt" / session; };
  // Replaces the attempt folder by a file, so every attempt save fails.
  auto break_attempts = [attempt_dir](const std::string& session) {
    fs::remove_all(attempt_dir(session));
    std::ofstream(attempt_dir(session)) << "not a folder";
  };

  struct Case {
    std::string name;
    // Runs before the message is sent. It gets the conversation's id because one script has to
    // break that conversation's attempt folder.
    std::function<void(ms::ModelServer&, const std::string& session)> script;
    // What the test thread does once the run is under way.
    std::function<void(RunFixture&, NativeSession&)> act;
    // Whether run() returns a value. A stopped attempt normally counts as success, while a failed
    // one carries an error.
    bool succeeds;
    Phase phase;
    std::size_t requests;
    std::string error;  // in the result and the attempt ("" none)
    std::string notes;
    std::string notice;  // the view's notice afterwards ("" none)
  };
  const std::vector<Case> cases = {
      {"a denied edit is reported to the model and changes nothing",
       [&](ms::ModelServer& s, const std::string&) {
         // The first reply asks for the edit; the second is worked out from the request itself.
         // The search for "ermission" accepts either case of the first letter, and the exact
         // wording is checked after the run.
         s.enqueue_chat(answers::stream({edit, answers::finish("tool_calls")}));
         s.enqueue_chat([](const ms::RecordedRequest& request) {
           return answers::text_reply(request.body.find("ermission") != std::string::npos ? "noted" : "no denial");
         });
       },
       [](RunFixture&, NativeSession& session) {
         wait_view(session, has_approval);
         auto review = posted(session);
         ASSERT_TRUE(review);
         // False denies the edit. The check is that the control accepted this answer, not that the
         // edit was allowed.
         EXPECT_TRUE(session.approvals()->answer(review->key, false));
       },
       true, Phase::Completed, 2, "", "alpha\nbeta\n", ""},
      {"Stop during a review clears it and sends nothing more",
       [&](ms::ModelServer& s, const std::string&) {
         s.enqueue_chat(answers::stream({edit, answers::finish("tool_calls")}));
         // This reply should stay unused. If the loop went on after Stop, the extra request would
         // be answered and the count of 1 would show it.
         s.enqueue_chat(answers::text_reply("should not be asked"));
       },
       [](RunFixture&, NativeSession& session) {
         const View asking = wait_view(session, has_approval);
         session.stop(asking.attempt->id);
         wait_view(session, [](const View& v) { return !v.approval; });
       },
       true, Phase::Stopped, 1, "", "alpha\nbeta\n", "Stopped"},
      {"Stop in a stalled stream",
       [&](ms::ModelServer& s, const std::string&) {
         ms::Reply stalled = answers::stream({answers::text("Thinking about it")});
         stalled.chunks.pop_back();  // no [DONE]
         stalled.end = ms::Reply::End::kStall;
         s.enqueue_chat(std::move(stalled));
       },
       [](RunFixture& f, NativeSession& session) {
         // Waiting for body bytes makes sure the reply has begun, so Stop lands inside the stream
         // and not before the request.
         ASSERT_TRUE(f.server->wait_for_body_bytes(10));
         session.stop(session.view().attempt->id);
       },
       true, Phase::Stopped, 1, "", "alpha\nbeta\n", "Stopped"},
      {"a review left unanswered for 300 seconds is refused",
       [&](ms::ModelServer& s, const std::string&) {
         s.enqueue_chat(answers::stream({edit, answers::finish("tool_calls")}));
         s.enqueue_chat(answers::text_reply("timed out"));
       },
       [](RunFixture& f, NativeSession& session) {
         wait_view(session, has_approval);
         // The limit is tested from both sides: at 299 seconds the review is still open, and one
         // more second brings it to 300 and closes it. The refusal then goes back to the model,
         // which explains the second request and the Completed phase.
         f.clock.advance(std::chrono::seconds(299));
         EXPECT_TRUE(session.view().approval);
         f.clock.advance(std::chrono::seconds(1));
         wait_view(session, [](const View& v) { return !v.approval; });
       },
       true, Phase::Completed, 2, "", "alpha\nbeta\n", ""},
      {"a model failure after a tool call keeps the last save",
       [&](ms::ModelServer& s, const std::string&) {
         s.enqueue_chat(answers::stream({read, answers::finish("tool_calls")}));
         // The user sees the general text "Provider request refused" from the attempt. The table
         // does not look for the server's own message.
         s.enqueue_chat(ms::Reply::json(400, R"({"error":{"message":"bad request","type":"invalid"}})"));
       },
       nullptr, false, Phase::Failed, 2, "Provider request refused", "alpha\nbeta\n", ""},
      {"a usage save that fails abandons the loop",
       [&](ms::ModelServer& s, const std::string& session) {
         // The folder is broken when the request arrives. By then the attempt has been recorded as
         // Running, so the first save to fail is the one that follows the reply. The capture by
         // value copies the helper and the id, since this function outlives the call that made it.
         s.enqueue_chat([=](const ms::RecordedRequest&) {
           break_attempts(session);
           return answers::stream({answers::text("answer"), answers::finish("stop"), answers::usage(3, 4)});
         });
       },
       nullptr, false, Phase::Failed, 1, "", "alpha\nbeta\n", "Could not save completion: "},
      {"a final save that fails is shown",
       [&](ms::ModelServer& s, const std::string&) {
         s.enqueue_chat(answers::stream({edit, answers::finish("tool_calls"), answers::usage(2, 1)}));
       },
       [&](RunFixture&, NativeSession& session) {
         // Waiting for the output count of 1 means the usage of the edit reply has already been
         // taken in. The folder is broken only after that, so it is the save of the ending that
         // fails, and Stop ends as Failed rather than Stopped.
         wait_view(session, [](const View& v) { return v.approval && v.attempt && v.attempt->usage.output == 1; });
         break_attempts(session.view().session);
         session.stop(session.view().attempt->id);
       },
       false, Phase::Failed, 1, "", "alpha\nbeta\n", "Could not save completion: "},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server starts each case with no recorded requests and no replies left over from the
    // case before. The script must be loaded after this and before the run begins.
    server = ms::ModelServer::start();
    std::ofstream(folder / "notes.txt") << "alpha\nbeta\n";
    auto session = conversation(file_tools(), true);
    const std::string id = session->view().session;
    c.script(*server, id);
    Running run(session, "go", provider());
    // Cases without an action end by themselves, through a refused request or a failed save.
    if (c.act) c.act(*this, *session);
    const auto result = run.join();
    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error());
    const View after = session->view();
    ASSERT_TRUE(after.attempt);
    EXPECT_EQ(after.attempt->phase, c.phase);
    if (!c.error.empty()) {
      EXPECT_THAT(after.attempt->error.value_or(""), HasSubstr(c.error));
      if (!result) {
        EXPECT_THAT(result.error(), HasSubstr(c.error));
      }
    }
    // Being stopped is an ending of its own, not a failure, so the attempt carries no error text.
    if (c.phase == Phase::Stopped) {
      EXPECT_FALSE(after.attempt->error);
    }
    EXPECT_FALSE(after.approval);
    EXPECT_EQ(server->requests().size(), c.requests);
    EXPECT_EQ(notes(), c.notes);
    if (c.notice.empty()) {
      EXPECT_FALSE(after.notice) << after.notice.value_or("");
    } else if (c.notice != "Stopped") {
      EXPECT_THAT(after.notice.value_or(""), HasSubstr(c.notice));
    }
    // This check and the next are chosen by words in the case name, so renaming those cases would
    // silently drop them.
    if (c.name.find("keeps the last save") != std::string::npos) {
      // The read's result reached the snapshot before the failing request.
      EXPECT_THAT(json::to_text(snapshot(id)), HasSubstr("call_r"));
    }
    if (c.name.find("denied") != std::string::npos) {
      ASSERT_EQ(server->requests().size(), 2U);
      EXPECT_THAT(server->requests()[1].body, HasSubstr("Permission denied for tool"));
    }
    // Lets a stalled reply go before the next case replaces the server.
    server->release_stalls();
  }
}

// A model that asks for another read after every result is cut off after twelve iterations: the twelfth
// reply's read still runs and is saved, and no thirteenth request is made. Every request carries the
// session's generation settings.
TEST_F(RunFixture, TwelveIterationsEndARunThatKeepsCallingTools) {
  // Fourteen replies are queued, two more than the limit, so the run ends because of the loop's
  // own count and not because the script ran out.
  for (int i = 0; i < 14; ++i) {
    const fs::path file = folder / ("part" + std::to_string(i) + ".txt");
    std::ofstream(file) << "part " << i << "\n";
    server->enqueue_chat(answers::stream(
        {answers::tool_call(0, "call_" + std::to_string(i), "read_file", call_args({{"path", file.string()}})),
         answers::finish("tool_calls"), answers::usage(1, 1)}));
  }
  auto session = conversation(file_tools(), true);
  const std::string id = session->view().session;
  // This runs on the test thread with nobody to answer a review, which works because reads do not
  // ask for one.
  auto result = NativeSession::run(session, "Read every part", provider());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Maximum iterations reached: 12");
  const View after = session->view();
  ASSERT_TRUE(after.attempt);
  EXPECT_EQ(after.attempt->phase, Phase::Failed);
  EXPECT_EQ(after.attempt->error.value_or(""), "Maximum iterations reached: 12");

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 12U);
  for (const auto& request : requests) {
    auto body = json::read_text<json::Value>(request.body);
    ASSERT_TRUE(body);
    ASSERT_NE(body->find("max_tokens"), nullptr);
    // A missing or non-numeric value reads as 0 and fails the comparison.
    EXPECT_EQ(body->find("max_tokens")->as_u64().value_or(0), 8192U);
    ASSERT_NE(body->find("temperature"), nullptr);
    // The temperature is compared with a small tolerance because 0.6 has no exact binary form.
    EXPECT_NEAR(body->find("temperature")->as_f64().value_or(0), 0.6, 1e-6);
  }
  // Each request carries the result of the reply before it. The twelfth, at index 11, is therefore
  // the first to hold "part 10", and "part 11" is never sent.
  EXPECT_THAT(requests[11].body, HasSubstr("part 10"));
  const std::string stored = json::to_text(snapshot(id));
  // The last read did run, and its result is saved although no request was left to report it to
  // the model.
  EXPECT_THAT(stored, HasSubstr("call_11"));
  EXPECT_THAT(stored, HasSubstr("part 11"));
  EXPECT_THAT(stored, Not(HasSubstr("call_12")));
}

TEST_F(RunFixture, MessagesThatAConversationRefusesStartNoAttempt) {
  struct Case {
    std::string name;
    std::string message;
    ToolPreferences tools;
    bool folder;
    bool tool_model;
    std::string provider_kind;  // "" the conversation's
    std::string error;          // "" accepted
  };
  // With reads off and subagents on, no file tool is in play, so a model without tool support is
  // accepted.
  ToolPreferences subagents_only;
  subagents_only.reads = false;
  subagents_only.subagents = true;
  ToolPreferences reads_only;  // the default selection
  // 1,048,576 is 1024 times 1024, exactly the limit, so the first case passes and one more byte is
  // refused.
  const std::string largest(1'048'576, 'x');
  const std::vector<Case> cases = {
      {"exactly 1 MiB", largest, reads_only, false, true, "", ""},
      {"one byte more", largest + "x", reads_only, false, true, "", "Enter a message of at most 1 MiB"},
      {"only white space", " \n\t \n", reads_only, false, true, "", "Enter a message of at most 1 MiB"},
      {"subagents alone need no tool support", "hi", subagents_only, false, false, "", ""},
      {"reads without a folder need no tool support", "hi", reads_only, false, false, "", ""},
      {"reads with a folder need tool support", "hi", reads_only, true, false, "",
       "This model has no admitted tool support. Choose another model or turn tools off."},
      {"another provider kind, tools off", "hi", subagents_only, false, true, "openai",
       "Provider does not match this conversation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = conversation(c.tools, c.folder);
    // The server is shared by the cases in this loop. Only accepted messages queue a reply, since
    // a refused one makes no request and would leave its reply for the next case.
    if (c.error.empty()) server->enqueue_chat(answers::text_reply("fine"));
    std::shared_ptr<const brenvik_provider::LanguageModel> model = provider(c.tool_model);
    if (!c.provider_kind.empty()) {
      // A provider of another kind: the bound model of a different route.
      struct OtherKind final : brenvik_provider::LanguageModel {
        // The wrapper passes everything on to the real provider except provider_id(). Its model
        // info still says "openai-compatible", so the refusal must come from provider_id().
        std::shared_ptr<const brenvik_provider::LanguageModel> inner;
        std::string kind;
        brenvik_provider::GenerateResult generate(std::vector<brenvik_message::conversation::Message> m,
                                                  brenvik_message::inference::GenerateOptions o,
                                                  const async::CancellationToken& t) const override {
          return inner->generate(std::move(m), std::move(o), t);
        }
        const brenvik_message::model::ModelInfo& model_info() const override { return inner->model_info(); }
        std::string_view provider_id() const override { return kind; }
      };
      auto other = std::make_shared<OtherKind>();
      other->inner = model;
      other->kind = c.provider_kind;
      model = other;
    }
    auto result = NativeSession::run(session, c.message, model);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
      ASSERT_TRUE(session->view().attempt);
      EXPECT_EQ(session->view().attempt->phase, Phase::Completed);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      // A refusal must leave no trace: no attempt in the view and, as checked below, no attempt
      // folder on disk.
      EXPECT_FALSE(session->view().attempt);
      EXPECT_FALSE(session->view().has_attempt);
      EXPECT_FALSE(fs::exists(dir.path() / "data" / "vovi_attempt" / session->view().session));
    }
  }
}

TEST_F(RunFixture, ASecondMessageWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  // Without its closing chunk the stream stays open, so the first message is still running when
  // the second is tried.
  ms::Reply stalled = answers::stream({answers::text("first")});
  stalled.chunks.pop_back();
  stalled.end = ms::Reply::End::kStall;
  server->enqueue_chat(std::move(stalled));
  auto session = conversation(ToolPreferences{}, false);
  Running first(session, "one", provider());
  // Once the server has the request, the first run surely holds the conversation. Without this
  // wait the second message could win the race.
  ASSERT_TRUE(server->wait_for_requests(1));
  auto second = NativeSession::run(session, "two", provider());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Conversation is already working");
  EXPECT_EQ(session->view().attempt->phase, Phase::Running);
  // Without a folder the prompt says so, and the folder cannot change any more.
  EXPECT_THAT(server->requests()[0].body,
              HasSubstr("No local working folder is selected. Local file and command tools are unavailable."));
  // The reason changes with the state: during a run the folder must wait, and after the run it is
  // fixed for good.
  EXPECT_EQ(session->set_folder(folder.string()).error(), "Wait for the current response to finish");
  session->stop(session->view().attempt->id);
  ASSERT_TRUE(first.join());
  EXPECT_EQ(session->view().attempt->phase, Phase::Stopped);
  EXPECT_EQ(session->set_folder(folder.string()).error(), "The working folder is fixed after the first message");
  // Before the first message a blank path clears the folder. Here it is refused like any other, so
  // a blank is no way around the rule.
  EXPECT_EQ(session->set_folder("   ").error(), "The working folder is fixed after the first message");
}

TEST_F(RunFixture, TheWorkingFolderIsCheckedAndAFailedWriteKeepsTheOldOne) {
  auto session = conversation(ToolPreferences{}, false);
  EXPECT_EQ(session->set_folder("relative/path").error(), "Enter an absolute folder path");
  EXPECT_EQ(session->set_folder((folder / "notes.txt").string()).error(), "Choose an existing folder");
  // White space around the path is trimmed, and the view then reports the canonical form, so the
  // comparison uses fs::canonical.
  ASSERT_TRUE(session->set_folder("  " + folder.string() + "  "));
  EXPECT_EQ(session->view().folder, fs::canonical(folder));
  // A path that is blank after trimming means no folder, and is accepted as a way to clear the
  // choice.
  ASSERT_TRUE(session->set_folder("   "));
  EXPECT_FALSE(session->view().folder);

  // The metadata document cannot be replaced: the folder stays as it was, in memory and on disk.
  ASSERT_TRUE(session->set_folder(folder.string()));
  const fs::path metadata = dir.path() / "data" / "vovi_session" / (session->view().session + ".json");
  const std::string before = slurp(metadata);
  fs::remove(metadata);
  // A directory with something in it now stands where the file was, and a file cannot be renamed
  // over it or written in its place. The failure does not depend on file permissions.
  fs::create_directories(metadata / "blocker");
  EXPECT_FALSE(session->set_folder(""));
  EXPECT_EQ(session->view().folder, fs::canonical(folder));
  // The document is put back as it was, so the profile ends in a usable state.
  fs::remove_all(metadata);
  std::ofstream(metadata) << before;
}

TEST_F(RunFixture, AMessageWhoseMetadataCannotBeWrittenLeavesNoAttemptBehind) {
  auto session = conversation(ToolPreferences{}, false);
  const std::string id = session->view().session;
  const fs::path metadata = dir.path() / "data" / "vovi_session" / (id + ".json");
  const std::string before = slurp(metadata);
  fs::remove(metadata);
  // The same block as in the folder test: the metadata path becomes a directory that is not empty,
  // so the save that would name the new attempt fails.
  fs::create_directories(metadata / "blocker");
  auto result = NativeSession::run(session, "hello", provider());
  ASSERT_FALSE(result);
  // The metadata has to be saved before the model is asked, so a failure there means no request at
  // all.
  EXPECT_TRUE(server->requests().empty());
  fs::remove_all(metadata);
  std::ofstream(metadata) << before;
  // The attempt that never started is not the conversation's: the folder may still change, and a pin
  // writes no attempt.
  ASSERT_TRUE(session->set_folder(folder.string()));
  ASSERT_TRUE(session->manage(navigation_repository::Pin{true}));
  EXPECT_THAT(slurp(metadata), Not(HasSubstr("msg_")));
  // The attempt's Running record is written beside the metadata and is on disk; named by nothing, it is not
  // the reopened conversation's either.
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(dir.path() / "data" / "vovi_attempt" / id)) {
    records.push_back(entry.path());
  }
  // Exactly one record shows that the refused message wrote its attempt once, and that neither the
  // folder change nor the pin added another.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_THAT(slurp(records[0]), HasSubstr(R"("phase": "Running")"));
  session.reset();
  auto reopened = NativeSession::open(dir.path(), kRunBinding, id, runtime.handle());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_FALSE((*reopened)->view().attempt);
  EXPECT_FALSE((*reopened)->view().has_attempt);
}

// The session helper answering one message in a process of its own, with the lines it prints gathered by a
// thread of ours.
class Answering {
 public:
  Answering(const fs::path& profile, const std::string& session, const std::string& url, const std::string& mode,
            const std::string& message) {
    // The helper takes its arguments by position: the command, profile, conversation, server
    // address, review mode and message.
    auto spawned = platform::process::Child::spawn(platform::process::Command{
        OSTREL_VOVI_SESSION_HELPER, {"answer", profile.string(), session, url, mode, message}});
    if (!spawned) {
      ADD_FAILURE() << "the helper did not start";
      return;
    }
    child_.emplace(std::move(*spawned));
    // The reader takes over the output pipe, so the test thread can kill the child while a read is
    // still waiting.
    reader_ = std::thread([this, out = std::move(*child_->take_stdout())]() mutable {
      for (;;) {
        auto line = out.read_line(4096, async::CancellationToken::none());
        // The lock is taken after the read, not around it. Otherwise printed() would be blocked
        // for as long as the helper is silent.
        std::lock_guard lock(mutex_);
        // The end of the output and a failed read are treated alike. Waking the waiters here lets
        // printed() give up at once when the helper has died.
        if (!line) {
          ended_ = true;
          changed_.notify_all();
          return;
        }
        lines_.push_back(std::move(*line));
        changed_.notify_all();
      }
    });
  }
  // Also covers a test that returns early on a failed assertion: the helper is killed and the
  // reader joined. After an explicit kill() this does nothing more.
  ~Answering() { (void)kill(); }
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

  // Waits until the helper has printed a line starting with `prefix`.
  bool printed(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    // The wait ends when the line appears or the output does, so the search is repeated to tell
    // the two apart.
    const bool seen = changed_.wait_for(lock, kGuard, [&] { return ended_ || find(prefix); });
    return seen && find(prefix);
  }

  // Kills the helper and reaps it; the last revision it reported as saved (0 none).
  std::uint64_t kill() {
    // A second call only returns the remembered revision, so the test and the destructor can both
    // call this.
    if (killed_) return last_;
    killed_ = true;
    if (child_) {
      // The order matters: the helper's death closes its end of the pipe, which ends the reader's
      // loop. Joining the reader first would wait on a helper that is still running.
      child_->kill_group();
      (void)child_->wait(async::CancellationToken::none());
    }
    if (reader_.joinable()) reader_.join();
    child_.reset();
    // The reader has been joined, so the lines can be read without the lock.
    for (const auto& line : lines_) {
      // The prefix is nine characters long, so "revision 12" gives 12. Later lines replace earlier
      // ones, which leaves the last reported save.
      if (line.starts_with("revision ")) last_ = std::stoull(line.substr(9));
      if (line.starts_with("failed: ")) ADD_FAILURE() << line;
    }
    return last_;
  }

 private:
  // The caller must hold mutex_, or have joined the reader, because this walks lines_ without
  // locking.
  bool find(std::string_view prefix) const {
    for (const auto& line : lines_) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }

  std::optional<platform::process::Child> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
  bool killed_ = false;
  std::uint64_t last_ = 0;
};

// A process answering a message is killed with SIGKILL in a stalled stream, during a pending review and at
// random moments; each time the conversation reopens at once, whole, and asks the model nothing more.
TEST_F(RunFixture, AnAnswerKilledAtAnyMomentLeavesTheConversationWhole) {
  const std::string path = (folder / "notes.txt").string();
  const std::string read = answers::tool_call(0, "call_r", "read_file", call_args({{"path", path}}));
  const std::string edit = answers::tool_call(
      0, "call_e", "edit_file", call_args({{"path", path}, {"oldString", "beta"}, {"newString", "gamma"}}));
  // A complete conversation in three requests: a read, an edit and a text in 50 pieces. The delay
  // of 1 ms on each chunk stretches the text over at least 50 ms, so a random kill can fall inside
  // it.
  auto whole_answer = [&](ms::ModelServer& s) {
    s.enqueue_chat(answers::stream({read, answers::finish("tool_calls"), answers::usage(3, 2)}));
    s.enqueue_chat(answers::stream({edit, answers::finish("tool_calls"), answers::usage(4, 2)}));
    std::vector<std::string> pieces;
    for (int i = 0; i < 50; ++i) pieces.push_back(answers::text("w" + std::to_string(i) + " "));
    pieces.push_back(answers::finish("stop"));
    ms::Reply final_reply = answers::stream(pieces);
    for (auto& chunk : final_reply.chunks) chunk.delay = std::chrono::milliseconds(1);
    s.enqueue_chat(std::move(final_reply));
  };

  struct Round {
    std::string name;
    std::string mode;  // how the helper answers reviews
    std::function<void(ms::ModelServer&)> script;
    std::function<void(Answering&, ms::ModelServer&)> moment;  // waits for the moment of the kill
    bool edit_held;                                            // the edit was pending when killed
    bool settled;  // killed in a wait of the helper's: its requests are all recorded
  };
  // A fixed seed gives the same series of waits on each run with the same standard library, so a
  // failing round can be repeated.
  std::mt19937 random(20261216);
  std::vector<Round> rounds = {
      {"in a stalled stream", "hold",
       [](ms::ModelServer& s) {
         ms::Reply stalled = answers::stream({answers::text("Thinking")});
         stalled.chunks.pop_back();
         stalled.end = ms::Reply::End::kStall;
         s.enqueue_chat(std::move(stalled));
       },
       [](Answering& helper, ms::ModelServer& s) {
         // A reported revision proves that one save is complete, and the body bytes prove that the
         // stream has begun. The kill then falls in the stall itself.
         EXPECT_TRUE(helper.printed("revision"));
         EXPECT_TRUE(s.wait_for_body_bytes(10));
       },
       false, true},
      {"during a pending review", "hold",
       [&](ms::ModelServer& s) {
         s.enqueue_chat(answers::stream({edit, answers::finish("tool_calls")}));
         s.enqueue_chat(answers::text_reply("never asked"));
       },
       [](Answering& helper, ms::ModelServer&) { EXPECT_TRUE(helper.printed("review")); }, true, true},
  };
  for (int i = 0; i < 20; ++i) {
    // Waits range from 0 to 1.2 seconds, so kills can fall from just after the conversation opens
    // to well past the scripted delays.
    const auto wait = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1'200'000)(random));
    rounds.push_back({"at a random moment " + std::to_string(i), "approve", whole_answer,
                      [wait](Answering& helper, ms::ModelServer&) {
                        // The wait is counted from the helper's "open" line, so the time its
                        // process takes to start does not use it up.
                        EXPECT_TRUE(helper.printed("open"));
                        std::this_thread::sleep_for(wait);
                      },
                      false, false});
  }

  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    server = ms::ModelServer::start();
    std::ofstream(folder / "notes.txt") << "alpha\nbeta\n";
    // The session made here is a temporary and is released at the end of the statement. Only the
    // id is kept for the helper, which opens the conversation in its own process.
    std::string id = conversation(file_tools(), true)->view().session;
    round.script(*server);

    Answering helper(dir.path(), id, server->base_url(), round.mode, "Please change beta to gamma");
    round.moment(helper, *server);
    const std::uint64_t reported = helper.kill();
    // Counted after the helper has been reaped and before reopening, so later requests can be told
    // from those it made.
    const std::size_t asked = server->requests().size();

    auto reopened = NativeSession::open(dir.path(), kRunBinding, id, runtime.handle());
    ASSERT_TRUE(reopened) << reopened.error();
    const View view = (*reopened)->view();
    // Every save the helper reported is on disk, and the snapshot is whole.
    const fs::path stored = dir.path() / "data" / "conversation" / (id + ".json");
    // A kill before the first save leaves no snapshot. That is fine only if the helper had not
    // reported one either.
    if (fs::exists(stored)) {
      const json::Value snapshot_now = snapshot(id);
      ASSERT_NE(snapshot_now.find("revision"), nullptr) << slurp(stored);
      // The file may be ahead of the report, since a kill can fall between a save and the line
      // announcing it, but it must never be behind.
      EXPECT_GE(snapshot_now.find("revision")->as_u64().value_or(0), reported);
      EXPECT_EQ(snapshot_now.find("value")->array().size(), view.messages->size());
    } else {
      EXPECT_EQ(reported, 0U);
    }
    // An attempt the helper left active is interrupted, once and for good.
    if (view.attempt) {
      const Phase phase = view.attempt->phase;
      // Reopening must not show a Running attempt: it either completed before the kill or is
      // marked as interrupted. The record on disk is checked too, so the mark is not only in
      // memory.
      EXPECT_TRUE(phase == Phase::Interrupted || phase == Phase::Completed)
          << brenvik_message::attempt_record::text(phase);
      if (phase == Phase::Interrupted) {
        EXPECT_EQ(view.attempt->error.value_or(""), kInterruptedText);
        EXPECT_THAT(slurp(dir.path() / "data" / "vovi_attempt" / id / (view.attempt->id + ".json")),
                    HasSubstr(R"("phase": "Interrupted")"));
      }
    }
    // Only the held review fixes what the file must contain. In the random rounds the edit may or
    // may not have been applied by the time of the kill.
    if (round.edit_held) {
      EXPECT_EQ(notes(), "alpha\nbeta\n");
    }
    auto listed = NativeSession::saved_ids(dir.path(), runtime.handle());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_NE(std::find(listed->begin(), listed->end(), id), listed->end());
    // The reopened session is closed before the last count, so a request made while it was open
    // would be included.
    reopened->reset();
    // Nothing asks the model again. A request the helper had begun when it died may still be recorded,
    // unless the kill came in a known wait or after the answer.
    if (round.settled || (view.attempt && view.attempt->phase == Phase::Completed)) {
      EXPECT_EQ(server->requests().size(), asked);
    } else {
      EXPECT_LE(server->requests().size(), asked + 1);
    }
    server->release_stalls();
  }
}

}  // namespace
}  // namespace ostrel_vovi::native_session::run_tests
