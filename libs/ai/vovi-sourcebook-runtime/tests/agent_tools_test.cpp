/*
 * Checks the agent tools on books from the runtime fixture: which tools are offered and with what
 * texts, how an unusable question is refused, how passage numbers last across calls, and what an
 * interrupted call returns. The tests pick tools by position, with 0 the lookup, 4 reading
 * passages, 5 searching sources and 6 reading around one. The order asserted in the first test is
 * therefore one the others rely on.
 */
#include "zizo_diruzuzoro_vadivad/tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "runtime_fixture.hpp"

namespace sb_runtime_test {
namespace {

namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using zizo_diruzuzoro_vadivad::tools::SourcebookTool;
using zizo_diruzuzoro_vadivad::tools::tools_for;

// The default token does not fire, so a call is interrupted only when a test passes a token of its
// own.
ToolContext call_context(platform::async::CancellationToken token = platform::async::CancellationToken::none()) {
  return ToolContext::minimal("session", "message", "agent", "/tmp", std::move(token));
}

json::Value args(std::string_view text) { return json::parse(text).value(); }

// Reads the number of each citation in list order, so a comparison checks the order as well as the
// numbers.
std::vector<std::int64_t> cited_numbers(const json::Value& metadata) {
  std::vector<std::int64_t> out;
  for (const auto& c : metadata.find("citations")->array()) out.push_back(c.find("n")->as_i64().value());
  return out;
}

TEST(AgentTools, TheSetItsTextsAndPermission) {
  RuntimeEnv env;
  ASSERT_TRUE(env.sb->create("Growth"));
  // With no books switched on there are no tools at all, not a lookup over nothing.
  EXPECT_TRUE(tools_for({}, env.handle()).empty());
  // Two books are passed so that the description has to join both names, in the order of these
  // ids.
  auto tools = tools_for(env.sb->shelves({"my-sourcebook", "growth"}).value(), env.handle());
  std::vector<std::string> ids;
  for (const auto& t : tools) {
    ids.push_back(t->id());
    EXPECT_FALSE(t->requires_permission()) << t->id();
  }
  // The lookup comes first, followed by the sb_chat tools in their own order with the prefix
  // added.
  EXPECT_EQ(ids, (std::vector<std::string>{"sourcebook_lookup", "sourcebook_open_page", "sourcebook_open_area",
                                           "sourcebook_search_wiki", "sourcebook_read_passages",
                                           "sourcebook_search_sources", "sourcebook_read_around"}));
  EXPECT_EQ(tools[0]->description(),
            "Look up a question in the user's SourceBooks switched on for this conversation (\u201cMy sourcebook\u201d, "
            "\u201cGrowth\u201d). Call this first for anything they may cover. Returns the wiki map, the best-matching "
            "wiki pages and numbered source passages. Cite statements with those numbers, e.g. [3], use only numbers "
            "you were given, and say plainly when the SourceBooks don't cover something. Then use the other "
            "sourcebook_ tools to open pages, search, or read exact passages.");
  // Compared as text, which pins the order of the schema's members as well as their values.
  EXPECT_EQ(json::to_text(tools[0]->parameters_schema()),
            R"({"type":"object","properties":{"question":{"type":"string","description":"The user's question, in full."}},"required":["question"],"additionalProperties":false})");
  EXPECT_EQ(tools[6]->description(),
            "SourceBooks: Read the passages just before and after one you have (to follow steps or context).");
  EXPECT_EQ(json::to_text(tools[6]->parameters_schema()),
            R"({"type":"object","properties":{"passage":{"type":"integer","description":"The passage number."}},"required":["passage"],"additionalProperties":false})");
}

// A blank string, a value of the wrong type and a missing member fail at different points of the
// question check, and must end in the same error.
TEST(AgentTools, ABlankQuestionLeavesTheContextAlone) {
  RuntimeEnv env;
  env.source("my-sourcebook", "Guide", {"email words"});
  auto tools = tools_for(env.sb->shelves({"my-sourcebook"}).value(), env.handle());
  for (std::string text : {R"({"question":"  \t "})", R"({"question":42})", R"({})"}) {
    SCOPED_TRACE(text);
    auto result = tools[0]->execute(args(text), call_context());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ToolError::validation("Enter the question to look up"));
    EXPECT_EQ(result.error().message(), "Validation error: Enter the question to look up");
  }
  // The cast holds because tools_for builds only SourcebookTool objects. A count of 0 shows that
  // the refused calls numbered no passage.
  auto& shared = *static_cast<const SourcebookTool&>(*tools[0]).context();
  EXPECT_EQ(shared.context.passages.count(), 0u);
}

TEST(AgentTools, NumbersAndCitationsCarryAcrossCalls) {
  RuntimeEnv env;
  auto guide = env.source("my-sourcebook", "Guide", {"email one", "email two", "email three", "email four"});
  // Still indexing, so the first lookup does not cite it, although it is in the same book.
  auto later = env.source("my-sourcebook", "Later", {"zebra crossing rules"}, "indexing");
  auto tools = tools_for(env.sb->shelves({"my-sourcebook"}).value(), env.handle());

  // The four passages of the guide take numbers 1 to 4. The blanks around the question must not
  // get in the way of the match.
  auto looked = tools[0]->execute(args(R"({"question":"  email  "})"), call_context());
  ASSERT_TRUE(looked) << looked.error().message();
  EXPECT_EQ(looked->title, "Looked in the SourceBooks");
  EXPECT_TRUE(looked->output.starts_with("PASSAGES\n\n[1] Guide (web, Notes)\n")) << looked->output;
  EXPECT_EQ(cited_numbers(looked->metadata), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // Kept to compare with the next answer, where the first four citations must be unchanged.
  const auto first_citations = looked->metadata.find("citations")->array();
  EXPECT_EQ(*first_citations[0].find("book_id"), json::Value("my-sourcebook"));

  // The second source becomes searchable; the search numbers it as 5.
  sb_store::SourcePatch patch;
  patch.status = "ready";
  ASSERT_TRUE(env.book("my-sourcebook")->store->update_source(later.id, patch));
  auto searched = tools[5]->execute(args(R"({"query":"zebra crossing"})"), call_context());
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->title, "Searched the sources for \u201czebra crossing\u201d");
  EXPECT_TRUE(searched->output.starts_with("[5] Later")) << searched->output;
  EXPECT_EQ(cited_numbers(searched->metadata), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  const auto all = searched->metadata.find("citations")->array();
  // The new passage is added at the end as 5, and the earlier entries keep both their places and
  // their contents.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i], first_citations[i]);

  // Asks for numbers given by two different earlier calls. The title keeps the order asked for, 5
  // before 1, and rereading numbered passages adds none, so the count stays at five.
  auto read = tools[4]->execute(args(R"({"passages":[5,1]})"), call_context());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "Read passages [5][1]");
  EXPECT_EQ(cited_numbers(read->metadata).size(), 5u);
  (void)guide;
}

TEST(AgentTools, AnInterruptedCallAnswersAtOnce) {
  RuntimeEnv env;
  env.source("my-sourcebook", "Guide", {"email one"});
  auto tools = tools_for(env.sb->shelves({"my-sourcebook"}).value(), env.handle());
  auto& shared = *static_cast<const SourcebookTool&>(*tools[0]).context();
  platform::async::CancellationToken token;
  {
    // The job waits for the context while the caller's token fires.
    std::unique_lock held(shared.mutex);
    // The token fires before the call and the held mutex keeps the job from finishing, so execute
    // can return only through the abort. No second thread or timing is needed.
    token.cancel();
    auto result = tools[0]->execute(args(R"({"question":"email"})"), call_context(token));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ToolError::execution_failed("The SourceBook lookup was interrupted"));
  }
  // The job goes on alone once the context is free.
  auto next = tools[4]->execute(args(R"({"passages":[1]})"), call_context());
  // This call needs the same mutex, so its success shows that the interrupted job did not keep it.
  ASSERT_TRUE(next);
}

}  // namespace
}  // namespace sb_runtime_test
