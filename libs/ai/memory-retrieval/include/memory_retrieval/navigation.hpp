#pragma once
// Tools a model calls while it answers: the `Toolbox` interface the bounded
// tool loop drives, and `WikiNavigator`, the memory's own toolbox of six wiki
// tools (plus the conversation's turn tools) under a step budget and a budget
// of loaded text.
//
// A navigator lives for one model exchange and is driven by one thread. It
// reads the memory's state through `SharedState::read`, holding the read lock
// only while one tool runs.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <memory_domain/shared.hpp>
#include <memory_llm/memory_llm.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/json/value.hpp>

#include "memory_retrieval/bm25.hpp"
#include "memory_retrieval/short_term.hpp"

namespace memory_retrieval::navigation {

namespace json = platform::json;

enum class StopReason { kAnswered, kMaxSteps, kBudget };

// "answered", "max_steps", "budget".
std::string_view to_string(StopReason reason);

// One tool call as recorded.
struct NavStep {
  std::uint64_t step = 0;  // 1-based
  std::string tool;
  json::Value args = json::Object{};
  std::uint64_t chars = 0;        // of the result, cut notice included
  std::uint64_t total_chars = 0;  // loaded after this call
  bool ok = false;
  std::string note;  // "", the error, "budget exhausted", or "skipped"
  std::vector<std::string> slugs;
  friend bool operator==(const NavStep&, const NavStep&) = default;
};

// {"step","tool","args","chars","total_chars","ok","note","slugs"}.
json::Value to_json(const NavStep& step);

struct Executed {
  std::string text;
  NavStep step;
};

using ExecResult = tl::expected<Executed, memory_llm::LlmError>;

// Everything that offers tools to the tool loop. Driven by one thread.
class Toolbox {
 public:
  virtual ~Toolbox() = default;

  // The tools offered now; asked again before every model round.
  virtual std::vector<memory_llm::ToolSpec> tools() const = 0;
  // Runs one call.
  virtual Executed execute(const memory_llm::ToolCall& call) = 0;
  // By default `execute`'s result; never fails.
  virtual ExecResult execute_checked(const memory_llm::ToolCall& call, const platform::async::CancellationToken& token,
                                     platform::async::Deadline deadline);
  // By default `execute_checked`; the conversation is not looked at.
  virtual ExecResult execute_in_context(const memory_llm::ToolCall& call,
                                        std::span<const memory_llm::ChatMessage> conversation,
                                        const platform::async::CancellationToken& token,
                                        platform::async::Deadline deadline);
  virtual const std::vector<NavStep>& trail() const = 0;
  virtual std::uint64_t loaded_chars() const = 0;
  virtual std::optional<StopReason> stop_reason() const = 0;
  // Usage of model calls the tools made themselves; none by default.
  virtual memory_llm::Usage tool_usage() const { return {}; }
};

// A tool of one string parameter, listed as required.
memory_llm::ToolSpec tool(std::string_view name, std::string_view description, std::string_view parameter,
                          std::string_view parameter_description);

// list_folder, read_page, search, follow_link, related, recent.
std::vector<memory_llm::ToolSpec> wiki_tool_specs();

// The one parameter of a wiki tool as text, or Python's complaint about the
// arguments: an unexpected key first, then a missing parameter.
tl::expected<std::string, std::string> bind(std::string_view tool, std::string_view parameter, bool may_be_missing,
                                             const json::Value& arguments);

// A tool's result text and the slugs whose full page it loaded.
struct WikiResult {
  std::string text;
  std::vector<std::string> slugs;
};

class WikiNavigator final : public Toolbox {
 public:
  // Without `offered`: list_folder, read_page, search and follow_link. With
  // `max_steps` 0 it starts stopped.
  WikiNavigator(memory_domain::shared::SharedState state, std::uint64_t max_steps, std::uint64_t max_loaded_chars,
                std::vector<std::string> loaded, std::optional<std::vector<std::string>> offered = std::nullopt,
                std::optional<short_term::ShortTermMemory> short_term = std::nullopt);

  std::vector<memory_llm::ToolSpec> tools() const override;
  Executed execute(const memory_llm::ToolCall& call) override;
  const std::vector<NavStep>& trail() const override { return trail_; }
  std::uint64_t loaded_chars() const override { return loaded_chars_; }
  std::optional<StopReason> stop_reason() const override { return stop_reason_; }

  // One wiki tool over `state`, or its error text.
  tl::expected<WikiResult, std::string> run_wiki_tool(const memory_domain::state::MemoryState& state,
                                                      std::string_view name, const json::Value& arguments) const;
  // The per-tool parts, given cleaned arguments.
  tl::expected<WikiResult, std::string> read_page(const memory_domain::state::MemoryState& state,
                                                  std::string_view slug) const;
  tl::expected<WikiResult, std::string> related(const memory_domain::state::MemoryState& state,
                                                std::string_view slug) const;
  tl::expected<WikiResult, std::string> recent(const memory_domain::state::MemoryState& state,
                                               std::string_view kind) const;

  const std::set<std::string>& loaded() const { return loaded_; }

 private:
  std::vector<NavStep> trail_;
  std::optional<short_term::ShortTermMemory> short_term_;
  memory_domain::shared::SharedState state_;
  std::set<std::string> offered_;
  std::set<std::string> loaded_;
  std::uint64_t max_steps_;
  std::uint64_t max_loaded_chars_;
  bm25::Bm25Retriever retriever_{1.4, 0.75, 2};
  std::uint64_t loaded_chars_ = 0;
  std::optional<StopReason> stop_reason_;
};

}  // namespace memory_retrieval::navigation
