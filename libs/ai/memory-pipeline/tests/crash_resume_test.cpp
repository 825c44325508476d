// Crash and resume: a child runs the stages and the summariser over a
// memory folder and is killed with SIGKILL inside a stage's model call,
// just before or after a node is stored, or between two summary groups; a
// fresh child then runs to the end. The result must equal an uninterrupted
// run: the same content, one batch per message, the same nodes per kind,
// and one more request exactly when a call's commit was lost.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include <memory_domain/dag/integrity.hpp>
#include <memory_domain/state.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_fixture.hpp"

extern char** environ;

namespace memory_pipeline {
namespace {

namespace answers = testing_support::model_server::answers;
namespace json = platform::json;
namespace fs = std::filesystem;
namespace pl = memory_domain::dag::payload;
using memory_domain::models::Speaker;
using memory_domain::state::MemoryState;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// A child in its own process group, its standard output read by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    args.insert(args.begin(), MEMORY_PIPELINE_CRASH_CHILD);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, MEMORY_PIPELINE_CRASH_CHILD, &actions, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) kill_group();
    if (out_ >= 0) ::close(out_);
  }
  std::optional<std::string> line() {
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string l = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return l;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void kill_group() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// What a finished memory holds, compared by content (ids of derived records
// carry their node's stamp, so they differ between runs).
struct Outcome {
  std::vector<std::string> observations;  // text|kind|sources|status
  std::vector<std::string> reflections;   // text|cited|status
  std::vector<std::pair<std::string, std::string>> summaries;
  std::map<std::string, int> kinds;
  std::map<std::string, int> batches_per_message;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcome_of(const fs::path& folder) {
  Outcome out;
  auto store = memory_storage::store::FsMemoryStore::open(folder);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return out;
  auto nodes = (*store)->load_nodes();
  EXPECT_TRUE(nodes);
  auto checked = memory_domain::dag::integrity::validate_and_fold(*nodes);
  EXPECT_TRUE(checked) << checked.error().message();
  if (!checked) return out;
  for (const auto& n : *nodes) {
    ++out.kinds[std::string(pl::kind(n.payload))];
    if (const auto* o = std::get_if<pl::Observations>(&n.payload))
      for (const auto& id : o->batch) ++out.batches_per_message[id];
  }
  const MemoryState& s = checked->state;
  for (const auto& m : s.messages) out.batches_per_message.try_emplace(m.id, 0);
  for (const auto& o : s.observations) {
    std::string sources;
    for (const auto& id : o.source_message_ids) sources += id + ",";
    out.observations.push_back(o.text + "|" + json::to_text(json::write_value(o.kind)) + "|" + sources + "|" +
                               json::to_text(json::write_value(o.status)));
  }
  for (const auto& r : s.reflections)
    out.reflections.push_back(r.text + "|" + std::to_string(r.observation_ids.size()) + "|" +
                              json::to_text(json::write_value(r.status)));
  for (const auto& [key, summary] : s.turn_summaries) out.summaries.emplace_back(key, summary);
  return out;
}

// Answers each request from its own input, so a resumed run gets the same
// answers; stalls the first call of one schema when asked.
class Answers {
 public:
  explicit Answers(testing_support::model_server::ModelServer& server) : server_(server) {}

  void queue(int count) {
    for (int i = 0; i < count; ++i)
      server_.enqueue_chat([this](const RecordedRequest& r) { return answer(r); });
  }
  void stall_next(std::string schema) {
    const std::lock_guard lock(mutex_);
    stall_ = std::move(schema);
  }

 private:
  Reply answer(const RecordedRequest& r) {
    const json::Value body = json::parse(r.body).value();
    const std::string schema = body.find("response_format")->find("json_schema")->find("name")->string();
    {
      const std::lock_guard lock(mutex_);
      if (stall_ && *stall_ == schema) {
        stall_.reset();
        Reply stalled = Reply::event_stream({});
        stalled.end = Reply::End::kStall;
        return stalled;
      }
    }
    const json::Value input = testing::stage_input(body);
    json::Object out;
    if (schema == "observations") {
      json::Array list;
      for (const json::Value& m : input.find("messages")->array()) {
        json::Object o;
        o.insert_or_assign("text", "about " + m.find("content")->string());
        o.insert_or_assign("kind", "fact");
        o.insert_or_assign("speaker", "user");
        o.insert_or_assign("certainty", 0.5);
        o.insert_or_assign("source_message_ids", json::Array{*m.find("id")});
        list.push_back(std::move(o));
      }
      out.insert_or_assign("observations", std::move(list));
    } else if (schema == "reflections") {
      json::Array ids;
      for (const json::Value& o : input.find("observations")->array()) ids.push_back(*o.find("id"));
      json::Object r;
      r.insert_or_assign("text", "reflected " + std::to_string(ids.size()));
      r.insert_or_assign("kind", "fact");
      r.insert_or_assign("observation_ids", std::move(ids));
      r.insert_or_assign("confidence", 0.75);
      r.insert_or_assign("promote", false);
      r.insert_or_assign("reason", "r");
      out.insert_or_assign("reflections", json::Array{json::Value(std::move(r))});
      out.insert_or_assign("discard_observation_ids", json::Array{});
    } else {
      json::Array list;
      for (const json::Value& t : input.find("turns")->array()) {
        json::Object s;
        s.insert_or_assign("turn", *t.find("turn"));
        s.insert_or_assign("summary", "asked " + t.find("user")->string());
        list.push_back(std::move(s));
      }
      out.insert_or_assign("summaries", std::move(list));
    }
    return answers::text_reply(json::to_text(out));
  }

  testing_support::model_server::ModelServer& server_;
  std::mutex mutex_;
  std::optional<std::string> stall_;
};

class CrashResume : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing_support::model_server::ModelServer::start();
    ASSERT_TRUE(server_);
    answers_ = std::make_unique<Answers>(*server_);
    // 14 answered turns: one observer batch, one reflector batch, two
    // summary groups.
    auto seeded = testing::OpenMemory::open(seed());
    ASSERT_TRUE(seeded) << seeded.error();
    ASSERT_TRUE(seeded->ledger->commit(pl::ConversationStarted{"Trip", "live", std::nullopt, std::nullopt}));
    const std::string conv = seeded->state->read([](const MemoryState& s) { return s.conversations.back().id; });
    for (int t = 1; t <= 14; ++t) {
      ASSERT_TRUE(seeded->ledger->commit(pl::Message{conv, Speaker::kUser, "q" + std::to_string(t), {}, true}));
      ASSERT_TRUE(seeded->ledger->commit(pl::Message{conv, Speaker::kAssistant, "a" + std::to_string(t), {}, false}));
    }
    const fs::path ref = copy_seed("reference");
    const std::size_t before = requests();
    run_to_end(ref);
    reference_requests_ = requests() - before;
    reference_ = outcome_of(ref);
    ASSERT_EQ(reference_.kinds["observations"], 1);
    ASSERT_EQ(reference_.kinds["reflections"], 1);
    ASSERT_EQ(reference_.kinds["turn_summaries"], 2);
    ASSERT_EQ(reference_requests_, 4u);
  }
  void TearDown() override { server_->release_stalls(); }

  fs::path seed() const { return dir_.path() / "seed"; }
  fs::path copy_seed(const std::string& name) const {
    const fs::path to = dir_.path() / name;
    fs::copy(seed(), to, fs::copy_options::recursive);
    return to;
  }
  std::size_t requests() const { return server_->requests().size(); }

  void run_to_end(const fs::path& folder) {
    answers_->queue(8);
    Child child({folder.string(), server_->base_url(), "none", "-", "0"});
    std::optional<std::string> last;
    while (auto l = child.line()) last = l;
    EXPECT_EQ(last, "done");
  }

  // Kills the child at the point, resumes, and checks against the reference.
  void crash_and_resume(const std::string& name, const std::string& mode, const std::string& kind, int nth,
                        std::optional<std::string> stall, bool lost_call, bool cut_last_line = false,
                        std::mt19937* random = nullptr) {
    SCOPED_TRACE(name);
    const fs::path folder = copy_seed(name);
    const std::size_t before = requests();
    answers_->queue(8);
    {
      if (stall) answers_->stall_next(*stall);
      Child child({folder.string(), server_->base_url(), stall ? "none" : mode, kind, std::to_string(nth)});
      if (stall) {
        // The stalled request has arrived once the server saw it.
        std::size_t calls_before_stall = 0;
        for (const auto& r : reference_kinds_before(*stall)) calls_before_stall += r;
        ASSERT_TRUE(server_->wait_for_requests(before + calls_before_stall + 1));
      } else {
        ASSERT_EQ(child.line(), "stopped");
      }
      child.kill_group();
    }
    if (cut_last_line) cut_torn(folder / "dag.jsonl", *random);
    run_to_end(folder);
    EXPECT_EQ(outcome_of(folder), reference_);
    for (const auto& [id, count] : outcome_of(folder).batches_per_message) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(requests() - before, reference_requests_ + (lost_call ? 1 : 0));
  }

  // The reference's calls before the first call of `schema`, in run order.
  static std::vector<std::size_t> reference_kinds_before(const std::string& schema) {
    if (schema == "observations") return {};
    if (schema == "reflections") return {1};
    return {1, 1};
  }

  // Cuts the file's last line at a random byte inside it (its line feed and
  // at least one byte of its text go).
  static void cut_torn(const fs::path& file, std::mt19937& random) {
    const std::uintmax_t size = fs::file_size(file);
    std::string text(size, '\0');
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fread(text.data(), 1, size, f), size);
    std::fclose(f);
    const std::size_t start = text.rfind('\n', size - 2) + 1;
    std::uniform_int_distribution<std::size_t> at(start, size - 2);
    fs::resize_file(file, at(random));
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::model_server::ModelServer> server_;
  std::unique_ptr<Answers> answers_;
  Outcome reference_;
  std::size_t reference_requests_ = 0;
};

TEST_F(CrashResume, AtEachKillPointTheResumedRunEqualsTheReference) {
  const struct {
    std::string name, mode, kind;
    int nth;
    std::optional<std::string> stall;
    bool lost_call;
  } cases[] = {
      {"inside the observer's call", "", "-", 0, "observations", true},
      {"inside the reflector's call", "", "-", 0, "reflections", true},
      {"inside a summariser call", "", "-", 0, "turn_summaries", true},
      {"before the observer's node", "before", "observations", 1, std::nullopt, true},
      {"after the observer's node", "after", "observations", 1, std::nullopt, false},
      {"before the reflector's node", "before", "reflections", 1, std::nullopt, true},
      {"after the reflector's node", "after", "reflections", 1, std::nullopt, false},
      {"between two summary groups", "after", "turn_summaries", 1, std::nullopt, false},
  };
  for (const auto& c : cases) crash_and_resume(c.name, c.mode, c.kind, c.nth, c.stall, c.lost_call);
}

TEST_F(CrashResume, RandomKillPointsAndTornLastLines) {
  std::mt19937 random(20261216);
  const std::pair<std::string, int> nodes[] = {
      {"observations", 1}, {"reflections", 1}, {"turn_summaries", 1}, {"turn_summaries", 2}};
  for (int round = 0; round < 25; ++round) {
    const auto& [kind, nth] = nodes[random() % std::size(nodes)];
    const bool torn = round >= 20;
    // A torn last line loses the node it held, and its call is made again.
    const bool after = torn || random() % 2 == 0;
    crash_and_resume("round " + std::to_string(round), after ? "after" : "before", kind, nth, std::nullopt,
                     !after || torn, torn, &random);
  }
}

}  // namespace
}  // namespace memory_pipeline
