// A process answering a memory chat message is killed with SIGKILL: after
// the second committed piece of a stream that then stalls, after the answer,
// and at random moments from the send to the memory's work after the answer.
// The profile then reopens in this process as the application opens it, and
// the memory chat controller shows the message once, no answer running, the
// committed part of the answer, and sends again; nothing is asked twice.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <testing_support/child.hpp>
#include <testing_support/model_server/answers.hpp>
#include <vovi_memory_runtime/commands.hpp>

#include "memory_runtime_fixture.hpp"
#include "ostrel_vovi/memory_ui/state.hpp"

namespace ostrel_vovi {
namespace {

namespace answers = testing_support::model_server::answers;
using testing_support::model_server::Reply;

constexpr std::string_view kQuestion = "Tell me about the fjords";
const std::vector<std::string> kPieces = {"Fjords are ", "deep inlets ", "carved by glaciers."};

std::string whole_answer() {
  std::string out;
  for (const auto& piece : kPieces) out += piece;
  return out;
}

// The three pieces, each after the engine's commit delay (250 ms) so each is
// committed on its own; then the end or a stall.
Reply three_pieces(bool stall) {
  std::vector<std::string> pieces;
  for (const auto& piece : kPieces) pieces.push_back(answers::text(piece));
  if (!stall) {
    pieces.push_back(answers::finish("stop"));
    pieces.push_back(answers::usage(3, 3));
  }
  Reply reply = answers::stream(std::move(pieces));
  if (stall) {
    reply.chunks.pop_back();
    reply.end = Reply::End::kStall;
  }
  for (std::size_t i = 1; i < kPieces.size(); ++i) reply.chunks[i].delay = std::chrono::milliseconds(300);
  return reply;
}

// What the child said before it died.
struct ChildReport {
  bool prepared = false;
  bool answered = false;
  std::size_t committed = 0;  // bytes of answer reported as committed
};

ChildReport report_of(const std::vector<std::string>& lines) {
  ChildReport out;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("error") || line.starts_with("failed")) << line;
    if (line == "prepared") out.prepared = true;
    if (line == "answered") out.answered = true;
    if (line.starts_with("partial ")) out.committed = std::stoul(line.substr(8));
  }
  return out;
}

struct CrashRound : memory_testing::MemoryRuntimeFixture {
  // The question is answered with the three pieces (ending in a stall with
  // `stall`), every other request with "Second answer.": a question killed
  // before it reached the server leaves no reply behind for the next one.
  explicit CrashRound(bool stall)
      : MemoryRuntimeFixture([] {
          memory_testing::MemoryRuntimeOptions o;
          o.open = false;
          return o;
        }()) {
    for (int i = 0; i < 60; ++i) {
      server->enqueue_chat([stall](const testing_support::model_server::RecordedRequest& request) {
        return request.body.find(answers::quoted(kQuestion)) != std::string::npos
                   ? three_pieces(stall)
                   : answers::text_reply("Second answer.");
      });
    }
  }

  testing_support::Child child() const {
    return testing_support::Child(OSTREL_VOVI_MEMORY_CHAT_HELPER,
                                  {"send", dir.path().string(), server->base_url() + "/v1", std::string(kQuestion)});
  }

  const memory_ui::MemoryUiState& state() const { return ui->memory_state.peek(); }

  // Reads lines until `until` holds for one; every line read, that one last.
  static std::vector<std::string> read_until(testing_support::Child& child,
                                             const std::function<bool(const std::string&)>& until) {
    std::vector<std::string> lines;
    while (auto line = child.line()) {
      lines.push_back(*line);
      if (until(*line) || line->starts_with("error")) break;
    }
    return lines;
  }

  // Reopens the profile as the application does and checks what the
  // controller shows after the kill.
  void reopen_and_check(const ChildReport& before) {
    const std::size_t asked = server->requests().size();
    open_memory();
    ASSERT_TRUE(ui);
    const auto none = platform::async::CancellationToken::none();
    act([&] { memory_ui::load(*ui, *runtime->default_id(none), std::nullopt); });
    ASSERT_TRUE(pump_until([&] { return state().loaded(); }));

    std::size_t listed = 0;
    for (std::size_t i = 0; i < state().chats.size(); ++i) {
      const auto& view = *state().chats[i];
      EXPECT_FALSE(view.attempt && memory_service::memory::attempts::is_open(view.attempt->phase()))
          << "an answer still runs";
      for (const auto& record : view.messages) {
        if (record->message.user() == nullptr || vovi_memory_runtime::commands::record_text(*record) != kQuestion) {
          continue;
        }
        ++listed;
        // What the chat shows after the question: a prefix of the stream,
        // no shorter than what was reported committed.
        const auto& shown = ui->workspace.peek().chats[i + 1].messages;
        std::string answer;
        if (shown.size() >= 2 && !shown.back().user) answer = shown.back().text.str();
        EXPECT_TRUE(whole_answer().starts_with(answer)) << answer;
        EXPECT_GE(answer.size(), before.committed) << answer;
        if (before.answered) {
          EXPECT_EQ(answer, whole_answer());
        }
      }
    }
    // The question is stored with its attempt, before any output and after
    // the preparation is published: listed once output was committed, at
    // most once before.
    if (before.committed > 0 || before.answered) {
      EXPECT_EQ(listed, 1u);
    } else {
      EXPECT_LE(listed, 1u);
    }
    EXPECT_TRUE(memory_ui::ready(*ui));

    // A new message is answered.
    act([&] { ui->open(0); });
    act([&] { ui->set_draft("And the glaciers?"); });
    act([&] { ui->send(); });
    ASSERT_TRUE(pump_until([&] { return state().pending.empty(); }));
    EXPECT_EQ(ui->notice.peek(), "");
    ASSERT_TRUE(state().selected);
    const auto& answered = (*state().find(*state().selected))->messages;
    ASSERT_GE(answered.size(), 2u);
    EXPECT_EQ(vovi_memory_runtime::commands::record_text(*answered.back()), "Second answer.");

    // The killed message was not asked again: no request since the reopening
    // carries it as a message of its own.
    const auto requests = server->requests();
    for (std::size_t i = asked; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].body.find(answers::quoted(kQuestion)), std::string::npos) << requests[i].body;
    }
  }
};

TEST(MemoryChatCrash, AKilledSenderLeavesTheChatWholeAndNothingIsAskedTwice) {
  // After the second committed piece of a stream that stalls after three.
  {
    SCOPED_TRACE("after the second piece");
    CrashRound round(true);
    std::vector<std::string> lines;
    {
      auto child = round.child();
      int pieces = 0;
      lines = CrashRound::read_until(
          child, [&](const std::string& line) { return line.starts_with("partial ") && ++pieces == 2; });
      const auto rest = child.kill();
      lines.insert(lines.end(), rest.begin(), rest.end());
    }
    const ChildReport before = report_of(lines);
    ASSERT_TRUE(before.prepared);
    ASSERT_GE(before.committed, kPieces[0].size() + kPieces[1].size());
    round.reopen_and_check(before);
  }

  // After the whole answer, while the memory works on the exchange; this
  // round also measures how long a send takes.
  std::chrono::microseconds span{0};
  {
    SCOPED_TRACE("after the answer");
    CrashRound round(false);
    std::vector<std::string> lines;
    {
      auto child = round.child();
      lines = CrashRound::read_until(child, [](const std::string& line) { return line == "sending"; });
      const auto start = std::chrono::steady_clock::now();
      const auto more = CrashRound::read_until(child, [](const std::string& line) { return line == "answered"; });
      span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      lines.insert(lines.end(), more.begin(), more.end());
      const auto rest = child.kill();
      lines.insert(lines.end(), rest.begin(), rest.end());
    }
    const ChildReport before = report_of(lines);
    ASSERT_TRUE(before.answered);
    round.reopen_and_check(before);
  }

  // At 20 moments from the send to a while after the answer.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::int64_t> moment(0, span.count() * 3 / 2);
  int prepared = 0, committed = 0, answered = 0;
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE("random moment " + std::to_string(n));
    CrashRound round(false);
    std::vector<std::string> lines;
    {
      auto child = round.child();
      lines = CrashRound::read_until(child, [](const std::string& line) { return line == "sending"; });
      ASSERT_TRUE(!lines.empty() && lines.back() == "sending");
      // Not a wait for anything: the moment of the kill.
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      const auto rest = child.kill();
      lines.insert(lines.end(), rest.begin(), rest.end());
    }
    const ChildReport before = report_of(lines);
    prepared += before.prepared;
    committed += before.committed > 0;
    answered += before.answered;
    round.reopen_and_check(before);
  }
  std::cerr << "of 20 random kills, " << prepared << " came after the preparation, " << committed
            << " after output was committed, " << answered << " after the answer\n";
}

}  // namespace
}  // namespace ostrel_vovi
