// The memory state turned into the interface's conversations, from records
// made in the test: numbering, titles, memory names and drafts, the partial
// answer of an unfinished attempt and the debug records of the open chat.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_conversation/message_convert.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>

#include "memory_state_fixture.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/execution.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi {
namespace {

using brenvik_message::attempt_record::Phase;
using brenvik_message::conversation::Message;
using memory_ui::ChatKey;
using memory_ui::ChatRef;
using memory_ui::ChatView;
using memory_ui::MemoryUiState;
namespace record = brenvik_message::session_record;

// Checks how the memory state becomes the workspace the interface shows, with chat views built by
// hand and no memory runtime behind them. Each test writes views, drafts, failures or debug
// records into the state and projects them, or installs one chat's new view, then reads the
// workspace. Row 0 is the new chat, and the state's chat at index n is row n + 1. Several tests
// then clear the workspace and the scratch data and project again, to show that work kept from an
// earlier projection does not change the result. Whatever would go to the page is dropped.
struct Page final : platform::reactive::PageChannel {
  void send(std::string) override {}
};

// Holds an interface whose connection has a model name but no runtime, so what the state contains
// comes from the test and from the calls it makes.
struct Projection {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  Page page;
  // Built from the three members above, which must therefore be declared before it.
  platform::reactive::Reactor reactor{main, runtime.handle(), page};
  // Members are initialised in order, so the reactor's root scope already exists when this runs.
  app::Ui ui = [this] {
    auto& scope = reactor.root();
    return ui_testing::fresh_ui(scope, memory_testing::connection(nullptr, "vovi-chat"), nullptr, memory_ui::route());
  }();

  template <class F>
  void act(F&& fn) {
    reactor.batch(std::forward<F>(fn));
    main.run_pending();
  }
  // Refers to the current workspace. A test that compares it with a later one has to take a copy
  // first.
  const state::Workspace& workspace() const { return ui.workspace.peek(); }
};

ChatView chat(std::string memory, std::string id, std::string title, std::vector<Message> messages,
              std::optional<Phase> phase = std::nullopt, std::string partial = {}) {
  ChatView view;
  view.memory_id = std::move(memory);
  // Copied and not moved, because the id is needed again for the conversion and for the attempt's
  // id.
  view.conversation_id = id;
  view.title = std::move(title);
  // Messages pass through the real conversion, so the views hold stored records with ids, as the
  // projection expects.
  for (auto& record : brenvik_conversation::message_convert::canonical_records(
           messages, brenvik_conversation::message_convert::ConversionContext::create(id, "m", "ostrel", "/", "/"))) {
    view.messages.push_back(std::make_shared<const record::MessageWithParts>(std::move(record)));
  }
  // Without a phase the view has no attempt at all, and `partial` is then ignored.
  if (phase) {
    memory_service::memory::attempts::AttemptView attempt;
    // Derived from the chat, so "conv_a" gives "att_conv_a" and the attempts of different chats
    // stay apart.
    attempt.state.captured.attempt.id = "att_" + id;
    attempt.state.captured.attempt.phase = *phase;
    attempt.state.partial = std::move(partial);
    view.attempt = std::move(attempt);
  }
  return view;
}

// mem_1 "Personal" (selected) and mem_2 "Work", with three chats.
void fill(MemoryUiState& s) {
  memory_testing::load_chats(s, std::nullopt);
  memory_domain::memory::MemoryMeta work;
  work.id = "mem_2";
  work.name = "Work";
  s.catalogue->memories.push_back(work);
  // Replaces the chats the helper loaded. The three cover an answer that failed partway, one that
  // completed and one that runs with no text yet.
  s.chats = {
      std::make_shared<const ChatView>(chat("mem_1", "conv_a", "Chat 1", {Message::user("Hi"), Message::assistant("Hello")},
                                            Phase::Failed, "Half an ans")),
      std::make_shared<const ChatView>(chat("mem_2", "conv_b", "", {Message::user("Plan")}, Phase::Completed, "Done")),
      std::make_shared<const ChatView>(chat("mem_1", "conv_c", "Running", {Message::user("Go")}, Phase::Running, "")),
  };
}

TEST(MemoryProjection, ChatsOfEveryMemoryWithTheirNamesDraftsAndPartialAnswers) {
  Projection p;
  p.act([&] {
    p.ui.memory_state.update([](MemoryUiState& s) {
      fill(s);
      // A draft is kept under the memory and the chat; a key without a chat belongs to that
      // memory's new chat.
      s.drafts[ChatKey{"mem_2", "conv_b"}] = "work draft";
      s.drafts[ChatKey{"mem_1", std::nullopt}] = "new chat draft";
    });
    memory_ui::project(p.ui);
  });
  const auto& w = p.workspace();
  // The new chat and the three views. No chat is selected, so row 0 is the active one.
  ASSERT_EQ(w.chats.size(), 4u);
  EXPECT_EQ(w.active, std::optional<std::uint64_t>(0));
  EXPECT_EQ(w.next_id, 1000000u);
  // The failed attempt's text appears as a third message in row 1. The completed attempt's "Done"
  // is not shown in row 2, and the empty partial of the running one adds nothing to row 3.
  const struct {
    std::uint64_t id;
    std::string title, memory, draft;
    std::vector<std::string> texts;
  } want[] = {
      {0, "New conversation", "Personal", "new chat draft", {}},
      {1, "Chat 1", "Personal", "", {"Hi", "Hello", "Half an ans"}},
      {2, "", "Work", "work draft", {"Plan"}},
      {3, "Running", "Personal", "", {"Go"}},
  };
  for (std::size_t i = 0; i < w.chats.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = w.chats[i];
    EXPECT_EQ(c.id, want[i].id);
    EXPECT_EQ(c.title, want[i].title);
    EXPECT_EQ(c.memory, want[i].memory);
    EXPECT_EQ(c.draft, want[i].draft);
    EXPECT_EQ(c.model, "vovi-chat");
    EXPECT_FALSE(c.working_folder);
    std::vector<std::string> texts;
    for (std::size_t m = 0; m < c.messages.size(); ++m) {
      texts.push_back(c.messages[m].text.str());
      // Messages are numbered from 1 by position within their own chat.
      EXPECT_EQ(c.messages[m].id, m + 1);
    }
    EXPECT_EQ(texts, want[i].texts);
  }
  EXPECT_TRUE(w.chats[1].messages[0].user);
  // The partial answer, which comes last, belongs to the assistant side.
  EXPECT_FALSE(w.chats[1].messages[2].user);
  // A running chat of the selected memory: nothing may be sent there now.
  EXPECT_FALSE(memory_ui::ready(p.ui));
  EXPECT_FALSE(p.ui.busy.peek()) << "busy follows the open chat, which is the new one";
}

// A projection that keeps unchanged chats' messages from the workspace gives
// what a first projection gives, whatever was done to the workspace since.
TEST(MemoryProjection, AgainAfterOneViewChangedEqualsAFreshProjection) {
  const struct {
    const char* name;
    void (*touch)(state::Workspace&);
  } cases[] = {
      {"untouched", [](state::Workspace&) {}},
      {"a message edited", [](state::Workspace& w) { w.chats[2].messages[0].text = state::Text("Edited"); }},
      {"chats dropped", [](state::Workspace& w) { w.chats.resize(2); }},
      {"chats swapped", [](state::Workspace& w) { std::swap(w.chats[1], w.chats[3]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Projection p;
    p.act([&] {
      p.ui.memory_state.update([](MemoryUiState& s) {
        fill(s);
        // The running chat is open, so the view replaced below is also the one on screen.
        s.selected = ChatRef{"mem_1", "conv_c"};
      });
      memory_ui::project(p.ui);
    });
    p.act([&] {
      // The workspace is disturbed before the second projection, which must then not trust rows
      // that no longer match what it left there.
      p.ui.workspace.update(c.touch);
      p.ui.memory_state.update([](MemoryUiState& s) {
        // Index 2 in the state is row 3 in the workspace. Only this view is replaced; the other
        // two pointers stay the same.
        s.chats[2] = std::make_shared<const ChatView>(
            chat("mem_1", "conv_c", "Running", {Message::user("Go")}, Phase::Running, "Partly"));
        s.drafts[ChatKey{"mem_2", "conv_b"}] = "work draft";
      });
      memory_ui::project(p.ui);
    });
    // A copy, because the fresh projection below overwrites the workspace.
    const state::Workspace again = p.workspace();
    p.act([&] {
      // New scratch data and an empty workspace leave the next projection nothing to reuse, so it
      // serves as the reference result.
      p.ui.memory_state.update([](MemoryUiState& s) { s.scratch = std::make_shared<memory_ui::detail::Scratch>(); });
      p.ui.workspace.set(state::Workspace{});
      memory_ui::project(p.ui);
    });
    EXPECT_EQ(again, p.workspace());
    ASSERT_EQ(again.chats.size(), 4u);
    EXPECT_EQ(again.chats[2].messages.size(), 1u);
    // Row 2 is "conv_b", whose view did not change. Its original text is back even in the case
    // that had edited it to "Edited".
    EXPECT_EQ(again.chats[2].messages[0].text.str(), "Plan");
    // "Go" and the new partial text "Partly".
    EXPECT_EQ(again.chats[3].messages.size(), 2u) << "the changed chat shows its partial answer";
  }
}

// A chat's new view shares the stored records it did not change with the view
// it replaces. Their messages are taken over as they were (the same texts, not
// converted again); a record that is new at its place is converted, even where
// the same record sat one place before. Installed alone or projected with the
// rest, the workspace is what a fresh projection gives.
TEST(MemoryProjection, ANewViewKeepsTheMessagesOfTheRecordsItSharesAtTheirPlace) {
  using Records = std::vector<vovi_memory_runtime::commands::SharedRecord>;
  const struct {
    const char* name;
    // The new view's records from the old view's three ("Go", "Went", "Again").
    Records (*records)(const Records& old, const Records& fresh);
    // Per message of the new view: the old message whose text it keeps, or -1.
    std::vector<int> kept;
    std::vector<std::string> texts;
  } cases[] = {
      {"only the attempt changed", [](const Records& old, const Records&) { return old; }, {0, 1, 2, -1},
       {"Go", "Went", "Again", "Partly"}},
      {"the last record replaced",
       [](const Records& old, const Records& fresh) { return Records{old[0], old[1], fresh[0]}; }, {0, 1, -1, -1},
       {"Go", "Went", "Other", "Partly"}},
      {"a record put in front", [](const Records& old, const Records& fresh) {
         return Records{fresh[0], old[0], old[1], old[2]};
       }, {-1, -1, -1, -1, -1}, {"Other", "Go", "Went", "Again", "Partly"}},
  };
  // Each case runs through both ways a changed view can reach the workspace: installed by itself,
  // or written to the state and projected with the others.
  for (const bool alone : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (alone ? ", installed alone" : ", projected with the rest"));
      Projection p;
      p.act([&] {
        p.ui.memory_state.update([](MemoryUiState& s) {
          fill(s);
          // Three records and an empty partial text, so the first projection shows exactly three
          // messages to compare with.
          s.chats[2] = std::make_shared<const ChatView>(chat(
              "mem_1", "conv_c", "Running", {Message::user("Go"), Message::assistant("Went"), Message::user("Again")},
              Phase::Running, ""));
          s.selected = ChatRef{"mem_1", "conv_c"};
        });
        memory_ui::project(p.ui);
      });
      // Copied, so the old texts are still held for the identity checks once the workspace has
      // changed.
      const std::vector<state::Message> before = p.workspace().chats[3].messages;
      ASSERT_EQ(before.size(), 3u);
      // Copying a view copies pointers to its records, so the records themselves are shared with
      // the old view.
      ChatView next = *p.ui.memory_state.peek().chats[2];
      // Serves only as a source for one record that the old view does not have.
      const ChatView other = chat("mem_1", "conv_c", "Running", {Message::user("Other")});
      next.messages = c.records(next.messages, other.messages);
      // The partial text adds one message after the records, which is why each `kept` list ends in
      // -1.
      next.attempt->state.partial = "Partly";
      if (alone) {
        p.act([&] { memory_ui::execution::install(p.ui, std::move(next)); });
      } else {
        p.act([&] {
          p.ui.memory_state.update(
              [&](MemoryUiState& s) { s.chats[2] = std::make_shared<const ChatView>(std::move(next)); });
          memory_ui::project(p.ui);
        });
      }
      // Kept as a copy, to be compared with the fresh projection after the workspace has been
      // cleared.
      const state::Workspace shown = p.workspace();
      const std::vector<state::Message>& messages = shown.chats[3].messages;
      ASSERT_EQ(messages.size(), c.kept.size());
      for (std::size_t m = 0; m < messages.size(); ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(messages[m].text.str(), c.texts[m]);
        EXPECT_EQ(messages[m].id, m + 1);
        // Compares the shared text objects and not their contents: equal words in a newly
        // converted message would not pass.
        if (c.kept[m] >= 0) EXPECT_EQ(messages[m].text.shared(), before[c.kept[m]].text.shared()) << "taken over";
        // A converted message must not hold the text that was at its place before. The bound keeps
        // to old positions: with a record put in front there are five messages but only three old
        // ones.
        if (c.kept[m] < 0 && m < before.size()) EXPECT_NE(messages[m].text.shared(), before[m].text.shared());
      }
      p.act([&] {
        p.ui.memory_state.update([](MemoryUiState& s) { s.scratch = std::make_shared<memory_ui::detail::Scratch>(); });
        p.ui.workspace.set(state::Workspace{});
        memory_ui::project(p.ui);
      });
      // Reuse may save work but must not show, so the result equals one made with nothing kept.
      EXPECT_EQ(shown, p.workspace());
    }
  }
}

// Installing a chat's new view projects that chat alone when nothing else was
// written since the last projection. Whatever came between, the workspace,
// the open chat's debug records and the busy flag are a fresh projection's.
TEST(MemoryProjection, InstallingOneChatEqualsAFreshProjection) {
  using Between = void (*)(Projection&);
  const struct {
    const char* name;
    // Counts in the state's list, so the row to look at in the workspace is one higher.
    std::size_t index;  // of the view replaced
    // Runs in a batch of its own, so its writes are complete before the install begins.
    Between between;    // after the last projection, before the install
  } cases[] = {
      {"the open chat", 2, [](Projection&) {}},
      {"a chat of the other memory", 1, [](Projection&) {}},
      {"another chat's draft written to the state", 0,
       [](Projection& p) {
         p.ui.memory_state.update([](MemoryUiState& s) { s.drafts[ChatKey{"mem_1", "conv_c"}] = "typed"; });
       }},
      {"another chat's row changed in the workspace", 0,
       [](Projection& p) { p.ui.workspace.update([](state::Workspace& w) { w.chats[3].title = "Stale"; }); }},
      {"another model connected", 1,
       [](Projection& p) { p.ui.memory.set(memory_testing::connection(nullptr, "vovi-other")); }},
      {"a second view of the replaced chat's reference", 0,
       [](Projection& p) {
         // Has the same memory and chat id as the first view. Its title and folder differ, so a
         // mix-up of the two would show in the comparison.
         ChatView second = chat("mem_1", "conv_a", "Chat 1 again", {Message::user("Hi")}, Phase::Completed, "");
         second.attempt->state.captured.attempt.folder = "/second";
         p.ui.memory_state.update(
             [&](MemoryUiState& s) { s.chats.push_back(std::make_shared<const ChatView>(std::move(second))); });
         // Projected at once, so the install starts from a workspace that already has a row for
         // both views.
         memory_ui::project(p.ui);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Projection p;
    // Declared outside the batches, because the view is built in the first and installed in the
    // last.
    std::optional<ChatView> next;
    p.act([&] {
      p.ui.memory_state.update([&](MemoryUiState& s) {
        fill(s);
        // The third chat is open in every case, so only the first case installs the chat on
        // screen.
        s.selected = ChatRef{"mem_1", "conv_c"};
        const ChatView& was = *s.chats[c.index];
        // Keeps the memory and chat ids of the view it replaces, which is how the install finds
        // its place, while title, records and attempt all differ.
        next = chat(was.memory_id, was.conversation_id, "Renamed", {Message::user("Go"), Message::assistant("Gone")},
                    Phase::Running, "Partly");
        // The attempt's folder shows up as the row's working folder, which marks the installed
        // view below.
        next->attempt->state.captured.attempt.folder = "/installed";
        memory_ui::DebugMap debug;
        vovi_memory_runtime::commands::MessageDebug record;
        record.context_tokens = 7;
        // Keyed by the id of the new view's answer, so the record is in the state before the
        // message it belongs to.
        debug[next->messages[1]->message.id()] = record;
        s.debug = std::make_shared<const memory_ui::DebugMap>(std::move(debug));
      });
      memory_ui::project(p.ui);
    });
    p.act([&] { c.between(p); });
    p.act([&] { memory_ui::execution::install(p.ui, std::move(*next)); });
    // The workspace, the debug records and the busy flag are copied here, before the fresh
    // projection replaces them.
    const state::Workspace installed = p.workspace();
    const auto shown = p.ui.memory_state.peek().shown_debug;
    const bool busy = p.ui.busy.peek();
    // Guards the indexing below, which is one past the state's index because of the new chat in
    // front.
    ASSERT_GT(installed.chats.size(), c.index + 1);
    EXPECT_EQ(installed.chats[c.index + 1].title, "Renamed");
    EXPECT_EQ(installed.chats[c.index + 1].working_folder, std::optional<std::string>("/installed"));
    // The two records "Go" and "Gone", then the partial answer.
    EXPECT_EQ(installed.chats[c.index + 1].messages.size(), 3u);
    // Projected afresh, with nothing kept from before.
    p.act([&] {
      p.ui.memory_state.update([](MemoryUiState& s) { s.scratch = std::make_shared<memory_ui::detail::Scratch>(); });
      p.ui.workspace.set(state::Workspace{});
      memory_ui::project(p.ui);
    });
    EXPECT_EQ(installed, p.workspace());
    EXPECT_EQ(shown, p.ui.memory_state.peek().shown_debug);
    // The case that installs the open, running chat and those that leave it alone must both agree
    // with a full projection on whether the interface is busy.
    EXPECT_EQ(busy, p.ui.busy.peek());
  }
}

TEST(MemoryProjection, TheOpenChatsDebugRecordsByPositionWithAGapAndBusyWhileItRuns) {
  Projection p;
  p.act([&] { p.ui.memory_state.update([](MemoryUiState& s) { fill(s); }); });
  // Refers to the records inside the first view. The update below writes only debug data, so the
  // reference stays good while it is used.
  const auto& records = p.ui.memory_state.peek().chats[0]->messages;
  ASSERT_EQ(records.size(), 2u);
  p.act([&] {
    p.ui.memory_state.update([&](MemoryUiState& s) {
      memory_ui::DebugMap debug;
      vovi_memory_runtime::commands::MessageDebug only;
      only.context_tokens = 42;
      // Only the answer gets a debug record; the question before it is the gap.
      debug[records[1]->message.id()] = only;
      s.debug = std::make_shared<const memory_ui::DebugMap>(std::move(debug));
    });
    // Opening comes after the debug map is written, in the same batch, so the records of chat 1
    // are picked out from it.
    memory_ui::open(p.ui, 1);
  });
  const auto& shown = p.ui.memory_state.peek().shown_debug;
  ASSERT_EQ(shown.size(), 1u);
  // The state keys debug records by message id, while the shown ones go by position: the second
  // message has the key 2 and there is no key 1.
  EXPECT_EQ(shown.begin()->first, 2u);
  EXPECT_EQ(shown.begin()->second.context_tokens, std::optional<std::uint64_t>(42));
  EXPECT_EQ(p.workspace().active, std::optional<std::uint64_t>(1));
  // This chat's attempt has failed, so nothing is running in it.
  EXPECT_FALSE(p.ui.busy.peek());
  p.act([&] { memory_ui::open(p.ui, 3); });
  EXPECT_TRUE(p.ui.busy.peek()) << "its attempt runs";
  // The debug map is unchanged, but its one record belongs to a message of another chat.
  EXPECT_TRUE(p.ui.memory_state.peek().shown_debug.empty());
  // Past the end: the new chat, without a load.
  const auto generation = p.ui.generation.peek();
  // The rows run from 0 to 3, so 9 matches none of them. The generation goes up by one, yet the
  // state still counts as loaded.
  p.act([&] { memory_ui::open(p.ui, 9); });
  EXPECT_EQ(p.workspace().active, std::optional<std::uint64_t>(0));
  EXPECT_EQ(p.ui.generation.peek(), generation + 1);
  EXPECT_TRUE(p.ui.memory_state.peek().loaded());
}

record::ToolPart tool(std::string name, std::uint32_t order, record::ToolState state) {
  record::ToolPart part;
  // The id is made from the name before the name is moved away on the next line.
  part.id = "prt_" + name;
  part.tool = std::move(name);
  part.order = order;
  part.state = std::move(state);
  return part;
}

record::ToolState failed_with(std::string error) {
  record::ToolState::Error e;
  // Only the error text is set. Returning the error alternative converts it to the general tool
  // state.
  e.error = std::move(error);
  return e;
}

// An attempt that has ended, tied by `user_message` to the question it was answering. Its tools
// are optional and by default no call was denied.
memory_ui::EndedAttempt ended(std::string id, std::string user_message, Phase phase, std::string partial,
                              std::vector<record::ToolPart> tools = {}, bool denied = false) {
  memory_ui::EndedAttempt e;
  e.attempt_id = std::move(id);
  e.user_message_id = std::move(user_message);
  e.phase = phase;
  e.partial = std::move(partial);
  e.tools = std::move(tools);
  e.denied = denied;
  return e;
}

// An answer without an answer still shows in its place: after its message,
// what it streamed, its tool calls and a line saying how it ended; a stored
// answer shows the tool calls its record holds. Records keep their positions
// as numbers; the rest are numbered after them.
TEST(MemoryProjection, AnswersThatDidNotFinishShowAfterTheirMessageWithTheirToolsAndHowTheyEnded) {
  // Each row changes only the latest attempt, the one for "Three"; the stored answer and the
  // earlier stopped attempt are the same throughout.
  const struct {
    const char* name;
    Phase latest;
    std::string partial;
    bool denied;
    // Stays empty while the attempt runs, since an answer that has not ended gets no line about
    // its end.
    std::optional<memory_ui::Ending> ending;
    // The sentence made from the ending. A full path in the detail is cut to its last part, so
    // ".../mem_1/ledger.json" reads as "ledger.json", and a denial has its own sentence instead of
    // the detail.
    std::string line;
  } cases[] = {
      {"stopped mid-word", Phase::Stopped, "The capital of Fra", false, memory_ui::Ending{memory_ui::Ending::Kind::kStopped, ""},
       "Answer stopped."},
      {"cut off by a crash", Phase::Interrupted, "Half", false,
       memory_ui::Ending{memory_ui::Ending::Kind::kInterrupted, ""}, "Answer interrupted: the app closed before it finished."},
      {"failed in this run", Phase::Failed, "", false,
       memory_ui::Ending{memory_ui::Ending::Kind::kFailed, "The service had a server error."},
       "Answer failed: The service had a server error."},
      {"failed on a file of the profile's", Phase::Failed, "", false,
       memory_ui::Ending{memory_ui::Ending::Kind::kFailed,
                         "could not save /home/ana/.local/share/ai.ostrel.vovi/memories/mem_1/ledger.json: No space left"},
       "Answer failed: could not save ledger.json: No space left"},
      {"a denied call", Phase::Failed, "", true, memory_ui::Ending{memory_ui::Ending::Kind::kDenied, "Tool permission denied"},
       "Answer ended: you denied a tool call."},
      {"still running", Phase::Running, "Writ", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Projection p;
    // Four records, which take the numbers 1 to 4. Only "One" has a stored answer.
    ChatView view = chat("mem_1", "conv_t", "Tools",
                         {Message::user("One"), Message::assistant("Done"), Message::user("Two"), Message::user("Three")});
    // The stored answer to "One" called read_file (its text joins the
    // result's empty one, as an answer with results does).
    record::ToolState::Completed done;
    done.output = "file text";
    {
      // Stored records are shared and const, so the answer is copied, given its tool call and put
      // back as a new record.
      record::MessageWithParts answer = *view.messages[1];
      answer.parts.insert(answer.parts.begin(), record::MessagePart(tool("read_file", 0, done)));
      view.messages[1] = std::make_shared<const record::MessageWithParts>(std::move(answer));
    }
    // "Two" was stopped in an earlier run, after a call that failed.
    view.ended.push_back(ended("att_two", view.messages[2]->message.id(), Phase::Stopped, "Partly",
                               {tool("bash", 0, failed_with("no such command"))}));
    // "Three" is the latest attempt: two calls, listed by their order.
    memory_service::memory::attempts::AttemptView latest;
    latest.state.captured.attempt.id = "att_three";
    latest.state.captured.attempt.phase = c.latest;
    // Ties the attempt to "Three", which decides where its answer is shown.
    latest.state.captured.scope.user_message_id = view.messages[3]->message.id();
    latest.state.partial = c.partial;
    // The ids sort the other way round, with "prt_aaa_list" before "prt_write_file", and the calls
    // are also added in reverse. The expected list therefore follows only from the order numbers 0
    // and 1.
    memory_domain::dag::tool_record::ToolRecord first{tool("write_file", 0, failed_with("Tool permission denied")), {}};
    memory_domain::dag::tool_record::ToolRecord second{tool("aaa_list", 1, record::ToolState::Running{}), {}};
    latest.state.tools.emplace(second.part.id, second);
    latest.state.tools.emplace(first.part.id, first);
    // The write_file call carries the same error text in every row. Only the row with a recorded
    // denial is shown as ended by one.
    if (c.denied) {
      brenvik_protocol::approval::ToolApproval refused;
      refused.id = "msg_denial";
      refused.decision = brenvik_protocol::approval::ApprovalDecision::Denied;
      latest.state.approvals.emplace(refused.id, refused);
    }
    view.attempt = latest;
    p.act([&] {
      p.ui.memory_state.update([&](MemoryUiState& s) {
        memory_testing::load_chats(s, "conv_t");
        s.chats.push_back(std::make_shared<const ChatView>(std::move(view)));
        // The failure text is found by attempt id. For the running row it is empty, and no ending
        // may come from it.
        s.failures["att_three"] = c.ending ? c.ending->detail : "";
      });
      memory_ui::project(p.ui);
    });
    const state::Conversation& open = *p.workspace().open_conversation();
    // Pairs of number and text in display order, so numbering and placement are checked together.
    std::vector<std::pair<std::uint64_t, std::string>> shown;
    for (const auto& m : open.messages) shown.emplace_back(m.id, m.text.str());
    // The records keep 1 to 4, and the unfinished answers take the next numbers, 5 and 6, but
    // stand right after their questions. This gives the order 1, 2, 3, 5, 4, 6. The blank lines
    // after "Done" come from joining it with the tool result's empty text.
    const std::vector<std::pair<std::uint64_t, std::string>> want = {
        {1, "One"}, {2, "Done\n\n"}, {3, "Two"}, {5, "Partly"}, {4, "Three"}, {6, c.partial}};
    EXPECT_EQ(shown, want);
    const auto& turns = p.ui.memory_state.peek().shown_turns;
    auto tools_of = [&](std::uint64_t n) {
      std::vector<std::string> names;
      // A number without an entry gives an empty list, so a missing turn is reported as a mismatch
      // and does not throw.
      if (auto it = turns.find(n); it != turns.end()) {
        for (const auto& t : it->second.tools) names.push_back(t.tool);
      }
      return names;
    };
    EXPECT_EQ(tools_of(2), std::vector<std::string>{"read_file"});
    EXPECT_EQ(tools_of(5), std::vector<std::string>{"bash"});
    EXPECT_EQ(tools_of(6), (std::vector<std::string>{"write_file", "aaa_list"}));
    // The earlier attempt's ending does not depend on the row, so a change to the latest one must
    // not spill over to it.
    EXPECT_EQ(turns.at(5).ending, (memory_ui::Ending{memory_ui::Ending::Kind::kStopped, ""}));
    EXPECT_EQ(turns.at(6).ending, c.ending);
    if (c.ending) EXPECT_EQ(memory_ui::ending_text(*c.ending), c.line);
    // A plain question has no tools and no ending, so it gets no entry of its own.
    EXPECT_FALSE(turns.contains(1));
  }
}

TEST(MemoryProjection, AFailureOfAnotherRunHasNoSentenceAndARunningAnswerWithNothingYetNoEntry) {
  Projection p;
  p.act([&] {
    p.ui.memory_state.update([&](MemoryUiState& s) {
      memory_testing::load_chats(s, "conv_f");
      ChatView failed = chat("mem_1", "conv_f", "F", {Message::user("Hi")}, Phase::Failed, "");
      // Without this link the attempt would not name the question that its answer belongs to.
      failed.attempt->state.captured.scope.user_message_id = failed.messages[0]->message.id();
      // No entry is added to `failures` for this attempt, as for one that failed in another run,
      // so there is no detail to show.
      s.chats.push_back(std::make_shared<const ChatView>(std::move(failed)));
      ChatView running = chat("mem_1", "conv_r", "R", {Message::user("Go")}, Phase::Running, "");
      running.attempt->state.captured.scope.user_message_id = running.messages[0]->message.id();
      s.chats.push_back(std::make_shared<const ChatView>(std::move(running)));
    });
    memory_ui::project(p.ui);
  });
  const state::Workspace& w = p.workspace();
  // The new chat, two chats from the helper and the two added here, which are rows 3 and 4.
  ASSERT_EQ(w.chats.size(), 5u);
  ASSERT_EQ(w.chats[3].messages.size(), 2u);
  // The failed answer has no text and no tools but still gets a message, because the line about
  // its end needs a place.
  EXPECT_EQ(w.chats[3].messages[1].text.str(), "");
  const memory_ui::Ending ending = *p.ui.memory_state.peek().shown_turns.at(2).ending;
  // With an empty detail the sentence stops after the general words, with no colon and no reason.
  EXPECT_EQ(memory_ui::ending_text(ending), "Answer failed.");
  // The running answer has neither text nor tools nor an ending, so only the question is shown.
  EXPECT_EQ(w.chats[4].messages.size(), 1u);
}

TEST(MemoryProjection, DraftsNeedACatalogueAndSetDraftALoadedState) {
  Projection p;
  // Nothing has been loaded yet, so there is no memory to file the draft under and it is dropped.
  p.act([&] { memory_ui::set_draft(p.ui, "lost"); });
  EXPECT_TRUE(p.ui.memory_state.peek().drafts.empty());
  p.act([&] {
    p.ui.memory_state.update([](MemoryUiState& s) { fill(s); });
    memory_ui::project(p.ui);
    // Row 0 is open after the projection, so this text goes to the new chat of "mem_1".
    memory_ui::set_draft(p.ui, "new one");
    memory_ui::open(p.ui, 1);
    memory_ui::set_draft(p.ui, "first");
    // Moves on to the running chat; the checks below show that the two earlier drafts stayed with
    // their own chats.
    memory_ui::open(p.ui, 3);
  });
  const auto& drafts = p.ui.memory_state.peek().drafts;
  EXPECT_EQ(drafts.at(ChatKey{"mem_1", std::nullopt}), "new one");
  EXPECT_EQ(drafts.at(ChatKey{"mem_1", "conv_a"}), "first");
  // While a load runs the state is not loaded: remember_draft still keeps.
  p.act([&] {
    p.ui.memory_state.update([](MemoryUiState& s) { s.status = 0; });
    // Written straight into the open row, which is "conv_c", so the state does not know of this
    // text yet.
    p.ui.workspace.update([](state::Workspace& w) { w.open_conversation()->draft = "typed"; });
    memory_ui::set_draft(p.ui, "dropped");
    // Takes the draft from the open row into the state. The result is "typed", which also shows
    // that `set_draft` changed neither the row nor the state just before.
    memory_ui::remember_draft(p.ui);
  });
  EXPECT_EQ(p.ui.memory_state.peek().drafts.at(ChatKey{"mem_1", "conv_c"}), "typed");
}

}  // namespace
}  // namespace ostrel_vovi
