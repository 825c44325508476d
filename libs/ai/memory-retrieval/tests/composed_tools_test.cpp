/*
 * Joins a WikiNavigator over a one-page wiki with a stub outside toolbox and checks what the pair
 * offers, runs and refuses. The outside catalog is captured at creation, and an outside tool is
 * usable only while the current offer still matches that capture. The stub's offer can be altered
 * after composition to exercise this, and its list of executed names shows which calls got
 * through.
 */
#include "memory_retrieval/composed_tools.hpp"

#include <gtest/gtest.h>

#include <memory_domain/state.hpp>
#include <memory_domain/wiki/records.hpp>

namespace memory_retrieval::composed_tools {
namespace {

using memory_domain::models::WikiPage;
using memory_domain::shared::SharedState;
using memory_domain::state::MemoryState;
using memory_llm::LlmError;
using memory_llm::ToolCall;
using memory_llm::ToolSpec;
using navigation::Executed;
using navigation::NavStep;

// An outside catalog whose tools the test may change after composition.
class OutsideTools final : public navigation::Toolbox {
 public:
  std::vector<ToolSpec> offered;
  std::vector<std::string> ran;
  std::optional<navigation::StopReason> reason;

  std::vector<ToolSpec> tools() const override { return offered; }
  // Records the call but leaves trail_ alone, and returns an empty note, so a different note seen
  // by a test was set by the composed toolbox.
  Executed execute(const ToolCall& call) override {
    ran.push_back(call.name);
    return {"outside " + call.name, NavStep{1, call.name, call.arguments, 3, 3, true, "", {}}};
  }
  const std::vector<NavStep>& trail() const override { return trail_; }
  std::uint64_t loaded_chars() const override { return 0; }
  std::optional<navigation::StopReason> stop_reason() const override { return reason; }
  // Three distinct numbers, so a swapped or dropped field would show.
  memory_llm::Usage tool_usage() const override { return {5, 6, 7}; }

 private:
  std::vector<NavStep> trail_;
};

ToolSpec outside_tool(std::string name, std::string description = "An app tool.") {
  return navigation::tool(name, description, "input", "The input.");
}

SharedState small_wiki() {
  MemoryState state;
  state.wiki.pages.insert_or_assign("me", WikiPage::make("me", "Me", "The user.", 1));
  return SharedState(std::move(state));
}

std::vector<std::string> names(const std::vector<ToolSpec>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// Calls any tool with an empty argument object and no history, so tools with a required parameter
// answer with an error text.
navigation::ExecResult run(ComposedToolbox& box, const std::string& name) {
  return box.execute_in_context(ToolCall{"id", name, platform::json::Object{}}, {},
                                platform::async::CancellationToken::none(), {});
}

TEST(ComposedToolbox, RefusesReservedRepeatedAndEmptyNames) {
  const SharedState shared = small_wiki();
  const struct {
    std::string name;
    std::vector<std::string> catalog;
    std::vector<std::string> memory_offers;
    bool refused;
  } cases[] = {
      {"plain", {"web_fetch", "bash"}, {}, false},
      {"a wiki tool not offered", {"related"}, {}, true},
      {"a turn tool without turn tools", {"get_turns"}, {}, true},
      {"offered by the memory toolbox now", {"search"}, {"search"}, true},
      {"repeated", {"bash", "bash"}, {}, true},
      {"empty", {""}, {}, true},
  };
  // Memory tool names are reserved even when the navigator does not offer them: "related" and
  // "get_turns" are refused with an empty memory offer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    navigation::WikiNavigator nav(shared, 8, 1000, {}, c.memory_offers);
    OutsideTools outside;
    for (const auto& n : c.catalog) outside.offered.push_back(outside_tool(n));
    auto box = ComposedToolbox::create(nav, outside);
    EXPECT_EQ(!box, c.refused);
    if (!box) {
      // One message covers all the reasons, so the cause cannot be told from the error.
      EXPECT_EQ(box.error(),
                LlmError::rejected("External tool catalog has a duplicate, empty or reserved memory-tool name"));
    }
  }
}

TEST(ComposedToolbox, OffersAndRunsOutsideToolsOnlyWhileUnchanged) {
  const SharedState shared = small_wiki();
  // Two steps are allowed, and the memory calls at the end of the test use them up.
  navigation::WikiNavigator nav(shared, 2, 100000, {});
  OutsideTools outside;
  outside.offered = {outside_tool("bash"), outside_tool("web_fetch")};
  auto made = ComposedToolbox::create(nav, outside);
  ASSERT_TRUE(made);
  ComposedToolbox& box = *made;
  // Memory tools come first, then the outside ones in their own order.
  EXPECT_EQ(names(box.tools()),
            (std::vector<std::string>{"list_folder", "read_page", "search", "follow_link", "bash", "web_fetch"}));

  const auto bash = run(box, "bash");
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->text, "outside bash");
  // The stub's note was empty. run_tool_loop_checked does not report steps with this note to its
  // callback, so outside calls stay out of it.
  EXPECT_EQ(bash->step.note, "skipped");
  EXPECT_TRUE(box.trail().empty());  // outside steps are not the navigator's

  // web_fetch changes its description, and a new tool appears.
  outside.offered = {outside_tool("bash"), outside_tool("web_fetch", "Changed."), outside_tool("new_tool")};
  // web_fetch vanishes although its name is the same, because its description no longer equals the
  // captured one. new_tool was never captured.
  EXPECT_EQ(names(box.tools()), (std::vector<std::string>{"list_folder", "read_page", "search", "follow_link", "bash"}));
  for (const std::string name : {"web_fetch", "new_tool"}) {
    SCOPED_TRACE(name);
    const auto r = run(box, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LlmError::rejected("Tool is not in the captured, currently offered catalog"));
  }
  // Neither refused call reached the stub.
  EXPECT_EQ(outside.ran, (std::vector<std::string>{"bash"}));

  // Two memory steps stop the navigator: only outside tools stay, and read_page is refused.
  ASSERT_TRUE(run(box, "list_folder"));
  ASSERT_TRUE(run(box, "read_page"));  // answered with an error text: still a step
  EXPECT_EQ(box.trail().size(), 2u);
  EXPECT_EQ(box.stop_reason(), navigation::StopReason::kMaxSteps);
  EXPECT_EQ(names(box.tools()), (std::vector<std::string>{"bash"}));
  // Refused with an error because it is no longer offered, where a stopped navigator on its own
  // would answer with a "Not executed" text.
  EXPECT_FALSE(run(box, "read_page"));
  // The memory steps add nothing here, so the total equals the outside usage.
  EXPECT_EQ(box.tool_usage(), (memory_llm::Usage{5, 6, 7}));
}

TEST(ComposedToolbox, StopReasonIsTheNavigatorsFirst) {
  const SharedState shared = small_wiki();
  // A text budget of 3 characters, which the first folder listing exceeds.
  navigation::WikiNavigator nav(shared, 8, 3, {});
  OutsideTools outside;
  outside.reason = navigation::StopReason::kAnswered;
  auto box = ComposedToolbox::create(nav, outside);
  ASSERT_TRUE(box);
  // The navigator has not stopped yet, so the outside reason shows through until the navigator has
  // one of its own.
  EXPECT_EQ(box->stop_reason(), navigation::StopReason::kAnswered);
  ASSERT_TRUE(run(*box, "list_folder"));  // longer than 3 characters
  EXPECT_EQ(box->stop_reason(), navigation::StopReason::kBudget);
  // The synchronous path serves memory tools only.
  EXPECT_EQ(box->execute(ToolCall{"x", "bash", platform::json::Object{}}).step.note, "skipped");
}

}  // namespace
}  // namespace memory_retrieval::composed_tools
